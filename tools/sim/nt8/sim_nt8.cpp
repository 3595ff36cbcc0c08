// A stand-in for the NinjaTrader strategy KorvaneSocketListener: listens on 127.0.0.1:<port>,
// answers "STATUS" with the figures given on the command line, and prints every command line
// it receives to standard output (one per line, flushed), optionally appending it to a file.
// Connections are handled one after another, so the output shows the order of arrival.

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>

#include "util/json_text.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kMaxRequest = 65536;

// Appends what the peer sends to `data` until `done(data)`, the peer closes, the size cap, or
// the time-out. False when the connection ended (closed, failed or timed out).
bool read_until(asio::io_context& io, tcp::socket& socket, std::string& data,
                const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds timeout) {
  char buffer[4096];
  bool finished = false, open = true;
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
      data.append(buffer, n);
      if (ec) open = false;
      if (ec || done(data) || data.size() >= kMaxRequest) {
        finished = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  io.restart();
  io.run_for(timeout);
  if (!finished) {
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    open = false;
  }
  return open;
}

// A probe is "STATUS" and a line feed, and waits for the answer; a command is one line and then
// the end of the connection. Whatever follows a command's first line is kept too, so a forged
// second line would show.
std::string read_request(asio::io_context& io, tcp::socket& socket) {
  std::string data;
  const bool open = read_until(
      io, socket, data, [](const std::string& d) { return d.find('\n') != std::string::npos; },
      std::chrono::seconds(2));
  if (open && data != "STATUS\n") {
    read_until(
        io, socket, data, [](const std::string&) { return false; }, std::chrono::milliseconds(500));
  }
  return data;
}

std::optional<korvane::Json> number_option(const std::string& name, const std::string& text) {
  if (text.empty()) return std::nullopt;
  korvane::Json value;
  try {
    value = korvane::json_text::parse(text);
  } catch (const std::exception&) {
  }
  if (!value.is_number()) throw CLI::ValidationError(name, "expected a number, got " + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Simulated NinjaTrader strategy KorvaneSocketListener", "korvane_sim_nt8"};
  int port = 0;
  std::string account = "Sim101", instrument, log_path, raw_status;
  std::string balance, equity, pnl, tick_size, point_value, last_price;
  bool no_account = false, no_instrument = true, silent = false;
  cli.add_option("--port", port, "Port on 127.0.0.1 (0: any free port)")->required();
  cli.add_option("--account", account, "Account name in the STATUS answer (default Sim101)");
  cli.add_flag("--no-account", no_account, "Leave the account out of the STATUS answer");
  auto* instrument_opt = cli.add_option("--instrument", instrument, "Instrument name");
  cli.add_option("--balance", balance, "Balance (a JSON number: 50000 or 50000.0)");
  cli.add_option("--equity", equity, "Equity");
  cli.add_option("--pnl", pnl, "Profit and loss of the day");
  cli.add_option("--tick-size", tick_size, "Tick size");
  cli.add_option("--point-value", point_value, "Money value of one point of one contract");
  cli.add_option("--last-price", last_price, "Last price");
  cli.add_option("--status", raw_status, "Answer STATUS with this text instead");
  cli.add_flag("--silent", silent, "Close STATUS connections without an answer");
  cli.add_option("--log", log_path, "Also append every command line to this file");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  no_instrument = instrument_opt->count() == 0;

  korvane::Json answer = korvane::Json::object();
  try {
    if (!no_account) answer["account"] = account;
    if (auto v = number_option("--balance", balance)) answer["balance"] = *v;
    if (auto v = number_option("--equity", equity)) answer["equity"] = *v;
    if (auto v = number_option("--pnl", pnl)) answer["pnl"] = *v;
    if (!no_instrument) answer["instrument"] = instrument;
    if (auto v = number_option("--tick-size", tick_size)) answer["tick_size"] = *v;
    if (auto v = number_option("--point-value", point_value)) answer["point_value"] = *v;
    if (auto v = number_option("--last-price", last_price)) answer["last_price"] = *v;
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  const std::string status_text =
      cli.get_option("--status")->count() ? raw_status : korvane::json_text::line(answer);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << ": " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "listening on 127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;

  for (;;) {
    tcp::socket socket(io);
    error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    const std::string request = read_request(io, socket);
    if (request == "STATUS\n" || request == "STATUS") {
      if (!silent && socket.is_open()) asio::write(socket, asio::buffer(status_text), ec);
    } else {
      std::size_t start = 0;
      while (start < request.size()) {
        auto end = request.find('\n', start);
        if (end == std::string::npos) end = request.size();
        const std::string line = request.substr(start, end - start);
        start = end + 1;
        std::cout << line << std::endl;
        if (!log_path.empty()) {
          std::ofstream(log_path, std::ios::binary | std::ios::app) << line << '\n';
        }
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
}
