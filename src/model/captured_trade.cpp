/*
 * Builds the three captured-trade documents (entry, close and stop modify) as JSON objects. The
 * members of each are set in a fixed order, and each document is tagged with the capture source.
 */
#include "model/captured_trade.hpp"

namespace korvane::model {
namespace {

// A stop level as a number of the right kind: the integer 0 for none.
Json level(double value) {
  // Zero means no stop and is written as the integer 0, not 0.0: sl 0.0 gives 0, while 1.2345
  // stays a real.
  return value == 0 ? Json(0) : Json(value);
}

}  // namespace

Json captured_entry(const std::string& action, const std::string& symbol, const std::string& side,
                    std::optional<double> lot, double sl, double tp, double price) {
  Json trade = Json::object();
  trade["action"] = action;
  trade["symbol"] = symbol;
  trade["side"] = side;
  // A quantity that was not found is written as null.
  trade["lot"] = lot ? Json(*lot) : Json(nullptr);
  trade["sl"] = level(sl);
  trade["tp"] = level(tp);
  trade["price"] = price;
  trade["source"] = kCapturedSource;
  return trade;
}

Json captured_close(const std::string& symbol) {
  Json trade = Json::object();
  trade["action"] = "CLOSE";
  trade["symbol"] = symbol;
  trade["source"] = kCapturedSource;
  return trade;
}

Json captured_modify(const std::string& symbol, const Json& sl, const Json& tp) {
  Json trade = Json::object();
  trade["action"] = "MODIFY";
  trade["symbol"] = symbol;
  // A null stop reads as the integer 0, matching the entry form's "none". Any other value passes
  // through as it came, text included.
  trade["sl"] = sl.is_null() ? Json(0) : sl;
  trade["tp"] = tp.is_null() ? Json(0) : tp;
  trade["source"] = kCapturedSource;
  return trade;
}

}  // namespace korvane::model
