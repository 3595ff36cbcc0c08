#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "persistence/config_store.hpp"
#include "persistence/copies_ledger.hpp"
#include "tradingview/capture_book.hpp"

namespace korvane {

// The capture's view of the copies ledger and of `tv_copy_accounts` (a list of TradingView
// broker account ids; empty or missing: every account is copied).
class CaptureBookAdapter final : public tradingview::CaptureBook {
 public:
  CaptureBookAdapter(CopiesLedger& ledger, ConfigStore& config)
      : ledger_(ledger), config_(config) {}

  int copied_direction(const std::string& symbol, const std::string& account) override {
    const auto entry = ledger_.find(symbol, account);
    if (!entry || entry->state == CopyEntry::State::closing) return 0;
    return entry->side == "SELL" ? -1 : 1;
  }

  std::vector<Copy> capture_copies() override {
    std::vector<Copy> out;
    for (const auto& entry : ledger_.entries()) {
      if (entry.source != "tv_cdp" || entry.state == CopyEntry::State::closing) continue;
      out.push_back({entry.symbol, entry.account, entry.side == "SELL" ? -1 : 1});
    }
    return out;
  }

  bool copies_account(const std::string& account) override {
    try {
      const auto config = config_.read_config();
      if (!config || !config->is_object()) return true;
      const auto it = config->find("tv_copy_accounts");
      if (it == config->end() || !it->is_array() || it->empty()) return true;
      return std::any_of(it->begin(), it->end(), [&](const Json& name) {
        return name.is_string() ? name.get<std::string>() == account
                                : name.is_number() && json_text::number(name) == account;
      });
    } catch (const std::exception&) {
      return true;
    }
  }

 private:
  CopiesLedger& ledger_;
  ConfigStore& config_;
};

}  // namespace korvane
