#pragma once

#include <functional>

namespace korvane {

// What became of a Signal handed to a connector.
enum class Handover {
  sent,     // written (MT5) or given to the sender (NT8)
  queued,   // waits in the MT5 pacer; its write is told later
  refused,  // not written: unknown terminal, failed write, full queue, unusable line
};

// Told once when a queued Signal was written (true) or could not be (false).
using WrittenLater = std::function<void(bool written)>;

}  // namespace korvane
