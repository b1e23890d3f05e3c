// The in-memory journal of what the user did; never written to disk.
#pragma once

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

}  // namespace lumenary
