#include "maintenance/cache_purge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/text.h"
#include "core/tree_walk.h"

namespace lumenary {
namespace {

// Opens the data folder for listing. nullopt: nothing to list (missing, or a symbolic link that
// is measured and purged as the link only). An error: it exists but cannot be opened.
Result<std::optional<int>> open_data_folder(const fs::path& data_dir) {
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::optional<int>{};
  int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return CommandError::io_errno(errno);
  return std::optional<int>{fd};
}

// The names of the top level of the folder open at `fd` (which stays open).
Result<std::vector<std::string>> top_level_names(int fd) {
  std::vector<Listed> entries;
  if (int err = list_entries(fd, entries)) return CommandError::io_errno(err);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (Listed& e : entries) names.push_back(std::move(e.name));
  return names;
}

// Runs `body` on the data folder opened by path, closing it afterwards; `empty` when there is none.
template <typename T, typename Body>
Result<T> with_data_folder(const fs::path& data_dir, T empty, Body body) {
  auto opened = open_data_folder(data_dir);
  if (!opened) return opened.error();
  if (!*opened) return empty;
  Result<T> out = body(**opened);
  ::close(**opened);
  return out;
}

// `bytes / unit` with `decimals` decimals, rounded half to even on the exact quotient.
std::string scaled(uint64_t bytes, uint64_t unit, unsigned decimals, const char* suffix) {
  const uint64_t factor = decimals == 2 ? 100 : 10;
  // bytes * factor / unit without overflow: the remainder part stays below unit * factor.
  uint64_t q = bytes / unit * factor;
  uint64_t rest = bytes % unit * factor;
  q += rest / unit;
  uint64_t r = rest % unit;
  if (2 * r > unit || (2 * r == unit && q % 2 == 1)) ++q;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu.%0*llu %s", static_cast<unsigned long long>(q / factor),
                static_cast<int>(decimals), static_cast<unsigned long long>(q % factor), suffix);
  return buf;
}

}  // namespace

bool is_cache_dir_name(std::string_view name) {
  for (std::string_view listed : kCacheDirNames) {
    if (equal_ascii_fold(listed, name)) return true;
  }
  return false;
}

Result<uint64_t> dir_size(const fs::path& path) {
  return measure_entry(AT_FDCWD, path.c_str());
}

Result<uint64_t> purge_cache_dirs(const fs::path& data_dir) {
  return with_data_folder(data_dir, uint64_t{0}, purge_cache_dirs_at);
}

Result<uint64_t> purge_cache_dirs_at(int fd) {
  auto names = top_level_names(fd);
  if (!names) return names.error();
  uint64_t freed = 0;
  for (const std::string& name : *names) {
    if (!is_cache_dir_name(lossy_utf8(name))) continue;
    RemoveOutcome removed = remove_entry(fd, name.c_str());
    if (removed.removed) freed += removed.bytes;
  }
  return freed;
}

std::string format_size(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return std::to_string(bytes) + " B";
  if (bytes < kMiB) return scaled(bytes, kKiB, 1, "KiB");
  if (bytes < kGiB) return scaled(bytes, kMiB, 1, "MiB");
  return scaled(bytes, kGiB, 2, "GiB");
}

Result<DataSize> measure_data_folder(const fs::path& data_dir) {
  return with_data_folder(data_dir, DataSize{}, measure_data_folder_at);
}

Result<DataSize> measure_data_folder_at(int fd) {
  auto names = top_level_names(fd);
  if (!names) return names.error();
  DataSize size;
  for (const std::string& name : *names) {
    auto s = measure_entry(fd, name.c_str());
    uint64_t bytes = s ? *s : 0;
    size.total += bytes;
    if (is_cache_dir_name(lossy_utf8(name))) size.purgeable += bytes;
  }
  return size;
}

OJson data_size_json(const DataSize& size) {
  OJson o = OJson::object();
  o["total"] = size.total;
  o["purgeable"] = size.purgeable;
  o["totalDisplay"] = format_size(size.total);
  o["purgeableDisplay"] = format_size(size.purgeable);
  return o;
}

}  // namespace lumenary
