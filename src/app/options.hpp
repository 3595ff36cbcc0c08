#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/http_server.hpp"

namespace korvane {

// The runtime options. Defaults are the product's; the options let tests, benchmarks and
// servers run it anywhere.
struct Options {
  std::filesystem::path home;       // Config/, Log/, logs/
  std::filesystem::path resources;  // static/, symbol_maps/, futures_map.json, ...
  int port = 5555;
  bool headless = false;
  bool no_browser = false;
  bool no_tradingview = false;
  bool no_update_check = false;
  bool console = false;  // a console window of its own for the log (Windows)
  int nt8_port_first = 9091;
  int nt8_port_last = 9100;
  std::optional<std::filesystem::path> mt5_data_root;
  int cdp_port = 9222;
  std::string tv_api_base = "https://www.tradingview.com/trading";
  std::string update_url = "https://updates.korvane.app/version.json";
  // Tests: every hand-over of the CDP session to the decoder, one JSON line each.
  std::filesystem::path cdp_trace;
  // Tests: the HTTP service's cap on open connections, reached with a few of them.
  std::size_t max_connections = http::kConnectionLimit;
  // `make release`: the version record, the signed manifest and the package it made, checked as
  // this program's update check would take them; nothing else runs.
  std::vector<std::filesystem::path> release_check;
};

// What parse_options decided: run with the options, or end at once (help, version, error).
struct ParsedOptions {
  Options options;
  std::optional<int> exit_code;
};

ParsedOptions parse_options(int argc, char** argv, const std::string& version);

// Whether --console is among the arguments: read before the options are parsed, so that --help
// and a parsing error already reach the console it opens.
[[nodiscard]] bool console_requested(int argc, char** argv);

}  // namespace korvane
