/*
 * Answers the TradingView capture's questions from the copies ledger and the stored configuration:
 * which way a symbol is copied for an account, which live copies the capture itself made, and
 * whether an account is copied at all. Everywhere here, an entry in the closing state counts as no
 * copy.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "model/app_settings.hpp"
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

  // Returns 0 when there is no entry or it is closing. Any side other than "SELL" counts as long
  // (+1).
  int copied_direction(const std::string& symbol, const std::string& account) override {
    const auto entry = ledger_.find(symbol, account);
    if (!entry || entry->state == CopyEntry::State::closing) return 0;
    return entry->side == "SELL" ? -1 : 1;
  }

  // Only entries whose source is "tv_cdp" are listed, so copies from other sources stay out of the
  // capture's list.
  std::vector<Copy> capture_copies() override {
    std::vector<Copy> out;
    for (const auto& entry : ledger_.entries()) {
      if (entry.source != "tv_cdp" || entry.state == CopyEntry::State::closing) continue;
      out.push_back({entry.symbol, entry.account, entry.side == "SELL" ? -1 : 1});
    }
    return out;
  }

  // The configuration is read again on each call, so a change to tv_copy_accounts applies at the
  // next question. A missing config is read as an empty Json. Any exception answers true, which
  // means the account is copied.
  bool copies_account(const std::string& account) override {
    try {
      const auto config = config_.read_config();
      const auto accounts = AppSettings::from_config(config ? *config : Json()).tv_copy_accounts;
      return accounts.empty() ||
             std::find(accounts.begin(), accounts.end(), account) != accounts.end();
    } catch (const std::exception&) {
      return true;
    }
  }

 private:
  CopiesLedger& ledger_;
  ConfigStore& config_;
};

}  // namespace korvane
