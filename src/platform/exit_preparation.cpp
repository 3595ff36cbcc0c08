#include <mutex>

#include "platform/desktop.hpp"

namespace korvane::platform {
namespace {

std::mutex preparation_mutex;
std::function<void()> preparation;  // guarded by preparation_mutex
std::once_flag prepared;

}  // namespace

void set_exit_preparation(std::function<void()> prepare) {
  std::lock_guard lock(preparation_mutex);
  preparation = std::move(prepare);
}

void prepare_exit() {
  // Two ways to end at once: the second waits until the first has prepared.
  std::call_once(prepared, [] {
    std::function<void()> prepare;
    {
      std::lock_guard lock(preparation_mutex);
      prepare = preparation;
    }
    if (prepare) prepare();
  });
}

}  // namespace korvane::platform
