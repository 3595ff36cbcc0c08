#include "core/event_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(EventStream, EventTextIsOneDataLineInProducerOrderWithUtf8AsIs) {
  const Json body = {{"z", 1}, {"msg", "ação 📡\nfim"}, {"lot", 0.1}};
  EXPECT_EQ(EventStream::event_text("log", body),
            "event: log\ndata: {\"z\": 1, \"msg\": \"ação 📡\\nfim\", \"lot\": 0.1}\n\n");
}

TEST(EventStream, AQueueThatIsNotReadKeepsTheLast100InOrder) {
  EventStream events;
  auto idle = events.subscribe();
  for (int i = 0; i < 150; ++i) events.push("n", {{"i", i}});
  const auto texts = events.take(*idle, 0ms);
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.front(), EventStream::event_text("n", {{"i", 50}}));
  EXPECT_EQ(texts.back(), EventStream::event_text("n", {{"i", 149}}));
  EXPECT_TRUE(events.take(*idle, 0ms).empty());
}

// Records what the stream sends; fails every write from `fail_at` on.
class RecordingWriter : public http::StreamWriter {
 public:
  explicit RecordingWriter(int fail_at) : fail_at_(fail_at) {}
  bool write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    if (writes_ >= fail_at_) return false;
    ++writes_;
    sent_ += bytes;
    return true;
  }
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  int fail_at_;
  int writes_ = 0;
  std::string sent_;
};

TEST(EventStream, ServeWakesOnABroadcastSendsKeepalivesAndLeavesWhenASendFails) {
  EventStream events;
  RecordingWriter out(3);  // connected, the event, one keepalive; the next send fails
  std::thread page([&] { events.serve(out, 50ms); });
  while (events.subscriber_count() == 0) std::this_thread::sleep_for(1ms);
  events.push("signal", {{"action", "buy"}});
  page.join();
  const auto sent = out.sent();
  EXPECT_EQ(sent.rfind("event: connected\ndata: {\"ts\": \"", 0), 0u);
  const auto event = sent.find("event: signal\ndata: {\"action\": \"buy\"}\n\n");
  ASSERT_NE(event, std::string::npos);
  EXPECT_EQ(sent.substr(event + 39), ": keepalive\n\n");
  EXPECT_EQ(events.subscriber_count(), 0u);
}

}  // namespace
}  // namespace korvane
