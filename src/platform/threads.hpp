#pragma once

#include <functional>
#include <string>
#include <thread>

namespace korvane::platform {

// Names the calling thread as the system's tools show it (at most 15 characters on Linux).
void set_current_thread_name(const std::string& name);

// Starts a detached thread under `name`: it never keeps the process alive.
void start_daemon_thread(const std::string& name, std::function<void()> work);

}  // namespace korvane::platform
