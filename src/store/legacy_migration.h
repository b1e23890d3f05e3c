// One-time move of the data left by the product's earlier name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "store/storage_paths.h"

namespace lumenary {

struct LegacyLocations {
  fs::path legacy_root;       // the earlier data folder, beside the current one
  fs::path new_root;          // appSupportRoot
  fs::path legacy_launchers;  // the earlier wrapper folder, beside wrappersRoot
};

// The folders of either flavour: macOS home/Library/Application Support/Fernwick and
// home/Applications/Fernwick; Linux <data home>/Fernwick and a "Fernwick" folder beside
// wrappersRoot.
LegacyLocations legacy_locations(const StoragePaths& paths);

// Best effort; never fails, reports only on standard error. Moves legacy_root to new_root when
// only the former exists, rewrites the moved profiles.json crash-safely, and deletes
// legacy_launchers.
void migrate_legacy_data(const LegacyLocations& where);

// Runs before the store opens.
void run_legacy_migration(const StoragePaths& paths);

// The moved profiles.json's new text: every dataDir at or below `old_root` moved below
// `new_root`, every generatedAppPath null, unknown fields kept. nullopt: not a JSON array of
// valid UTF-8, left as it is.
std::optional<std::string> rewrite_legacy_profiles_text(std::string_view text, const std::string& old_root,
                                                        const std::string& new_root);

}  // namespace lumenary
