#include "platform/console.hpp"

namespace korvane::platform {

ConsolePlan plan_console(StreamTarget output, StreamTarget error, bool console_requested) {
  ConsolePlan plan;
  plan.reopen_output = output != StreamTarget::redirected;
  plan.reopen_error = error != StreamTarget::redirected;
  if (console_requested) {
    plan.open_own = true;
  } else {
    // Nothing to show in the starter's console when both streams are redirected.
    plan.attach_parent = plan.reopen_output || plan.reopen_error;
  }
  if (!plan.open_own && !plan.attach_parent) plan.reopen_output = plan.reopen_error = false;
  return plan;
}

}  // namespace korvane::platform
