#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane {

// Remembers the alerts that carried a text `id` and were dispatched, for 24 hours and across
// restarts (Config/seen_alerts.json), so that an alert fired twice by mistake, or resent after
// an error answer, is taken once. An alert is known by its id together with a fingerprint of
// its body (the secret already removed; members in any order): the same id with another body
// is another alert.
class AlertMemory {
 public:
  static constexpr std::chrono::hours kKeepFor{24};

  // The answer to one arriving alert. While it lives undecided it holds the alert's place,
  // so an identical alert arriving meanwhile counts as a repeat; dispatched() keeps the alert
  // remembered, and an attempt that ends without it frees the place for a resend.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    ~Claim();

    // The alert was dispatched before (or is being dispatched right now): send nothing.
    bool duplicate() const { return duplicate_; }
    // The alert's id; empty when it has none (it is then not remembered at all).
    const std::string& id() const { return id_; }
    // For a repeat: when the first was dispatched (ISO local time), empty while in progress.
    const std::string& first_dispatched_at() const { return first_at_; }

    // Called when an order has left for the alert: it is remembered from now on (and saved).
    // Later calls do nothing.
    void dispatched();

   private:
    friend class AlertMemory;
    AlertMemory* memory_ = nullptr;  // set while the claim holds an undecided place
    std::string key_;
    std::string id_;
    std::string first_at_;
    bool duplicate_ = false;
  };

  // Loads `file` (a missing file is an empty memory; an unreadable one too, with a WARNING).
  explicit AlertMemory(std::filesystem::path file, clock::Clock clock = clock::system_now);

  // `alert` is the alert's JSON object with the secret removed.
  Claim claim(const Json& alert);

  // Alerts remembered as dispatched and not yet expired.
  std::size_t size();

 private:
  struct Entry {
    std::string id;
    std::string body_hash;
    clock::TimePoint at;
    bool dispatched = false;
  };

  void load();
  void remember(const std::string& key);
  void release(const std::string& key);
  void prune_locked(clock::TimePoint now);
  Json document_locked() const;

  std::filesystem::path file_;
  clock::Clock clock_;
  std::mutex mutex_;       // guards entries_, never held across file work
  std::mutex file_mutex_;  // keeps saves in the order of their snapshots
  std::map<std::string, Entry> entries_;
  logging::Logger log_{"korvane.server"};
};

}  // namespace korvane
