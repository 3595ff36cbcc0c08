/*
 * Adapts the MT5 and NT8 managers to the Terminals and ExecutionResults interfaces, passing each
 * call to the manager of that kind; it holds references only, so both managers must outlive it.
 */
#pragma once

#include "core/result_collector.hpp"
#include "core/terminals.hpp"
#include "mt5/mt5_exchange.hpp"
#include "mt5/mt5_manager.hpp"
#include "nt8/nt8_manager.hpp"

namespace korvane {

// The MT5 and NT8 connectors as the fan-out, close-all and the result collection reach them.
class TerminalConnectors final : public Terminals, public ExecutionResults {
 public:
  TerminalConnectors(mt5::Mt5Manager& mt5, Nt8Manager& nt8) : mt5_(mt5), nt8_(nt8) {}

  // The MT5 manager's records are moved one by one into a fresh JSON array, while the NT8
  // manager's answer is passed on as it stands.
  Json mt5_terminals() override {
    Json list = Json::array();
    for (auto& record : mt5_.get_terminals()) list.push_back(std::move(record));
    return list;
  }
  Json nt8_terminals() override { return nt8_.get_terminals(); }
  std::shared_ptr<const Json> mt5_list() override { return mt5_.terminal_list(); }
  std::shared_ptr<const Json> nt8_list() override { return nt8_.terminal_list(); }
  Handover dispatch_mt5(const std::string& terminal_id, const Json& signal,
                        WrittenLater later) override {
    return mt5_.dispatch_signal(terminal_id, signal, std::move(later));
  }
  bool dispatch_nt8(const std::string& ip, int port, const Json& signal) override {
    return nt8_.dispatch_signal(ip, port, signal);
  }
  std::string preview_text(const Json& terminal, const Json& signal) override {
    // An id starting with "nt8_" previews as the NT8 command line, empty when there is none; any
    // other id, or no id, previews as the MT5 document stamped now.
    if (terminal.value("id", Json("")).get<std::string>().starts_with("nt8_")) {
      return nt8_command_line(signal).value_or("");
    }
    return mt5::preview_document_text(signal, clock::iso_now());
  }
  std::optional<Json> check_execution_result(const std::string& terminal_id) override {
    return mt5_.check_execution_result(terminal_id);
  }

 private:
  mt5::Mt5Manager& mt5_;
  Nt8Manager& nt8_;
};

}  // namespace korvane
