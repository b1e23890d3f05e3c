/*
 * Keeps a bounded, mutex-guarded journal of user actions and turns entries into JSON. append drops
 * the oldest entry once kCapacity entries are held. list returns a newest-first copy, and clear
 * empties the log; each takes the lock through lock_recovering. The history_text functions build
 * the message strings that writers pass to append.
 */
#include "store/history.h"

namespace lumenary {

std::string_view history_kind_id(HistoryKind kind) {
  // The order must follow HistoryKind's declaration, since the enum value is the index.
  // ColorChanged (2), for example, reads "colorchanged".
  static constexpr std::string_view ids[] = {
      "created",    "renamed",          "colorchanged",   "deleted",     "launched", "stopped",
      "loginreset", "wrappergenerated", "officialopened", "cachepurged", "error"};
  return ids[static_cast<size_t>(kind)];
}

OJson history_entry_json(const HistoryEntry& e) {
  OJson o = OJson::object();
  o["at"] = e.at.to_rfc3339();
  o["kind"] = history_kind_id(e.kind);
  // A missing profile name is written as JSON null, so the key is always present.
  o["profileName"] = e.profile_name ? OJson(*e.profile_name) : OJson(nullptr);
  o["message"] = e.message;
  return o;
}

void HistoryLog::append(HistoryKind kind, std::optional<std::string> profile_name, std::string message) {
  auto held = lock_recovering(mutex_);
  // Checking before the push keeps the size at most kCapacity: at 200 the oldest goes and the new
  // entry brings it back to 200.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  // Stamped under the lock so the order of the list and of the times agree.
  entries_.push_back(HistoryEntry{Timestamp::now(), kind, std::move(profile_name), std::move(message)});
}

std::vector<HistoryEntry> HistoryLog::list() {
  auto held = lock_recovering(mutex_);
  // Returns a copy built from reverse iterators, so callers get a newest-first snapshot that later
  // appends do not change.
  return {entries_.rbegin(), entries_.rend()};
}

void HistoryLog::clear() {
  auto held = lock_recovering(mutex_);
  entries_.clear();
}

namespace history_text {

std::string created(std::string_view display_name, bool imported_default_data) {
  std::string out = "created " + std::string(display_name) + " profile";
  if (imported_default_data) out += " (imported default data)";
  return out;
}
std::string renamed(std::string_view old_name) {
  return "renamed from " + std::string(old_name);
}
std::string color_changed(std::string_view colour_label) {
  return "color set to " + std::string(colour_label);
}
std::string deleted(bool data_wiped) {
  return data_wiped ? "deleted (data wiped)" : "deleted";
}
// launched(true, false) gives "launched via launcher". The macos flag matters only when
// via_wrapper is true.
std::string launched(bool via_wrapper, bool macos) {
  if (!via_wrapper) return "launched directly";
  return macos ? "launched via wrapper .app" : "launched via launcher";
}
std::string stopped(size_t process_count) {
  // The count is not pluralised: stopped(1) gives "stopped 1 process(es)".
  return "stopped " + std::to_string(process_count) + " process(es)";
}
std::string login_backed_up(std::string_view backup_path) {
  return "backed up to " + std::string(backup_path);
}
std::string login_cleared() {
  return "cleared (no prior data)";
}
std::string wrapper_at(std::string_view path) {
  return "wrapper at " + std::string(path);
}
std::string wrappers_regenerated(size_t count) {
  return "batch regenerated " + std::to_string(count) + " wrapper(s)";
}
std::string official_opened(std::string_view display_name) {
  return "opened " + std::string(display_name);
}
std::string install_started(std::string_view install_command) {
  return "started install: " + std::string(install_command);
}
std::string cache_freed(std::string_view size) {
  return "freed " + std::string(size);
}
std::string caches_batch_purged(size_t profile_count, std::string_view size) {
  return "batch purged " + std::to_string(profile_count) + " profile(s), freed " + std::string(size);
}
std::string cache_auto_purged(std::string_view size) {
  return "auto-purged " + std::string(size) + " after stop";
}

}  // namespace history_text

}  // namespace lumenary
