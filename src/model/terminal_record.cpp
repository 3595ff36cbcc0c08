/*
 * Builds and edits terminal records as JSON objects whose member order is kept, with account_info
 * always placed just before last_seen.
 */
#include "model/terminal_record.hpp"

namespace korvane::model {

Json terminal_record(const std::string& id, const std::string& install_dir,
                     const std::string& files_dir, long long pid, const std::string& status,
                     const std::optional<Json>& account_info, double last_seen) {
  Json record = Json::object();
  record["id"] = id;
  record["install_dir"] = install_dir;
  record["files_dir"] = files_dir;
  record["pid"] = pid;
  record["status"] = status;
  if (account_info) record["account_info"] = *account_info;
  record["last_seen"] = last_seen;
  return record;
}

void set_account_info(Json& record, const Json& account_info) {
  // A member that is already there is replaced in place and keeps its position.
  if (record.contains("account_info")) {
    record["account_info"] = account_info;
    return;
  }
  // Otherwise the record is copied member by member into a new object, with account_info inserted
  // just before last_seen. Moving values out is harmless because the original record is replaced
  // at the end.
  Json rebuilt = Json::object();
  for (auto& [name, value] : record.items()) {
    if (name == "last_seen") rebuilt["account_info"] = account_info;
    rebuilt[name] = std::move(value);
  }
  // A record without last_seen gets account_info at its end.
  if (!rebuilt.contains("account_info")) rebuilt["account_info"] = account_info;
  record = std::move(rebuilt);
}

std::string record_text(const Json& record, const char* member) {
  const auto found = record.find(member);
  // A missing member or one that is not text gives "", so a numeric id reads as empty.
  if (found == record.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace korvane::model
