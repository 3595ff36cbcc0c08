/*
 * Reads, switches and repoints the user's log-on entry for the running program, with every call
 * serialized by one mutex, and serves it over GET and POST /api/autostart. state() asks the
 * platform layer for the entry and compares it with program_. set() writes or removes the entry
 * and rethrows any failure after logging it. follow() rewrites the entry only when it names
 * another program and either an update just ran or that program's file is gone.
 */
#include "shell/autostart_switch.hpp"

#include <stdexcept>
#include <system_error>

#include "platform/autostart.hpp"
#include "platform/paths.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"

namespace korvane::shell {
namespace {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  // When the filesystem cannot compare the two paths, the normalized spellings are compared
  // instead, so an entry naming a missing file can still match program_.
  const bool equivalent = std::filesystem::equivalent(a, b, error);
  return error ? a.lexically_normal() == b.lexically_normal() : equivalent;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  // An error yields false rather than a throw, so an unreadable path counts as gone.
  return std::filesystem::is_regular_file(path, error);
}

Json state_json(const AutostartState& state) {
  return Json{{"enabled", state.enabled},
              {"program", state.program},
              {"this_program", state.this_program},
              {"location", state.location}};
}

}  // namespace

AutostartSwitch::AutostartSwitch(std::filesystem::path program) : program_(std::move(program)) {}

AutostartState AutostartSwitch::state() const {
  const std::scoped_lock lock(mutex_);
  AutostartState state;
  state.location = platform::autostart_location();
  if (const auto entry = platform::autostart_program()) {
    state.enabled = true;
    state.program = platform::path_utf8(*entry);
    state.this_program = same_file(*entry, program_);
  }
  return state;
}

void AutostartSwitch::set(bool enabled) {
  const std::scoped_lock lock(mutex_);
  try {
    if (enabled) {
      platform::enable_autostart(program_);
      log_.info("🚀 Iniciar com o Windows: ligado (%s).", platform::path_utf8(program_));
    } else {
      platform::disable_autostart();
      log_.info("Iniciar com o Windows: desligado.");
    }
  } catch (const std::exception& e) {
    log_.error("Não foi possível alterar o início com o Windows: %s", e.what());
    throw;
  }
}

void AutostartSwitch::follow(bool updated) {
  const std::scoped_lock lock(mutex_);
  try {
    const auto entry = platform::autostart_program();
    // Trace: no entry, or one already naming program_, leaves it as is; another existing program
    // is kept unless `updated`; a vanished one is repointed.
    if (!entry || same_file(*entry, program_)) return;
    if (!updated && file_exists(*entry)) return;
    platform::enable_autostart(program_);
    log_.info("🚀 Iniciar com o Windows aponta agora para %s.", platform::path_utf8(program_));
  } catch (const std::exception& e) {
    log_.error("Não foi possível atualizar o início com o Windows: %s", e.what());
  }
}

void add_autostart_routes(http::Router& router, AutostartSwitch& autostart) {
  router.add("GET", "/api/autostart", [&autostart](const http::Request&) {
    try {
      return http::Response::json(200, state_json(autostart.state()));
    } catch (const std::exception& e) {
      return http::Response::json(500, Json{{"error", e.what()}});
    }
  });
  router.add("POST", "/api/autostart", [&autostart](const http::Request& request) {
    bool enabled = false;
    // The body is checked in its own try so a malformed request answers 400, while a refusal by
    // the system below answers 500.
    try {
      const Json body = json_text::parse_input(text::trim(request.body));
      if (!body.is_object() || !body.contains("enabled") || !body["enabled"].is_boolean()) {
        return http::Response::json(400, Json{{"error", "'enabled' must be true or false"}});
      }
      enabled = body["enabled"].get<bool>();
    } catch (const std::exception& e) {
      return http::Response::json(400, Json{{"error", e.what()}});
    }
    try {
      autostart.set(enabled);
      // The state is read again after set() so the answer shows what the system now holds.
      Json answer = state_json(autostart.state());
      answer["status"] = "ok";
      return http::Response::json(200, answer);
    } catch (const std::exception& e) {
      return http::Response::json(500, Json{{"error", e.what()}});
    }
  });
}

}  // namespace korvane::shell
