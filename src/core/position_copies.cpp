/*
 * Keeps the copies ledger true while positions seen by the paper poller and the capture are copied
 * to terminals. copy_entry claims an entry in one ledger update, dispatches it through the
 * fan-out, then stores the terminals that accepted it as its holders. copy_exit later sends the
 * CLOSE only to those holders; a holder that is unlisted, offline, switched off or failed the
 * write keeps a held CLOSE on the entry. A scan every two seconds resends held CLOSEs to
 * reconnected terminals, or hands them to the trader after pending_close_limit. orders_left and
 * queued_write_failed adjust holders after orders from any source.
 */
#include "core/position_copies.hpp"

#include <algorithm>

#include "core/order_plan.hpp"
#include "core/signal_input.hpp"
#include "core/trading_pause.hpp"
#include "model/app_settings.hpp"
#include "model/dispatch_result.hpp"
#include "model/terminal_record.hpp"

namespace korvane {
namespace {

using State = CopyEntry::State;

// Linear search of the listing by the record's "id" field. Returns nullptr when the terminal is
// not listed now.
const ListedTerminal* find_terminal(const TerminalListing& listing, const std::string& id) {
  for (const auto& terminal : listing.terminals) {
    if (model::record_text(*terminal.record, "id") == id) return &terminal;
  }
  return nullptr;
}

// The pointer aims into the ledger's entries, so it is used only inside the update that handed
// them over.
CopyEntry* entry_of(CopiesLedger::Entries& entries, const std::string& key) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const CopyEntry& e) { return e.key() == key; });
  return it == entries.end() ? nullptr : &*it;
}

// Forgets a terminal entirely: it no longer holds the copy and no CLOSE waits for it.
void drop_terminal(CopyEntry& entry, const std::string& terminal) {
  std::erase(entry.terminals, terminal);
  std::erase_if(entry.held, [&](const HeldClose& h) { return h.terminal == terminal; });
}

// Orders from these two sources are the ones this class sends and books itself.
bool is_copy_source(OrderSource source) {
  return source == OrderSource::paper || source == OrderSource::capture;
}

}  // namespace

PositionCopies::PositionCopies(ConfigStore& config, Connectors connectors, FanOut& fan_out,
                               CopiesLedger& ledger, TradeRecorder& recorder)
    : config_(config),
      connectors_(std::move(connectors)),
      fan_out_(fan_out),
      ledger_(ledger),
      recorder_(recorder) {}

PositionCopies::~PositionCopies() {
  task_.stop();
}

void PositionCopies::start() {
  // One pass every two seconds; the text of an exception thrown by a pass goes to the error log.
  task_.start_periodic(
      "copies-closer", std::chrono::seconds(2), [this] { deliver_held_closes(); },
      [this](const std::string& what) { log_.error("Held CLOSE scan error: %s", what); });
}

std::chrono::minutes PositionCopies::pending_close_limit() {
  const NumberSetting setting =
      AppSettings::from_config(*config_.read_config()).pending_close_minutes;
  // A value that is not a number or lies outside 0 to 10080 minutes (a week) gives the default 60.
  // For example, 90 gives 90 minutes, -5 or 20000 give 60, and 2.7 truncates to 2.
  if (!setting.holds_number || setting.value < 0 || setting.value > 7 * 24 * 60)
    return std::chrono::minutes(kDefaultPendingCloseMinutes);
  return std::chrono::minutes(static_cast<long>(setting.value));
}

bool PositionCopies::holds(const std::string& symbol, const std::string& account) const {
  return ledger_.find(symbol, account).has_value();
}

EntryCopy PositionCopies::copy_entry(const OrderRequest& request, const std::string& account) {
  const auto now = ledger_.now();
  const std::string source = trade_log_source(request.source);
  std::vector<std::string> meant;
  // The Paper Trading poller copies to MT5 terminals only.
  const auto only =
      request.source == OrderSource::paper ? std::optional(TerminalKind::mt5) : std::nullopt;
  // These ids are added to the entry as holders before it is sent, so a stop mid-dispatch still
  // leaves them owed a CLOSE.
  for (const auto& terminal : all_terminals(connectors_, only)) {
    meant.push_back(model::record_text(terminal, "id"));
  }
  // What the ledger holds is looked at and the entry claimed in one step: a trade the capture
  // and the poller see at the same moment is copied once.
  enum class Claim { claimed, copied_already, other_side, expired } claim = Claim::claimed;
  std::optional<CopyEntry> other;
  std::vector<std::string> held_before;
  std::string key;
  ledger_.update([&](CopiesLedger::Entries& entries) {
    CopyEntry* known = CopiesLedger::match(entries, request.tv_symbol, account);
    // A position carried over from the tracked positions is the webhook's or the capture's:
    // the poller keeps its own entry beside it.
    const bool paper = request.source == OrderSource::paper;
    if (known && known->source == "tracked" && paper) known = nullptr;
    const bool holding = known && (known->state == State::copied || known->state == State::leaving);
    const bool other_source = known && known->source != source && known->source != "tracked";
    // A poller repeat, or a held copy from another source, is not duplicated. A same-side repeat
    // from the capture's own or a tracked entry falls through and is sent again.
    if (holding && known->side == request.action && (paper || other_source)) {
      claim = Claim::copied_already;
      other = *known;
      return;
    }
    // The capture still sends its events as they come; the poller follows the position's side.
    if (holding && known->side != request.action && paper) {
      claim = Claim::other_side;
      other = *known;
      return;
    }
    // A pending entry older than kEntryRetryWindow is erased, not retried. One first seen 61 s ago
    // ends as not_copied.
    if (known && known->state == State::pending && now - known->first_seen > kEntryRetryWindow) {
      claim = Claim::expired;
      const std::string stale = known->key();
      std::erase_if(entries, [&](const CopyEntry& e) { return e.key() == stale; });
      return;
    }
    CopyEntry entry;
    if (holding || (known && known->state == State::pending)) {
      entry = *known;  // tried again, or the capture's next entry (it still sends events)
    } else {
      entry.symbol = request.tv_symbol;
      entry.account = account;
      entry.first_seen = now;
      if (known) entry.held = known->held;  // CLOSEs still owed for the position before
    }
    entry.source = source;
    entry.side = request.action;
    // Terminals that held the copy before still count as holders, whatever this dispatch does.
    held_before = holding ? entry.terminals : std::vector<std::string>{};
    // Recorded before it leaves: if Korvane stops meanwhile, its end still reaches them.
    entry.state = State::leaving;
    for (const auto& id : meant) {
      if (!entry.holds(id)) entry.terminals.push_back(id);
    }
    key = entry.key();
    // Replaced by key, so one entry per key remains.
    std::erase_if(entries, [&](const CopyEntry& e) { return e.key() == key; });
    entries.push_back(std::move(entry));
  });
  switch (claim) {
    case Claim::copied_already:
      log_.info("⏭ %s %s is copied already (%s): not copied again.", request.action,
                request.tv_symbol, other->source);
      return EntryCopy::copied;
    case Claim::other_side: {
      // A copy of the other side is still held: it ends before the new side is copied.
      OrderRequest close = request;
      // The CLOSE targets the old entry's symbol and account with no lot, SL or TP. copy_entry
      // then decides again from the ledger as copy_exit left it.
      close.action = "CLOSE";
      close.sl = close.tp = 0;
      close.lot.reset();
      close.tv_symbol = other->symbol;
      copy_exit(close, other->account);
      return copy_entry(request, account);
    }
    case Claim::expired:
      log_.warning("⚠ %s %s was not copied: no terminal took it within %d seconds.", request.action,
                   request.tv_symbol, static_cast<int>(kEntryRetryWindow.count()));
      return EntryCopy::not_copied;
    case Claim::claimed:
      break;
  }

  FanOutOutcome outcome;
  bool unusable_config = false;
  try {
    // Both caught failures leave the outcome as constructed and set unusable_config. With no
    // earlier holder, that makes the entry a retry.
    outcome = fan_out_.dispatch(request);
  } catch (const ConfigUnusable& e) {
    log_.error("%s %s not copied now: %s", request.action, request.tv_symbol, e.what());
    unusable_config = true;
  } catch (const KorvaneStopping& e) {
    // The entry stays owed: the next start may still copy it within its window.
    log_.warning("%s %s not copied now: %s", request.action, request.tv_symbol, e.what());
    unusable_config = true;
  }
  std::vector<std::string> accepted = outcome.accepted();
  for (const auto& id : held_before) {
    if (std::find(accepted.begin(), accepted.end(), id) == accepted.end()) accepted.push_back(id);
  }
  // A copy no terminal took is tried again only when that may change by itself: no terminal
  // was listed, or every write failed. Blocks, the pause and switched-off terminals are final.
  const bool only_failed_writes = std::all_of(
      outcome.terminals.begin(), outcome.terminals.end(),
      [](const TerminalOutcome& t) { return t.verdict == PlannedOrder::Verdict::send; });
  // all_of over no terminals is true, so an empty outcome counts as a case that may change. A send
  // verdict without acceptance means the write failed.
  const bool retry = accepted.empty() && (unusable_config || only_failed_writes);
  std::vector<std::string> superseded;
  // Terminals that took this new entry no longer owe the earlier CLOSE. It goes to check_by_hand
  // and is logged after the update.
  ledger_.update([&](CopiesLedger::Entries& entries) {
    CopyEntry* stored = entry_of(entries, key);
    if (!stored) return;
    for (auto& h : stored->held) {
      if (h.check_by_hand ||
          std::find(accepted.begin(), accepted.end(), h.terminal) == accepted.end())
        continue;
      h.check_by_hand = true;
      h.why = "a later order for this symbol went there";
      superseded.push_back(h.terminal);
    }
    stored->terminals = accepted;
    // With no holders, retry leaves the entry pending until the source asks again; no retry makes
    // it closing. copy_exit sends nothing for either state.
    stored->state = accepted.empty() ? State::pending : State::copied;
    if (accepted.empty() && !retry) stored->state = State::closing;  // nothing owed: dropped
  });
  for (const auto& id : superseded) {
    log_.error(
        "❌ Held CLOSE %s for terminal %s was dropped: a later %s went there. Check its "
        "positions by hand.",
        request.tv_symbol, id, request.action);
  }
  if (!accepted.empty()) return EntryCopy::copied;
  if (retry) return EntryCopy::retry;
  return EntryCopy::not_copied;
}

FanOutOutcome PositionCopies::send_close(const CopyEntry& entry,
                                         const std::vector<std::string>& terminals,
                                         bool override_switch) {
  OrderRequest close;
  // Only a "tv_paper" entry closes as the poller. Every other source, tracked included, closes as
  // the capture.
  close.source = entry.source == "tv_paper" ? OrderSource::paper : OrderSource::capture;
  close.action = "CLOSE";
  close.tv_symbol = entry.symbol;
  // only_terminals limits the CLOSE to these holders and also makes orders_left ignore it.
  close.only_terminals = terminals;
  close.override_switch = override_switch;
  return fan_out_.dispatch(close);
}

bool PositionCopies::copy_exit(const OrderRequest& close, const std::string& account) {
  const std::optional<CopyEntry> entry = ledger_.find(close.tv_symbol, account);
  // Pending and closing entries hold no live copy, so nothing is sent and the caller gets false.
  if (!entry || entry->state == State::closing || entry->state == State::pending) return false;
  // The poller never closes what the webhook or the capture opened.
  if (entry->source == "tracked" && close.source == OrderSource::paper) return false;
  const std::string key = entry->key();
  if (entry->holders_unknown) {
    // Copied by a version that did not list the terminals: the CLOSE takes the old road.
    OrderRequest everywhere = close;
    everywhere.only_terminals.reset();
    // The entry is erased whatever this dispatch returns.
    fan_out_.dispatch(everywhere);
    ledger_.update([&](CopiesLedger::Entries& entries) {
      std::erase_if(entries, [&](const CopyEntry& e) { return e.key() == key; });
    });
    return true;
  }

  const TerminalListing listed = list_terminals(connectors_);
  Json cfg = config_.load_config();
  const auto now = ledger_.now();
  std::vector<std::string> deliver;
  std::vector<HeldClose> held;
  // Each holder is sorted: unlisted, switched-off or offline holders get a held CLOSE stamped now,
  // and the rest are delivered.
  for (const auto& id : entry->terminals) {
    const ListedTerminal* terminal = find_terminal(listed, id);
    if (!terminal) {
      held.push_back(HeldClose::owed(id, "not listed", now));
      continue;
    }
    const TerminalSettings settings =
        ConfigStore::settings_of(cfg, settings_choice(*terminal->record).where);
    const std::string status = model::record_text(*terminal->record, "status");
    if (!settings.enabled) {
      held.push_back(HeldClose::owed(id, "disabled", now));
      log_.error(
          "❌ CLOSE %s for terminal %s is held: the terminal is switched off. Send it or discard "
          "it in the dashboard.",
          entry->symbol, id);
      recorder_.push_event("copy_close_held", Json{{"key", key},
                                                   {"symbol", entry->symbol},
                                                   {"terminal", id},
                                                   {"reason", "disabled"},
                                                   {"ts", clock::iso_now()}});
    } else if (status != "connected" && terminal->connector->kind() != TerminalKind::nt8) {
      // NT8 terminals are sent the CLOSE whatever their status. An empty status is held as
      // "offline".
      held.push_back(HeldClose::owed(id, status.empty() ? "offline" : status, now));
    } else {
      deliver.push_back(id);
    }
  }
  for (const auto& h : held) {
    // Switched-off holders were already logged as errors above.
    if (h.reason != "disabled") {
      log_.warning("CLOSE %s for terminal %s waits until it is connected (%s).", entry->symbol,
                   h.terminal, h.reason);
    }
  }
  if (!deliver.empty()) {
    // No override, so a switched-off terminal is not written to. Any holder that did not accept
    // joins the held list as a failed write.
    const FanOutOutcome outcome = send_close(*entry, deliver, false);
    for (const auto& t : outcome.terminals) {
      if (!t.accepted()) held.push_back(HeldClose::owed(t.terminal, "write failed", now));
    }
  }
  ledger_.update([&](CopiesLedger::Entries& entries) {
    CopyEntry* stored = entry_of(entries, key);
    if (!stored) return;
    // The entry becomes closing with no holders even when every CLOSE is held. From then on, the
    // held list alone says who is still owed.
    stored->state = State::closing;
    stored->terminals.clear();
    for (auto& h : held) stored->held.push_back(std::move(h));
  });
  return true;
}

void PositionCopies::deliver_held_closes() {
  const auto entries = ledger_.entries();
  // Without a pending entry or a scan-deliverable held CLOSE, the pass reads neither configuration
  // nor listing. Held CLOSEs for switched-off terminals wait for the trader.
  const bool owes = std::any_of(entries.begin(), entries.end(), [](const CopyEntry& e) {
    return e.state == State::pending ||
           std::any_of(e.held.begin(), e.held.end(), [](const HeldClose& h) {
             return !h.check_by_hand && h.reason != "disabled";
           });
  });
  if (!owes) return;
  if (trading_paused(*config_.read_config())) {
    // The pause ends entries still waiting for a terminal.
    ledger_.update([](CopiesLedger::Entries& all) {
      std::erase_if(all, [](const CopyEntry& e) { return e.state == State::pending; });
    });
  }
  const TerminalListing listed = list_terminals(connectors_);
  const auto now = ledger_.now();
  const auto limit = pending_close_limit();
  for (const auto& entry : entries) {
    std::vector<std::string> due;
    std::vector<std::string> expired;
    for (const auto& h : entry.held) {
      if (h.check_by_hand || h.reason == "disabled") continue;
      // With the default 60-minute limit, a CLOSE held 61 minutes goes to check_by_hand. One held
      // 59 minutes goes out only if its terminal reports connected, NT8 included.
      if (now - h.since > limit) {
        expired.push_back(h.terminal);
        continue;
      }
      const ListedTerminal* terminal = find_terminal(listed, h.terminal);
      if (terminal && model::record_text(*terminal->record, "status") == "connected")
        due.push_back(h.terminal);
    }
    for (const auto& id : expired) {
      log_.error(
          "❌ CLOSE %s for terminal %s was dropped: the terminal was not connected within %d "
          "minutes. Check its positions by hand.",
          entry.symbol, id, static_cast<int>(limit.count()));
    }
    std::vector<std::string> delivered;
    if (!due.empty()) {
      log_.info("Held CLOSE %s goes to %d terminal(s) now connected.", entry.symbol,
                static_cast<int>(due.size()));
      for (const auto& t : send_close(entry, due, false).terminals) {
        if (t.accepted()) delivered.push_back(t.terminal);
      }
    }
    // Nothing changed for this entry, so the ledger is not updated.
    if (expired.empty() && delivered.empty()) continue;
    ledger_.update([&](CopiesLedger::Entries& all) {
      // Looked up again by key, since the entry may have changed or gone since the snapshot.
      CopyEntry* stored = entry_of(all, entry.key());
      if (!stored) return;
      for (auto& h : stored->held) {
        if (std::find(expired.begin(), expired.end(), h.terminal) != expired.end()) {
          h.check_by_hand = true;
          h.why = "not connected in time";
        }
      }
      std::erase_if(stored->held, [&](const HeldClose& h) {
        return std::find(delivered.begin(), delivered.end(), h.terminal) != delivered.end();
      });
    });
  }
}

std::optional<Json> PositionCopies::send_held_closes(const std::string& key,
                                                     const std::optional<std::string>& terminal) {
  const auto entries = ledger_.entries();
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const CopyEntry& e) { return e.key() == key; });
  if (it == entries.end()) return std::nullopt;
  std::vector<std::string> owed;
  for (const auto& h : it->held) {
    // Unlike the scan, held CLOSEs for switched-off terminals are included, and override_switch
    // lets them through.
    if (!h.check_by_hand && (!terminal || h.terminal == *terminal)) owed.push_back(h.terminal);
  }
  // An empty array, not nullopt: the copy exists but owes nothing here.
  if (owed.empty()) return Json::array();
  std::vector<std::string> delivered;
  const FanOutOutcome outcome = send_close(*it, owed, true);
  for (const auto& t : outcome.terminals) {
    if (t.accepted()) delivered.push_back(t.terminal);
  }
  ledger_.update([&](CopiesLedger::Entries& all) {
    CopyEntry* stored = entry_of(all, key);
    if (!stored) return;
    std::erase_if(stored->held, [&](const HeldClose& h) {
      return std::find(delivered.begin(), delivered.end(), h.terminal) != delivered.end();
    });
  });
  // Every terminal owed the CLOSE has its outcome, an offline one too (the fan-out's own
  // results leave some out for the sources that copy positions).
  Json results = Json::array();
  // A terminal absent from the outcome counts as not listed. A sent or queued handover reports
  // dispatched or queued; any other handover reports error.
  for (const auto& id : owed) {
    const auto t = std::find_if(outcome.terminals.begin(), outcome.terminals.end(),
                                [&](const TerminalOutcome& o) { return o.terminal == id; });
    if (t == outcome.terminals.end()) {
      results.push_back(model::dispatch_skipped(id, "not listed"));
    } else if (t->verdict == PlannedOrder::Verdict::skipped) {
      results.push_back(model::dispatch_skipped(id, t->reason ? skip_text(*t->reason) : ""));
    } else if (t->verdict == PlannedOrder::Verdict::blocked) {
      results.push_back(model::dispatch_blocked(id));
    } else {
      results.push_back(Json{{"terminal", id},
                             {"status", t->handover == Handover::sent     ? "dispatched"
                                        : t->handover == Handover::queued ? "queued"
                                                                          : "error"}});
    }
  }
  return results;
}

bool PositionCopies::discard_held_closes(const std::string& key,
                                         const std::optional<std::string>& terminal) {
  bool found = false;
  ledger_.update([&](CopiesLedger::Entries& all) {
    CopyEntry* stored = entry_of(all, key);
    if (!stored) return;
    found = true;
    // A null terminal drops all held CLOSEs of the entry. found is true for a known key even when
    // nothing matched.
    const auto dropped = std::erase_if(
        stored->held, [&](const HeldClose& h) { return !terminal || h.terminal == *terminal; });
    if (dropped > 0) {
      log_.warning("Held CLOSE(s) of %s discarded by the trader: %d terminal(s).", stored->symbol,
                   static_cast<int>(dropped));
    }
  });
  return found;
}

void PositionCopies::closed_all(const std::vector<std::string>& terminals) {
  ledger_.update([&](CopiesLedger::Entries& all) {
    for (auto& entry : all) {
      // Close-all closed everything on these terminals, so they leave every entry's holders and
      // held CLOSEs.
      for (const auto& id : terminals) drop_terminal(entry, id);
    }
    // Close-all ends the entries still waiting to be copied.
    std::erase_if(all, [](const CopyEntry& e) { return e.state == State::pending; });
  });
}

Json PositionCopies::listing() {
  return Json{{"copies", ledger_.listing()},
              {"pending_close_minutes", static_cast<int>(pending_close_limit().count())}};
}

void PositionCopies::orders_left(const OrderRequest& request,
                                 const std::vector<std::string>& accepted) {
  // The ledger's own CLOSEs and entries are booked where they are sent.
  if (request.only_terminals || accepted.empty() || ledger_.empty()) return;
  // Copy-source entries are booked by copy_entry itself.
  if (is_copy_source(request.source) && request.entry()) return;
  const std::string wanted = comparable_symbol(request.tv_symbol);
  const bool close = request.action == "CLOSE";
  std::vector<std::pair<std::string, std::string>> superseded;  // (symbol, terminal)
  ledger_.update([&](CopiesLedger::Entries& all) {
    for (auto& entry : all) {
      // An order without a symbol compares as empty and matches every entry.
      if (!wanted.empty() && comparable_symbol(entry.symbol) != wanted) continue;
      for (const auto& id : accepted) {
        if (close) {
          // That terminal's copy is closed now (a CLOSE without symbol closes everything).
          drop_terminal(entry, id);
          continue;
        }
        // Any other order reaching a terminal that is owed a CLOSE for this symbol overrides it.
        // That CLOSE goes to check_by_hand instead of being sent later.
        for (auto& h : entry.held) {
          if (h.terminal != id || h.check_by_hand) continue;
          h.check_by_hand = true;
          h.why = "a later order for this symbol went there";
          superseded.emplace_back(entry.symbol, id);
        }
      }
    }
  });
  for (const auto& [symbol, id] : superseded) {
    log_.error(
        "❌ Held CLOSE %s for terminal %s was dropped: a later %s went there. Check its "
        "positions by hand.",
        symbol, id, request.action);
  }
}

void PositionCopies::queued_write_failed(const OrderRequest& request, const std::string& terminal) {
  if (!is_copy_source(request.source)) return;
  ledger_.update([&](CopiesLedger::Entries& all) {
    for (auto& entry : all) {
      // Matched by symbol alone, so every account's entry for the symbol is adjusted.
      if (comparable_symbol(entry.symbol) != comparable_symbol(request.tv_symbol)) continue;
      if (request.entry()) {
        // A queued entry whose write failed removes that terminal from the holders.
        std::erase(entry.terminals, terminal);
      } else if (request.action == "CLOSE" && request.only_terminals) {
        // A targeted CLOSE that failed becomes a held CLOSE stamped now, which the scan resends
        // once the terminal is connected.
        entry.held.push_back(HeldClose::owed(terminal, "write failed", ledger_.now()));
      }
    }
  });
}

}  // namespace korvane
