#pragma once

#include <string>
#include <vector>

#include "core/order_request.hpp"

namespace korvane {

// Told of orders that left, so the copies ledger follows what the terminals hold. Called on
// the thread of the fan-out, of the MT5 writer for a queued signal, or of the exit
// preparation for a signal dropped at the exit.
class OrderObserver {
 public:
  virtual ~OrderObserver() = default;
  // `accepted`: the terminals that took the order (written, queued or given to the sender).
  virtual void orders_left(const OrderRequest& request,
                           const std::vector<std::string>& accepted) = 0;
  // A queued signal could not be written after all.
  virtual void queued_write_failed(const OrderRequest& request, const std::string& terminal) = 0;
};

}  // namespace korvane
