/*
 * Keeps one open position per symbol, with its side and size, and decides what each fill means
 * against it. A first or same-side fill adds to the position; an opposite fill flattens, reduces
 * or reverses it. Snapshots overwrite entries through set. Throughout, a quantity of 0 stands for
 * a size that is not known.
 */
#include "tradingview/known_positions.hpp"

#include <cmath>

namespace korvane::tradingview {
namespace {

// Quantities come from JSON texts; sizes that differ by less than this are the same.
constexpr double kSameSize = 1e-9;

}  // namespace

KnownPositions::FillResult KnownPositions::apply_fill(const std::string& symbol, int direction,
                                                      double quantity) {
  const auto it = positions_.find(symbol);
  if (it == positions_.end()) {
    // A first fill opens the position, with quantity 0 when its size is not known.
    positions_[symbol] = {direction, quantity};
    return {Effect::opened};
  }
  Position& open = it->second;
  if (open.direction == direction) {
    // A size not known stays not known.
    open.quantity = open.quantity > 0 && quantity > 0 ? open.quantity + quantity : 0;
    return {Effect::opened};
  }
  // An opposite fill closes everything when either size is not known, or when the two sizes match
  // within kSameSize; long 2 followed by a sell of 2 is flattened.
  if (quantity <= 0 || open.quantity <= 0 || std::fabs(quantity - open.quantity) < kSameSize) {
    positions_.erase(it);
    return {Effect::flattened};
  }
  if (quantity < open.quantity) {
    open.quantity -= quantity;
    return {Effect::reduced};
  }
  // Long 1 followed by a sell of 3 replaces the entry with a short of 2, and 2 is returned as the
  // remainder.
  const double rest = quantity - open.quantity;
  open = {direction, rest};
  return {Effect::reversed, rest};
}

void KnownPositions::set(const std::string& symbol, int direction, double quantity) {
  // Here a quantity of 0 or less means flat and removes the symbol, unlike apply_fill, where 0
  // means a size that is not known.
  if (quantity <= 0) {
    positions_.erase(symbol);
    return;
  }
  positions_[symbol] = {direction, quantity};
}

void KnownPositions::forget(const std::string& symbol) {
  positions_.erase(symbol);
}

std::optional<KnownPositions::Position> KnownPositions::find(const std::string& symbol) const {
  const auto it = positions_.find(symbol);
  if (it == positions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvane::tradingview
