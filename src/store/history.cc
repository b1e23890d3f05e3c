#include "store/history.h"

namespace lumenary {

std::string_view history_kind_id(HistoryKind kind) {
  static constexpr std::string_view ids[] = {"created",  "renamed",          "colorchanged",   "deleted",
                                             "launched", "stopped",          "loginreset",     "wrappergenerated",
                                             "officialopened", "cachepurged", "error"};
  return ids[static_cast<int>(kind)];
}

OJson history_entry_json(const HistoryEntry& e) {
  OJson o = OJson::object();
  o["at"] = e.at.to_rfc3339();
  o["kind"] = history_kind_id(e.kind);
  o["profileName"] = e.profile_name ? OJson(*e.profile_name) : OJson(nullptr);
  o["message"] = e.message;
  return o;
}

void HistoryLog::append(HistoryKind kind, std::optional<std::string> profile_name, std::string message) {
  auto held = lock_recovering(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(HistoryEntry{Timestamp::now(), kind, std::move(profile_name), std::move(message)});
}

std::vector<HistoryEntry> HistoryLog::list() {
  auto held = lock_recovering(mutex_);
  return {entries_.rbegin(), entries_.rend()};
}

void HistoryLog::clear() {
  auto held = lock_recovering(mutex_);
  entries_.clear();
}

}  // namespace lumenary
