#pragma once

#include <functional>

namespace korvane {

// What became of a Signal handed to a connector.
enum class Handover {
  sent,     // written (MT5) or given to the sender (NT8)
  queued,   // waits in the MT5 pacer; its write is told later
  refused,  // not written: unknown terminal, failed write, full queue, unusable line
};

// What became of a queued Signal.
enum class QueuedWrite {
  written,
  failed,   // the write failed
  dropped,  // still waiting when Korvane stopped: never written
};

// Told once what became of a queued Signal.
using WrittenLater = std::function<void(QueuedWrite)>;

}  // namespace korvane
