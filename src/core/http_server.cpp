/*
 * Serves HTTP/1.x over blocking Boost.Beast sockets. start runs an accept loop on a daemon thread
 * and gives each accepted socket its own thread, where serve_connection reads one request after
 * another while the client keeps the connection alive. Each request has its target split into path
 * and query and its body checked against the matched route's limit, and then goes to
 * Server::dispatch, which applies the guard and then the Router. A streamed answer or a refusal
 * ends the connection. listen must open the acceptor before start.
 */
#include "core/http_server.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/net.hpp"
#include "platform/threads.hpp"
#include "util/logging.hpp"

namespace korvane::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Compares case-insensitively, as header names need. The size check comes first so std::equal
// never reads past b, and the cast to unsigned char keeps tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Splits on '/' and drops empty pieces: "/api//logs/" gives {"api", "logs"}, and both "/" and ""
// give no segments, so doubled or trailing slashes never change a match.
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

// True for Beast's HTTP parse errors (any code in bad_target's category) and false for socket
// errors such as a reset, which get no answer.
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

// The handler's headers are set after the content type, so its own Content-Type wins, and a later
// duplicate replaces an earlier one. The no-cache fields come last and cannot be overridden.
template <class Message>
void apply_headers(Message& message, const Response& response) {
  if (!response.content_type.empty()) {
    message.set(bhttp::field::content_type, response.content_type);
  }
  for (const auto& [name, value] : response.headers) message.set(name, value);
  apply_no_cache(message);
}

// Writes a streamed body as HTTP chunks.
class ChunkWriter : public StreamWriter {
 public:
  explicit ChunkWriter(tcp::socket& socket) : socket_(socket) {}
  // After one failed write, every later call returns false without touching the socket, which
  // tells the stream to stop. Empty input writes nothing, because a zero-size chunk marks the end
  // of a chunked body.
  bool write(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;
    boost::system::error_code ec;
    net::write(socket_, bhttp::make_chunk(net::const_buffer(bytes.data(), bytes.size())), ec);
    failed_ = static_cast<bool>(ec);
    return !failed_;
  }
  void finish() {
    boost::system::error_code ec;
    if (!failed_) net::write(socket_, bhttp::make_chunk_last(), ec);
  }

 private:
  tcp::socket& socket_;
  bool failed_ = false;
};

// Beast encodes the version as major*10+minor, so 11 prints as HTTP/1.1 and 10 as HTTP/1.0. The
// byte count is always "-".
void log_access(const Request& request, unsigned version, int status) {
  access_log().info("%s - - \"%s %s HTTP/%d.%d\" %d -", request.peer_address, request.method,
                    request.target, version / 10, version % 10, status);
}

// Answers and logs a request that never reached a handler (malformed, too large).
void refuse(tcp::socket& socket, unsigned version, int status, const std::string& peer,
            const std::string& method, const std::string& target) {
  auto response = Response::json(
      status, {{"error", std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)))}});
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(status),
                                              version ? version : 11};
  apply_headers(message, response);
  message.keep_alive(false);
  message.body() = std::move(response.body);
  message.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(socket, message, ec);
  // Read what the client still sends (bounded) after our end is shut, so that closing with
  // unread bytes does not reset the connection before the client has read the answer.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  // Runs only if the shutdown succeeded. It stops at the client's EOF, at another read error, or
  // after kDefaultBodyLimit bytes, so an endless upload is cut off.
  for (std::size_t drained = 0; !ec && drained < kDefaultBodyLimit;) {
    drained += socket.read_some(net::buffer(sink), ec);
  }
  Request request;
  request.peer_address = peer;
  request.method = method.empty() ? "-" : method;
  request.target = target.empty() ? "-" : target;
  log_access(request, version ? version : 11, status);
}

// Only origin-form targets ("/path?query") parse; absolute-form or "*" fails and gets a 400. For
// "/api/logs?n=5&n=6" the path is "/api/logs", and query keeps both n pairs in order.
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

// "Application/JSON ; charset=utf-8" is cut at ';', trimmed of spaces and tabs, and lowered to
// "application/json". A missing header gives "".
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

// A route matches when it has as many segments as the path and each literal is equal
// (case-sensitive); a segment written <name> takes any value into params. A path match with the
// wrong method only sets other_method, which a later route with the right method still clears. A
// GET that found no handler gets the fallback instead, so a GET never sees 405 while a fallback
// exists.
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

void serve_connection(Server& server, tcp::socket& socket);

struct Server::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

// make_address throws on text that is not an address. The platform hook runs between open and
// bind. A failure of open, bind or listen closes the acceptor and throws std::system_error.
void Server::listen(const std::string& address, int port) {
  const tcp::endpoint endpoint(net::ip::make_address(address), static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  boost::system::error_code ec;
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

// Returns at once, and the accept loop runs on its own daemon thread from then on. Each socket
// sits in a shared_ptr that is copied into its connection thread, so it outlives the iteration
// that accepted it.
void Server::start() {
  platform::start_daemon_thread("http-service", [this] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*socket, ec);
      if (ec) {
        // Out of descriptors or a reset before accept: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      platform::start_daemon_thread("http-request",
                                    [this, socket] { serve_connection(*this, *socket); });
    }
  });
}

// The guard may answer first with its own Response. A std::exception from the guard, the router or
// a handler is logged and answered with a plain-text 500; other exceptions are not caught here.
Response Server::dispatch(Request& request) const {
  try {
    if (guard_) {
      if (auto refused = guard_(request)) return *refused;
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

void serve_connection(Server& server, tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string("-") : remote.address().to_string();
  const bool loopback = !ec && is_loopback(remote.address());
  beast::flat_buffer buffer;

  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);  // checked against the route's limit once the path is known
    bhttp::read_header(socket, buffer, parser, ec);
    if (ec) {
      // end_of_stream means the client closed between requests, and partial_message means it
      // closed inside the header; both end silently. Other parse errors get a 400 as HTTP/1.1,
      // because the request's version is unknown.
      if (is_http_error(ec) && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        refuse(socket, 11, 400, peer, "", "");
      }
      break;
    }
    const auto& header = parser.get();
    const unsigned version = header.version();
    Request request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    request.peer_address = peer;
    request.peer_loopback = loopback;
    for (const auto& field : header) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (!parse_target(request.target, request)) {
      refuse(socket, version, 400, peer, request.method, request.target);
      break;
    }
    // The route is matched here only for its body limit, and dispatch matches it again later. A
    // declared Content-Length above the limit, say 2 MB against 1 MB, gets a 413 before any body
    // byte is read.
    const auto limit = server.router().match(request.method, request.path).body_limit;
    if (const auto length = parser.content_length(); length && *length > limit) {
      refuse(socket, version, 413, peer, request.method, request.target);
      break;
    }
    parser.body_limit(limit);
    if (!parser.is_done()) {
      // Sent only while body bytes are still due and after the size check, so a client waiting for
      // 100 Continue never uploads a body that would be refused.
      if (const auto expect = request.header("Expect");
          expect && same_name(*expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, version};
        bhttp::write(socket, proceed, ec);
        if (ec) break;
      }
      bhttp::read(socket, buffer, parser, ec);
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          refuse(socket, version, 413, peer, request.method, request.target);
        } else if (is_http_error(ec) && ec != bhttp::error::partial_message) {
          refuse(socket, version, 400, peer, request.method, request.target);
        }
        break;
      }
    }
    // Beast's keep_alive follows the version: it is on by default for HTTP/1.1 and off for
    // HTTP/1.0 unless the client asked for it.
    const bool keep_alive = parser.get().keep_alive();
    request.body = std::move(parser.get().body());

    Response response = server.dispatch(request);
    // A streamed answer is chunked and logged as soon as its header is written. It always closes
    // the connection after the last chunk, since its length was never declared.
    if (response.stream) {
      bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status),
                                                 version};
      apply_headers(message, response);
      message.chunked(true);
      bhttp::response_serializer<bhttp::empty_body> serializer{message};
      bhttp::write_header(socket, serializer, ec);
      log_access(request, version, response.status);
      if (ec) break;
      ChunkWriter writer(socket);
      response.stream(writer);
      writer.finish();
      break;
    }
    bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status),
                                                version};
    apply_headers(message, response);
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    bhttp::write(socket, message, ec);
    log_access(request, version, response.status);
    if (ec || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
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
