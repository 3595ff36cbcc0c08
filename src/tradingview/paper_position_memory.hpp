#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane::tradingview {

// What the poller remembers of one Paper Trading position between polls.
struct RememberedPosition {
  std::string symbol;
  std::string side;     // the side as last seen, upper case
  bool copied = false;  // an order for it left (so its end sends a CLOSE)
};

// The positions seen per account id, kept in Config/paper_positions.json so that a restart,
// or a new session id, does not copy them again. The file is replaced whole (temporary file
// and rename) after every change. Thread-safe; readers leave with copies.
//
//   {"<account id>": {"<position id>": {"symbol": "FX:EURUSD", "side": "BUY", "copied": true}}}
class PaperPositionMemory {
 public:
  explicit PaperPositionMemory(std::filesystem::path file) : file_(std::move(file)) {}

  // Reads the file; a missing one is no memory. One that cannot be read is set aside as
  // paper_positions.json.bad-<stamp> with one WARNING, and the memory starts empty.
  void load();

  // An account's positions (position id -> record), in the order they were seen; nullopt
  // when the account was never polled.
  [[nodiscard]] std::optional<Json> positions_of(const std::string& account) const;

  // Replaces an account's positions and writes the file when they changed. Throws
  // std::exception when the file cannot be written (the memory then keeps the new state).
  void store(const std::string& account, const Json& positions);

  // Every position marked copied, with its account: the copies ledger starts from these when
  // it has no file yet.
  struct CopiedPosition {
    std::string account;
    std::string symbol;
    std::string side;
  };
  [[nodiscard]] std::vector<CopiedPosition> copied_positions() const;

  static Json record(const RememberedPosition& position);
  static RememberedPosition from_record(const Json& record);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  Json accounts_ = Json::object();
  logging::Logger log_{"korvane.tv_poller"};
};

}  // namespace korvane::tradingview
