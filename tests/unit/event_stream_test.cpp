/*
 * Tests the server-sent event stream: how one event is framed as text and how attached sinks
 * receive broadcasts until a send fails. event_text writes an event line, one data line of compact
 * JSON keeping member order and raw UTF-8 with newlines escaped, then a blank line. attach sends a
 * connected event first, and push drops a sink whose send returns false, so listening() turns
 * false once no sink is left.
 */
#include "core/event_stream.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace korvane {
namespace {

TEST(EventStream, EventTextIsOneDataLineInProducerOrderWithUtf8AsIs) {
  const Json body = {{"z", 1}, {"msg", "ação 📡\nfim"}, {"lot", 0.1}};
  EXPECT_EQ(EventStream::event_text("log", body),
            "event: log\ndata: {\"z\": 1, \"msg\": \"ação 📡\\nfim\", \"lot\": 0.1}\n\n");
}

// Records what the stream sends; refuses every send from `fail_at` on (the peer went).
class RecordingSink : public http::StreamSink {
 public:
  explicit RecordingSink(int fail_at) : fail_at_(fail_at) {}
  // Accepts sends until fail_at_ of them have been taken and refuses every later one; the mutex
  // guards the counter and buffer against concurrent calls.
  bool send(std::string bytes) override {
    std::lock_guard lock(mutex_);
    if (sends_ >= fail_at_) return false;
    ++sends_;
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
  int sends_ = 0;
  std::string sent_;
};

TEST(EventStream, APageGetsConnectedThenEachBroadcastAndIsDroppedOnceItsPeerWent) {
  EventStream events;
  EXPECT_FALSE(events.listening());
  const auto page = std::make_shared<RecordingSink>(2);  // connected, one event; then gone
  events.attach(page);
  EXPECT_TRUE(events.listening());
  events.push("signal", {{"action", "buy"}});
  events.push("signal", {{"action", "sell"}});
  const auto sent = page->sent();
  EXPECT_EQ(sent.rfind("event: connected\ndata: {\"ts\": \"", 0), 0u);
  // The refused sell never reached the buffer, so it ends with the buy.
  EXPECT_TRUE(sent.ends_with("event: signal\ndata: {\"action\": \"buy\"}\n\n"));
  EXPECT_FALSE(events.listening());
}

}  // namespace
}  // namespace korvane
