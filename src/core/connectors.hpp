#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "model/connector.hpp"
#include "util/json_text.hpp"

namespace korvane {

// The connectors of every terminal kind, in the order their terminals are listed (MT5 first,
// then NT8); `App` owns them.
using Connectors = std::vector<Connector*>;

// One listed terminal: its record and the connector that reaches it.
struct ListedTerminal {
  Connector* connector = nullptr;
  const Json* record = nullptr;
};

// The terminals of the connectors, in list order, with the lists they point into (held while
// the listing lives).
struct TerminalListing {
  std::vector<std::shared_ptr<const Json>> lists;
  std::vector<ListedTerminal> terminals;
};

// Every terminal the connectors list, or only those of `only` kind.
TerminalListing list_terminals(const Connectors& connectors,
                               std::optional<TerminalKind> only = std::nullopt);

// Copies of every TerminalRecord as it stands now, in list order, or only those of `only` kind.
Json all_terminals(const Connectors& connectors, std::optional<TerminalKind> only = std::nullopt);

// Hands `signal` to the terminal's connector. A connector that throws (a files folder that
// cannot be created) counts as a refusal and is logged, so one broken terminal never costs the
// others their order.
[[nodiscard]] Handover submit_to(const ListedTerminal& terminal, const Signal& signal,
                                 WrittenLater later = {});

}  // namespace korvane
