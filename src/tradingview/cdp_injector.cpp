#include "tradingview/cdp_injector.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "tradingview/tv_frames.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace korvane::tradingview {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

constexpr auto kDiscoveryTimeout = std::chrono::seconds(3);
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A peer that stops reading must not hold the session (and the trades it decodes) forever.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
constexpr std::size_t kRefusedAddressesKept = 64;
constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr std::size_t kRememberedRequests = 1000;
const std::string kWaitingText = "Aguardando TradingView Desktop (abra com start.bat)";
const std::string kNoPageText = "Nenhuma página TradingView encontrada";
const std::string kNoDebugPortText = "TradingView aberto sem porta de depuração";

tcp::endpoint loopback(int port) {
  return {net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)};
}

// GET /json on the debugging port; nullopt on any failure (refused, time-out, 4xx/5xx, not JSON).
std::optional<Json> fetch_target_list(int port) {
  net::io_context io;
  beast::tcp_stream stream(io);
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/json", 11};
  request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  beast::error_code result;
  stream.expires_after(kDiscoveryTimeout);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    bhttp::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
      if (write_ec) {
        result = write_ec;
        return;
      }
      bhttp::async_read(stream, buffer, response,
                        [&](beast::error_code read_ec, std::size_t) { result = read_ec; });
    });
  });
  io.run();
  if (result || response.result_int() >= 400) return std::nullopt;
  try {
    return json_text::parse_input(response.body(), kMaxCdpMessageBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string text_of(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& member(const Json& object, const char* name) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  const auto it = object.find(name);
  return it != object.end() ? *it : empty;
}

}  // namespace

// The CDP WebSocket of one session: commands go out whole; messages are read with a short
// wait so that a stop is noticed promptly.
class CdpInjector::Connection {
 public:
  Connection(std::string_view address, int port) : ws_(io_) {
    const auto url = boost::urls::parse_uri(address);
    if (!url) throw std::runtime_error("invalid WebSocket address");
    auto target = std::string(url->encoded_path());
    if (target.empty()) target = "/";
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    const auto host = std::string(url->encoded_host()) + ":" + std::to_string(port);

    beast::error_code result;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(kConnectTimeout);
    socket.async_connect(loopback(port), [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      ws_.async_handshake(host, target,
                          [&](beast::error_code handshake_ec) { result = handshake_ec; });
    });
    io_.run();
    if (result) throw beast::system_error(result);
    socket.expires_never();
    ws_.read_message_max(kMaxCdpMessageBytes);
    ws_.text(true);
  }

  ~Connection() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Throws when the write fails or the peer does not take it within kWriteTimeout.
  void send(const std::string& text) {
    auto& socket = beast::get_lowest_layer(ws_);
    beast::error_code result;
    socket.expires_after(kWriteTimeout);
    ws_.async_write(net::buffer(text), [&](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run();
    socket.expires_never();
    if (result) throw beast::system_error(result);
  }

  // The next message, or nullopt when a stop was asked meanwhile. Throws when the connection
  // closed or failed.
  std::optional<std::string> receive(const platform::BackgroundTask& task) {
    buffer_.clear();
    bool done = false;
    beast::error_code result;
    ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    while (!done) {
      io_.restart();
      io_.run_for(kStopCheck);
      if (!done && task.stop_requested()) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        io_.restart();
        io_.run();
        return std::nullopt;
      }
    }
    if (result) throw beast::system_error(result);
    return beast::buffers_to_string(buffer_.data());
  }

 private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

namespace {

// What one session does with the page's CDP events: the hand-over to the decoder, bodies that
// the event left out, and the outcome of each POST handed over.
class SessionEvents {
 public:
  SessionEvents(TrafficDecoder& decoder, const logging::Logger& log, CdpCommands& commands,
                std::function<void(const std::string&)> send, PageFrames& frames,
                std::uint64_t page)
      : decoder_(decoder),
        log_(log),
        commands_(commands),
        send_(std::move(send)),
        frames_(frames),
        page_(page) {}

  void request_will_be_sent(const Json& params) {
    const auto& request = member(params, "request");
    const auto url = text_of(request, "url");
    if (!is_trade_url(url)) return;
    const auto method = text_of(request, "method");
    const auto body = text_of(request, "postData");
    log_.info("🌐 HTTP %s: %s", method, url_for_log(url));
    if (!body.empty()) log_.debug("📦 Body: %s", body_for_log(body));
    if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") return;
    const auto request_id = text_of(params, "requestId");
    if (!body.empty() || method == "DELETE") {
      hand_over({.request_id = request_id, .url = url, .body = body, .method = method});
    } else if (member(request, "hasPostData") == true) {
      send_(commands_.next("Network.getRequestPostData", {{"requestId", request_id}}));
      auto& waiting = waiting_bodies_[commands_.last_id()];
      waiting.post.request_id = request_id;
      waiting.post.url = url;
      waiting.post.method = method;
    }
  }

  // The answer to one of our commands; only Network.getRequestPostData's matter.
  void command_answer(const Json& message) {
    const auto& id = member(message, "id");
    if (!id.is_number_integer()) return;
    const auto it = waiting_bodies_.find(id.get<int>());
    if (it == waiting_bodies_.end()) return;
    auto waiting = std::move(it->second);
    waiting_bodies_.erase(it);
    const auto& result = member(message, "result");
    auto body = text_of(result, "postData");
    if (member(result, "base64Encoded") == true) {
      body = base64::decode(body).value_or(std::string());
    }
    if (body.empty()) {
      log_.warning("CDP event error: %s",
                   py_format("no body for POST %s (%s)", url_for_log(waiting.post.url),
                             text_of(member(message, "error"), "message")));
      return;
    }
    waiting.post.body = std::move(body);
    log_.debug("📦 Body: %s", body_for_log(waiting.post.body));
    hand_over(waiting.post);
    if (waiting.status) decoder_.http_response(waiting.post.request_id, *waiting.status);
    if (waiting.failure) decoder_.http_failed(waiting.post.request_id, *waiting.failure);
  }

  void response_received(const Json& params) {
    const auto request_id = text_of(params, "requestId");
    const auto& status_value = member(member(params, "response"), "status");
    const int status = status_value.is_number() ? status_value.get<int>() : 0;
    if (auto* waiting = waiting_for(request_id)) {
      waiting->status = status;
    } else if (forget(request_id)) {
      decoder_.http_response(request_id, status);
    }
  }

  void loading_failed(const Json& params) {
    const auto request_id = text_of(params, "requestId");
    const auto error_text = text_of(params, "errorText");
    if (auto* waiting = waiting_for(request_id)) {
      waiting->failure = error_text;
    } else if (forget(request_id)) {
      decoder_.http_failed(request_id, error_text);
    }
  }

  void frame(const Json& params, FrameDirection direction) {
    const auto payload = text_of(member(params, "response"), "payloadData");
    if (payload.empty()) return;
    // What the broker sends reaches every window; what a page sends is that page's alone.
    if (direction == FrameDirection::received && !frames_.first_sighting(payload, page_)) return;
    decoder_.websocket_payload(payload, direction);
  }

 private:
  struct WaitingBody {
    CapturedPost post;
    std::optional<int> status;  // an outcome that came before the body
    std::optional<std::string> failure;
  };

  void hand_over(const CapturedPost& post) {
    handed_.push_back(post.request_id);
    handed_ids_.insert(post.request_id);
    if (handed_.size() > kRememberedRequests) {  // outcomes that never came
      handed_ids_.erase(handed_.front());
      handed_.pop_front();
    }
    decoder_.http_post(post);
  }

  bool forget(const std::string& request_id) { return handed_ids_.erase(request_id) > 0; }

  WaitingBody* waiting_for(const std::string& request_id) {
    for (auto& [id, waiting] : waiting_bodies_) {
      if (waiting.post.request_id == request_id) return &waiting;
    }
    return nullptr;
  }

  TrafficDecoder& decoder_;
  const logging::Logger& log_;
  CdpCommands& commands_;
  std::function<void(const std::string&)> send_;
  PageFrames& frames_;
  std::uint64_t page_;
  std::map<int, WaitingBody> waiting_bodies_;  // by the id of our getRequestPostData
  std::deque<std::string> handed_;
  std::unordered_set<std::string> handed_ids_;
};

}  // namespace

CdpInjector::CdpInjector(CdpSettings settings, TrafficDecoder& decoder, EventStream& events)
    : settings_(std::move(settings)), decoder_(decoder), events_(events) {}

CdpInjector::~CdpInjector() {
  stop();
}

void CdpInjector::start() {
  injector_.start("cdp_injector", [this](platform::BackgroundTask& task) {
    log_.info("🔌 CDP injector started. Waiting for TradingView Desktop (port %d)...",
              settings_.port);
    bool first_attempt = true;
    do {
      try {
        poll(first_attempt);
      } catch (const std::exception& e) {
        log_.error("CDP injector pass failed: %s", e.what());
      }
    } while (task.wait_for(settings_.poll_interval));
  });
}

void CdpInjector::stop() {
  injector_.stop();
  for (auto& session : sessions_) session->task.stop();
  sessions_.clear();
}

CdpStatus CdpInjector::get_status() const {
  CdpStatus status;
  {
    std::lock_guard lock(status_mutex_);
    status = status_;
    for (const auto& [key, title] : page_titles_) status.pages.push_back(title);
  }
  if (settings_.accounts_seen) status.accounts = settings_.accounts_seen();
  return status;
}

void CdpInjector::update_heartbeat(const Json& report) {
  Json record = {{"ts", 0}, {"positions", 0}};
  if (report.is_object()) {
    for (const char* name : {"ts", "positions"}) {
      if (report.contains(name)) record[name] = report[name];
    }
  }
  std::lock_guard lock(heartbeat_mutex_);
  heartbeat_ = std::move(record);
}

Json CdpInjector::get_heartbeat() const {
  std::lock_guard lock(heartbeat_mutex_);
  return heartbeat_;
}

void CdpInjector::reap_finished_sessions() {
  sessions_.remove_if([](const std::unique_ptr<Session>& session) {
    if (!session->finished) return false;
    session->task.stop();
    return true;
  });
}

void CdpInjector::poll(bool& first_attempt) {
  reap_finished_sessions();
  const auto list = fetch_target_list(settings_.port);
  if (!list && settings_.runs_without_port && settings_.runs_without_port()) {
    report_missing_port();
    return;
  }
  if (warned_missing_port_) {  // closed, or started again with the port
    warned_missing_port_ = false;
    first_attempt = true;
    update_status([](CdpStatus& s) { s.without_debug_port = false; });
  }
  const auto targets = list ? parse_targets(*list) : std::vector<CdpTarget>();
  if (targets.empty()) {
    if (first_attempt) {
      log_.info("⏳ TradingView Desktop not detected yet. Waiting...");
      update_status([](CdpStatus& s) {
        s.connected = false;
        s.injected = false;
        s.error = kWaitingText;
      });
      first_attempt = false;
    }
    return;
  }
  const auto pages = choose_tradingview_pages(targets);
  if (pages.empty()) {
    update_status([](CdpStatus& s) {
      s.connected = false;
      s.injected = false;
      s.error = kNoPageText;
    });
    return;
  }
  for (const auto& page : pages) {
    if (page.web_socket_debugger_url.empty()) continue;
    if (!is_trusted_debugger_url(page.web_socket_debugger_url, settings_.port)) {
      if (refused_addresses_.size() >= kRefusedAddressesKept) refused_addresses_.clear();
      if (refused_addresses_.insert(page.web_socket_debugger_url).second) {
        log_.warning("⚠️ CDP target refused: its WebSocket address %s is not 127.0.0.1:%d",
                     first_chars(page.web_socket_debugger_url, 80), settings_.port);
      }
      continue;
    }
    {
      std::lock_guard lock(active_mutex_);
      if (!active_keys_.insert(page.key()).second) continue;
    }
    first_attempt = true;
    attach(page);
  }
}

// The capture cannot see a TradingView started without the switch; only a restart (the
// dashboard's button, POST /api/tradingview/restart) opens the port.
void CdpInjector::report_missing_port() {
  if (!warned_missing_port_) {
    warned_missing_port_ = true;
    log_.warning(
        "⚠️ TradingView Desktop está aberto sem a porta de depuração %d: nada é capturado "
        "até "
        "ele ser reiniciado pelo Korvane",
        settings_.port);
  }
  update_status([](CdpStatus& s) {
    s.connected = false;
    s.injected = false;
    s.without_debug_port = true;
    s.error = kNoDebugPortText;
  });
}

void CdpInjector::attach(const CdpTarget& target) {
  const auto title = first_chars(target.title, 60);
  log_.info("📺 Found TradingView target: '%s'", title);
  update_status([&](CdpStatus& s) {
    s.page_title = title;
    s.connected = true;
  });
  {
    std::lock_guard lock(status_mutex_);
    page_titles_[target.key()] = title;
  }
  auto session = std::make_unique<Session>();
  session->key = target.key();
  auto* raw = session.get();
  sessions_.push_back(std::move(session));
  raw->task.start("cdp-" + first_chars(target.key(), 12),
                  [this, target, raw](platform::BackgroundTask& task) {
                    const auto short_key = first_chars(raw->key, 12);
                    try {
                      run_session(target, task);
                    } catch (const std::exception& e) {
                      log_.debug("CDP session ended for %s: %s", short_key, e.what());
                    }
                    {
                      std::lock_guard lock(status_mutex_);
                      page_titles_.erase(raw->key);
                    }
                    {
                      std::lock_guard lock(active_mutex_);
                      active_keys_.erase(raw->key);
                    }
                    log_.info("🔄 CDP session closed for target %s", short_key);
                    raw->finished = true;
                  });
}

void CdpInjector::run_session(const CdpTarget& target, platform::BackgroundTask& task) {
  // A missing script means no injection; one that exists but cannot be read ends this attempt.
  std::string script;
  if (std::filesystem::exists(settings_.monitor_script)) {
    auto bytes = text::read_file_bytes(settings_.monitor_script);
    if (!bytes) throw std::runtime_error("cannot read " + settings_.monitor_script.string());
    script = std::move(*bytes);
  }
  CdpCommands commands;
  const Json evaluate = {{"expression", script}, {"awaitPromise", false}, {"returnByValue", false}};

  std::unique_ptr<Connection> connection;
  try {
    connection = std::make_unique<Connection>(target.web_socket_debugger_url, settings_.port);
    log_.info("🔗 CDP WebSocket connected: %s", first_chars(target.web_socket_debugger_url, 80));
    update_status([](CdpStatus& s) {
      s.connected = true;
      s.error.clear();
    });
    connection->send(commands.next("Network.enable"));
    log_.info("📡 Network domain enabled — intercepting HTTP + WebSocket traffic");
    connection->send(commands.next("Page.enable"));
    if (!script.empty()) {
      connection->send(commands.next("Runtime.evaluate", evaluate));
      connection->send(
          commands.next("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}));
    }
  } catch (const std::exception& e) {
    log_.debug("CDP session ended: %s", e.what());
    update_status([&](CdpStatus& s) {
      s.connected = false;
      s.injected = false;
      s.error = first_chars(e.what(), 100);
    });
    return;
  }

  update_status([](CdpStatus& s) { s.injected = true; });
  // One baseline for all pages: a window opened later joins the positions already known.
  struct LivePage {
    std::atomic<int>& count;
    ~LivePage() { --count; }
  };
  const bool first_page = live_pages_.fetch_add(1) == 0;
  const LivePage live{live_pages_};
  if (first_page) decoder_.session_attached();
  log_.info("💉 CDP Network interception active (HTTP + WebSocket)!");
  events_.push("cdp_status", {{"connected", true}, {"injected", true}});

  SessionEvents events(
      decoder_, log_, commands, [&](const std::string& text) { connection->send(text); },
      page_frames_, next_page_number_++);
  while (!task.stop_requested()) {
    std::optional<std::string> text;
    try {
      text = connection->receive(task);
    } catch (const std::exception& e) {
      // Only a closed or failed WebSocket ends the session; the injector attaches again.
      log_.warning("CDP event error: %s", e.what());
      return;
    }
    if (!text) return;
    try {
      const auto message = json_text::parse_input(*text, kMaxCdpMessageBytes);
      const auto method = text_of(message, "method");
      const auto& params = member(message, "params");
      if (method.empty()) {
        events.command_answer(message);
      } else if (method == "Network.requestWillBeSent") {
        events.request_will_be_sent(params);
      } else if (method == "Network.responseReceived") {
        events.response_received(params);
      } else if (method == "Network.loadingFailed") {
        events.loading_failed(params);
      } else if (method == "Network.webSocketFrameReceived") {
        events.frame(params, FrameDirection::received);
      } else if (method == "Network.webSocketFrameSent") {
        events.frame(params, FrameDirection::sent);
      } else if ((method == "Page.frameNavigated" || method == "Page.loadEventFired") &&
                 !script.empty()) {
        log_.info("🔄 Page navigated — re-injecting badge");
        connection->send(commands.next("Runtime.evaluate", evaluate));
        update_status([](CdpStatus& s) { s.injected = true; });
      }
    } catch (const json_text::InvalidJson& e) {
      // By position only: the text may hold anything the page sent.
      log_.warning("CDP event error: %s", e.what());
    } catch (const beast::system_error& e) {
      log_.warning("CDP event error: %s", e.what());  // a send failed: the connection is gone
      return;
    } catch (const std::exception& e) {
      // One bad message (not JSON, a decoding failure) costs that message only.
      log_.warning("CDP event error: %s", e.what());
    }
  }
}

}  // namespace korvane::tradingview
