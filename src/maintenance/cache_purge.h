// Data-folder sizes and the removal of the rebuildable cache folders at its top level.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"

namespace lumenary {

// The top-level entry names a purge removes, in their fixed order.
inline constexpr std::array<std::string_view, 12> kCacheDirNames = {
    "Cache",    "Code Cache",    "Crashpad",    "DawnGraphiteCache", "DawnWebGPUCache",
    "GPUCache", "GrShaderCache", "ShaderCache", "VideoDecodeStats",  "blob_storage",
    "logs",     "Logs",
};

// Same length as a listed name and equal to it once ASCII letters are folded to lower case.
bool is_cache_dir_name(std::string_view name);

// Logical size of a path, symbolic links counted 0 and never followed (see measure_entry).
Result<uint64_t> dir_size(const fs::path& path);

// Removes every top-level entry of `data_dir` named in kCacheDirNames and returns the bytes of
// the entries that were removed whole. A missing data folder frees 0; so does one that is a
// symbolic link, which is neither followed nor removed. A folder that cannot be listed is Io.
Result<uint64_t> purge_cache_dirs(const fs::path& data_dir);
// The same on the data folder open at `fd` (which stays open).
Result<uint64_t> purge_cache_dirs_at(int fd);

// "{n} B", or KiB / MiB with one decimal, GiB with two; ties round to the even digit.
std::string format_size(uint64_t bytes);

struct DataSize {
  uint64_t total = 0;
  uint64_t purgeable = 0;
};
// The data folder's top-level entries summed, and those a purge would remove. A missing data
// folder (or one that is a symbolic link) is 0 and 0; one that cannot be listed is Io.
Result<DataSize> measure_data_folder(const fs::path& data_dir);
// The same on the data folder open at `fd` (which stays open).
Result<DataSize> measure_data_folder_at(int fd);

// {total, purgeable, totalDisplay, purgeableDisplay}.
OJson data_size_json(const DataSize& size);

}  // namespace lumenary
