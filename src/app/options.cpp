/*
 * Turns the command line into Options with CLI11. It then resolves folders against the
 * executable's folder, decides headless mode and parses the NinjaTrader port range by hand.
 * Parsing stops early with CLI11's exit code for help, the version or a bad argument. A bad port
 * range sets exit code 2 but still returns the filled options. Options in the group "" are hidden
 * from the help text.
 */
#include "app/options.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string_view>

#include "platform/desktop.hpp"
#include "platform/paths.hpp"

namespace korvane {

ParsedOptions parse_options(int argc, char** argv, const std::string& version) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  CLI::App cli{"Korvane copies TradingView trades to MetaTrader 5 and NinjaTrader 8 terminals.",
               "korvane"};
  // nt8_ports is kept as text because it holds a range. It is checked only after parsing.
  std::string home, resources, mt5_root, nt8_ports = "9091-9100";
  cli.set_version_flag("--version", "Korvane " + version);
  cli.add_option("--home", home,
                 "Folder holding Config/, Log/ and logs/ (default: the executable's folder)");
  cli.add_option("--resources", resources,
                 "Folder holding static/, symbol_maps/, futures_map.json, monitor_script.js and "
                 "open_positions.json (default: the executable's folder)");
  cli.add_option("--port", o.port,
                 "Port of the HTTP service, the single-instance probe and the "
                 "dashboard address")
      ->default_val(5555)
      ->check(CLI::Range(1, 65535));
  // The flag's handle is kept so that the code below can tell an absent --headless from a given
  // one.
  auto* headless = cli.add_flag("--headless", o.headless,
                                "No tray: run until SIGINT/SIGTERM or logout (default: on when no "
                                "desktop is available)");
  cli.add_flag("--no-browser", o.no_browser, "Do not open the dashboard in a browser");
  cli.add_flag("--no-tradingview", o.no_tradingview, "Do not start TradingView Desktop");
  cli.add_flag("--no-update-check", o.no_update_check, "Skip the update check at start-up");
  cli.add_flag("--console", o.console,
               "Open a console window showing the log (Windows; started from a console, Korvane "
               "writes to it anyway)");
  cli.add_option("--nt8-ports", nt8_ports, "Loopback ports swept for NinjaTrader 8, as A-B")
      ->default_val("9091-9100");
  cli.add_option(
      "--mt5-data-root", mt5_root,
      "Where MT5 data directories are searched (default: %APPDATA%\\MetaQuotes\\Terminal)");
  cli.add_option("--cdp-port", o.cdp_port, "TradingView Desktop's remote-debugging port")
      ->default_val(9222)
      ->check(CLI::Range(1, 65535));
  // default_val(o.tv_api_base) shows the struct's own default in the help and leaves it unchanged
  // when the option is absent.
  cli.add_option("--tv-api-base", o.tv_api_base, "Base address of the Paper Trading service")
      ->default_val(o.tv_api_base);
  cli.add_option("--update-url", o.update_url, "Address of the version record")
      ->default_val(o.update_url);

  std::string cdp_trace;
  cli.add_option("--cdp-trace", cdp_trace,
                 "Append what the CDP session hands to the decoder to this file (tests)")
      ->group("");

  cli.add_option("--max-connections", o.max_connections,
                 "Open HTTP connections at most, beyond which one waiting on its client is closed "
                 "(tests)")
      ->check(CLI::Range(1, 1 << 20))
      ->group("");

  std::vector<std::string> release_check;
  // expected(3) demands exactly three paths. run_release_check reads them by index as the record,
  // the manifest and the package, in that order.
  cli.add_option("--check-release", release_check,
                 "Check RECORD MANIFEST PACKAGE as this program's update check would (release)")
      ->expected(3)
      ->group("");

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // cli.exit prints the help, the version or the error and returns the matching code: 0 for help
    // and version, non-zero for errors.
    parsed.exit_code = cli.exit(e);
    return parsed;
  }

  const auto exe_dir = platform::executable_dir();
  // Relative paths are made absolute against the working directory at start-up, so a later change
  // of directory does not move them.
  o.home = home.empty() ? exe_dir : std::filesystem::absolute(home);
  o.resources = resources.empty() ? exe_dir : std::filesystem::absolute(resources);
  if (!mt5_root.empty()) o.mt5_data_root = std::filesystem::absolute(mt5_root);
  if (!cdp_trace.empty()) o.cdp_trace = std::filesystem::absolute(cdp_trace);
  for (const auto& file : release_check) o.release_check.emplace_back(file);
  // The desktop decides only when --headless was not given: with no desktop available, Korvane
  // runs headless.
  if (headless->count() == 0) o.headless = !platform::desktop_available();

  // Example: "9091-9100" gives dash=4, first=stoi("9091")=9091 and last=stoi("9100")=9100. "9095"
  // has no dash, so first and last are both 9095. "abc" makes stoi throw, and first becomes 0,
  // which the check below rejects. stoi reads only the leading digits, so "9091x" still yields
  // 9091.
  const auto dash = nt8_ports.find('-');
  try {
    o.nt8_port_first = std::stoi(nt8_ports.substr(0, dash));
    o.nt8_port_last =
        dash == std::string::npos ? o.nt8_port_first : std::stoi(nt8_ports.substr(dash + 1));
  } catch (const std::exception&) {
    o.nt8_port_first = 0;
  }
  // A reversed range such as "9100-9091", or any port outside 1..65535, sets exit code 2. main
  // then returns that code before anything starts.
  if (o.nt8_port_first < 1 || o.nt8_port_last > 65535 || o.nt8_port_first > o.nt8_port_last) {
    std::cerr << "--nt8-ports: expected A-B with 1 <= A <= B <= 65535, got " << nt8_ports << "\n";
    parsed.exit_code = 2;
  }
  return parsed;
}

// A plain scan of argv, because it runs before CLI11 parses. Only the exact token "--console"
// counts.
bool console_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--console") return true;
  }
  return false;
}

}  // namespace korvane
