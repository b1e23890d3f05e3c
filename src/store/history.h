// The in-memory journal of what the user did; never written to disk.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/sync.h"
#include "core/time.h"

namespace lumenary {

enum class HistoryKind {
  Created,
  Renamed,
  ColorChanged,
  Deleted,
  Launched,
  Stopped,
  LoginReset,
  WrapperGenerated,
  OfficialOpened,
  CachePurged,
  Error,
};

std::string_view history_kind_id(HistoryKind kind);

struct HistoryEntry {
  Timestamp at;
  HistoryKind kind = HistoryKind::Error;
  std::optional<std::string> profile_name;
  std::string message;
};

// {"at", "kind", "profileName", "message"} in this order.
OJson history_entry_json(const HistoryEntry& entry);

class HistoryLog {
 public:
  static constexpr size_t kCapacity = 200;

  // Never fails; the oldest entry goes when the log is full.
  void append(HistoryKind kind, std::optional<std::string> profile_name, std::string message);
  // Newest first.
  std::vector<HistoryEntry> list();
  void clear();

 private:
  RecoverableMutex mutex_;
  std::deque<HistoryEntry> entries_;  // oldest first
};

// The message texts the commands write, in one place so every writer words them alike.
namespace history_text {
// displayName of the kind, e.g. "Claude Code CLI".
std::string created(std::string_view display_name, bool imported_default_data);
std::string renamed(std::string_view old_name);
// `colour_label` is the capitalised colour text, e.g. "Orange".
std::string color_changed(std::string_view colour_label);
std::string deleted(bool data_wiped);
// The wrapper is a ".app" bundle on macOS and a launcher script with a desktop entry on Linux.
std::string launched(bool via_wrapper, bool macos = true);
std::string stopped(size_t process_count);
std::string login_backed_up(std::string_view backup_path);
std::string login_cleared();
std::string wrapper_at(std::string_view path);
std::string wrappers_regenerated(size_t count);
std::string official_opened(std::string_view display_name);
std::string install_started(std::string_view install_command);
// `size` is the formatted size text, e.g. "1.2 MB".
std::string cache_freed(std::string_view size);
std::string caches_batch_purged(size_t profile_count, std::string_view size);
std::string cache_auto_purged(std::string_view size);
}  // namespace history_text

}  // namespace lumenary
