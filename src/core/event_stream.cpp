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
  // Sinks are handed the text under the lock, so every page sees the broadcasts in one order.
  std::lock_guard lock(mutex_);
  std::erase_if(pages_,
                [&](const std::shared_ptr<http::StreamSink>& page) { return !page->send(text); });
  listening_.store(pages_.size(), std::memory_order_release);
}

void EventStream::attach(const std::shared_ptr<http::StreamSink>& sink) {
  auto connected = event_text("connected", {{"ts", clock::iso_now()}});
  // Under the lock, so that no broadcast overtakes "connected".
  std::lock_guard lock(mutex_);
  if (sink->send(std::move(connected))) pages_.push_back(sink);
  listening_.store(pages_.size(), std::memory_order_release);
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
