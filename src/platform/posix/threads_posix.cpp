/*
 * Names threads through pthread, cut to the 15 characters Linux allows, and runs detached work
 * under such a name.
 */
#include <pthread.h>

#include "platform/threads.hpp"

namespace korvane::platform {

void set_current_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void start_daemon_thread(const std::string& name, std::function<void()> work) {
  std::thread([name, work = std::move(work)] {
    set_current_thread_name(name);
    work();
  }).detach();
}

}  // namespace korvane::platform
