#pragma once

#include <string>
#include <vector>

namespace korvane::tradingview {

// What the capture's decisions need to know besides the traffic: which positions Korvane has
// copied (the copies ledger, which outlives restarts) and which accounts it copies. Called on
// a CDP session's thread, with the decoder's lock held: it must not call back into it.
class CaptureBook {
 public:
  struct Copy {
    std::string symbol, account;
    int direction = 0;
  };

  virtual ~CaptureBook() = default;

  // +1 or -1 when the ledger holds a copy of a long or short position of `symbol` for
  // `account` (or for an unknown account); 0 when it holds none.
  virtual int copied_direction(const std::string& symbol, const std::string& account) = 0;
  // The capture's own copies in the ledger.
  virtual std::vector<Copy> capture_copies() { return {}; }
  // Whether trades of this TradingView broker account are copied (`tv_copy_accounts`).
  virtual bool copies_account(const std::string& /*account*/) { return true; }
};

}  // namespace korvane::tradingview
