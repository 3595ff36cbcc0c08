// A simulated MT5 terminal with its Expert Advisor, for tests, benchmarks and demos.
//
// Started from an "installation" folder, it creates its data directory <root>/<id> with
// origin.txt (UTF-16 with its mark, as MT5 writes it), rewrites MQL5/Files/ea_heartbeat.json
// every few seconds with the account figures of its command line, and answers each new
// tv_signal.json (told apart by `timestamp`) with an ea_result.json, as the EA does. It reads
// the signal file every --signal-poll-ms (a slow EA polls seldom) and can note each signal it
// took, with the time it read it, in --signal-log.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "mt5/appdata_resolver.hpp"
#include "mt5/mt5_exchange.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"

namespace fs = std::filesystem;
using korvane::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Each byte is folded into the running hash by XOR and then multiply, in the FNV-1a manner. The
// caller passes the starting value, so two calls with different seeds give two different 64-bit
// halves.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash) {
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// MT5 names a data directory by a 32-digit hash of the installation path; any stable hash does.
std::string data_dir_name(const std::string& install_dir) {
  // ASCII letters are uppercased first, so paths that differ only in letter case map to the same
  // name. Other bytes, including UTF-8 multibyte sequences, pass through unchanged.
  std::string upper = install_dir;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  char text[40];
  // Two 16-digit uppercase hex halves make the 32 digits. The 40-byte buffer holds them plus the
  // terminator.
  std::snprintf(text, sizeof text, "%016llX%016llX",
                static_cast<unsigned long long>(fnv1a(upper, 1469598103934665603ull)),
                static_cast<unsigned long long>(fnv1a(upper, 0x9E3779B97F4A7C15ull)));
  return text;
}

// Decodes UTF-8 by hand into little-endian UTF-16 behind a byte-order mark. Continuation bytes are
// not checked, and a sequence cut off at the end of the string is decoded from the bytes that are
// present.
std::string utf16_with_mark(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b0 = static_cast<unsigned char>(utf8[i]);
    char32_t cp = b0;
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3, and any
    // other byte at 0x80 or above is taken as 4.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : 4;
    // Masks off the length prefix, keeping 5, 4 or 3 bits for lengths 2, 3 or 4. For example, "é"
    // is C3 A9: cp = 0x03, then (0x03<<6)|0x29 = 0xE9, written as E9 00.
    if (len > 1) cp = b0 & (0x7Fu >> len);
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
      cp = (cp << 6) | (utf8[i + k] & 0x3F);
    i += len;
    auto unit = [&](char16_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Code points above U+FFFF become a surrogate pair. For U+1F6AB, 0xF6AB remains after the
    // subtraction, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x2AB = 0xDEAB.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Only a non-empty all-digit text becomes an integer, so "10001" is written as the number 10001
// while "-5" or "A1" stays text. std::stoll throws on digits beyond the int64 range.
Json number_or_text(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return Json(std::stoll(text));
  }
  return Json(text);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Simulated MT5 terminal with its Expert Advisor", "terminal64.exe"};
  std::string root_text, id, login = "10001", server = "Sim-Server", name = "Sim Trader";
  double balance = 10000.0, equity = 10000.0, tick_value = 1.0, tick_size = 0.01, profit = 0.0;
  double heartbeat_interval = 2.0, heartbeat_stop_after = -1.0;
  int consecutive_losses = 0, signal_poll_ms = 20;
  bool no_terminal_path = false;
  std::string signal_log_text;
  cli.add_option("--mt5-data-root", root_text,
                 "Root of the data directories (default: "
                 "%APPDATA%/MetaQuotes/Terminal)");
  cli.add_option("--id", id, "Name of the data directory (default: a hash of the installation)");
  cli.add_option("--balance", balance);
  cli.add_option("--equity", equity);
  cli.add_option("--tick-value", tick_value);
  cli.add_option("--tick-size", tick_size);
  cli.add_option("--login", login, "account_login (digits are written as a number)");
  cli.add_option("--server", server);
  cli.add_option("--name", name);
  cli.add_option("--consecutive-losses", consecutive_losses);
  cli.add_option("--profit", profit, "profit reported in every result");
  cli.add_option("--heartbeat-interval", heartbeat_interval, "seconds between heartbeats");
  cli.add_option("--heartbeat-stop-after", heartbeat_stop_after,
                 "the EA stops (no more heartbeats or results) after this many seconds");
  cli.add_option("--signal-poll-ms", signal_poll_ms,
                 "milliseconds between two reads of tv_signal.json (default 20)");
  cli.add_option("--signal-log", signal_log_text,
                 "appends one JSON line per signal taken: action, symbol, timestamp and read_at "
                 "(seconds since the epoch)");
  cli.add_flag("--no-terminal-path", no_terminal_path,
               "leave terminal_path out of the heartbeat (data directory found by origin.txt)");
  CLI11_PARSE(cli, argc, argv);

  // The installation is the folder of the running executable. It seeds the data directory name, is
  // written into origin.txt and, unless --no-terminal-path is given, goes into each heartbeat.
  const std::string install_dir = korvane::platform::path_utf8(korvane::platform::executable_dir());
  const fs::path root = root_text.empty() ? korvane::mt5::default_data_root()
                                          : korvane::platform::utf8_path(root_text);
  // Without --id, the same executable location always reaches the same data directory across runs.
  if (id.empty()) id = data_dir_name(install_dir);
  const fs::path data_dir = root / id;
  const fs::path files_dir = data_dir / "MQL5" / "Files";
  // This also creates data_dir itself, so origin.txt can be written into it next.
  fs::create_directories(files_dir);
  korvane::platform::write_file_atomic(data_dir / "origin.txt", utf16_with_mark(install_dir));

  const auto heartbeat_path = files_dir / korvane::mt5::kHeartbeatFile;
  const auto signal_path = files_dir / korvane::mt5::kSignalFile;
  const auto result_path = files_dir / korvane::mt5::kResultFile;

  // A signal already on disk was meant for an earlier run.
  std::optional<Json> last_timestamp;
  // Seeding last_timestamp makes the loop treat that file as already answered. A file without a
  // timestamp leaves it empty, so the first readable signal that has one is taken.
  if (auto old = korvane::mt5::read_json_safe(signal_path); old && old->contains("timestamp")) {
    last_timestamp = (*old)["timestamp"];
  }

  std::cout << "terminal64 sim: install " << install_dir << " data dir "
            << korvane::platform::path_utf8(data_dir) << std::endl;

  // Heartbeat and poll deadlines start at the start time, so both are due on the first pass.
  const auto started = Clock::now();
  auto next_heartbeat = started;
  auto next_signal_read = started;
  // pending holds results not yet written. Tickets are pre-incremented, so the first result
  // carries 1001.
  std::deque<Json> pending;
  std::int64_t ticket = 1000;
  for (;;) {
    const auto now = Clock::now();
    const double running_for = std::chrono::duration<double>(now - started).count();
    // A negative --heartbeat-stop-after, such as the default -1, keeps the EA running. Otherwise,
    // past that many seconds, heartbeats, signal reads and result writes all stop while the
    // process keeps looping.
    const bool ea_running = heartbeat_stop_after < 0 || running_for < heartbeat_stop_after;
    try {
      if (ea_running && now >= next_heartbeat) {
        Json heartbeat{{"balance", balance},
                       {"equity", equity},
                       {"tick_value", tick_value},
                       {"tick_size", tick_size},
                       {"account_login", number_or_text(login)},
                       {"account_server", server},
                       {"account_name", name},
                       {"consecutive_losses", consecutive_losses},
                       {"daily_pnl_today", 0.0}};
        if (!no_terminal_path) heartbeat["terminal_path"] = install_dir;
        heartbeat["timestamp"] = korvane::clock::iso_now();
        korvane::platform::write_file_atomic(heartbeat_path, korvane::json_text::line(heartbeat));
        // A heartbeat_interval of 2.0 gives 2000 ms, counted from this pass, so a late pass pushes
        // later beats back rather than bunching them.
        next_heartbeat =
            now + std::chrono::milliseconds(static_cast<std::int64_t>(heartbeat_interval * 1000));
      }
      const bool read_signal = ea_running && now >= next_signal_read;
      // The poll deadline moves only on a pass that reads. Because each pass sleeps at least 20
      // ms, a --signal-poll-ms below that still polls about every 20 ms.
      if (read_signal) next_signal_read = now + std::chrono::milliseconds(signal_poll_ms);
      if (ea_running) {
        std::optional<Json> signal;
        if (read_signal) signal = korvane::mt5::read_json_safe(signal_path);
        // Only a changed timestamp counts as a new signal. A file rewritten with the same
        // timestamp, or one lacking a timestamp, is ignored.
        if (signal && signal->contains("timestamp") && (*signal)["timestamp"] != last_timestamp) {
          last_timestamp = (*signal)["timestamp"];
          if (!signal_log_text.empty()) {
            // read_at comes from the system clock, not the steady one, giving seconds since the
            // epoch with the fraction kept.
            const auto read_at =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
            std::ofstream(korvane::platform::utf8_path(signal_log_text), std::ios::app)
                << korvane::json_text::line(Json{{"action", signal->value("action", Json(""))},
                                                 {"symbol", signal->value("symbol", Json(""))},
                                                 {"timestamp", (*signal)["timestamp"]},
                                                 {"read_at", read_at}})
                << "\n";
          }
          // Every signal is answered as a success with the configured profit. A missing action or
          // symbol becomes "" and a missing lot becomes 0.
          pending.push_back(Json{{"success", true},
                                 {"action", signal->value("action", Json(""))},
                                 {"symbol", signal->value("symbol", Json(""))},
                                 {"lot", signal->value("lot", Json(0))},
                                 {"ticket", ++ticket},
                                 {"profit", profit},
                                 {"message", ""},
                                 {"account_login", number_or_text(login)}});
        }
        // One result per file: the next waits until Korvane took the last.
        std::error_code ec;
        // If the existence check fails, ec is set and false comes back, so the write is still
        // tried.
        if (!pending.empty() && !fs::exists(result_path, ec)) {
          korvane::platform::write_file_atomic(result_path,
                                               korvane::json_text::line(pending.front()));
          pending.pop_front();
        }
      }
    } catch (const std::exception& e) {
      // Any exception thrown in a pass is reported, and the loop carries on, so one failed pass
      // does not end the simulated terminal.
      std::cerr << "terminal64 sim: " << e.what() << std::endl;
    }
    // This fixed pause bounds how often any schedule can fire.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
