#include "core/order_doors.hpp"

namespace korvane {

std::optional<OrderDoors::Pass> OrderDoors::enter() {
  std::lock_guard lock(mutex_);
  // Read under the lock: close() then either sees this order inside or it was refused.
  if (closed_.load()) return std::nullopt;
  ++inside_;
  return std::optional<Pass>(std::in_place, *this);
}

OrderDoors::Pass OrderDoors::enter_or_throw() {
  auto pass = enter();
  if (!pass) throw KorvaneStopping();
  return std::move(*pass);
}

int OrderDoors::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

bool OrderDoors::close(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  return left_.wait_until(lock, deadline, [this] { return inside_ == 0; });
}

void OrderDoors::leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0) left_.notify_all();
}

}  // namespace korvane
