#include "shell/dashboard_api.hpp"

#include <algorithm>

#include "core/order_plan.hpp"
#include "model/app_settings.hpp"
#include "model/symbol_rules.hpp"

#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/signal_input.hpp"
#include "core/webhook_access.hpp"
#include "core/webhook_secret.hpp"
#include "model/terminal_settings.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "shell/auto_updater.hpp"
#include "shell/multipart.hpp"
#include "shell/update_version.hpp"
#include "util/text.hpp"

namespace korvane::shell {
namespace {

constexpr const char* kCredentials[] = {"webhook_secret", "tv_session_id"};
// What an import never takes from a file: a shared file must not remove the secret, set
// someone else's Paper Trading session, name a program the launcher runs at every start, or
// change where the secret goes (the address the alert builder shows, who may send webhooks
// and whose forwarded addresses count).
constexpr const char* kKeptOnImport[] = {"tv_session_id",           "tradingview_path",
                                         "webhook_secret",          "public_webhook_url",
                                         "webhook_allowed_sources", "trusted_proxies"};
// A secret typed in the dashboard: shorter ones are guessed too easily (empty removes it).
constexpr std::size_t kShortestSecret = 16;
// What changes trading when an import replaces it: the confirmation names each one.
constexpr const char* kTradingSettings[] = {"paused", "tv_copy_accounts"};
constexpr const char* kTradingRecordMembers[] = {"enabled",    "lot_mode",          "lot_value",
                                                 "multiplier", "adaptive_base_lot", "max_lot"};

http::Response error_answer(int status, const std::string& text) {
  return http::Response::json(status, Json{{"error", text}});
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

http::Response ok_answer() {
  return http::Response::json(200, Json{{"status", "ok"}});
}

// A whole number as Python's int() reads it: blanks around, an optional sign, digits.
std::optional<int> whole_number(std::string_view text) {
  text = text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A setting the dashboard may not store: answered 400, nothing is saved.
class RefusedSetting : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every pair of a symbol map names a target symbol: a pair without one would send its orders
// without a symbol, which the Expert Advisor reads as "every position".
void check_symbol_map(const Json& doc) {
  if (!doc.contains("symbol_map")) return;
  const Json& map = doc["symbol_map"];
  if (!map.is_object()) throw RefusedSetting("'symbol_map' is not an object");
  const auto keys = model::keys_without_target(map);
  if (keys.empty()) return;
  std::vector<std::string> shown;
  shown.reserve(keys.size());
  for (const auto& key : keys) shown.push_back(model::printable_symbol(key));
  throw RefusedSetting("'symbol_map' gives no symbol for " + joined(shown) +
                       ": each pair needs a target symbol (remove the pair to send the "
                       "symbol as TradingView names it)");
}

// Settings sent for records must be objects of members, keyed by id or login.
void check_records(const Json& body, const char* section) {
  if (!body.contains(section)) return;
  const Json& records = body[section];
  if (!records.is_object())
    throw std::runtime_error(std::string("'") + section + "' is not an object");
  for (const auto& [key, record] : records.items()) {
    if (!record.is_object()) {
      throw std::runtime_error(std::string("the settings of '") + key + "' in '" + section +
                               "' are not an object");
    }
  }
}

// The record stored under `key` in `section`, merged with the defaults (created when missing).
Json& stored_record(Json& doc, SettingsRecord::Section section, const std::string& key) {
  const char* name = section == SettingsRecord::Section::accounts ? "accounts" : "terminals";
  if (!key.empty()) {
    (void)ConfigStore::settings_of(doc, {section, key});
    return doc[name][key];
  }
  // An account without a login has no record for the fan-out; a save still keeps it.
  if (!doc.contains(name) || !doc[name].is_object()) doc[name] = Json::object();
  Json& stored = doc[name][key];
  Json merged = default_settings_record();
  if (stored.is_object()) {
    for (const auto& [member, value] : stored.items()) merged[member] = value;
  }
  return stored = std::move(merged);
}

// The body members of a partial save, in their order of application.
void apply_settings(Json& doc, const Json& body) {
  if (body.contains("symbol_map")) doc["symbol_map"] = body["symbol_map"];
  const std::pair<const char*, SettingsRecord::Section> sections[] = {
      {"terminals", SettingsRecord::Section::terminals},
      {"accounts", SettingsRecord::Section::accounts}};
  for (const auto& [name, section] : sections) {
    if (!body.contains(name)) continue;
    for (const auto& [key, changes] : body[name].items()) {
      Json& record = stored_record(doc, section, key);
      for (const auto& [member, value] : changes.items()) record[member] = value;
    }
  }
  if (body.contains("nt8_connections")) doc["nt8_connections"] = body["nt8_connections"];
  if (body.contains("webhook_secret")) doc["webhook_secret"] = body["webhook_secret"];
  for (const char* list : {"webhook_allowed_sources", "trusted_proxies"}) {
    if (body.contains(list)) doc[list] = body[list];
  }
  if (body.contains("public_webhook_url")) {
    doc["public_webhook_url"] =
        std::string(text::trim(body["public_webhook_url"].get<std::string>()));
  }
}

// The public webhook address: empty (none), or an http:// or https:// address of at most 2,000
// characters without blanks or control characters; the page shows it and nothing calls it.
void check_public_url(const Json& body) {
  if (!body.contains("public_webhook_url")) return;
  const Json& value = body["public_webhook_url"];
  if (!value.is_string()) throw std::runtime_error("'public_webhook_url' is not text");
  const std::string_view url = text::trim(value.get_ref<const std::string&>());
  if (url.empty()) return;
  const bool scheme = url.starts_with("https://") || url.starts_with("http://");
  const auto host_start = url.find("//") + 2;
  const bool host = scheme && host_start < url.size() && url[host_start] != '/';
  const bool clean = std::none_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
  if (!host || !clean || url.size() > 2000) {
    throw std::runtime_error(
        "'public_webhook_url' must be an https:// address (the tunnel's or proxy's), without "
        "blanks");
  }
}

// Sender lists are lists of texts; AddressList says which entries it cannot read.
void check_address_list(const Json& body, const char* key) {
  if (!body.contains(key)) return;
  const auto list = AddressList::from_json(body[key]);
  if (!list.rejected().empty()) {
    throw std::runtime_error(std::string("'") + key + "' holds entries that are no address or " +
                             "CIDR range: " + joined(list.rejected()));
  }
}

void check_secret(const Json& body) {
  if (!body.contains("webhook_secret")) return;
  const Json& value = body["webhook_secret"];
  if (!value.is_string()) throw std::runtime_error("'webhook_secret' is not text");
  const auto& secret = value.get_ref<const std::string&>();
  if (!secret.empty() && secret.size() < kShortestSecret) {
    throw RefusedSetting(
        "'webhook_secret' must have at least 16 characters (or be empty to "
        "remove it); Generate secret makes one of 32");
  }
}

// The checks of every settings change, the dashboard's save and an import alike.
void check_settings(const Json& body) {
  check_records(body, "terminals");
  check_records(body, "accounts");
  check_secret(body);
  check_address_list(body, "webhook_allowed_sources");
  check_address_list(body, "trusted_proxies");
  check_public_url(body);
  check_symbol_map(body);
}

// "paused: false → true", "terminals.T1.max_lot: 5 → 500": the members that change trading
// when `incoming` replaces `current`. A member or record that is missing reads as its default,
// as the next load fills it in.
std::vector<std::string> trading_changes(const Json& current, const Json& incoming) {
  std::vector<std::string> changes;
  const auto value_in = [](const Json& object, const std::string& key, const Json& defaults) {
    if (object.is_object()) {
      if (const auto it = object.find(key); it != object.end()) return *it;
    }
    const auto fallback = defaults.find(key);
    return fallback == defaults.end() ? Json() : *fallback;
  };
  const auto compare = [&](const std::string& name, const Json& before, const Json& after) {
    if (before != after) {
      changes.push_back(name + ": " + json_text::line(before) + " → " + json_text::line(after));
    }
  };
  // What a file without them reads as: not paused, every account copied.
  const Json top_defaults{{"paused", false}, {"tv_copy_accounts", Json::array()}};
  for (const char* key : kTradingSettings) {
    compare(key, value_in(current, key, top_defaults), value_in(incoming, key, top_defaults));
  }
  const Json& record_defaults = default_settings_record();
  const Json none = Json::object();
  for (const char* section : {"terminals", "accounts"}) {
    const Json before = value_in(current, section, none);
    const Json after = value_in(incoming, section, none);
    std::vector<std::string> keys;
    for (const Json* records : {&before, &after}) {
      if (!records->is_object()) continue;
      for (const auto& [key, record] : records->items()) {
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
    }
    for (const auto& key : keys) {
      const Json old_record = value_in(before, key, none);
      const Json new_record = value_in(after, key, none);
      for (const char* name : kTradingRecordMembers) {
        compare(std::string(section) + "." + key + "." + name,
                value_in(old_record, name, record_defaults),
                value_in(new_record, name, record_defaults));
      }
    }
  }
  return changes;
}

Json parse_object(const std::string& text) {
  Json body = json_text::parse_input(text::trim(text));
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  return body;
}

}  // namespace

DashboardApi::DashboardApi(DashboardParts parts) : parts_(std::move(parts)) {}

void DashboardApi::add_routes(http::Router& router) {
  router.add("GET", "/api/terminals", [this](const http::Request&) { return terminals(); });
  router.add("GET", "/api/config", [this](const http::Request&) { return config_view(); });
  router.add("POST", "/api/config", [this](const http::Request& r) { return save_config(r); });
  router.add("POST", "/api/session", [this](const http::Request& r) { return save_session(r); });
  router.add("GET", "/api/tv_status", [this](const http::Request&) { return tv_status(); });
  router.add("GET", "/api/trade_logs", [this](const http::Request& r) { return trade_logs(r); });
  router.add("GET", "/api/symbol_maps", [this](const http::Request&) { return symbol_maps(); });
  router.add("GET", "/api/positions", [this](const http::Request&) { return positions(); });
  router.add("GET", "/api/config/export", [this](const http::Request&) { return export_config(); });
  router.add("POST", "/api/config/import",
             [this](const http::Request& r) { return import_config(r); },
             {.body_limit = kImportBodyLimit});
  router.add("POST", "/api/pause", [this](const http::Request& r) { return set_pause(r); });
  router.add("POST", "/api/preview", [this](const http::Request& r) { return preview(r); });
  router.add("GET", "/api/version", [this](const http::Request&) { return version(); });
  router.add("POST", "/api/webhook_secret/reveal",
             [this](const http::Request&) { return reveal_secret(); });
  router.add("POST", "/api/webhook_secret/generate",
             [this](const http::Request&) { return generate_secret(); });
  // The webhook's sender rules read the settings edited here (secret, sender lists).
  router.add_guard(webhook_access_guard(parts_.config, parts_.webhook.refusals()));
}

http::Response DashboardApi::terminals() const {
  Json cfg = parts_.config.load_config();
  Json entries = Json::array();
  for (const auto& terminal : all_terminals(parts_.terminals)) {
    Json entry = terminal;
    const std::string id = terminal.value("id", Json("")).get<std::string>();
    entry["config"] = stored_record(cfg, SettingsRecord::Section::terminals, id);
    // The record the order plan sizes its orders with: the account's when a login is reported.
    const std::string login = settings_choice(terminal).login;
    entry["account_config"] = login.empty()
                                  ? Json::object()
                                  : stored_record(cfg, SettingsRecord::Section::accounts, login);
    // Which of the two the orders use now, as the order plan chooses.
    entry["settings_used"] = login.empty() ? Json{{"section", "terminals"}, {"key", id}}
                                           : Json{{"section", "accounts"}, {"key", login}};
    entries.push_back(std::move(entry));
  }
  return http::Response::json(200, entries);
}

http::Response DashboardApi::config_view() const {
  Json cfg = parts_.config.load_config();
  const AppSettings app = AppSettings::from_config(cfg);
  const bool webhook_secret_set = app.webhook_secret_set;
  const bool session_set = app.tv_session_id_set;
  for (const char* key : kCredentials) cfg.erase(key);
  cfg["webhook_secret_set"] = webhook_secret_set;
  cfg["tv_session_id_set"] = session_set;
  return http::Response::json(200, cfg);
}

http::Response DashboardApi::save_config(const http::Request& request) {
  try {
    const Json body = parse_object(request.body);
    check_settings(body);
    try {
      parts_.config.update([&body](Json& doc) { apply_settings(doc, body); });
    } catch (const ConfigUnusable&) {
      // An explicit save from the dashboard replaces a file that cannot be used (the store
      // moves it aside first); the change applies to the defaults.
      Json doc = parts_.config.load_config();
      apply_settings(doc, body);
      parts_.config.save_config(doc);
    }
    log_.info("⚙ Configuration saved.");
    return ok_answer();
  } catch (const RefusedSetting& e) {
    log_.error("Config save error: %s", e.what());
    return error_answer(400, e.what());
  } catch (const std::exception& e) {
    log_.error("Config save error: %s", e.what());
    return error_answer(500, e.what());
  }
}

http::Response DashboardApi::save_session(const http::Request& request) {
  try {
    const Json body = parse_object(request.body);
    const Json session = body.contains("session_id") ? body["session_id"] : Json("");
    if (!session.is_string()) throw std::runtime_error("'session_id' is not text");
    std::string session_id(text::trim(session.get<std::string>()));
    // A value pasted from the browser's cookie list may keep its name.
    if (session_id.starts_with("sessionid=")) session_id.erase(0, std::string("sessionid=").size());
    if (session_id.empty()) return error_answer(400, "Session ID vazio");
    // The value travels in a Cookie header: a blank, ";" or a control character would add to it.
    const bool forges_cookie = std::any_of(session_id.begin(), session_id.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7F || c == ';';
    });
    if (forges_cookie)
      return error_answer(
          400, "Session ID inválido: espaços, ';' e caracteres de controle não são aceitos");
    parts_.config.update([&session_id](Json& doc) { doc["tv_session_id"] = session_id; });
    if (auto* poller = poller_.load()) poller->reset_state();
    log_.info("📺 TradingView session ID atualizado.");
    return ok_answer();
  } catch (const std::exception& e) {
    log_.error("Session save error: %s", e.what());
    return error_answer(500, e.what());
  }
}

http::Response DashboardApi::tv_status() const {
  const auto* capture = capture_.load();
  const auto* poller = poller_.load();
  const tradingview::CdpStatus cdp = capture ? capture->get_status() : tradingview::CdpStatus{};
  const tradingview::PollerStatus paper =
      poller ? poller->get_status() : tradingview::PollerStatus{};
  Json status{
      {"connected", paper.connected}, {"error", paper.error}, {"account_id", paper.account_id}};
  if (cdp.injected) {
    status["connected"] = true;
    status["error"] = "";
    status["mode"] = "cdp";
    status["cdp_page"] = cdp.page_title;
  } else {
    status["mode"] = "poller";
  }
  status["cdp"] = Json{{"connected", cdp.connected}, {"injected", cdp.injected},
                       {"error", cdp.error},         {"page_title", cdp.page_title},
                       {"pages", cdp.pages},         {"without_debug_port", cdp.without_debug_port},
                       {"accounts", cdp.accounts}};
  return http::Response::json(200, status);
}

http::Response DashboardApi::trade_logs(const http::Request& request) const {
  const auto text = request.query_value("limit");
  const auto limit = text ? whole_number(*text) : std::optional<int>(100);
  if (!limit) return error_answer(500, "limit must be a whole number");
  return http::Response::json(200, parts_.trade_log.get_recent_events(*limit));
}

http::Response DashboardApi::symbol_maps() const {
  Json names = Json::array();
  for (const auto& name : parts_.symbols.list_available_maps()) names.push_back(name);
  return http::Response::json(200, names);
}

http::Response DashboardApi::positions() const {
  return http::Response::json(200, parts_.positions.get_all_positions());
}

http::Response DashboardApi::export_config() const {
  const auto& file = parts_.config.config_file();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return error_answer(404, "Config file not found");
  const std::string shown = "Config/" + file.filename().string();
  const auto bytes = text::read_file_bytes(file);
  if (!bytes) return error_answer(500, shown + " cannot be read: nothing was exported");
  std::string_view content = *bytes;
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  Json doc;
  try {
    doc = json_text::parse_input(content, kImportBodyLimit);
  } catch (const json_text::InvalidJson&) {
    doc = Json();
  }
  // The file's bytes are never answered: they may hold anything, a credential included.
  if (!doc.is_object()) {
    log_.error("Config export error: %s does not hold a JSON object", shown);
    return error_answer(500, shown + " does not hold a JSON object: nothing was exported");
  }
  for (const char* key : kCredentials) doc.erase(key);
  auto answer = http::Response::text(200, json_text::file_text(doc), "application/json");
  answer.set_header("Content-Disposition", "attachment; filename=\"korvane_config.json\"");
  return answer;
}

http::Response DashboardApi::import_config(const http::Request& request) {
  const auto form = parse_multipart(request.header("Content-Type").value_or(""), request.body);
  const FormPart* upload = nullptr;
  if (form) {
    for (const auto& part : *form) {
      if (part.name == "file") {
        upload = &part;
        break;
      }
    }
  }
  if (!upload) return error_answer(400, "No file uploaded");
  try {
    std::string_view content = upload->body;
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    Json doc = json_text::parse_input(content, kImportBodyLimit);
    if (!doc.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    const std::string problem = ConfigStore::unusable_reason(doc);
    if (!problem.empty()) throw std::runtime_error("the file cannot be used: " + problem);
    const Json current = parts_.config.load_config();
    Json ignored = Json::array();
    for (const char* key : kKeptOnImport) {
      if (doc.contains(key) && (!current.contains(key) || doc[key] != current[key])) {
        ignored.push_back(key);
      }
      if (current.contains(key)) {
        doc[key] = current[key];
      } else {
        doc.erase(key);
      }
    }
    // What the file sets passes the checks of a save from the dashboard (what is kept was
    // checked when it was set).
    Json taken = doc;
    for (const char* key : kKeptOnImport) taken.erase(key);
    check_settings(taken);
    const auto changes = trading_changes(current, doc);
    // ?dry_run=1: what the import would change, for the page's confirmation; nothing is saved.
    if (request.query_value("dry_run").value_or("") == "1") {
      return http::Response::json(
          200, Json{{"status", "preview"}, {"ignored", ignored}, {"trading_changes", changes}});
    }
    const auto& file = parts_.config.config_file();
    Json backup = nullptr;
    if (auto previous = text::read_file_bytes(file)) {
      auto kept = file;
      kept += ".before-import";
      platform::write_file_atomic(kept, *previous);
      backup = "Config/" + kept.filename().string();
    }
    parts_.config.save_config(doc);
    if (ignored.empty()) {
      log_.info("📥 Config imported successfully");
    } else {
      log_.info("📥 Config imported successfully; kept the current %s",
                joined(ignored.get<std::vector<std::string>>()));
    }
    for (const auto& change : changes) log_.info("📥 Imported: %s", change);
    return http::Response::json(200, Json{{"status", "ok"},
                                          {"ignored", ignored},
                                          {"backup", backup},
                                          {"trading_changes", changes}});
  } catch (const std::exception& e) {
    log_.error("Config import error: %s", e.what());
    return error_answer(400, e.what());
  }
}

http::Response DashboardApi::set_pause(const http::Request& request) {
  bool paused = false;
  try {
    const Json body = parse_object(request.body);
    if (!body.contains("paused") || !body["paused"].is_boolean()) {
      return error_answer(400, "'paused' must be true or false");
    }
    paused = body["paused"].get<bool>();
  } catch (const std::exception& e) {
    return error_answer(400, e.what());
  }
  try {
    parts_.config.update([paused](Json& doc) { doc["paused"] = paused; });
  } catch (const std::exception& e) {
    log_.error("Pause switch error: %s", e.what());
    return error_answer(500, e.what());
  }
  if (paused) {
    log_.warning("⏸ Trading paused: BUY and SELL are refused; CLOSE, MODIFY and close-all pass.");
  } else {
    log_.info("▶ Trading resumed: BUY and SELL are sent again.");
  }
  return http::Response::json(200, Json{{"status", "ok"}, {"paused", paused}});
}

http::Response DashboardApi::preview(const http::Request& request) {
  const auto answer = parts_.webhook.preview(request.body);
  return http::Response::json(answer.status, answer.body);
}

http::Response DashboardApi::generate_secret() {
  try {
    const std::string secret = new_webhook_secret();
    parts_.config.update([&secret](Json& doc) { doc["webhook_secret"] = secret; });
    log_.info("🔑 A new webhook secret was generated; alerts must carry it from now on.");
    // The one answer that carries a credential: the page shows it once for the alerts.
    return http::Response::json(200, Json{{"status", "ok"}, {"secret", secret}});
  } catch (const std::exception& e) {
    log_.error("Webhook secret generation error: %s", e.what());
    return error_answer(500, e.what());
  }
}

http::Response DashboardApi::reveal_secret() {
  // A POST with the dashboard's mark and key: no other page can read the answer.
  const auto& secret = parts_.config.view()->webhook_secret();
  if (secret.empty()) return error_answer(404, "No webhook secret is set");
  log_.info("🔑 The webhook secret was shown in the dashboard's alert builder.");
  return http::Response::json(200, Json{{"status", "ok"}, {"secret", secret}});
}

http::Response DashboardApi::version() const {
  constexpr std::size_t kUpdateLogLines = 10;
  const auto update = parts_.update_status.get();
  return http::Response::json(
      200, Json{{"version", parts_.version},
                {"latest", update.latest},
                // "disponível" only for a strictly newer version: an older one announced by a
                // stale server is no update.
                {"update_available", is_newer(update.latest, parts_.version)},
                {"update_ready", update.ready},
                {"minimum_version", update.minimum_version},
                {"must_update", is_newer(update.minimum_version, parts_.version)},
                {"update_log", update_log_tail(parts_.install_dir, kUpdateLogLines)}});
}

}  // namespace korvane::shell
