#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "store/app_kind.h"

namespace lumenary {

struct Profile {
  Uuid id;
  AppKind app_kind = AppKind::Claude;
  std::string name;
  ProfileColor color = ProfileColor::Orange;
  std::string data_dir;
  std::optional<std::string> generated_app_path;
  Timestamp created_at;
  std::optional<Timestamp> last_launched_at;
  // The folder a command-line profile was last started in.
  std::optional<std::string> last_folder;

  bool operator==(const Profile&) const = default;
};

// The eight stored keys in their fixed order, then `lastFolder` when there is one (files of
// profiles never started in a folder stay as earlier versions wrote them).
OJson profile_to_json(const Profile& profile);
// The eight keys, `lastFolder` (null when none), then `isRunning`.
OJson profile_list_entry_json(const Profile& profile, bool running);

// The whole `profiles.json` text; errors carry the line and column.
Result<std::vector<Profile>> parse_profiles_text(std::string_view text);
// Two-space pretty text, "[]" when empty, no trailing line break.
std::string serialize_profiles(const std::vector<Profile>& profiles);

// Longest name, in characters (code points) after cleaning: a name is shown in one line, and
// every profile's name is written into the one store file.
inline constexpr size_t kMaxProfileNameChars = 1024;

// Trims Unicode white space, then drops C0 controls, DEL and C1 controls. The result must be
// neither empty nor longer than kMaxProfileNameChars.
Result<std::string> sanitize_profile_name(std::string_view raw);

}  // namespace lumenary
