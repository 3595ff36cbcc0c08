#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The live stream of the dashboard (GET /api/stream): a broadcast hands the same text to the
// stream sink of every open page (the HTTP service sends it on).
class EventStream {
 public:
  static constexpr std::string_view kKeepalive = ": keepalive\n\n";

  // "event: <name>\ndata: <body on one line>\n\n"
  static std::string event_text(std::string_view name, const Json& body);

  // Broadcasts to every open page; never blocks on a page. Callable from any thread; logs
  // nothing (the log ring broadcasts through here while holding its own lock).
  void push(std::string_view name, const Json& body);

  // Whether any page listens now (no lock): with none, a broadcast is dropped unseen, and its
  // body need not be built.
  [[nodiscard]] bool listening() const { return listening_.load(std::memory_order_acquire) > 0; }

  // Adds a page: "connected" first, then every broadcast until its peer goes.
  void attach(const std::shared_ptr<http::StreamSink>& sink);

  // The stream's answer: text/event-stream, each page attached to its sink, the keepalive
  // after each second without events.
  http::Response response();

 private:
  mutable std::mutex mutex_;  // the page list
  std::vector<std::shared_ptr<http::StreamSink>> pages_;
  std::atomic<std::size_t> listening_{0};  // pages_.size(), set under mutex_
};

}  // namespace korvane
