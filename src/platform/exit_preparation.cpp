#include <mutex>

#include "platform/desktop.hpp"

namespace korvane::platform {
namespace {

std::mutex preparation_mutex;
std::function<void()> preparation;  // guarded by preparation_mutex
std::function<void()> resumption;   // guarded by preparation_mutex
// Held while the preparation runs, so a second way to end waits until the first has prepared.
std::mutex running_mutex;
bool prepared = false;  // guarded by running_mutex

}  // namespace

void set_exit_preparation(std::function<void()> prepare, std::function<void()> resume) {
  std::lock_guard lock(preparation_mutex);
  preparation = std::move(prepare);
  resumption = std::move(resume);
}

void prepare_exit() {
  std::lock_guard running(running_mutex);
  if (prepared) return;
  prepared = true;
  std::function<void()> prepare;
  {
    std::lock_guard lock(preparation_mutex);
    prepare = preparation;
  }
  if (prepare) prepare();
}

void exit_called_off() {
  std::lock_guard running(running_mutex);
  if (!prepared) return;
  prepared = false;
  std::function<void()> resume;
  {
    std::lock_guard lock(preparation_mutex);
    resume = resumption;
  }
  if (resume) resume();
}

}  // namespace korvane::platform
