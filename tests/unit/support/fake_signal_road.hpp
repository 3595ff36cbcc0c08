#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/connectors.hpp"
#include "core/order_sizing.hpp"
#include "core/recorders.hpp"
#include "core/result_collector.hpp"
#include "mt5/mt5_exchange.hpp"
#include "nt8/nt8_manager.hpp"
#include "persistence/config_store.hpp"
#include "sizing/risk_engine.hpp"

namespace korvane::testing_support {

// An MT5 TerminalRecord; with a login it carries account figures.
inline Json mt5_record(const std::string& id, const std::string& status,
                       const Json& login = Json()) {
  Json record{{"id", id}, {"status", status}};
  if (!login.is_null())
    record["account_info"] = Json{{"balance", 1000.0}, {"account_login", login}};
  return record;
}

// An NT8 TerminalRecord for the strategy on `port`.
inline Json nt8_record(int port) {
  return Json{
      {"id", "nt8_127.0.0.1_" + std::to_string(port)},
      {"status", "connected"},
      {"account_info", Json{{"account_login", "Sim101"}, {"account_server", "NinjaTrader"}}},
      {"nt8_conn", Json{{"ip", "127.0.0.1"}, {"port", port}}}};
}

// Connectors that record every Signal handed to them. The MT5 id "THROWS" throws, "REFUSES"
// refuses and "QUEUES" queues (its writes are told through `later_writes`); results queued in
// `pending` are handed out one per call.
class FakeTerminals : public ExecutionResults {
 public:
  Json mt5_list = Json::array(), nt8_list = Json::array();
  std::vector<std::pair<std::string, Json>> sent;  // (id or ip:port, signal)
  std::vector<Json> pending;
  std::function<void()> on_dispatch;  // runs as each order is handed over
  std::vector<WrittenLater> later_writes;

  // The MT5 connector, then the NT8 one.
  Connectors connectors() { return {&mt5_, &nt8_}; }
  Connector& mt5() { return mt5_; }

  std::optional<Json> check_execution_result(const std::string& /*terminal_id*/) override {
    if (pending.empty()) return std::nullopt;
    Json result = pending.front();
    pending.erase(pending.begin());
    return result;
  }

 private:
  class FakeConnector final : public Connector {
   public:
    FakeConnector(FakeTerminals& owner, TerminalKind kind) : owner_(owner), kind_(kind) {}
    [[nodiscard]] TerminalKind kind() const override { return kind_; }
    [[nodiscard]] std::shared_ptr<const Json> terminal_list() const override {
      return std::make_shared<const Json>(kind_ == TerminalKind::mt5 ? owner_.mt5_list
                                                                     : owner_.nt8_list);
    }
    Handover submit(const Json& terminal, const Signal& signal, WrittenLater later) override {
      return owner_.submit(kind_, terminal, signal, std::move(later));
    }
    // The connectors' own texts.
    [[nodiscard]] std::string preview_text(const Signal& signal) const override {
      if (kind_ == TerminalKind::nt8) return nt8_command_line(signal).value_or("");
      return mt5::preview_document_text(signal, "2026-03-02T10:00:00");
    }
    [[nodiscard]] std::size_t waiting() const override { return 0; }
    std::size_t drain(std::chrono::steady_clock::time_point /*deadline*/) override { return 0; }

   private:
    FakeTerminals& owner_;
    TerminalKind kind_;
  };

  Handover submit(TerminalKind kind, const Json& terminal, const Signal& signal,
                  WrittenLater later) {
    std::lock_guard lock(mutex_);
    if (kind == TerminalKind::nt8) {
      const auto [ip, port] = nt8_address(terminal);
      sent.emplace_back(ip + ":" + std::to_string(port), signal);
      return Handover::sent;
    }
    const std::string id = terminal.value("id", Json("")).get<std::string>();
    sent.emplace_back(id, signal);
    if (on_dispatch) on_dispatch();
    if (id == "THROWS") throw std::runtime_error("cannot create the files folder");
    if (id == "QUEUES") {
      later_writes.push_back(std::move(later));
      return Handover::queued;
    }
    return id != "REFUSES" ? Handover::sent : Handover::refused;
  }

  std::mutex mutex_;
  FakeConnector mt5_{*this, TerminalKind::mt5};
  FakeConnector nt8_{*this, TerminalKind::nt8};
};

// Records trade-log events, stream events and position changes as they arrive.
class FakeRecords : public TradeRecorder, public PositionBook {
 public:
  std::vector<std::pair<std::string, Json>> events, stream;
  std::vector<std::string> positions;
  bool cleared = false;
  std::vector<std::string> closed_terminals;

  void log_event(const std::string& type, const TradeEventFields& fields) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(type, make_trade_event("", type, fields));
  }
  void push_event(const std::string& name, const Json& body) override {
    std::lock_guard lock(mutex_);
    stream.emplace_back(name, body);
  }
  void position_opened(const std::string& symbol, const std::string& side, double, double, double,
                       const std::vector<std::string>& ids) override {
    positions.push_back("open " + symbol + " " + side + " " + std::to_string(ids.size()));
  }
  void position_modified(const std::string& symbol, double, double, double) override {
    positions.push_back("modify " + symbol);
  }
  void position_closed(const std::string& symbol) override {
    positions.push_back("close " + symbol);
  }
  void clear_positions() override { cleared = true; }
  void terminal_closed(const std::string& terminal) override {
    closed_terminals.push_back(terminal);
  }

 private:
  std::mutex mutex_;
};

// A lot sizer that blocks every terminal with a daily loss limit and otherwise answers the
// record's lot; maps name their translation so tests see which one was used.
class FakeSizing : public OrderSizing {
 public:
  std::vector<std::optional<double>> distances;

  std::optional<double> calculate_lot(TerminalSettings& settings, const Json&,
                                      std::optional<double> sl_distance,
                                      const std::string& today) override {
    distances.push_back(sl_distance);
    settings.daily_loss_date = today;  // the lot sizer's daily reset
    if (settings.max_daily_loss.value > 0) return std::nullopt;
    return settings.lot_value.value;
  }
  CeilingLot capped_lot(double lot, const TerminalSettings& settings) override {
    const auto capped = risk_engine::capped_lot(lot, settings);
    return {capped.lot, capped.capped, capped.own_ceiling};
  }
  std::string translate(const std::string& symbol, const std::string& map_file,
                        const Json* /*config*/ = nullptr) override {
    return map_file == "default.csv" ? symbol + ".m" : symbol + "@" + map_file;
  }
  // Symbols with an exchange prefix are in no map; the short forms are.
  std::optional<std::string> mapped_symbol(const std::string& symbol, const std::string& map_file,
                                           const Json* /*config*/) override {
    if (symbol.find(':') != std::string::npos) return std::nullopt;
    return translate(symbol, map_file);
  }
  std::string translate_for_nt8(const std::string& symbol, const std::string&, const std::string&,
                                const Json*) override {
    return "NT:" + symbol;
  }
};

class FakePrices : public PriceSources {
 public:
  double cdp = 0, poller = 0;
  double cdp_last_price(const std::string&) override { return cdp; }
  double poller_last_price(const std::string&) override { return poller; }
};

// Changes the settings stored at `where` inside a document.
template <class Change>
void edit_settings(Json& doc, const SettingsRecord& where, Change change) {
  TerminalSettings settings = ConfigStore::settings_of(doc, where);
  change(settings);
  ConfigStore::store_settings(doc, where, settings);
}

}  // namespace korvane::testing_support
