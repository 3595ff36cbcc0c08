#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_text.hpp"

namespace korvane::http {

// Request bodies beyond this answer 413 (a configuration import sets its own limit).
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1024} * 1024;
// Open connections beyond this close one that waits on its client (see Server), else are refused.
inline constexpr std::size_t kConnectionLimit = 1024;
// Pieces of a streamed answer that may wait for a slow reader; older ones are dropped.
inline constexpr std::size_t kStreamQueueLimit = 100;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                                      // "GET", "POST", ...
  std::string target;                                      // as sent: path and query
  std::string path;                                        // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::string body;
  std::map<std::string, std::string> params;  // path parameters of the matched route
  std::string peer_address;
  bool peer_loopback = false;

  // The first header of that name (names compare without case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> query_value(std::string_view name) const;
  // The media type of Content-Type, lower case, without parameters ("" when absent).
  std::string media_type() const;
};

// The sending side of a streamed answer, held by its producer. Callable from any thread and
// never blocks: pieces leave in order, at most kStreamQueueLimit wait (the oldest are dropped
// for a reader that falls behind) and a reader that takes nothing for 30 s is closed.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues `bytes`; false once the peer has gone (the producer then lets the sink go).
  [[nodiscard]] virtual bool send(std::string bytes) = 0;
};

// A body without length, sent as it is produced.
struct StreamBody {
  // Called once the header has left, with the sink of this answer; must not block.
  std::function<void(const std::shared_ptr<StreamSink>&)> open;
  // Sent whenever nothing else was sent for `keepalive_after` (nothing when empty).
  std::string keepalive;
  std::chrono::milliseconds keepalive_after{1000};
};

struct Response {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::string body;
  // When set, `body` is ignored and the answer is streamed.
  std::optional<StreamBody> stream;

  // A JSON answer: compact, members sorted by name, non-ASCII escaped.
  static Response json(int status, const Json& body);
  static Response text(int status, std::string body, std::string content_type);
  void set_header(std::string name, std::string value);  // replaces one of the same name
};

// The non-empty segments of a path, as the router matches them ("//api/x/" -> api, x).
std::vector<std::string> path_segments(std::string_view path);

using Handler = std::function<Response(const Request&)>;
// Runs before any handler; an answer refuses the request.
using Guard = std::function<std::optional<Response>(const Request&)>;

struct RouteOptions {
  std::size_t body_limit = kDefaultBodyLimit;
};

// Routes by method and path pattern; "<name>" in a pattern matches one path segment and
// lands in Request::params.
class Router {
 public:
  void add(std::string method, const std::string& pattern, Handler handler,
           RouteOptions options = {});
  // GETs that no route claims (the page files).
  void set_fallback(Handler handler) { fallback_ = std::move(handler); }
  // Checks that run after the server's guard and before any handler, in the order added.
  void add_guard(Guard guard) { guards_.push_back(std::move(guard)); }
  const std::vector<Guard>& guards() const { return guards_; }

  struct Match {
    const Handler* handler = nullptr;
    std::map<std::string, std::string> params;
    std::size_t body_limit = kDefaultBodyLimit;
    bool other_method = false;  // the path has routes, none for this method
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    RouteOptions options;
  };
  std::vector<Route> routes_;
  std::vector<Guard> guards_;
  Handler fallback_;
};

// The HTTP service on Asio's asynchronous model: one I/O thread reads and writes every
// connection (it never blocks; a second one cost more hand-overs between threads than it
// gained on two cores), handlers run on a pool of eight workers (a slow handler never holds up
// the I/O).
// A request header must arrive within 10 s, its body within 30 s; an idle keep-alive
// connection is closed after 60 s, and at most kConnectionLimit connections are open (256 for
// one address other than loopback). At the cap, the connection idle longest, else the one that
// has waited longest, and more than 2 s, on its client (a request still incomplete, an answer or
// a stream's piece not taken), is closed to admit the new one; after its first 2 s a body must
// arrive at 1 KiB/s or more. Pipelined requests are taken one at a time: the next is read only
// once the answer before it has left, so a client that reads no answers holds one at most.
// Every answer carries the no-cache, nosniff and no-referrer headers; each request writes one
// access line.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& router() { return router_; }
  void set_guard(Guard guard) { guard_ = std::move(guard); }
  // Another cap than kConnectionLimit (tests reach it with a few connections); before start.
  void set_connection_limit(std::size_t limit);

  // Binds and listens; throws std::system_error naming the reason.
  void listen(const std::string& address, int port);
  // Starts the I/O threads and the handler pool; the destructor stops and joins them.
  void start();

  // One request through the guard, the router and the fallback (no network involved).
  Response dispatch(Request& request) const;

 private:
  struct Impl;
  Router router_;
  Guard guard_;
  std::unique_ptr<Impl> impl_;
};

// Whether something accepts TCP connections on 127.0.0.1:port within the time-out.
bool local_port_answers(int port, int timeout_ms);

}  // namespace korvane::http
