/*
 * Checks how SymbolMapper turns a chart symbol into a broker symbol. It tries a named CSV map
 * first, then default.csv, then the config's legacy symbol_map, and finally returns the symbol
 * itself; loaded maps stay cached until a reload. The fixture keeps config in one temp folder and
 * map files in another. It hands the mapper a clock that reads the fixture's own now member, so
 * tests can move the date after construction. Separate tests cover the CSV parser, the rolling of
 * front contracts and the NT8 futures map, which is consulted before the CSV chain.
 */
#include "sizing/symbol_mapper.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/path_text.hpp"

namespace korvane {
namespace {

using logging::Level;
using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::write_file;

class SymbolMapperTest : public ::testing::Test {
 protected:
  // store is declared after home, so home already exists when its path is taken; prepare runs
  // before every test body.
  SymbolMapperTest() : store(home.path()) { store.prepare(); }

  // Stores the pairs under symbol_map in the saved config, which is the last lookup before the raw
  // symbol.
  void legacy_map(const Json& pairs) {
    Json cfg = store.load_config();
    cfg["symbol_map"] = pairs;
    store.save_config(cfg);
  }
  void csv(const std::string& name, const std::string& text) {
    write_file(resources / "symbol_maps" / name, text);
  }
  void futures(const std::string& text) { write_file(resources / "futures_map.json", text); }
  SymbolMapper mapper() {
    // The lambda reads now on every call, so changing now later moves the date that an existing
    // mapper sees.
    return SymbolMapper(resources.path(), store, [this] { return now; });
  }

  TempDir home;
  TempDir resources;
  ConfigStore store;
  clock::TimePoint now = clock::from_local(2026, 2, 1, 12);
};

TEST_F(SymbolMapperTest, LooksUpSpecificThenDefaultThenLegacyThenRaw) {
  csv("broker.csv", "tv_symbol,broker_symbol\nEURUSD,EURUSD.m\n");
  csv("default.csv", "tv_symbol,broker_symbol\nEURUSD,EURUSD\nUS30,DJ30\n");
  // The two legacy keys differ only in case, and 'nas100' is the one whose target the Nas100 case
  // expects. US30 here must lose to default.csv's DJ30.
  legacy_map({{"nas100", "USTEC"}, {"NAS100", "LATER"}, {"US30", "WRONG"}});
  auto m = mapper();

  // Traced: 'eurusd ' still matches EURUSD in broker.csv, but its log line quotes the input
  // untouched. 'us30' is missing from broker.csv and is found in default.csv. ' nope' misses every
  // map and comes back unchanged, leading space included. Only the first and last cases log
  // anything.
  const struct {
    const char* symbol;
    const char* map;
    const char* answer;
    const char* log_line;  // the one line of this lookup, "" for none
  } cases[] = {
      {"eurusd ", "broker.csv", "EURUSD.m",
       "Símbolo traduzido [broker.csv]: 'eurusd ' → 'EURUSD.m'"},
      {"eurusd", "default.csv", "EURUSD", ""},
      {"eurusd", "", "EURUSD", ""},
      {"us30", "broker.csv", "DJ30", ""},
      {"Nas100", "broker.csv", "USTEC", ""},
      {" nope", "broker.csv", " nope",
       "Nenhum mapeamento encontrado para ' nope' (mapa: broker.csv) — usando símbolo cru."},
  };
  // Loading both files logs their own lines, and doing it before the loop keeps those lines out of
  // every case's capture.
  m.translate("warm", "broker.csv");  // the two files' load lines
  for (const auto& c : cases) {
    // A new capture each round holds only the lines of that case's lookup.
    LogCapture log("korvane.symbol_mapper");
    EXPECT_EQ(m.translate(c.symbol, c.map), c.answer) << c.symbol;
    const auto lines = log.lines();
    if (*c.log_line) {
      ASSERT_EQ(lines.size(), 1u) << c.symbol;
      EXPECT_EQ(lines[0].message, c.log_line);
    } else {
      // The streamed text is built only when the check fails, that is when lines is not empty, so
      // lines[0] exists then.
      EXPECT_TRUE(lines.empty()) << c.symbol << ": " << lines[0].message;
    }
  }
}

TEST_F(SymbolMapperTest, MissingDefaultMapWarnsOnceAndFallsToLegacy) {
  legacy_map({{"XAUUSD", "GOLD"}});
  LogCapture log("korvane.symbol_mapper");
  auto m = mapper();
  EXPECT_EQ(m.translate("xauusd"), "GOLD");
  // The second lookup must not warn again, because the missing default map is remembered rather
  // than searched for each time.
  EXPECT_EQ(m.translate("xauusd"), "GOLD");
  const auto warnings = log.messages(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Arquivo de mapeamento 'default.csv' não encontrado em '" +
                             path_text(resources / "symbol_maps") + "'.");
}

// Column positions come from the header. The chart symbol is trimmed and upper-cased ('spx500 '
// becomes SPX500), while the broker value is trimmed and keeps its case. A later row for the same
// symbol overrides an earlier one, and a final row without a newline still counts. A header
// lacking both names yields an empty map with no error.
TEST(SymbolMapParse, ReadsColumnsByNameQuotedFieldsAndSkipsIncompleteRows) {
  const struct {
    const char* name;
    const char* text;
    SymbolMap expected;
  } cases[] = {
      {"header only", "tv_symbol,broker_symbol\n", {}},
      {"columns anywhere, extra columns",
       "note,broker_symbol,tv_symbol\nx, US500.cash , spx500 \n",
       {{"SPX500", "US500.cash"}}},
      {"quoted fields",
       "\"tv_symbol\",\"broker_symbol\"\n\"ger40\",\"DE40, cash\"\n",
       {{"GER40", "DE40, cash"}}},
      {"escaped quote", "tv_symbol,broker_symbol\nA,\"x\"\"y\"\n", {{"A", "x\"y"}}},
      {"later row wins", "tv_symbol,broker_symbol\nEURUSD,a\neurusd,b\n", {{"EURUSD", "b"}}},
      {"incomplete and blank rows",
       "tv_symbol,broker_symbol\n\nA,\nB\n ,x\nC,c\r\n\r\nD,d",
       {{"C", "c"}, {"D", "d"}}},
      {"BOM and CRLF", "\xEF\xBB\xBFtv_symbol,broker_symbol\r\nE,e\r\n", {{"E", "e"}}},
      {"no such columns", "symbol,target\nA,a\n", {}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(parse_symbol_map(c.text, &error), c.expected) << c.name;
    EXPECT_EQ(error, "") << c.name;
  }
  // Rows that name a symbol without a target are told to the caller, which warns.
  std::vector<std::string> without_target;
  (void)parse_symbol_map("tv_symbol,broker_symbol\nA,\nB\n ,x\nC,c\nd, \t\n", nullptr,
                         &without_target);
  // A has an empty target, B has no second column, and d has only whitespace and is reported
  // upper-cased as D. ' ,x' is absent because its symbol is blank after trimming.
  EXPECT_EQ(without_target, (std::vector<std::string>{"A", "B", "D"}));
}

TEST_F(SymbolMapperTest, ReadFailureKeepsThePairsBeforeIt) {
  // The header is row 1, so the bad byte in B's target is row 3. A, read before it, stays loaded;
  // C comes after it, is never read, and translates to itself.
  csv("default.csv", "tv_symbol,broker_symbol\nA,a\nB,\xFF\nC,c\n");
  LogCapture log("korvane.symbol_mapper");
  auto m = mapper();
  EXPECT_EQ(m.translate("A"), "a");
  EXPECT_EQ(m.translate("C"), "C");
  const auto errors = log.messages(Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Erro ao carregar mapa 'default.csv': invalid UTF-8 text in row 3");
}

TEST_F(SymbolMapperTest, LogsEntryCountOfALoadedMap) {
  csv("empty.csv", "tv_symbol,broker_symbol\n");
  csv("default.csv", "tv_symbol,broker_symbol\nA,a\nB,b\n");
  LogCapture log("korvane.symbol_mapper");
  // empty.csv holds no A, so the lookup goes on to default.csv, which is loaded and logged second.
  mapper().translate("A", "empty.csv");
  const auto infos = log.messages(Level::info);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0], "Mapa de símbolos carregado: 'empty.csv' (0 entradas)");
  EXPECT_EQ(infos[1], "Mapa de símbolos carregado: 'default.csv' (2 entradas)");
}

TEST_F(SymbolMapperTest, MapNamesOutsideTheMapDirectoryAreMissing) {
  write_file(resources / "outside.csv", "tv_symbol,broker_symbol\nEURUSD,LEAKED\n");
  write_file(resources / "symbol_maps" / "sub" / "inner.csv",
             "tv_symbol,broker_symbol\nEURUSD,LEAKED\n");
  const std::string absolute = path_text(resources / "outside.csv");
  // Each name reaches a real file mapping EURUSD to LEAKED, yet every one must count as missing: a
  // parent reference, an absolute path, subfolders with either separator, and a bare '..'.
  for (const std::string& name :
       {std::string("../outside.csv"), absolute, std::string("sub/inner.csv"),
        std::string("sub\\inner.csv"), std::string("..")}) {
    LogCapture log("korvane.symbol_mapper");
    EXPECT_EQ(mapper().translate("EURUSD", name), "EURUSD") << name;
    const auto warnings = log.messages(Level::warning);
    ASSERT_FALSE(warnings.empty());
    // rfind at position 0 is a starts-with test, and warnings[0] is the warning for the requested
    // name.
    EXPECT_EQ(warnings[0].rfind("Arquivo de mapeamento '" + name + "' não encontrado", 0), 0u)
        << warnings[0];
  }
}

// The expiry is the MM-YY of the front contract, and from the 15th of an expiry month the next
// contract is front. Quarterly 2026-03-14 gives 03-26 and 03-15 gives 06-26. December 15 rolls
// into March of the next year, and 2099 wraps to '00'. Weekly gives the quarterly answer here, and
// monthly rolls every month (05-15 gives 06-26).
TEST(FrontContract, RollsOnTheFifteenth) {
  const struct {
    const char* cycle;
    int y, m, d;
    const char* expiry;
  } cases[] = {
      {"quarterly", 2026, 1, 10, "03-26"},  {"quarterly", 2026, 3, 14, "03-26"},
      {"quarterly", 2026, 3, 15, "06-26"},  {"quarterly", 2026, 6, 30, "09-26"},
      {"quarterly", 2026, 12, 14, "12-26"}, {"quarterly", 2026, 12, 15, "03-27"},
      {"quarterly", 2099, 12, 20, "03-00"}, {"quarterly", 2026, 11, 30, "12-26"},
      {"weekly", 2026, 2, 1, "03-26"},      {"monthly", 2026, 5, 14, "05-26"},
      {"monthly", 2026, 5, 15, "06-26"},    {"monthly", 2026, 12, 15, "01-27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(front_contract(c.cycle, c.y, c.m, c.d), c.expiry)
        << c.cycle << " " << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST_F(SymbolMapperTest, Nt8UsesTheFuturesMapFirstWithTheInjectedDate) {
  // Keys are matched upper-cased, and an entry holds an object of roots with an optional cycle.
  // ES1! is also in default.csv, but the futures map answers first.
  futures(R"({"ES1!": {"normal": "ES", "micro": "MES"},
              "6E1!": {"normal": "6E"},
              "BTC1!": {"normal": "MBT", "cycle": "monthly"},
              "BAD1!": {"micro": "X"},
              "NQ1!": "NQ",
              "YM1!": {"normal": "YM", "micro": " "}})");
  csv("default.csv", "tv_symbol,broker_symbol\nES1!,US500\nEURUSD,EURUSD.x\n");
  LogCapture log("korvane.symbol_mapper");
  auto m = mapper();
  EXPECT_EQ(m.translate_for_nt8("es1!", "default.csv", "micro"), "MES 03-26");
  EXPECT_EQ(m.translate_for_nt8("ES1!"), "ES 03-26");
  // 6E1! has no micro root, so micro mode falls back to the normal one.
  EXPECT_EQ(m.translate_for_nt8("6E1!", "default.csv", "micro"), "6E 03-26");
  // February 15 on a monthly cycle rolls past February, so BTC1! becomes MBT 03-26.
  now = clock::from_local(2026, 2, 15, 9);
  EXPECT_EQ(m.translate_for_nt8("BTC1!"), "MBT 03-26");
  // A symbol absent from the futures map goes through the CSV chain instead.
  EXPECT_EQ(m.translate_for_nt8("eurusd"), "EURUSD.x");
  EXPECT_EQ(m.translate_for_nt8("BAD1!"), "BAD1!");
  // A blank micro root never turns into an order without instrument, nor into the other size.
  EXPECT_EQ(m.translate_for_nt8("YM1!", "default.csv", "micro"), "YM1!");

  const auto infos = log.messages(Level::info);
  EXPECT_NE(
      std::find(infos.begin(), infos.end(), "🔄 Futures NT8: 'es1!' → 'MES 03-26' (mode=micro)"),
      infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(),
                      "📋 NT8 fallback (sem futures map): 'eurusd' → 'EURUSD.x'"),
            infos.end());
  // Three of the six entries load: ES1!, 6E1! and BTC1!. BAD1! lacks a normal root, and NQ1! is a
  // bare string. YM1! is dropped whole for its blank micro root, even though its normal root is
  // usable.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Futures map carregado: 3 instrumentos."),
            infos.end());
  const auto warnings = log.messages(Level::warning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0],
            "futures_map.json: entries without a usable 'normal' or 'micro' root skipped: "
            "'BAD1!', 'NQ1!', 'YM1!'");
}

// Each unusable state leaves the futures map empty, so ES1! comes back raw, and each logs at the
// given level. The malformed-JSON case checks only the prefix before the parser's own message.
TEST_F(SymbolMapperTest, UnusableFuturesMapIsEmpty) {
  const struct {
    const char* text;  // nullptr: no file
    Level level;
    std::string line;
  } cases[] = {
      {nullptr, Level::warning,
       "futures_map.json não encontrado em '" + path_text(resources.path()) + "'."},
      {"[1, 2]", Level::warning, "futures_map.json ignored: its top level is not an object."},
      {"{broken", Level::error, "Erro ao carregar futures_map.json: "},
  };
  for (const auto& c : cases) {
    // This remove overload returns false for an absent file, so the first case simply starts with
    // no file.
    std::filesystem::remove(resources / "futures_map.json");
    if (c.text) futures(c.text);
    LogCapture log("korvane.symbol_mapper");
    EXPECT_EQ(mapper().translate_for_nt8("ES1!"), "ES1!");
    const auto lines = log.messages(c.level);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

TEST_F(SymbolMapperTest, ReloadsDropTheCaches) {
  csv("default.csv", "tv_symbol,broker_symbol\nA,one\n");
  futures(R"({"ES1!": {"normal": "ES"}})");
  auto m = mapper();
  EXPECT_EQ(m.translate("A"), "one");
  EXPECT_EQ(m.translate_for_nt8("ES1!"), "ES 03-26");
  csv("default.csv", "tv_symbol,broker_symbol\nA,two\n");
  futures(R"({"ES1!": {"normal": "EMD"}})");
  // The files changed on disk, but the cached maps still give the old answers.
  EXPECT_EQ(m.translate("A"), "one");
  EXPECT_EQ(m.translate_for_nt8("ES1!"), "ES 03-26");

  LogCapture log("korvane.symbol_mapper");
  // Each reload logs one info line, and the next lookup reads the files from disk again.
  m.reload_cache();
  m.reload_futures_map();
  EXPECT_EQ(m.translate("A"), "two");
  EXPECT_EQ(m.translate_for_nt8("ES1!"), "EMD 03-26");
  const auto infos = log.messages(Level::info);
  ASSERT_GE(infos.size(), 2u);
  EXPECT_EQ(infos[0], "Cache de mapeamento de símbolos limpo.");
  EXPECT_EQ(infos[1], "Cache de futures map limpo.");
}

TEST_F(SymbolMapperTest, ListsOnlyCsvFiles) {
  // No symbol_maps folder exists yet, and that lists as empty.
  EXPECT_TRUE(mapper().list_available_maps().empty());
  csv("a.csv", "");
  csv("b.CSV", "");
  csv("notes.txt", "");
  // Only a lower-case .csv extension counts, so b.CSV and notes.txt are left out.
  EXPECT_EQ(mapper().list_available_maps(), std::vector<std::string>{"a.csv"});
}

// The shipped futures map: every entry usable, quarterly, and only the contracts whose roll the
// front-contract rule gets right.
TEST(ShippedResources, FuturesMapHoldsQuarterlyIndexAndCurrencyContracts) {
  // Reads the resources installed next to the test binary rather than files written by the test.
  const auto dir = platform::executable_dir();
  TempDir home;
  ConfigStore store(home.path());
  LogCapture log("korvane.symbol_mapper");
  SymbolMapper m(dir, store, [] { return clock::from_local(2026, 2, 1); });
  const struct {
    const char* symbol;
    const char* normal;
    const char* micro;
  } cases[] = {{"ES1!", "ES 03-26", "MES 03-26"},   {"NQ1!", "NQ 03-26", "MNQ 03-26"},
               {"YM1!", "YM 03-26", "MYM 03-26"},   {"RTY1!", "RTY 03-26", "M2K 03-26"},
               {"MES1!", "MES 03-26", "MES 03-26"}, {"6E1!", "6E 03-26", "M6E 03-26"},
               {"6B1!", "6B 03-26", "6B 03-26"},    {"6J1!", "6J 03-26", "6J 03-26"},
               {"6A1!", "6A 03-26", "6A 03-26"},    {"6C1!", "6C 03-26", "6C 03-26"}};
  // On 2026-02-01 every quarterly contract is 03-26, and entries without a micro root give the
  // normal one in micro mode too.
  for (const auto& c : cases) {
    EXPECT_EQ(m.translate_for_nt8(c.symbol), c.normal);
    EXPECT_EQ(m.translate_for_nt8(c.symbol, "default.csv", "micro"), c.micro);
  }
  for (const char* left_out : {"CL1!", "NG1!", "GC1!", "SI1!", "ZN1!", "ZB1!"}) {
    // A space would mean a futures answer of the form 'ROOT MM-YY', and these symbols must not
    // produce one.
    EXPECT_EQ(m.translate_for_nt8(left_out).find(' '), std::string::npos) << left_out;
  }
  EXPECT_TRUE(log.messages(Level::error).empty());
  for (const auto& w : log.messages(Level::warning)) {
    EXPECT_EQ(w.find("futures_map.json"), std::string::npos) << w;
  }
  const auto maps = m.list_available_maps();
  EXPECT_NE(std::find(maps.begin(), maps.end(), "default.csv"), maps.end());
}

}  // namespace
}  // namespace korvane
