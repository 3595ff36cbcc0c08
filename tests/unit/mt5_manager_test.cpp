/*
 * Checks Mt5Manager, which finds running terminals and keeps one record per installation id. It
 * maps each installation to the data directory under `root` whose origin.txt names it, then reads
 * that directory's heartbeat to set a status of connected, detected or offline. The fixture
 * replaces the process walk, the fallback path query and the clock with lambdas over its own
 * members. A test sets `processes`, `query_rows`, `query_error` or `now` and then calls scan_once,
 * find_mt5_processes or the Connector methods. Configured installations come from a ConfigStore
 * that the manager reads on each call of its lambda.
 */
#include "mt5/mt5_manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "persistence/config_store.hpp"
#include "platform/paths.hpp"
#include "support/file_age.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace korvane::mt5 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TempDir;

// A registry driven by a process list and clock of the test's own, over real data directories.
class ManagerTest : public testing::Test {
 protected:
  // The body runs after every member, the manager included, is built. The manager reads the config
  // only when its lambda is called, so preparing it here is early enough.
  ManagerTest() { config.prepare(); }

  Mt5Manager::SystemHooks hooks() {
    Mt5Manager::SystemHooks h;
    h.list_processes = [this] {
      platform::ProcessWalk walk;
      walk.processes = processes;
      walk.examined = processes.size() + 40;
      return walk;
    };
    // `queries` counts the calls so a test can tell whether the query ran; by default the query
    // returns no rows.
    h.query_process_paths = [this]() -> std::optional<std::vector<platform::ProcessPath>> {
      ++queries;
      if (query_error) throw std::runtime_error("boom");
      return query_rows;
    };
    h.clock = [this] { return now; };
    return h;
  }

  std::string install(const std::string& name) { return platform::path_utf8(tmp / name); }

  // A data directory naming `install_dir` with a heartbeat `age` seconds old.
  fs::path data_dir(const std::string& id, const std::string& install_dir, double age,
                    const std::string& login = "5001") {
    // The manager matches origin.txt's text against the installation path. The heartbeat holds a
    // balance of 2500 and `login`, and its modification time is set `age` seconds before `now`.
    auto dir = root / id;
    testing_support::write_file(dir / "origin.txt", install_dir);
    const auto heartbeat = dir / "MQL5" / "Files" / "ea_heartbeat.json";
    testing_support::write_file(heartbeat,
                                Json{{"balance", 2500.0}, {"account_login", login}}.dump());
    testing_support::set_age(heartbeat, now, age);
    return dir;
  }

  // The installation is the folder holding terminal64.exe, so the exe path is built from it.
  static platform::ProcessEntry process(std::uint32_t pid, const std::string& install_dir) {
    return {pid, "terminal64.exe",
            platform::path_utf8(platform::utf8_path(install_dir) / "terminal64.exe")};
  }

  Json only_record() {
    const auto records = manager.get_terminals();
    EXPECT_EQ(records.size(), 1u);
    // Returns null when there is no record, so the test carries on and reports its own failures.
    return records.empty() ? Json() : records.front();
  }

  TempDir tmp;
  fs::path root = tmp / "MetaQuotes" / "Terminal";
  ConfigStore config{tmp / "home"};
  clock::TimePoint now = clock::system_now();
  std::vector<platform::ProcessEntry> processes;
  std::optional<std::vector<platform::ProcessPath>> query_rows;
  bool query_error = false;
  int queries = 0;
  LogCapture log{"korvane.mt5_manager"};
  // The manager is declared last, so the hook lambdas capturing `this` see initialized members.
  // Config is read through a lambda, so later config.update calls reach the next scan.
  Mt5Manager manager{root, [this] { return config.read_config(); }, hooks()};
};

TEST_F(ManagerTest, TerminalMovesBetweenConnectedDetectedAndOfflineUnderOneRecord) {
  const auto inst = install("Broker A");
  const auto dir = data_dir("D1", inst, 1);
  const auto heartbeat = dir / "MQL5" / "Files" / "ea_heartbeat.json";
  const auto id = Mt5Manager::terminal_id(inst);
  processes = {process(4242, inst)};

  manager.scan_once();
  Json record = only_record();
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["install_dir"], inst);
  EXPECT_EQ(record["files_dir"], platform::path_utf8(dir / "MQL5" / "Files"));
  EXPECT_EQ(record["pid"], 4242);
  EXPECT_EQ(record["status"], "connected");
  EXPECT_EQ(record["account_info"]["balance"], 2500.0);
  std::vector<std::string> order;
  for (const auto& [name, value] : record.items()) order.push_back(name);
  // Record members keep this order.
  EXPECT_EQ(order, (std::vector<std::string>{"id", "install_dir", "files_dir", "pid", "status",
                                             "account_info", "last_seen"}));
  EXPECT_EQ(log.count("INFO: New MT5 terminal detected: " + inst + " (PID 4242) status=connected"),
            1);
  EXPECT_EQ(log.count("INFO: Mapped install '" + inst + "' -> data dir '" +
                      platform::path_utf8(dir) + "'"),
            1);

  // The EA stopped: the heartbeat ages, the figures stay.
  testing_support::set_age(heartbeat, now, 120);
  // At 120 seconds the heartbeat is no longer live, so the status drops to detected. A broken
  // heartbeat after that keeps the last figures.
  manager.scan_once();
  EXPECT_EQ(only_record()["status"], "detected");
  testing_support::write_file(heartbeat, "{\"balance\": ");
  manager.scan_once();
  record = only_record();
  EXPECT_EQ(record["status"], "detected");
  EXPECT_EQ(record["account_info"]["balance"], 2500.0);

  // The terminal ends: one offline line, however many passes follow.
  processes.clear();
  // Two passes without the process give one offline line, not one per pass.
  manager.scan_once();
  manager.scan_once();
  EXPECT_EQ(only_record()["status"], "offline");
  EXPECT_EQ(log.count("INFO: MT5 terminal went offline: " + id), 1);

  // It runs again: its old record and id, no new registration, the cached data directory.
  data_dir("D1", inst, 0, "7007");
  processes = {process(5151, inst)};
  // The same id comes back with the new pid and the fresh login. The registration and mapping
  // lines stay at one each, so both the record and the mapping are reused.
  manager.scan_once();
  record = only_record();
  EXPECT_EQ(record["status"], "connected");
  EXPECT_EQ(record["pid"], 5151);
  EXPECT_EQ(record["account_info"]["account_login"], "7007");
  EXPECT_EQ(log.count("New MT5 terminal detected"), 1);
  EXPECT_EQ(log.count("Mapped install"), 1);
}

TEST_F(ManagerTest, TwoProcessesOfOneInstallationGiveOneRecordWithTheLaterPid) {
  const auto inst = install("Shared");
  data_dir("D1", inst, 1);
  // Both processes map to one id, and the later entry's pid, 11, is the one kept.
  processes = {process(10, inst), process(11, inst)};
  manager.scan_once();
  EXPECT_EQ(only_record()["pid"], 11);
}

TEST_F(ManagerTest, PortableInstallationUsesItsOwnFolderAndWarnsOnce) {
  const auto inst = install("Portable");
  processes = {process(77, inst)};
  // No origin.txt names this installation, so the files directory is its own MQL5/Files and the
  // status is detected without account_info. Two scans log the warning once.
  manager.scan_once();
  manager.scan_once();
  const Json record = only_record();
  EXPECT_EQ(record["status"], "detected");
  EXPECT_FALSE(record.contains("account_info"));
  EXPECT_EQ(record["files_dir"], platform::path_utf8(platform::utf8_path(inst) / "MQL5" / "Files"));
  EXPECT_EQ(log.count("WARNING: Could not find AppData data dir for '" + inst +
                      "' — using install path (portable mode)."),
            1);
}

TEST_F(ManagerTest, ConfiguredInstallationWithLiveHeartbeatIsListedWithPidZero) {
  const auto live = install("Hidden Live");
  const auto stale = install("Hidden Stale");
  const auto seen = install("Seen");
  data_dir("L", live, 3);
  data_dir("S", stale, 600);
  data_dir("V", seen, 3);
  processes = {process(31, seen)};
  // Entries a and b are enabled, c lacks "enabled" and d has it false. Entry e names the
  // installation already found, with a trailing slash, and is only logged as found. The result
  // lists the process-found terminal first and then a, with pid 0, as connected. The heartbeat of
  // b is 600 seconds old, so b is mapped yet not listed.
  config.update([&](Json& cfg) {
    cfg["terminals"]["a"] = Json{{"enabled", true}, {"path", live}};
    cfg["terminals"]["b"] = Json{{"enabled", true}, {"path", stale}};
    cfg["terminals"]["c"] = Json{{"path", install("No Enabled")}};
    cfg["terminals"]["d"] = Json{{"enabled", false}, {"path", install("Disabled")}};
    cfg["terminals"]["e"] = Json{{"enabled", true}, {"path", seen + "/"}};
  });
  manager.scan_once();

  const auto records = manager.get_terminals();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["pid"], 31);
  EXPECT_EQ(records[1]["id"], Mt5Manager::terminal_id(live));
  EXPECT_EQ(records[1]["install_dir"], live);
  EXPECT_EQ(records[1]["pid"], 0);
  EXPECT_EQ(records[1]["status"], "connected");
  // The stale one is not listed, yet its data directory was claimed.
  EXPECT_EQ(log.count("Mapped install '" + stale + "'"), 1);
  // The fallback line is logged twice.
  EXPECT_EQ(log.count("Config fallback"), 2);
  EXPECT_EQ(log.count("DEBUG: [MT5 Scanner] Config install " + seen + "/ already found"), 1);
}

TEST_F(ManagerTest, ManagementQueryRunsOnlyWhenTheWalkFoundNoTerminal) {
  // The walk holds a capitalised terminal name without a path, which is logged and skipped, plus
  // another program. No terminal is found, so the query runs. Of the query's rows only 111 is
  // kept, with its parent folder as the installation. Row 112 names the same path in another case
  // and slash form, 113 has no path, and 114 is another program.
  processes = {{900, "TERMINAL64.EXE", std::nullopt}, {901, "explorer.exe", R"(C:\explorer.exe)"}};
  query_rows = std::vector<platform::ProcessPath>{{111, R"(C:\MT5\A\terminal64.exe)"},
                                                  {112, "c:/mt5/a/terminal64.exe"},
                                                  {113, ""},
                                                  {114, R"(C:\Tools\notepad.exe)"}};
  const auto found = manager.find_mt5_processes();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, 111);
  EXPECT_EQ(found[0].install_dir, "C:\\MT5\\A");
  EXPECT_EQ(log.count("DEBUG: [MT5 Scanner] Found terminal process PID=900 but no exe path"), 1);
  EXPECT_EQ(
      log.count(
          "INFO: [MT5 Scanner] WMIC detected terminal: PID=111 path=C:\\MT5\\A\\terminal64.exe"),
      1);
  EXPECT_EQ(log.count("DEBUG: [MT5 Scanner] After WMIC fallback: 1 terminals total"), 1);

  // A throwing query gives an empty list and a warning that carries the message.
  query_error = true;
  EXPECT_TRUE(manager.find_mt5_processes().empty());
  EXPECT_EQ(log.count("WARNING: [MT5 Scanner] WMIC fallback failed: boom"), 1);

  // Once the walk finds a terminal with a path, the query is not run at all.
  processes.push_back(process(5, install("Real")));
  queries = 0;
  EXPECT_EQ(manager.find_mt5_processes().size(), 1u);
  EXPECT_EQ(queries, 0);
}

TEST_F(ManagerTest, SignalsAndResultsGoThroughTheRegisteredFilesDirectory) {
  // An unknown id is refused with one error line and has no result.
  EXPECT_EQ(Handover::refused, manager.dispatch_signal("nope", Signal{{"action", "BUY"}}));
  EXPECT_EQ(log.count("ERROR: Terminal 'nope' not found."), 1);
  EXPECT_FALSE(manager.check_execution_result("nope"));

  const auto inst = install("Broker");
  const auto dir = data_dir("D1", inst, 1);
  processes = {process(1, inst)};
  manager.scan_once();
  const auto id = Mt5Manager::terminal_id(inst);
  fs::remove_all(dir / "MQL5");  // the files directory is created again on dispatch
  ASSERT_NE(Handover::refused,
            manager.dispatch_signal(id, Signal{{"action", "BUY"}, {"symbol", "EURUSD"}}));
  EXPECT_TRUE(fs::exists(dir / "MQL5" / "Files" / "tv_signal.json"));

  testing_support::write_file(dir / "MQL5" / "Files" / "ea_result.json", R"({"profit": 3.5})");
  const auto result = manager.check_execution_result(id);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["profit"], 3.5);
  // The result file was removed by the first read.
  EXPECT_FALSE(manager.check_execution_result(id));
}

// Through the Connector interface: each terminal is one lane of the pacer. A second signal
// within the gap waits behind the first, another terminal's does not, and what still waits
// at the drain's deadline is dropped and told so.
TEST_F(ManagerTest, EachTerminalIsOneLaneThatWaitsItsGapAndDrains) {
  // The 60-second gap lies far beyond the 50 ms drain deadline below, so the queued write to A can
  // never go out before that deadline.
  config.update([](Json& cfg) { cfg["mt5_signal_gap_ms"] = 60000; });
  const auto a = install("Lane A");
  const auto b = install("Lane B");
  const auto dir_a = data_dir("DA", a, 1);
  data_dir("DB", b, 1);
  processes = {process(1, a), process(2, b)};
  manager.scan_once();
  Connector& connector = manager;
  EXPECT_EQ(connector.kind(), TerminalKind::mt5);
  // submit finds the terminal by the record's id, so a record holding only an id is enough.
  const Json lane_a{{"id", Mt5Manager::terminal_id(a)}};
  const Json lane_b{{"id", Mt5Manager::terminal_id(b)}};
  std::vector<QueuedWrite> told;
  const auto tell = [&](QueuedWrite outcome) { told.push_back(outcome); };

  const struct {
    const Json* terminal;
    const char* symbol;
    Handover expected;
  } cases[] = {
      {&lane_a, "EURUSD", Handover::sent},
      {&lane_a, "GBPUSD", Handover::queued},  // within A's gap
      {&lane_b, "USDJPY", Handover::sent},    // B's lane is its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(connector.submit(*c.terminal, Signal{{"action", "BUY"}, {"symbol", c.symbol}}, tell),
              c.expected);
  }
  EXPECT_EQ(connector.waiting(), 1u);
  // A's file holds EURUSD, because the queued GBPUSD was not written.
  const Json written =
      json_text::parse(testing_support::read_file(dir_a / "MQL5" / "Files" / "tv_signal.json"));
  EXPECT_EQ(written["symbol"], "EURUSD");

  EXPECT_EQ(connector.drain(std::chrono::steady_clock::now() + 50ms), 1u);
  EXPECT_EQ(told, std::vector<QueuedWrite>{QueuedWrite::dropped});
  EXPECT_EQ(connector.waiting(), 0u);
}

TEST_F(ManagerTest, ScannerThreadStartsOnceAndRunsAPassAtOnce) {
  const auto inst = install("Threaded");
  data_dir("D1", inst, 1);
  processes = {process(9, inst)};
  // The second start adds no thread, as the single "started" line shows. The loop then waits up to
  // five seconds for the first pass to list the terminal.
  manager.start_scanner();
  manager.start_scanner();
  for (int i = 0; i < 500 && manager.get_terminals().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(manager.get_terminals().size(), 1u);
  EXPECT_EQ(log.count("INFO: MT5 terminal scanner started."), 1);
  manager.stop_scanner();
}

}  // namespace
}  // namespace korvane::mt5
