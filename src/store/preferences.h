// The user's settings and their file, preferences.json.
#pragma once

#include <functional>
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
// Missing keys take their defaults and unknown keys are ignored; a value of the wrong type or
// an unrecognised theme or language makes the whole object invalid (Serialization error).
Result<Preferences> preferences_from_json(const OJson& value);

class PreferencesStore {
 public:
  // Never fails and never reports: a missing, unreadable or malformed file gives the defaults.
  static Preferences load(const fs::path& file);

  explicit PreferencesStore(fs::path file);
  // The current settings. When another Lumenary process has replaced the file since this one
  // last read or wrote it, its content is taken first (a file that no longer parses is ignored).
  Preferences snapshot();
  // Full replacement: stores in memory, then writes the file crash-safely. On a write error the
  // in-memory value keeps the new settings and the error is returned.
  Result<Preferences> replace(const Preferences& next);
  // Read-modify-write under the inter-process lock, so a change made meanwhile by another
  // process (the GUI and the CLI share the file) is not overwritten. Same error rules as replace.
  Result<Preferences> modify(const std::function<void(Preferences&)>& change);

 private:
  void refresh_locked();
  Result<Preferences> store_locked(const Preferences& next);

  fs::path file_;
  RecoverableMutex mutex_;
  Preferences current_;
  FileStamp stamp_;  // the file as this process last read or wrote it
};

}  // namespace lumenary
