/*
 * Connects to NinjaTrader 8 strategies over TCP: a poller probes a range of local ports with
 * "STATUS" and keeps the answering ones as terminal records, and signals are turned into
 * comma-separated command lines and sent to a terminal's address. Nt8Manager holds everything in a
 * shared State. sweep fills `cache` and rebuilds `list` under cache_lock, and each (ip, port) has
 * a Destination queue, drained in order by one "NT8Sender" thread at a time under senders_lock.
 * start_sweep begins polling; sweep_count and wait_for_sweep_after let a caller wait for a fresh
 * sweep; drain, before destruction, waits for the senders and drops what they have not reached.
 */
#include "nt8/nt8_manager.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "model/symbol_rules.hpp"
#include "platform/background_task.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr const char* kLoggerName = "korvane.nt8_manager";

// --- record building --------------------------------------------------------------------

std::optional<std::int64_t> as_int64(const Json& v) {
  // Signed integers pass as they are and unsigned ones only up to the int64 maximum. Larger
  // unsigned values and reals give nothing, which sends product() to doubles.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// The answer's number under `key` as the strategy sent it (integer or real), else `fallback`.
Json number_or(const Json& answer, const char* key, Json fallback) {
  // A member that is present but not a number also gives `fallback`.
  const auto it = answer.find(key);
  if (it != answer.end() && it->is_number()) return *it;
  return fallback;
}

std::string text_or(const Json& answer, const char* key, const std::string& missing) {
  const auto it = answer.find(key);
  // Only a missing member gives `missing`. A present non-string, such as "account": null, gives an
  // empty text, and an empty account makes the record "offline".
  if (it == answer.end()) return missing;
  return it->is_string() ? it->get<std::string>() : std::string();
}

bool positive(const Json& v) {
  // NaN, zero, negatives and non-numbers are all false.
  return v.is_number() && v.get<double>() > 0.0;
}

// Integer × integer stays an integer (as the strategy's figures were); otherwise a real.
Json product(const Json& a, const Json& b) {
  // Example: tick_size 0.25 and point_value 50 give the real 12.5, while 2 and 5 give the integer
  // 10. An integer product that would overflow falls back to doubles.
  const auto x = as_int64(a), y = as_int64(b);
  std::int64_t r;
  if (x && y && !__builtin_mul_overflow(*x, *y, &r)) return r;
  return a.get<double>() * b.get<double>();
}

// The account after the "Sim101" default (a present but empty account stays empty).
std::string account_of(const Json& answer) {
  return text_or(answer, "account", "Sim101");
}

// --- command line -----------------------------------------------------------------------

std::optional<std::string> text_field(const Json& signal, const char* key) {
  const auto it = signal.find(key);
  // A missing or null member is an empty text rather than a failure. Only a non-string or a text
  // model::is_safe_symbol rejects makes the command line fail.
  if (it == signal.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (!model::is_safe_symbol(text)) return std::nullopt;
  return text;
}

std::optional<std::string> price_field(const Json& signal, const char* key) {
  const auto it = signal.find(key);
  // A missing or null price becomes the text of a real 0. A non-number or a non-finite real fails
  // the whole command line.
  if (it == signal.end() || it->is_null()) return json_text::real(0.0);
  if (!it->is_number()) return std::nullopt;
  if (it->is_number_float() && !std::isfinite(it->get<double>())) return std::nullopt;
  return json_text::number(*it);
}

// --- sockets with time-outs -------------------------------------------------------------

// A client socket whose every operation ends within the time-out: on expiry the socket is
// closed and the operation reports timed_out. It runs on `io`, which a sender keeps for all
// its lines (an io_context costs an epoll set, an event and a timer descriptor to make).
class TimedSocket {
 public:
  // The io_context is borrowed, so one sender can run many sockets on it in turn, one at a time.
  TimedSocket(asio::io_context& io, std::chrono::milliseconds timeout)
      : io_(io), socket_(io), timeout_(timeout) {}
  ~TimedSocket() { close(); }
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  error_code connect(const tcp::endpoint& endpoint) {
    // async_connect's handler has no byte count, so 0 is passed to fit run()'s two-argument
    // completion.
    return run([&](auto done) {
      socket_.async_connect(endpoint, [done](const error_code& ec) { done(ec, 0); });
    });
  }
  error_code write(const std::string& data) {
    // async_write completes only when all of `data` is sent or an error occurs. `data` stays alive
    // because run() does not return before the handler has run or been cancelled.
    return run([&](auto done) { asio::async_write(socket_, asio::buffer(data), done); });
  }
  error_code read_some(char* buffer, std::size_t size, std::size_t& received) {
    return run([&](auto done) { socket_.async_read_some(asio::buffer(buffer, size), done); },
               &received);
  }
  void close() {
    error_code ignored;
    if (socket_.is_open()) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  template <class Start>
  error_code run(Start start, std::size_t* transferred = nullptr) {
    bool done = false;
    error_code result;
    std::size_t bytes = 0;
    start([&done, &result, &bytes](const error_code& ec, std::size_t n) {
      done = true;
      result = ec;
      bytes = n;
    });
    // A previous run left io_ stopped, and without restart() run_for would return at once and
    // every operation would time out.
    io_.restart();
    io_.run_for(timeout_);
    if (!done) {
      error_code ignored;
      socket_.close(ignored);
      io_.restart();
      io_.run();  // lets the cancelled handler finish before its captures go away
      result = asio::error::timed_out;
    }
    if (transferred) *transferred = bytes;
    return result;
  }

  asio::io_context& io_;
  tcp::socket socket_;
  std::chrono::milliseconds timeout_;
};

std::string failure_text(const error_code& ec) {
  return ec == asio::error::timed_out ? std::string("timed out") : ec.message();
}

std::optional<tcp::endpoint> endpoint_of(const std::string& ip, int port) {
  error_code ec;
  // make_address parses numeric addresses only, so a host name such as "localhost" is rejected, as
  // are ports outside 1 to 65535.
  const auto address = asio::ip::make_address(ip, ec);
  if (ec || port < 1 || port > 65535) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace

// --- free functions ---------------------------------------------------------------------

std::int64_t nt8_quantity(double lot) {
  // Lots up to 1, including negatives and NaN, become 1. Above that, halves round to even: 2.5
  // gives floor 2 and fraction 0.5, the even floor is kept and the answer is 2; 3.5 gives 4; 2.6
  // gives 3.
  if (!(lot > 1.0)) return 1;  // also NaN
  // 9e18 lies below the int64 maximum, so every value cast below fits; larger lots are clamped.
  if (lot >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
  const double floor = std::floor(lot);
  const double fraction = lot - floor;  // exact for doubles of this size
  double nearest = fraction < 0.5 ? floor : floor + 1.0;
  if (fraction == 0.5 && std::fmod(floor, 2.0) == 0.0) nearest = floor;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(nearest));
}

std::optional<std::string> nt8_command_line(const Json& signal) {
  // The line is ACTION,SYMBOL,QUANTITY,PRICE,SL,TP and a newline, with the action upper-cased.
  // Example: {"action":"buy","symbol":"ES","lot":2.5} gives "BUY,ES,2," followed by three
  // zero-price texts.
  if (!signal.is_object()) return std::nullopt;
  auto action = text_field(signal, "action");
  const auto symbol = text_field(signal, "symbol");
  if (!action || !symbol) return std::nullopt;
  *action = text::ascii_upper(*action);

  double lot = 1.0;
  const auto lot_it = signal.find("lot");
  if (lot_it != signal.end() && !lot_it->is_null()) {
    if (!lot_it->is_number()) return std::nullopt;
    lot = lot_it->get<double>();
    // The same 9e18 bound as nt8_quantity; a lot this large is refused here instead of clamped.
    if (!std::isfinite(lot) || std::fabs(lot) >= 9.0e18) return std::nullopt;
  }

  const auto price = price_field(signal, "price");
  const auto sl = price_field(signal, "sl");
  const auto tp = price_field(signal, "tp");
  if (!price || !sl || !tp) return std::nullopt;

  return *action + ',' + *symbol + ',' + std::to_string(nt8_quantity(lot)) + ',' + *price + ',' +
         *sl + ',' + *tp + '\n';
}

std::string nt8_terminal_id(const std::string& ip, int port) {
  return "nt8_" + ip + "_" + std::to_string(port);
}

Json nt8_account_info(const Json& answer) {
  // A tick size that is not positive becomes 0.01. The tick value is tick_size times point_value
  // only when both are positive, else 1.0: tick 0.25 and point value 50 give 12.5.
  const Json tick_size = number_or(answer, "tick_size", 0.0);
  const Json point_value = number_or(answer, "point_value", 0.0);
  const bool both_positive = positive(tick_size) && positive(point_value);
  return Json{
      {"balance", number_or(answer, "balance", 0.0)},
      {"equity", number_or(answer, "equity", 0.0)},
      {"account_login", account_of(answer)},
      {"account_server", "NinjaTrader"},
      {"instrument", text_or(answer, "instrument", "")},
      {"daily_pnl_today", number_or(answer, "pnl", 0.0)},
      {"tick_size", positive(tick_size) ? tick_size : Json(0.01)},
      {"tick_value", both_positive ? product(tick_size, point_value) : Json(1.0)},
      {"last_price", number_or(answer, "last_price", 0.0)},
  };
}

Json nt8_terminal_record(const std::string& ip, int port, const Json& answer,
                         clock::TimePoint now) {
  // An empty account marks the record "offline" and its install_dir ends in "Desconectado". `pid`
  // holds the port and `files_dir` is "nt8_<port>", since no process or directory backs the
  // terminal.
  const std::string account = account_of(answer);
  const std::string port_text = std::to_string(port);
  Json record = Json::object();
  record["id"] = nt8_terminal_id(ip, port);
  record["install_dir"] =
      "NinjaTrader 8 (Porta " + port_text + ") - " + (account.empty() ? "Desconectado" : account);
  record["files_dir"] = "nt8_" + port_text;
  record["pid"] = port;
  record["status"] = account.empty() ? "offline" : "connected";
  record["account_info"] = nt8_account_info(answer);
  // Seconds with fraction, as nanoseconds divided once (a multiplication would show 0.2499998).
  record["last_seen"] =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) /
      1e9;
  record["enabled"] = true;
  Json conn = Json::object();
  conn["ip"] = ip;
  conn["port"] = port;
  record["nt8_conn"] = std::move(conn);
  return record;
}

Json nt8_ping_status(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  try {
    // Every failure, whether a bad address, a refused connection, a time-out, an exception or a
    // bad answer, gives an empty object, which sweep treats as no terminal on that port. Only the
    // bytes the first read returns, at most 4096, are parsed.
    const auto endpoint = endpoint_of(ip, port);
    if (!endpoint) return Json::object();
    asio::io_context io;
    TimedSocket socket(io, timeout);
    if (socket.connect(*endpoint)) return Json::object();
    if (socket.write("STATUS\n")) return Json::object();
    char buffer[4096];
    std::size_t received = 0;
    if (socket.read_some(buffer, sizeof buffer, received)) return Json::object();
    socket.close();
    return nt8_status_answer(std::string_view(buffer, received));
  } catch (const std::exception&) {
    return Json::object();
  }
}

Json nt8_status_answer(std::string_view bytes) {
  // Text that is not UTF-8, does not start with '{' after trimming, fails to parse or is not an
  // object gives an empty object.
  if (!json_text::is_utf8(bytes)) return Json::object();
  const std::string text(text::trim(bytes));
  if (!text.starts_with('{')) return Json::object();
  try {
    Json answer = json_text::parse_input(text);
    return answer.is_object() ? answer : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// --- the manager ------------------------------------------------------------------------

namespace {

// One terminal that answered the latest sweep, with its last STATUS answer.
struct CacheEntry {
  std::string id;
  std::string ip;
  int port;
  Json answer;
};

// Commands for one address and port: a queue drained by at most one sender thread, so lines
// leave in the order they were given (one thread per command let a CLOSE overtake its BUY).
// The thread waits kSenderLinger for more lines before it ends, so a run of signals does not
// start a thread for each; the manager owns it and joins it.
struct Destination {
  // A line is popped before it is sent. `sending` lets waiting() still count it until send_line
  // returns.
  std::deque<std::string> lines;
  bool sender = false;   // the sender thread is in its loop for this destination
  bool idle = false;     // it waits for lines
  bool sending = false;  // it is sending a line
  std::condition_variable more;
  platform::BackgroundTask task;  // "NT8Sender": joined when it starts again or at the end
};

constexpr auto kSenderLinger = std::chrono::seconds(5);

}  // namespace

// The manager's shared state. Sender threads reach it through a raw pointer, and the destructor
// joins them all before the manager lets go of it.
struct Nt8Manager::State {
  explicit State(Nt8Settings s) : settings(std::move(s)) {}

  Nt8Settings settings;
  logging::Logger log{kLoggerName};

  // Guards both `cache` and `list`.
  std::mutex cache_lock;  // _cache_lock
  std::vector<CacheEntry> cache;
  std::shared_ptr<const Json> list;  // the cache's records, made at the end of each sweep

  // The records of `entries` as seen at `now`.
  static Json records_of(const std::vector<CacheEntry>& entries, clock::TimePoint now) {
    // last_seen on every record is `now`, so these records show when they were made, not when the
    // terminal last answered.
    Json records = Json::array();
    for (const auto& e : entries) {
      records.push_back(nt8_terminal_record(e.ip, e.port, e.answer, now));
    }
    return records;
  }

  std::mutex poller_lock;  // guards `sweeps`
  mutable std::condition_variable poller_changed;
  std::uint64_t sweeps = 0;
  platform::BackgroundTask poller;

  std::mutex senders_lock;
  std::map<std::pair<std::string, int>, Destination> senders;
  bool stopping = false;  // the manager is gone: idle senders end

  void sweep() {
    std::vector<std::string> active;
    for (int port = settings.port_first; port <= settings.port_last; ++port) {
      if (poller.stop_requested()) return;
      const std::string id = nt8_terminal_id(Nt8Manager::kAddress, port);
      Json answer = nt8_ping_status(Nt8Manager::kAddress, port, settings.probe_timeout);
      if (!answer.is_object() || answer.empty()) continue;
      active.push_back(id);
      std::lock_guard lock(cache_lock);
      const auto it =
          std::find_if(cache.begin(), cache.end(), [&](const CacheEntry& e) { return e.id == id; });
      if (it != cache.end()) {
        it->answer = std::move(answer);
      } else {
        cache.push_back({id, Nt8Manager::kAddress, port, std::move(answer)});
      }
    }
    std::lock_guard lock(cache_lock);
    // Terminals that did not answer in this sweep are dropped, and `list` is rebuilt only after
    // the whole range is probed.
    std::erase_if(cache, [&](const CacheEntry& e) {
      return std::find(active.begin(), active.end(), e.id) == active.end();
    });
    list = std::make_shared<const Json>(records_of(cache, settings.clock()));
  }

  void start_poller() {
    // The error handler also counts the sweep and notifies, so a caller in wait_for_sweep_after
    // wakes after a failed sweep as well as a completed one.
    const bool started = poller.start_periodic(
        "NT8Poller", settings.poll_interval,
        [this] {
          sweep();
          std::lock_guard lock(poller_lock);
          ++sweeps;
          poller_changed.notify_all();
        },
        [this](const std::string& what) {
          log.error("Error in NT8 poller loop: %s", what);
          std::lock_guard lock(poller_lock);
          ++sweeps;
          poller_changed.notify_all();
        });
    if (started) log.info("Background NT8 Poller started.");
  }

  void send_line(asio::io_context& io, const std::string& ip, int port, const std::string& line) {
    // The line always ends in the newline nt8_command_line adds. It is cut off for the log.
    const std::string shown = line.substr(0, line.size() - 1);
    try {
      const auto endpoint = endpoint_of(ip, port);
      if (!endpoint) throw std::invalid_argument("invalid address or port");
      // Each line opens its own connection and is never retried. A refusal is only a warning, and
      // any other failure an error.
      TimedSocket socket(io, settings.send_timeout);
      error_code ec = socket.connect(*endpoint);
      if (ec == asio::error::connection_refused) {
        log.warning("NT8 recusa conexao. Estrategia KorvaneSocketListener ativa em %s:%s?", ip,
                    port);
        return;
      }
      if (!ec) ec = socket.write(line);
      socket.close();
      if (ec) {
        log.error("Erro ao enviar socket NT8 (%s:%s): %s", ip, port, failure_text(ec));
        return;
      }
      log.info("Ordem NT8 enviada para %s:%s -> %s", ip, port, shown);
    } catch (const std::exception& e) {
      log.error("Erro ao enviar socket NT8 (%s:%s): %s", ip, port, e.what());
    }
  }

  // Takes lines one at a time under senders_lock and sends each outside it, so dispatch_signal can
  // queue more meanwhile. With nothing to send it waits up to kSenderLinger. When the queue is
  // still empty it clears `sender` and returns, so the next dispatch_signal starts a new thread.
  // Once `stopping` is set it skips the wait and sends what is left before ending.
  static void sender_loop(State* self, const std::string& ip, int port) {
    const auto key = std::make_pair(ip, port);
    asio::io_context io;  // every line of this sender runs on it
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(self->senders_lock);
        Destination& dest = self->senders[key];
        // Reaching here means the previous line's send has returned, so it no longer counts in
        // waiting().
        dest.sending = false;
        if (dest.lines.empty() && !self->stopping) {
          dest.idle = true;
          dest.more.wait_for(lock, kSenderLinger,
                             [&] { return !dest.lines.empty() || self->stopping; });
          dest.idle = false;
        }
        if (dest.lines.empty()) {
          dest.sender = false;
          return;
        }
        line = std::move(dest.lines.front());
        dest.lines.pop_front();
        dest.sending = true;
      }
      self->send_line(io, ip, port, line);
    }
  }
};

Nt8Manager::Nt8Manager(Nt8Settings settings)
    : state_(std::make_shared<State>(std::move(settings))) {
  // A settings object without a clock falls back to the system clock, since records_of and sweep
  // always call it.
  if (!state_->settings.clock) state_->settings.clock = clock::system_now;
}

Nt8Manager::~Nt8Manager() {
  // The poller is stopped first so no sweep runs during teardown. The senders are joined after
  // senders_lock is released, because each needs that lock to finish; their task pointers stay
  // valid because map nodes do not move.
  state_->poller.stop();
  std::vector<platform::BackgroundTask*> senders;
  {
    std::lock_guard lock(state_->senders_lock);
    state_->stopping = true;
    for (auto& [key, dest] : state_->senders) {
      dest.more.notify_all();
      senders.push_back(&dest.task);
    }
  }
  // Each sender sends what it still holds, then ends.
  for (auto* sender : senders) sender->stop();
}

void Nt8Manager::start_sweep() {
  state_->start_poller();
}

Json Nt8Manager::get_terminals() const {
  std::vector<CacheEntry> entries;
  {
    std::lock_guard lock(state_->cache_lock);
    // The entries are copied under the lock and turned into records outside it, stamped with the
    // current time.
    entries = state_->cache;
  }
  return State::records_of(entries, state_->settings.clock());
}

std::shared_ptr<const Json> Nt8Manager::terminal_list() const {
  // Before the first sweep finishes `list` is null, and callers get one shared empty array.
  static const auto empty = std::make_shared<const Json>(Json::array());
  std::lock_guard lock(state_->cache_lock);
  return state_->list ? state_->list : empty;
}

std::pair<std::string, int> nt8_address(const Json& terminal) {
  const Json conn = terminal.value("nt8_conn", Json::object());
  const Json ip = conn.is_object() ? conn.value("ip", Json("127.0.0.1")) : Json();
  const Json port = conn.is_object() ? conn.value("port", Json(9091)) : Json();
  return {ip.is_string() ? ip.get<std::string>() : "127.0.0.1",
          port.is_number_integer() ? port.get<int>() : 9091};
}

Handover Nt8Manager::submit(const Json& terminal, const Signal& signal, WrittenLater /*later*/) {
  // A line is given to the sender at once: nothing is told later.
  const auto [ip, port] = nt8_address(terminal);
  // "sent" means only that the line was queued for its sender thread, not that NinjaTrader
  // received it.
  return dispatch_signal(ip, port, signal) ? Handover::sent : Handover::refused;
}

std::string Nt8Manager::preview_text(const Signal& signal) const {
  return nt8_command_line(signal).value_or("");
}

bool Nt8Manager::dispatch_signal(const std::string& ip, int port, const Json& signal) {
  // The line and the address are checked before anything is queued, so a bad signal never reaches
  // a sender thread.
  const auto line = nt8_command_line(signal);
  if (!line) {
    state_->log.error("Erro ao enviar socket NT8 (%s:%s): %s", ip, port,
                      "the signal cannot be sent as a command line (a text holding a comma or "
                      "a control character, or a value that is not a number)");
    return false;
  }
  if (!endpoint_of(ip, port)) {
    state_->log.error("Erro ao enviar socket NT8 (%s:%s): %s", ip, port, "invalid address or port");
    return false;
  }
  const auto key = std::make_pair(ip, port);
  std::lock_guard lock(state_->senders_lock);
  Destination& dest = state_->senders[key];
  // The line is queued under senders_lock, so a new sender thread cannot find its queue empty and
  // end.
  dest.lines.push_back(*line);
  if (dest.sender) {
    // A sender that is sending will find this line on its next pass; only an idle one needs
    // waking.
    if (dest.idle) dest.more.notify_one();
    return true;
  }
  dest.sender = true;
  try {
    // A sender that left its loop is ending: joined here, before the next one starts.
    dest.task.stop();
    dest.task.start("NT8Sender", [self = state_.get(), ip, port](platform::BackgroundTask&) {
      State::sender_loop(self, ip, port);
    });
  } catch (const std::exception& e) {
    // If the thread cannot start, the line just queued is taken back, so nothing waits without a
    // sender.
    dest.lines.pop_back();
    dest.sender = false;
    state_->log.error("Erro ao enviar socket NT8 (%s:%s): %s", ip, port, e.what());
    return false;
  }
  return true;
}

std::size_t Nt8Manager::waiting() const {
  std::lock_guard lock(state_->senders_lock);
  std::size_t total = 0;
  for (const auto& [key, dest] : state_->senders)
    total += dest.lines.size() + (dest.sending ? 1 : 0);
  return total;
}

std::size_t Nt8Manager::drain(std::chrono::steady_clock::time_point deadline) {
  // The sender threads go on in order; this only waits for them.
  while (waiting() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::pair<std::string, std::string>> left;  // (ip:port, line)
  {
    std::lock_guard lock(state_->senders_lock);
    // Only queued lines are dropped; a line a sender is still sending is left to it. Each dropped
    // line is logged once, after the lock is released.
    for (auto& [key, dest] : state_->senders) {
      for (auto& line : dest.lines) {
        left.emplace_back(key.first + ":" + std::to_string(key.second), std::move(line));
      }
      dest.lines.clear();
    }
  }
  for (const auto& [address, line] : left) {
    state_->log.warning("Ordem NT8 para %s nao enviada: o Korvane esta encerrando (%s).", address,
                        line.substr(0, line.size() - 1));
  }
  return left.size();
}

std::uint64_t Nt8Manager::sweep_count() const {
  std::lock_guard lock(state_->poller_lock);
  return state_->sweeps;
}

bool Nt8Manager::wait_for_sweep_after(std::uint64_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->poller_lock);
  // True once a sweep, completed or failed, ends after `count`, and false on time-out. A caller
  // reads sweep_count() first and passes it here to wait for a fresh one.
  return state_->poller_changed.wait_for(lock, timeout, [&] { return state_->sweeps > count; });
}

}  // namespace korvane
