/*
 * Walks the connectors in order to list, copy or reach their terminals.
 */
#include "core/connectors.hpp"

#include "util/logging.hpp"

namespace korvane {

TerminalListing list_terminals(const Connectors& connectors, std::optional<TerminalKind> only) {
  TerminalListing listing;
  for (Connector* connector : connectors) {
    if (only && connector->kind() != *only) continue;
    auto list = connector->terminal_list();
    // A connector with no list, or a list that is not an array, adds nothing; the kept shared
    // pointers keep the record pointers valid while the listing lives.
    if (!list || !list->is_array()) continue;
    for (const auto& record : *list) listing.terminals.push_back({connector, &record});
    listing.lists.push_back(std::move(list));
  }
  return listing;
}

Json all_terminals(const Connectors& connectors, std::optional<TerminalKind> only) {
  Json list = Json::array();
  for (Connector* connector : connectors) {
    if (only && connector->kind() != *only) continue;
    for (auto& record : connector->terminals()) list.push_back(std::move(record));
  }
  return list;
}

Handover submit_to(const ListedTerminal& terminal, const Signal& signal, WrittenLater later) {
  static const logging::Logger log("korvane.server");
  try {
    return terminal.connector->submit(*terminal.record, signal, std::move(later));
  } catch (const std::exception& e) {
    const std::string id = terminal.record->value("id", Json("")).get<std::string>();
    log.error("Dispatch to terminal %s failed: %s", id, e.what());
    return Handover::refused;
  }
}

}  // namespace korvane
