#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The live stream of the dashboard (GET /api/stream): a broadcast hands the same text to every
// open page, through the page's stream sink (the HTTP service) or a queue of its own (serve()).
class EventStream {
 public:
  static constexpr std::size_t kQueueCapacity = 100;
  static constexpr std::string_view kKeepalive = ": keepalive\n\n";

  // "event: <name>\ndata: <body on one line>\n\n"
  static std::string event_text(std::string_view name, const Json& body);

  // Broadcasts to every current subscriber; never blocks on a page. Callable from any thread;
  // logs nothing (the log ring broadcasts through here while holding its own lock).
  void push(std::string_view name, const Json& body);

  struct Subscriber;
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);
  // Waits up to `timeout` for queued texts and takes them all, oldest first (empty: none came).
  std::vector<std::string> take(Subscriber& subscriber, std::chrono::milliseconds timeout);
  std::size_t subscriber_count() const;
  // Whether any page listens now (no lock): with none, a broadcast is dropped unseen, and its
  // body need not be built.
  [[nodiscard]] bool listening() const { return listening_.load(std::memory_order_acquire) > 0; }

  // Serves one page: "connected", then each event as soon as it is broadcast, and the
  // keepalive after each `keepalive` without events; returns once a send fails.
  void serve(http::StreamWriter& out,
             std::chrono::milliseconds keepalive = std::chrono::milliseconds(1000));

  // Adds a page: "connected" first, then every broadcast until its peer goes.
  void attach(const std::shared_ptr<http::StreamSink>& sink);

  // The stream's answer: text/event-stream, each page attached to its sink, the keepalive
  // after each second without events.
  http::Response response();

 private:
  mutable std::mutex mutex_;  // the subscriber list and every queue
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
  std::atomic<std::size_t> listening_{0};  // subscribers_.size(), set under mutex_
};

struct EventStream::Subscriber {
  std::shared_ptr<http::StreamSink> sink;  // when set, the queue below stays empty
  std::deque<std::string> queue;
  std::condition_variable wake;
};

}  // namespace korvane
