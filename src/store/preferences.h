// The user's settings and their file, preferences.json.
#pragma once

#include <optional>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/sync.h"
#include "core/uuid.h"

namespace lumenary {

enum class Theme { Light, Dark, System };
enum class Language { Zh, En, Ja };

struct Preferences {
  Theme theme = Theme::System;
  bool auto_generate_wrappers = true;
  Language language = Language::Zh;
  bool first_run_completed = false;
  bool global_shortcuts_enabled = true;
  std::optional<Uuid> last_launched_profile_id;
  bool auto_purge_cache_on_stop = false;

  bool operator==(const Preferences&) const = default;
};

// The seven keys in their fixed order.
OJson preferences_to_json(const Preferences& prefs);
// Missing keys take their defaults; a wrong type or unknown member makes the object invalid.
Result<Preferences> preferences_from_json(const OJson& value);

class PreferencesStore {
 public:
  // Never fails and never reports: a missing, unreadable or malformed file gives the defaults.
  static Preferences load(const fs::path& file);

  explicit PreferencesStore(fs::path file);
  Preferences snapshot();
  // Stores in memory, then writes the file crash-safely. On a write error the in-memory value
  // keeps the new settings and the error is returned.
  Result<Preferences> replace(const Preferences& next);

 private:
  fs::path file_;
  RecoverableMutex mutex_;
  Preferences current_;
};

}  // namespace lumenary
