// The standard error of a profile's desktop app, kept by its launcher so a start that fails at
// once can say why. It lives beside the profiles, never in the app's own data folder, which the
// app reads and might trip on.
#pragma once

#include <string>
#include <vector>

#include "core/fs.h"
#include "core/uuid.h"
#include "store/storage_paths.h"

namespace lumenary {

// How many lines of the log a report shows.
inline constexpr size_t kLaunchLogLines = 20;

// app support root / launch-logs / {id}: launch.log holds the current start, launch.log.1 the
// one before.
fs::path launch_log_dir(const StoragePaths& paths, const Uuid& id);
fs::path launch_log_file(const StoragePaths& paths, const Uuid& id);

// The last `count` lines of `file` (the end of a long file only; invalid UTF-8 replaced, empty
// trailing lines dropped); none when it cannot be read.
std::vector<std::string> last_log_lines(const fs::path& file, size_t count = kLaunchLogLines);

}  // namespace lumenary
