#include "platform/console.hpp"

namespace korvane::platform {

void connect_console(bool /*console_requested*/) {
  // A terminal program: its streams are the terminal's or the redirection's already.
}

}  // namespace korvane::platform
