#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/terminal_settings.hpp"
#include "persistence/config_store.hpp"
#include "util/clock.hpp"
#include "util/logging.hpp"

namespace korvane {

// One CSV symbol map: TradingView symbol (trimmed, upper case) to terminal symbol.
using SymbolMap = std::unordered_map<std::string, std::string>;

// One futures contract family: NT8 roots and its expiry cycle.
struct FuturesEntry {
  std::string normal;
  std::optional<std::string> micro;
  std::string cycle;  // "monthly", or anything else for quarterly
};

// The front contract's expiry as MM-YY for a cycle on a local date: both cycles roll on the
// 15th; quarterly contracts expire in March, June, September and December.
std::string front_contract(std::string_view cycle, int year, int month, int day);

// Reads a CSV map's text: the columns tv_symbol and broker_symbol found by header name, fields
// optionally quoted, keys trimmed and upper-cased, values trimmed, later rows winning,
// incomplete rows and blank lines skipped. Stops at text that is not UTF-8 and returns its
// reason in `error`, keeping the pairs read before it. The keys of rows skipped for an empty
// or blank broker_symbol are added to `without_target` (the caller warns).
SymbolMap parse_symbol_map(std::string_view text, std::string* error = nullptr,
                           std::vector<std::string>* without_target = nullptr);

// Translates TradingView symbols into the names one terminal understands: a terminal's own CSV
// map, then symbol_maps/default.csv, then the configuration's legacy symbol_map; NT8 terminals
// first go through futures_map.json. Map files are read once and kept.
class SymbolMapper {
 public:
  // `resources` is the resource directory (symbol_maps/, futures_map.json); `config` serves the
  // legacy map; `clock` gives the date of the front contract.
  SymbolMapper(std::filesystem::path resources, ConfigStore& config,
               clock::Clock clock = clock::system_now);

  // `config`, when given, is the configuration the caller read for this request: its legacy
  // map is used instead of reading the configuration again.
  std::string translate(const std::string& tv_symbol, const std::string& map_file = kDefaultMapFile,
                        const Json* config = nullptr);
  // The chain's name for exactly `tv_symbol` (its own map, default.csv, the legacy map);
  // nullopt, without a line, when none maps it.
  std::optional<std::string> mapped_symbol(const std::string& tv_symbol,
                                           const std::string& map_file = kDefaultMapFile,
                                           const Json* config = nullptr);
  std::string translate_for_nt8(const std::string& tv_symbol,
                                const std::string& map_file = kDefaultMapFile,
                                const std::string& contract_mode = "normal",
                                const Json* config = nullptr);
  std::vector<std::string> list_available_maps() const;
  void reload_cache();
  void reload_futures_map();

 private:
  using FuturesMap = std::unordered_map<std::string, FuturesEntry>;

  std::shared_ptr<const SymbolMap> load_map(const std::string& file_name);
  std::shared_ptr<const SymbolMap> read_map(const std::string& file_name);
  std::shared_ptr<const FuturesMap> load_futures_map();
  std::shared_ptr<const FuturesMap> read_futures_map();
  [[nodiscard]] std::optional<std::string> legacy_lookup(const std::string& key,
                                                         const Json* config);

  std::filesystem::path resources_;
  std::filesystem::path map_dir_;
  ConfigStore& config_;
  clock::Clock clock_;
  mutable std::mutex mutex_;  // guards the two caches
  std::map<std::string, std::shared_ptr<const SymbolMap>> csv_cache_;
  std::shared_ptr<const FuturesMap> futures_;
  logging::Logger log_{"korvane.symbol_mapper"};
};

}  // namespace korvane
