#include "core/event_stream.hpp"

#include <algorithm>

#include "util/clock.hpp"

namespace korvane {

std::string EventStream::event_text(std::string_view name, const Json& body) {
  std::string text = "event: ";
  text += name;
  text += "\ndata: ";
  text += json_text::line(body);
  text += "\n\n";
  return text;
}

void EventStream::push(std::string_view name, const Json& body) {
  if (!listening()) return;  // nobody to render the text for
  const auto text = event_text(name, body);
  std::vector<std::shared_ptr<Subscriber>> woken;
  {
    // Sinks are handed the text under the lock, so every page sees the broadcasts in one order.
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [&](const std::shared_ptr<Subscriber>& subscriber) {
      if (subscriber->sink) return !subscriber->sink->send(text);
      if (subscriber->queue.size() == kQueueCapacity) subscriber->queue.pop_front();
      subscriber->queue.push_back(text);
      woken.push_back(subscriber);
      return false;
    });
    listening_.store(subscribers_.size(), std::memory_order_release);
  }
  // Woken outside the lock, so that the pages do not wake only to wait for it.
  for (const auto& subscriber : woken) subscriber->wake.notify_one();
}

std::shared_ptr<EventStream::Subscriber> EventStream::subscribe() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard lock(mutex_);
  subscribers_.push_back(subscriber);
  listening_.store(subscribers_.size(), std::memory_order_release);
  return subscriber;
}

void EventStream::unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard lock(mutex_);
  std::erase(subscribers_, subscriber);
  listening_.store(subscribers_.size(), std::memory_order_release);
}

std::vector<std::string> EventStream::take(Subscriber& subscriber,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  subscriber.wake.wait_for(lock, timeout, [&] { return !subscriber.queue.empty(); });
  std::vector<std::string> texts(std::make_move_iterator(subscriber.queue.begin()),
                                 std::make_move_iterator(subscriber.queue.end()));
  subscriber.queue.clear();
  return texts;
}

std::size_t EventStream::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

void EventStream::serve(http::StreamWriter& out, std::chrono::milliseconds keepalive) {
  const auto subscriber = subscribe();
  bool alive = out.write(event_text("connected", {{"ts", clock::iso_now()}}));
  while (alive) {
    const auto texts = take(*subscriber, keepalive);
    if (texts.empty()) {
      alive = out.write(kKeepalive);
      continue;
    }
    // Queued events leave back to back, in one write.
    std::string batch;
    for (const auto& text : texts) batch += text;
    alive = out.write(batch);
  }
  unsubscribe(subscriber);
}

void EventStream::attach(const std::shared_ptr<http::StreamSink>& sink) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->sink = sink;
  auto connected = event_text("connected", {{"ts", clock::iso_now()}});
  // Under the lock, so that no broadcast overtakes "connected".
  std::lock_guard lock(mutex_);
  if (sink->send(std::move(connected))) subscribers_.push_back(std::move(subscriber));
  listening_.store(subscribers_.size(), std::memory_order_release);
}

http::Response EventStream::response() {
  http::Response response;
  response.content_type = "text/event-stream; charset=utf-8";
  response.set_header("X-Accel-Buffering", "no");
  response.stream =
      http::StreamBody{[this](const std::shared_ptr<http::StreamSink>& sink) { attach(sink); },
                       std::string(kKeepalive), std::chrono::milliseconds(1000)};
  return response;
}

}  // namespace korvane
