#include "model/trade_event.hpp"

namespace korvane {
namespace {

bool empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace

Json make_trade_event(const std::string& ts, const std::string& event_type,
                      const TradeEventFields& fields) {
  Json event = Json::object();
  event["ts"] = ts;
  event["event"] = event_type;
  const auto add = [&event](const char* key, Json value) {
    if (!empty_value(value)) event[key] = std::move(value);
  };
  add("source", fields.source);
  add("action", fields.action);
  add("symbol", fields.symbol);
  add("lot", fields.lot);
  add("sl", fields.sl);
  add("tp", fields.tp);
  add("ticket", fields.ticket);
  add("profit", fields.profit);
  add("success", fields.success ? Json(*fields.success) : Json());
  add("account", fields.account);
  add("server", fields.server);
  add("error", fields.error);
  add("details", fields.details);
  return event;
}

std::string trade_event_line(std::string_view ts, std::string_view event_type,
                             const TradeEventFields& fields) {
  std::string out;
  out.reserve(256);
  out += "{\"ts\": ";
  json_text::append_line_text(out, ts);
  out += ", \"event\": ";
  json_text::append_line_text(out, event_type);
  const auto member = [&out](const char* key) {
    out += ", \"";
    out += key;
    out += "\": ";
  };
  const auto add = [&](const char* key, const Json& value) {
    if (empty_value(value)) return;
    member(key);
    json_text::append_line(out, value);
  };
  const auto add_text = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    member(key);
    json_text::append_line_text(out, value);
  };
  add_text("source", fields.source);
  add_text("action", fields.action);
  add_text("symbol", fields.symbol);
  add("lot", fields.lot);
  add("sl", fields.sl);
  add("tp", fields.tp);
  add("ticket", fields.ticket);
  add("profit", fields.profit);
  if (fields.success.value_or(false)) out += ", \"success\": true";
  add("account", fields.account);
  add_text("server", fields.server);
  add_text("error", fields.error);
  add("details", fields.details);
  out += '}';
  return out;
}

}  // namespace korvane
