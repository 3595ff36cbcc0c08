/*
 * Translates signal symbols into broker symbols and NinjaTrader futures contracts. A symbol is
 * trimmed and upper-cased, then looked up in the chosen CSV map, then the default CSV map, and
 * finally the config's symbol_map object; translate answers the raw symbol when none of them
 * matches. CSV maps and the futures map are parsed on first use and cached as shared immutable
 * maps under one mutex, so reload_cache or reload_futures_map only affects later lookups.
 * translate_for_nt8 prefers the futures map, building a root plus front contract from the injected
 * clock, and otherwise falls back to translate.
 */
#include "sizing/symbol_mapper.hpp"
#include "util/text.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "model/symbol_rules.hpp"
#include "util/path_text.hpp"

namespace korvane {
namespace {

std::string lookup_key(std::string_view tv_symbol) {
  return text::ascii_upper(text::trim(tv_symbol));
}

// One CSV record at a time: fields split on commas, a field that starts with a double quote
// runs to its closing quote ("" inside is one quote, line ends inside are kept).
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Returns false only when the text is exhausted; a blank line yields true with an empty row,
  // which the parser skips, and a lone comma gives two empty fields because it marks the row as
  // having content.
  bool next(std::vector<std::string>& row) {
    row.clear();
    if (pos_ >= text_.size()) return false;
    std::string field;
    bool quoted = false, in_quotes = false, row_has_content = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (in_quotes) {
        if (c == '"') {
          if (pos_ < text_.size() && text_[pos_] == '"') {
            field += '"';
            ++pos_;
          } else {
            in_quotes = false;
          }
        } else {
          field += c;
        }
        continue;
      }
      // A quote opens a quoted field only at the field's start and only once: in x"y the quote
      // stays as text, and characters after a closing quote are appended to the same field.
      if (c == '"' && field.empty() && !quoted) {
        quoted = in_quotes = row_has_content = true;
      } else if (c == ',') {
        row.push_back(std::move(field));
        field.clear();
        quoted = false;
        row_has_content = true;
      } else if (c == '\n' || c == '\r') {
        if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        break;
      } else {
        field += c;
        row_has_content = true;
      }
    }
    // A quoted empty field ("" alone on a line) still counts as content, giving a row with one
    // empty field rather than an empty row.
    if (row_has_content) row.push_back(std::move(field));
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::string> read_file(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path_text(path);
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    error = "cannot read " + path_text(path);
    return std::nullopt;
  }
  return buffer.str();
}

// Symbols for a log line: quoted, comma-separated, each shown only when printable.
std::string listed(const std::vector<std::string>& symbols) {
  std::string names;
  for (const auto& name : symbols) {
    names += (names.empty() ? "'" : ", '") + model::printable_symbol(name) + "'";
  }
  return names;
}

// A map name must be a plain file name inside the map directory.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Separators, drive colons and control characters are refused, so the name cannot name a path
    // outside map_dir_.
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

std::string front_contract(std::string_view cycle, int year, int month, int day) {
  // Monthly contracts roll to the next month from the 15th. Other cycles use the quarter months 3,
  // 6, 9 and 12: month 5 day 20 gives month 6, month 6 day 15 gives month 9, and month 12 day 15
  // gives month 3 of the next year.
  if (cycle == "monthly") {
    if (day >= 15) {
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  } else if (month % 3 != 0) {
    month = (month / 3 + 1) * 3;
  } else if (day >= 15) {
    month += 3;
    if (month > 12) {
      month = 3;
      ++year;
    }
  }
  char buf[16];
  // The year is printed as two digits and kept non-negative by the second modulo: year 125 prints
  // 25, and year -1 prints 99.
  std::snprintf(buf, sizeof buf, "%02d-%02d", month, ((year % 100) + 100) % 100);
  return buf;
}

SymbolMap parse_symbol_map(std::string_view text, std::string* error,
                           std::vector<std::string>* without_target) {
  SymbolMap map;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // saved by a spreadsheet
  CsvReader reader(text);
  std::vector<std::string> row;
  // The header row is the first row that is not blank.
  std::optional<std::size_t> key_column, value_column;
  bool have_header = false;
  std::size_t line = 0;
  while (reader.next(row)) {
    ++line;
    if (row.empty()) continue;
    for (const auto& field : row) {
      // At the first field that is not UTF-8, parsing stops and returns the pairs already read,
      // together with the error; line counts CSV records, so a record holding a quoted line break
      // counts once.
      if (!json_text::is_utf8(field)) {
        if (error) *error = "invalid UTF-8 text in row " + std::to_string(line);
        return map;
      }
    }
    if (!have_header) {
      have_header = true;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == "tv_symbol") key_column = i;
        if (row[i] == "broker_symbol") value_column = i;
      }
      // Without both header columns, the map stays empty and no error is set, so the caller logs
      // it as loaded with 0 entries.
      if (!key_column || !value_column) return map;
      continue;
    }
    // Short rows are tolerated: a row that lacks the key column is skipped, and one that lacks the
    // value column counts as having no target.
    if (*key_column >= row.size()) continue;
    std::string key = lookup_key(row[*key_column]);
    const std::string_view value =
        *value_column < row.size() ? text::trim(row[*value_column]) : std::string_view();
    if (key.empty()) continue;
    if (value.empty()) {
      if (without_target) without_target->push_back(std::move(key));
      continue;
    }
    map.insert_or_assign(std::move(key), std::string(value));
  }
  return map;
}

SymbolMapper::SymbolMapper(std::filesystem::path resources, ConfigStore& config, clock::Clock clock)
    : resources_(std::move(resources)),
      map_dir_(resources_ / "symbol_maps"),
      config_(config),
      clock_(std::move(clock)) {}

std::shared_ptr<const SymbolMap> SymbolMapper::read_map(const std::string& file_name) {
  std::filesystem::path path;
  std::error_code ec;
  bool plain = plain_file_name(file_name);
  if (plain) {
    path = map_dir_ / path_from_utf8(file_name);
    // The name must stay a plain file name on this platform too (no root, no parent).
    plain = path_from_utf8(file_name).has_filename() &&
            !path_from_utf8(file_name).has_parent_path() &&
            std::filesystem::is_regular_file(path, ec);
  }
  if (!plain) {
    log_.warning("Arquivo de mapeamento '%s' não encontrado em '%s'.", file_name,
                 path_text(map_dir_));
    // An empty map, not nullptr, is returned and then cached for a missing or refused name, so
    // lookups through it fall through to the next source until reload_cache.
    return std::make_shared<const SymbolMap>();
  }
  std::string error;
  SymbolMap map;
  std::vector<std::string> without_target;
  // Read and parse failures both end in the error log below, yet the map is still cached, so a
  // broken file is not read again until reload_cache.
  if (auto text = read_file(path, error)) map = parse_symbol_map(*text, &error, &without_target);
  if (!without_target.empty()) {
    log_.warning(
        "Symbol map '%s': rows without a broker_symbol skipped (their symbols are not "
        "translated by it): %s",
        file_name, listed(without_target));
  }
  if (error.empty()) {
    log_.info("Mapa de símbolos carregado: '%s' (%d entradas)", file_name, map.size());
  } else {
    log_.error("Erro ao carregar mapa '%s': %s", file_name, error);
  }
  return std::make_shared<const SymbolMap>(std::move(map));
}

std::shared_ptr<const SymbolMap> SymbolMapper::load_map(const std::string& file_name) {
  {
    std::lock_guard lock(mutex_);
    const auto it = csv_cache_.find(file_name);
    if (it != csv_cache_.end()) return it->second;
  }
  // Read outside the lock: two threads that miss at once read the same pairs.
  auto map = read_map(file_name);
  std::lock_guard lock(mutex_);
  // emplace keeps whichever map was inserted first, so two racing threads both answer the same
  // shared map and the later read is discarded.
  return csv_cache_.emplace(file_name, std::move(map)).first->second;
}

std::optional<std::string> SymbolMapper::legacy_lookup(const std::string& key, const Json* config) {
  try {
    // Read without a copy (or not at all, when the caller hands its own): every terminal of
    // every signal may come here.
    std::shared_ptr<const Json> read;
    if (config == nullptr) {
      read = config_.read_config();
      config = read.get();
    }
    const auto map = config->find("symbol_map");
    if (map == config->end() || !map->is_object()) return std::nullopt;
    for (const auto& [name, value] : map->items()) {
      // Config keys are upper-cased and compared with the already upper-cased lookup key, and the
      // first matching key decides; a non-string value ends the search with no answer, while a
      // blank one lets a later matching key answer.
      if (text::ascii_upper(name) != key) continue;
      if (!value.is_string()) return std::nullopt;
      // A pair without a target is no translation (the store drops such pairs on load).
      if (model::is_blank_symbol(value.get_ref<const std::string&>())) continue;
      return value.get<std::string>();
    }
  } catch (const std::exception&) {
    // The raw symbol is answered instead.
  }
  return std::nullopt;
}

std::optional<std::string> SymbolMapper::mapped_symbol(const std::string& tv_symbol,
                                                       const std::string& map_file,
                                                       const Json* config) {
  const std::string key = lookup_key(tv_symbol);
  // The default map is skipped here because it is consulted next anyway; an empty map_file goes
  // straight to the defaults.
  if (!map_file.empty() && map_file != kDefaultMapFile) {
    const auto map = load_map(map_file);
    if (const auto it = map->find(key); it != map->end()) {
      log_.info("Símbolo traduzido [%s]: '%s' → '%s'", map_file, tv_symbol, it->second);
      return it->second;
    }
  }
  const auto defaults = load_map(kDefaultMapFile);
  if (const auto it = defaults->find(key); it != defaults->end()) return it->second;
  return legacy_lookup(key, config);
}

std::string SymbolMapper::translate(const std::string& tv_symbol, const std::string& map_file,
                                    const Json* config) {
  if (auto mapped = mapped_symbol(tv_symbol, map_file, config)) return *mapped;
  log_.warning("Nenhum mapeamento encontrado para '%s' (mapa: %s) — usando símbolo cru.", tv_symbol,
               map_file);
  return tv_symbol;
}

std::shared_ptr<const SymbolMapper::FuturesMap> SymbolMapper::read_futures_map() {
  auto map = std::make_shared<FuturesMap>();
  const auto path = resources_ / "futures_map.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    log_.warning("futures_map.json não encontrado em '%s'.", path_text(resources_));
    return map;
  }
  Json document;
  try {
    std::string error;
    auto text = read_file(path, error);
    if (!text) throw std::runtime_error(error);
    document = json_text::parse_input(*text);
  } catch (const std::exception& e) {
    log_.error("Erro ao carregar futures_map.json: %s", e.what());
    return map;
  }
  if (!document.is_object()) {
    log_.warning("futures_map.json ignored: its top level is not an object.");
    return map;
  }
  std::vector<std::string> skipped;
  const auto is_root = [](const Json& root) {
    return root.is_string() && !model::is_blank_symbol(root.get_ref<const std::string&>());
  };
  for (const auto& [symbol, value] : document.items()) {
    // A root that names nothing would send an order without an instrument: the whole entry
    // is skipped, never read as the other contract size.
    const auto normal = value.is_object() ? value.find("normal") : value.end();
    const auto micro = value.is_object() ? value.find("micro") : value.end();
    if (!value.is_object() || normal == value.end() || !is_root(*normal) ||
        (micro != value.end() && !micro->is_null() && !is_root(*micro))) {
      skipped.push_back(symbol);
      continue;
    }
    // The cycle defaults to quarterly, and any string other than "monthly" also behaves as
    // quarterly in front_contract.
    FuturesEntry entry{normal->get<std::string>(), std::nullopt, "quarterly"};
    if (micro != value.end() && micro->is_string()) entry.micro = micro->get<std::string>();
    if (const auto cycle = value.find("cycle"); cycle != value.end() && cycle->is_string()) {
      entry.cycle = cycle->get<std::string>();
    }
    // Keys are stored as written in the file, while lookups use the trimmed upper-case symbol, so
    // a lower-case key in the file is never found.
    map->insert_or_assign(symbol, std::move(entry));
  }
  if (!skipped.empty()) {
    log_.warning("futures_map.json: entries without a usable 'normal' or 'micro' root skipped: %s",
                 listed(skipped));
  }
  log_.info("Futures map carregado: %d instrumentos.", map->size());
  return map;
}

std::shared_ptr<const SymbolMapper::FuturesMap> SymbolMapper::load_futures_map() {
  {
    std::lock_guard lock(mutex_);
    if (futures_) return futures_;
  }
  auto map = read_futures_map();
  std::lock_guard lock(mutex_);
  // Only the first stored map is kept; a thread that read concurrently returns the stored one, so
  // all callers share one map until reload_futures_map.
  if (!futures_) futures_ = std::move(map);
  return futures_;
}

std::string SymbolMapper::translate_for_nt8(const std::string& tv_symbol,
                                            const std::string& map_file,
                                            const std::string& contract_mode, const Json* config) {
  const std::string key = lookup_key(tv_symbol);
  const auto futures = load_futures_map();
  if (const auto it = futures->find(key); it != futures->end()) {
    const FuturesEntry& entry = it->second;
    // The micro root is used only when contract_mode is exactly "micro" and the entry has one;
    // otherwise the normal root is used without a warning.
    const std::string& root = contract_mode == "micro" && entry.micro ? *entry.micro : entry.normal;
    const auto today = clock::to_local(clock_());
    std::string answer =
        root + " " + front_contract(entry.cycle, today.year, today.month, today.day);
    log_.info("🔄 Futures NT8: '%s' → '%s' (mode=%s)", tv_symbol, answer, contract_mode);
    return answer;
  }
  std::string answer = translate(tv_symbol, map_file, config);
  log_.info("📋 NT8 fallback (sem futures map): '%s' → '%s'", tv_symbol, answer);
  return answer;
}

std::vector<std::string> SymbolMapper::list_available_maps() const {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(map_dir_, ec), end;
  // An error opening or advancing the iterator ends the listing quietly with the names found so
  // far; only names ending in ".csv", compared case-sensitively, are kept, in the order the
  // iterator yields them.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = path_text(it->path().filename());
    if (name.ends_with(".csv")) names.push_back(std::move(name));
  }
  return names;
}

void SymbolMapper::reload_cache() {
  {
    std::lock_guard lock(mutex_);
    // Only the cache is cleared; maps already handed out stay alive through their shared_ptr until
    // their holders release them.
    csv_cache_.clear();
  }
  log_.info("Cache de mapeamento de símbolos limpo.");
}

void SymbolMapper::reload_futures_map() {
  {
    std::lock_guard lock(mutex_);
    futures_.reset();
  }
  log_.info("Cache de futures map limpo.");
}

}  // namespace korvane
