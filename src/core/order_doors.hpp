#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace korvane {

// The text every order road answers once the exit has begun.
inline constexpr const char* kStoppingText = "Korvane is stopping";

// Thrown by an order road whose doors closed before it handed anything over.
class KorvaneStopping : public std::runtime_error {
 public:
  KorvaneStopping() : std::runtime_error(kStoppingText) {}
};

// The way in for orders (fan-outs, close-all). The exit closes the doors first, then waits for
// the orders already inside to reach their connectors, and only then drains the connectors: so
// nothing is queued behind the drain, and an order under way is never cut in half. Entered at
// once by HTTP workers, CDP sessions, the poller and the held-close scan; closed and reopened
// by the thread that runs the exit preparation.
class OrderDoors {
 public:
  // Counts one order as under way while it lives.
  class Pass {
   public:
    explicit Pass(OrderDoors& doors) : doors_(&doors) {}
    ~Pass() {
      if (doors_) doors_->leave();
    }
    Pass(Pass&& other) noexcept : doors_(std::exchange(other.doors_, nullptr)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;

   private:
    OrderDoors* doors_;
  };

  // A pass while the doors are open; nullopt once they are closed.
  [[nodiscard]] std::optional<Pass> enter();
  // enter(), or KorvaneStopping.
  [[nodiscard]] Pass enter_or_throw();

  [[nodiscard]] bool closed() const { return closed_.load(); }
  // Orders under way now.
  [[nodiscard]] int inside() const;

  // No order enters from now on; then waits until the orders inside have left, or until
  // `deadline`. True when none is left inside.
  bool close(std::chrono::steady_clock::time_point deadline);
  // The exit was called off: orders enter again.
  void reopen() { closed_ = false; }

 private:
  void leave();

  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;  // guarded by mutex_
};

}  // namespace korvane
