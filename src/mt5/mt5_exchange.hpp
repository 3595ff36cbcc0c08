#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/signal.hpp"
#include "mt5/signal_pacer.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "util/logging.hpp"

namespace korvane::mt5 {

// The EA rewrites its heartbeat more often than this; an older one means the EA stopped.
inline constexpr double kHeartbeatTimeout = 120.0;

inline constexpr const char* kSignalFile = "tv_signal.json";
inline constexpr const char* kHeartbeatFile = "ea_heartbeat.json";
inline constexpr const char* kResultFile = "ea_result.json";

// What reading one exchange file found.
struct JsonFile {
  enum class State {
    missing,     // no file, or it cannot be read
    incomplete,  // does not parse (yet): the EA may still be writing it; a UTF-8 BOM counts here
    unusable,    // never usable: not UTF-8, nested too deep, too large, or not an object at the top
    ok,          // one JSON object
  };
  State state = State::missing;
  Json value;           // the object when ok
  std::string problem;  // why, when unusable
  std::string bytes;    // what the file held
};
JsonFile read_json_file(const std::filesystem::path& path);

// The parsed object of a file, or nullopt (missing, does not parse, unusable).
[[nodiscard]] std::optional<Json> read_json_safe(const std::filesystem::path& path);

// Seconds since the Unix epoch, with the fraction (timestamp, last_seen).
double epoch_seconds(clock::TimePoint t);

// now minus the file's modification time, in seconds; nullopt when the time cannot be read.
[[nodiscard]] std::optional<double> file_age_seconds(const std::filesystem::path& path,
                                                     clock::TimePoint now);

struct HeartbeatCheck {
  bool live = false;
  std::optional<Json> account_info;  // AccountInfo (MT5 form), absent when nothing was read
};

// The text of tv_signal.json for `signal` written at `timestamp` (epoch seconds) and
// `datetime` (ISO local time): the signal's members, then those two.
std::string signal_document_text(const Signal& signal, double timestamp,
                                 const std::string& datetime);
// The file a dry run shows for `signal`: its members, then a timestamp of 0 and `datetime`.
std::string preview_document_text(const Signal& signal, const std::string& datetime);

// The three exchange files of MT5 terminals: tv_signal.json (ours), ea_heartbeat.json and
// ea_result.json (the EA's). Safe to use from several threads.
class Mt5Exchange : public SignalFileWriter {
 public:
  explicit Mt5Exchange(clock::Clock clock = clock::system_now);

  // Writes `signal` plus `timestamp` and `datetime` to <files_dir>/tv_signal.json, in place.
  // Writes to one terminal are serialised. False (with an error line) when the file cannot
  // be written; a files directory that cannot be created throws std::filesystem_error.
  [[nodiscard]] bool write_signal(const std::string& terminal_id,
                                  const std::filesystem::path& files_dir,
                                  const Signal& signal) override;

  // Liveness (modification time under 120 s) and the account figures of the heartbeat.
  HeartbeatCheck check_heartbeat(const std::filesystem::path& files_dir);

  // Takes the result of <files_dir>/ea_result.json once: the object is returned and the file
  // deleted (renamed aside, or else remembered, when it cannot be deleted).
  [[nodiscard]] std::optional<Json> read_execution_results(const std::filesystem::path& files_dir);

 private:
  // A file's identity for "seen already": size, modification time and content hash.
  struct FileMark {
    std::uintmax_t size = 0;
    std::int64_t mtime = 0;
    std::uint64_t hash = 0;
    bool operator==(const FileMark&) const = default;
  };
  static std::optional<FileMark> mark_of(const std::filesystem::path& path,
                                         const std::string& bytes);
  // One terminal's signal writes: serialised by its mutex; `made_dir` is the files folder
  // known to exist (made once, and again only when a write finds it gone).
  struct SignalLane {
    std::mutex mutex;
    std::filesystem::path made_dir;
  };
  std::shared_ptr<SignalLane> signal_lane(const std::string& terminal_id);
  void set_result_aside(const std::filesystem::path& path, const JsonFile& file);

  clock::Clock clock_;
  std::mutex mutex_;  // guards the three maps below, never held across file work
  std::map<std::string, std::shared_ptr<SignalLane>, std::less<>> signal_lanes_;
  std::map<std::string, FileMark> taken_results_;  // files_dir -> result kept on disk
  std::map<std::string, FileMark> warned_files_;   // path -> unusable file warned about
  logging::Logger log_{"korvane.mt5_manager"};
};

}  // namespace korvane::mt5
