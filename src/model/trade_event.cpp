/*
 * Builds one trade-log event either as a Json object or directly as its text line. Both paths walk
 * visit_members, so they agree on member order and on which members are left out. The generic
 * lambdas pick the empty_value and append_value overload for each member's type.
 */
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
      // Every numeric kind is compared as a double, so 0, an unsigned 0 and 0.0 are all dropped.
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::object:
      return value.empty();
    // Arrays and any other kind are kept, even when they are empty.
    default:
      return false;
  }
}
bool empty_value(const std::string& value) {
  return value.empty();
}
bool empty_value(bool value) {
  return !value;
}

void append_value(std::string& out, const Json& value) {
  json_text::append_line(out, value);
}
void append_value(std::string& out, const std::string& value) {
  json_text::append_line_text(out, value);
}
void append_value(std::string& out, bool value) {
  out += value ? "true" : "false";
}

// The members after ts and event, in the log's order: `visit(key, value)` with the value as a
// text, a Json or the success flag. Both renderings below walk this one list.
template <class Visit>
void visit_members(const TradeEventFields& fields, Visit&& visit) {
  visit("source", fields.source);
  visit("action", fields.action);
  visit("symbol", fields.symbol);
  visit("lot", fields.lot);
  visit("sl", fields.sl);
  visit("tp", fields.tp);
  visit("ticket", fields.ticket);
  visit("profit", fields.profit);
  // An unset success and an explicit false both become false and are left out, so only true ever
  // appears.
  visit("success", fields.success.value_or(false));
  visit("account", fields.account);
  visit("server", fields.server);
  visit("error", fields.error);
  visit("details", fields.details);
}

}  // namespace

Json make_trade_event(const std::string& ts, const std::string& event_type,
                      const TradeEventFields& fields) {
  Json event = Json::object();
  event["ts"] = ts;
  event["event"] = event_type;
  // The auto parameter lets each call pick the empty_value overload for that member's type.
  visit_members(fields, [&event](const char* key, const auto& value) {
    if (!empty_value(value)) event[key] = value;
  });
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
  // Each kept member is prefixed by ", " because ts and event are always written first.
  visit_members(fields, [&out](const char* key, const auto& value) {
    if (empty_value(value)) return;
    out += ", \"";
    out += key;
    out += "\": ";
    append_value(out, value);
  });
  out += '}';
  return out;
}

}  // namespace korvane
