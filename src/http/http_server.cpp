#include "http/http_server.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>

#include "platform/background_task.hpp"
#include "platform/net.hpp"
#include "util/logging.hpp"

namespace korvane::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) segments.emplace_back(path.substr(i, end - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return segments;
}

namespace {

const logging::Logger& server_log() {
  static const logging::Logger log("korvane.server");
  return log;
}

const logging::Logger& access_log() {
  static const logging::Logger log{std::string(logging::kAccessLoggerName)};
  return log;
}

bool is_loopback(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The no-cache headers go on every answer, set last so that they replace any of the same name.
template <class Message>
void apply_no_cache(Message& message) {
  message.set(bhttp::field::cache_control, "no-cache, no-store, must-revalidate");
  message.set(bhttp::field::pragma, "no-cache");
  message.set(bhttp::field::expires, "0");
}

template <class Message>
void apply_headers(Message& message, const Response& response) {
  if (!response.content_type.empty()) {
    message.set(bhttp::field::content_type, response.content_type);
  }
  for (const auto& [name, value] : response.headers) message.set(name, value);
  apply_no_cache(message);
  // A browser never guesses another type for an answer, and never tells another site where
  // the user came from.
  message.set("X-Content-Type-Options", "nosniff");
  message.set("Referrer-Policy", "no-referrer");
}

// The target as the access line shows it: the dashboard key of `/?key=` never reaches the log.
std::string loggable_target(std::string_view target) {
  const auto query = target.find('?');
  if (query == std::string_view::npos) return std::string(target);
  std::string shown(target.substr(0, query + 1));
  std::string_view rest = target.substr(query + 1);
  for (bool first = true;; first = false) {
    const auto end = rest.find('&');
    const auto pair = rest.substr(0, end);
    if (!first) shown += '&';
    shown += pair.starts_with("key=") ? std::string_view("key=(hidden)") : pair;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return shown;
}

void log_access(const Request& request, unsigned version, int status) {
  access_log().info("%s - - \"%s %s HTTP/%d.%d\" %d -", request.peer_address, request.method,
                    loggable_target(request.target), version / 10, version % 10, status);
}

bool parse_target(std::string_view target, Request& request) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return false;
  request.path = url->path();
  if (request.path.empty()) request.path = "/";
  for (const auto& param : url->params()) request.query.emplace_back(param.key, param.value);
  return true;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string Request::media_type() const {
  auto type = header("Content-Type").value_or("");
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  const auto last = type.find_last_not_of(" \t");
  type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
  return text::ascii_lower(type);
}

Response Response::json(int status, const Json& body) {
  return text(status, json_text::http_answer(body), "application/json");
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (same_name(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Router::add(std::string method, const std::string& pattern, Handler handler,
                 RouteOptions options) {
  routes_.push_back({std::move(method), path_segments(pattern), std::move(handler), options});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  const auto segments = path_segments(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      const auto& part = route.segments[i];
      if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
        params[part.substr(1, part.size() - 2)] = segments[i];
      } else {
        matched = part == segments[i];
      }
    }
    if (!matched) continue;
    if (route.method != method) {
      result.other_method = true;
      continue;
    }
    result.handler = &route.handler;
    result.params = std::move(params);
    result.body_limit = route.options.body_limit;
    result.other_method = false;
    return result;
  }
  if (method == "GET" && fallback_) result.handler = &fallback_;
  return result;
}

namespace {

using namespace std::chrono_literals;

constexpr auto kHeaderTimeout = 10s;
constexpr auto kBodyTimeout = 30s;
constexpr auto kIdleTimeout = 60s;
// An answer, or a piece of a stream, that the peer does not take within this closes it.
constexpr auto kWriteTimeout = 30s;
constexpr int kIoThreads = 1;
constexpr int kWorkerThreads = 8;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainChunk = 16384;
// A request still incomplete, or an answer the client has not taken, after this may be closed
// to admit a new connection at the cap; from then on a body must keep up kMinBodyRate.
constexpr auto kIncompleteGrace = 2s;
constexpr double kMinBodyRate = 1024.0;  // bytes per second
constexpr std::size_t kAddressLimit = 256;

using error_code = boost::system::error_code;

class Session;

using Clock = std::chrono::steady_clock;

// What a connection is doing, for the cap: only one that waits on its client may be closed to
// make room (a request being handled, or a stream with nothing to send, never is).
enum class Phase {
  reading,    // a request's header or body is arriving
  handling,   // a handler runs, or a stream waits for its next piece
  answering,  // an answer, or a piece of a stream, waits for the client to take it
  idle,       // a keep-alive connection waits for its next request
};

// The open connections, for the caps: the connection limit in all and kAddressLimit for one
// address other than loopback (one sender cannot take them all).
class Connections {
 public:
  void set_limit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    limit_ = limit;
  }
  std::uint64_t add(const std::shared_ptr<Session>& session, const std::string& address,
                    bool loopback) {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    open_.emplace(id, Entry{session, Phase::reading, Clock::now(), address, loopback});
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    open_.erase(id);
  }
  void set_phase(std::uint64_t id, Phase phase) {
    std::lock_guard lock(mutex_);
    if (const auto entry = open_.find(id); entry != open_.end()) {
      entry->second.phase = phase;
      entry->second.since = Clock::now();
      entry->second.evicted = false;
    }
  }
  // Whether a connection from `address` may open: below both caps, or at the overall cap once
  // the connection idle longest, else the one that has waited longest (beyond kIncompleteGrace)
  // for a request to arrive or an answer to be taken, is closed for it.
  bool admit(const std::string& address, bool loopback);

 private:
  struct Entry {
    std::weak_ptr<Session> session;
    Phase phase;
    Clock::time_point since;  // when the phase began
    std::string address;
    bool loopback;
    bool evicted = false;  // chosen to make room: the next newcomer picks another
  };
  std::mutex mutex_;
  std::size_t limit_ = kConnectionLimit;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> open_;
};

// Lets a stream's producer reach its connection without keeping it open.
class SessionSink : public StreamSink {
 public:
  explicit SessionSink(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  bool send(std::string bytes) override;

 private:
  std::weak_ptr<Session> session_;
};

// One connection. Everything but the handler runs on the connection's strand; the handler
// runs on the worker pool while no I/O of the connection is under way.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, Connections& connections, net::io_context& workers, tcp::socket socket)
      : server_(server),
        connections_(connections),
        workers_(workers),
        stream_(std::move(socket)),
        keepalive_timer_(stream_.get_executor()) {}
  ~Session() { connections_.remove(id_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start(std::uint64_t id, std::string peer, bool loopback) {
    id_ = id;
    peer_ = std::move(peer);
    loopback_ = loopback;
    read_header();
  }

  // Closes the connection if it still waits on its client (idle, a request arriving, or an
  // answer not taken).
  void close_if_waiting() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_on_client_) self->close();
    });
  }

  // A piece of the streamed answer (any thread); false once the stream has ended.
  bool queue_piece(std::string bytes) {
    std::lock_guard lock(stream_mutex_);
    if (stream_closed_) return false;
    waiting_.push_back(std::move(bytes));
    if (waiting_.size() > kStreamQueueLimit) waiting_.pop_front();
    if (!writing_ && !flush_posted_) {
      flush_posted_ = true;
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->flush(); });
    }
    return true;
  }

 private:
  // Between two requests of a keep-alive connection: up to 60 s for the next one to begin.
  void wait_for_next_request() {
    if (buffer_.size() > 0) return read_header();  // already sent behind the last one
    enter(Phase::idle);
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](error_code ec, std::size_t bytes) {
                              if (ec) return self->close();
                              self->buffer_.commit(bytes);
                              self->read_header();
                            });
  }

  void read_header() {
    enter(Phase::reading);
    parser_.emplace();
    parser_->body_limit(boost::none);  // checked against the route's limit once the path is known
    stream_.expires_after(kHeaderTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(error_code ec) {
    if (ec) {
      if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        return refuse(11, 400, "", "");
      }
      return close();
    }
    const auto& header = parser_->get();
    version_ = header.version();
    request_ = Request{};
    request_.method = std::string(header.method_string());
    request_.target = std::string(header.target());
    request_.peer_address = peer_;
    request_.peer_loopback = loopback_;
    for (const auto& field : header) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!parse_target(request_.target, request_)) {
      return refuse(version_, 400, request_.method, request_.target);
    }
    const auto limit = server_.router().match(request_.method, request_.path).body_limit;
    if (const auto length = parser_->content_length(); length && *length > limit) {
      return refuse(version_, 413, request_.method, request_.target);
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return run_handler();
    if (const auto expect = request_.header("Expect");
        expect && same_name(*expect, "100-continue")) {
      interim_ =
          std::make_unique<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
      stream_.expires_after(kWriteTimeout);
      return bhttp::async_write(stream_, *interim_,
                                [self = shared_from_this()](error_code written, std::size_t) {
                                  self->interim_.reset();
                                  if (written) return self->close();
                                  self->read_body();
                                });
    }
    read_body();
  }

  // The body in pieces: after kIncompleteGrace it must have kept up kMinBodyRate, or the
  // connection is closed (a slow sender would hold it for the whole body time-out).
  void read_body() {
    body_started_ = Clock::now();
    body_received_ = 0;
    read_body_piece();
  }

  void read_body_piece() {
    const auto needed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(body_received_ + 1) / kMinBodyRate));
    stream_.expires_at(body_started_ +
                       std::min<Clock::duration>(
                           kBodyTimeout, std::max<Clock::duration>(kIncompleteGrace, needed)));
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, std::size_t bytes) {
                             if (ec) return self->on_body(ec);
                             self->body_received_ += bytes;
                             if (self->parser_->is_done()) return self->on_body(ec);
                             self->read_body_piece();
                           });
  }

  void on_body(error_code ec) {
    if (!ec) return run_handler();
    if (ec == bhttp::error::body_limit) {
      return refuse(version_, 413, request_.method, request_.target);
    }
    if (is_http_error(ec) && ec != bhttp::error::partial_message) {
      return refuse(version_, 400, request_.method, request_.target);
    }
    close();
  }

  void run_handler() {
    enter(Phase::handling);
    keep_alive_ = parser_->get().keep_alive();
    request_.body = std::move(parser_->get().body());
    parser_.reset();
    stream_.expires_never();
    net::post(workers_, [self = shared_from_this()] {
      auto response = self->server_.dispatch(self->request_);
      net::post(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
        self->answer(std::move(response));
      });
    });
  }

  void answer(Response response) {
    if (response.stream) return start_stream(std::move(response));
    answer_ = std::make_unique<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(response.status), version_);
    apply_headers(*answer_, response);
    answer_->keep_alive(keep_alive_);
    answer_->body() = std::move(response.body);
    answer_->prepare_payload();
    enter(Phase::answering);
    stream_.expires_after(kWriteTimeout);
    bhttp::async_write(
        stream_, *answer_,
        [self = shared_from_this(), status = response.status](error_code ec, std::size_t) {
          log_access(self->request_, self->version_, status);
          self->answer_.reset();
          if (ec || !self->keep_alive_) return self->close();
          self->wait_for_next_request();
        });
  }

  // Answers and logs a request that never reached a handler (malformed, too large).
  void refuse(unsigned version, int status, std::string method, std::string target) {
    enter(Phase::answering);
    if (version == 0) version = 11;
    auto response = Response::json(
        status,
        {{"error", std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)))}});
    answer_ = std::make_unique<bhttp::response<bhttp::string_body>>(
        static_cast<bhttp::status>(status), version);
    apply_headers(*answer_, response);
    answer_->keep_alive(false);
    answer_->body() = std::move(response.body);
    answer_->prepare_payload();
    stream_.expires_after(kWriteTimeout);
    bhttp::async_write(stream_, *answer_,
                       [self = shared_from_this(), version, status, method = std::move(method),
                        target = std::move(target)](error_code ec, std::size_t) {
                         Request request;
                         request.peer_address = self->peer_;
                         request.method = method.empty() ? "-" : method;
                         request.target = target.empty() ? "-" : target;
                         log_access(request, version, status);
                         self->answer_.reset();
                         if (ec) return self->close();
                         // Read what the client still sends (bounded) after our end is shut, so
                         // that closing with unread bytes does not reset the connection before the
                         // client has read the answer.
                         error_code ignored;
                         self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                         self->drain_ = std::make_unique<char[]>(kDrainChunk);
                         self->enter(Phase::reading);
                         self->stream_.expires_after(kBodyTimeout);
                         self->drain(0);
                       });
  }

  void drain(std::size_t drained) {
    if (drained >= kDefaultBodyLimit) return close();
    stream_.async_read_some(net::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this(), drained](error_code ec, std::size_t bytes) {
                              if (ec) return self->close();
                              self->drain(drained + bytes);
                            });
  }

  // What the connection does now, for the cap; all but handling wait on the client.
  void enter(Phase phase) {
    waiting_on_client_ = phase != Phase::handling;
    connections_.set_phase(id_, phase);
  }

  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  // A streamed answer: the header, then the producer's pieces as HTTP chunks, each batch of
  // waiting pieces in one write; the keepalive text whenever the stream has been quiet.
  void start_stream(Response response) {
    stream_body_ = std::move(*response.stream);
    stream_head_ = std::make_unique<bhttp::response<bhttp::empty_body>>(
        static_cast<bhttp::status>(response.status), version_);
    apply_headers(*stream_head_, response);
    stream_head_->chunked(true);
    head_writer_ = std::make_unique<bhttp::response_serializer<bhttp::empty_body>>(*stream_head_);
    {
      // The header goes first; pieces produced meanwhile wait behind it.
      std::lock_guard lock(stream_mutex_);
      writing_ = true;
    }
    // Subscribed before the header leaves, so a page that has the header misses no event.
    if (stream_body_.open) stream_body_.open(std::make_shared<SessionSink>(weak_from_this()));
    enter(Phase::answering);
    stream_.expires_after(kWriteTimeout);
    bhttp::async_write_header(
        stream_, *head_writer_,
        [self = shared_from_this(), status = response.status](error_code ec, std::size_t) {
          log_access(self->request_, self->version_, status);
          if (ec) return self->close_stream();
          self->open_stream();
        });
  }

  void open_stream() {
    enter(Phase::handling);
    watch_for_close();
    bool waiting = false;
    {
      std::lock_guard lock(stream_mutex_);
      writing_ = false;
      waiting = !waiting_.empty();
    }
    if (waiting) return flush();
    arm_keepalive();
  }

  // The page sends nothing more; a read ends when it goes away.
  void watch_for_close() {
    stream_.socket().async_read_some(net::buffer(watch_),
                                     [self = shared_from_this()](error_code ec, std::size_t) {
                                       if (ec) return self->close_stream();
                                       self->watch_for_close();
                                     });
  }

  void arm_keepalive() {
    if (stream_body_.keepalive.empty()) return;
    keepalive_timer_.expires_after(stream_body_.keepalive_after);
    keepalive_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec) return;  // re-armed after a write, or the stream ended
      {
        std::lock_guard lock(self->stream_mutex_);
        if (self->stream_closed_ || self->writing_ || !self->waiting_.empty()) return;
        self->in_flight_ = self->stream_body_.keepalive;
        self->writing_ = true;
      }
      self->write_in_flight();
    });
  }

  void flush() {
    {
      std::lock_guard lock(stream_mutex_);
      flush_posted_ = false;
      if (stream_closed_ || writing_ || waiting_.empty()) return;
      in_flight_.clear();
      for (const auto& piece : waiting_) in_flight_ += piece;
      waiting_.clear();
      writing_ = true;
    }
    write_in_flight();
  }

  void write_in_flight() {
    enter(Phase::answering);
    stream_.expires_after(kWriteTimeout);
    net::async_write(stream_, bhttp::make_chunk(net::buffer(in_flight_)),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->close_stream();
                       self->enter(Phase::handling);
                       bool more = false;
                       {
                         std::lock_guard lock(self->stream_mutex_);
                         self->writing_ = false;
                         more = !self->waiting_.empty();
                       }
                       if (more) return self->flush();
                       self->arm_keepalive();
                     });
  }

  void close_stream() {
    {
      std::lock_guard lock(stream_mutex_);
      if (stream_closed_) return;
      stream_closed_ = true;
      waiting_.clear();
    }
    keepalive_timer_.cancel();
    close();
  }

  Server& server_;
  Connections& connections_;
  net::io_context& workers_;
  beast::tcp_stream stream_;
  std::uint64_t id_ = 0;
  std::string peer_ = "-";
  bool loopback_ = false;
  bool waiting_on_client_ = false;  // idle, reading or answering: the cap may close it

  // The request under way.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Clock::time_point body_started_;
  std::size_t body_received_ = 0;
  Request request_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> interim_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> answer_;
  std::unique_ptr<char[]> drain_;

  // A streamed answer.
  StreamBody stream_body_;
  std::unique_ptr<bhttp::response<bhttp::empty_body>> stream_head_;
  std::unique_ptr<bhttp::response_serializer<bhttp::empty_body>> head_writer_;
  net::steady_timer keepalive_timer_;
  std::array<char, 256> watch_{};
  std::string in_flight_;    // the piece being written
  std::mutex stream_mutex_;  // the producer's side: waiting_ and the flags below
  std::deque<std::string> waiting_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool stream_closed_ = false;
};

bool SessionSink::send(std::string bytes) {
  const auto session = session_.lock();
  return session && session->queue_piece(std::move(bytes));
}

bool Connections::admit(const std::string& address, bool loopback) {
  std::weak_ptr<Session> chosen_session;
  {
    std::lock_guard lock(mutex_);
    if (!loopback) {
      const auto same = std::count_if(open_.begin(), open_.end(), [&](const auto& item) {
        return item.second.address == address;
      });
      if (static_cast<std::size_t>(same) >= kAddressLimit) return false;
    }
    if (open_.size() < limit_) return true;
    const auto stalled_before = Clock::now() - kIncompleteGrace;
    Entry* idle = nullptr;
    Entry* stalled = nullptr;
    for (auto& [id, entry] : open_) {
      if (entry.evicted) continue;
      if (entry.phase == Phase::idle && (!idle || entry.since < idle->since)) idle = &entry;
      const bool on_client = entry.phase == Phase::reading || entry.phase == Phase::answering;
      if (on_client && entry.since <= stalled_before &&
          (!stalled || entry.since < stalled->since)) {
        stalled = &entry;
      }
    }
    Entry* chosen = idle ? idle : stalled;
    if (!chosen) return false;
    chosen->evicted = true;
    chosen_session = chosen->session;
  }
  // Locked outside the mutex: the last owner's destructor takes it.
  if (const auto session = chosen_session.lock()) session->close_if_waiting();
  return true;
}

// Runs a context on the calling thread until it is stopped; a handler that throws is logged.
void run_context(net::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      server_log().error("HTTP service: %s", e.what());
    }
  }
}

}  // namespace

struct Server::Impl {
  Connections connections;  // outlives the sessions that the contexts still hold
  net::io_context io{kIoThreads};
  net::io_context workers{kWorkerThreads};
  tcp::acceptor acceptor{io};
  net::steady_timer accept_retry{io};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> io_work;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> worker_work;
  std::vector<std::unique_ptr<platform::BackgroundTask>> threads;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    io_work.reset();
    worker_work.reset();
    io.stop();
    workers.stop();
    threads.clear();  // each joins
  }

  void accept(Server& server) {
    acceptor.async_accept(net::make_strand(io), [this, &server](error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or a reset before accept: try again shortly.
        accept_retry.expires_after(10ms);
        accept_retry.async_wait([this, &server](error_code waited) {
          if (!waited) accept(server);
        });
        return;
      }
      error_code remote_error;
      const auto remote = socket.remote_endpoint(remote_error);
      const std::string peer = remote_error ? std::string("-") : remote.address().to_string();
      const bool loopback = !remote_error && is_loopback(remote.address());
      if (connections.admit(peer, loopback)) {
        auto session = std::make_shared<Session>(server, connections, workers, std::move(socket));
        session->start(connections.add(session, peer, loopback), peer, loopback);
      } else {
        error_code ignored;
        socket.close(ignored);
      }
      accept(server);
    });
  }

  void start_threads(const std::string& name, int count, net::io_context& context) {
    for (int i = 0; i < count; ++i) {
      auto& task = threads.emplace_back(std::make_unique<platform::BackgroundTask>());
      task->start(name, [&context](platform::BackgroundTask&) { run_context(context); });
    }
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

void Server::listen(const std::string& address, int port) {
  const tcp::endpoint endpoint(net::ip::make_address(address), static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    platform::prepare_listening_socket(static_cast<std::uintptr_t>(acceptor.native_handle()));
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    throw std::system_error(ec.value(), std::system_category(), ec.message());
  }
}

void Server::set_connection_limit(std::size_t limit) {
  impl_->connections.set_limit(limit);
}

void Server::start() {
  if (!impl_->threads.empty()) return;
  platform::allow_many_open_files();
  impl_->io_work.emplace(impl_->io.get_executor());
  impl_->worker_work.emplace(impl_->workers.get_executor());
  impl_->accept(*this);
  impl_->start_threads("http-io", kIoThreads, impl_->io);
  impl_->start_threads("http-worker", kWorkerThreads, impl_->workers);
}

Response Server::dispatch(Request& request) const {
  try {
    if (guard_) {
      if (auto refused = guard_(request)) return *refused;
    }
    for (const auto& guard : router_.guards()) {
      if (auto refused = guard(request)) return *refused;
    }
    auto match = router_.match(request.method, request.path);
    if (match.handler) {
      request.params = std::move(match.params);
      return (*match.handler)(request);
    }
    if (match.other_method) return Response::json(405, {{"error", "Method Not Allowed"}});
    return Response::json(404, {{"error", "Not Found"}});
  } catch (const std::exception& e) {
    server_log().error("Exception on %s [%s]: %s", request.path, request.method, e.what());
    return Response::text(500, "Internal Server Error", "text/plain; charset=utf-8");
  }
}

bool local_port_answers(int port, int timeout_ms) {
  net::io_context io;
  tcp::socket socket(io);
  bool accepted = false;
  socket.async_connect(
      tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
      [&](const boost::system::error_code& ec) { accepted = !ec; });
  io.run_for(std::chrono::milliseconds(timeout_ms));
  boost::system::error_code ec;
  socket.close(ec);
  return accepted;
}

}  // namespace korvane::http
