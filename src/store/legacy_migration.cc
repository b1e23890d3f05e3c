#include "store/legacy_migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/json.h"
#include "core/log.h"

namespace lumenary {
namespace {

// True when `dir` is `root` itself or lies inside it. A bare text prefix would also take
// "<root>Backup/...", which was never moved.
bool inside(const std::string& dir, const std::string& root) {
  if (dir.compare(0, root.size(), root) != 0) return false;
  return dir.size() == root.size() || dir[root.size()] == '/' || (!root.empty() && root.back() == '/');
}

void rewrite_profiles(const fs::path& file, const fs::path& legacy_root, const fs::path& new_root) {
  if (!exists_following_links(file)) return;
  auto text = read_regular_file(file);
  if (!text) {
    log_line("could not rewrite legacy profiles.json: " + text.error().payload());
    return;
  }
  auto rewritten = rewrite_legacy_profiles_text(*text, path_text(legacy_root), path_text(new_root));
  if (!rewritten) {
    if (!is_valid_utf8(*text))
      log_line("could not rewrite legacy profiles.json: stream did not contain valid UTF-8");
    return;
  }
  // Crash-safe: an interrupted write must not leave a damaged profile list behind.
  auto written = atomic_write_store_file(file, *rewritten, LinkMode::Follow);
  if (!written) log_line("could not rewrite legacy profiles.json: " + written.error().payload());
}

}  // namespace

std::optional<std::string> rewrite_legacy_profiles_text(std::string_view text, const std::string& old_root,
                                                        const std::string& new_root) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The reader would stop at a NUL byte and the rewrite drop what follows; left for the store
  // reader to refuse as damaged.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Sorted keys: generic JSON, so fields this version does not know survive the rewrite.
  // The same depth rule as every other reader, before the parser builds anything.
  if (nesting_beyond(text)) return std::nullopt;
  Json doc;
  try {
    doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;  // a number out of range
  }
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  for (Json& element : doc) {
    if (!element.is_object()) continue;
    auto data_dir = element.find("dataDir");
    if (data_dir != element.end() && data_dir->is_string()) {
      const auto& dir = data_dir->get_ref<const std::string&>();
      if (inside(dir, old_root)) *data_dir = new_root + dir.substr(old_root.size());
    }
    element["generatedAppPath"] = nullptr;
  }
  return dump_pretty(doc);
}

LegacyLocations legacy_locations(const StoragePaths& paths) {
  return {paths.application_support / "Fernwick", paths.app_support_root,
          paths.wrappers_root.parent_path() / "Fernwick"};
}

void migrate_legacy_data(const LegacyLocations& where) {
  if (exists_following_links(where.legacy_root) && !exists_following_links(where.new_root)) {
    // The two folders are never merged: the move happens only while the new one is absent.
    if (std::rename(where.legacy_root.c_str(), where.new_root.c_str()) != 0) {
      log_line("could not migrate " + path_text(where.legacy_root) + " -> " + path_text(where.new_root) +
               ": " + os_error_text(errno));
    } else {
      rewrite_profiles(where.new_root / "profiles.json", where.legacy_root, where.new_root);
    }
  }
  if (exists_following_links(where.legacy_launchers)) {
    // Current wrappers are generated again on demand; a failed deletion is not worth a message.
    (void)lumenary::remove_all(where.legacy_launchers);
  }
}

void run_legacy_migration(const StoragePaths& paths) {
  migrate_legacy_data(legacy_locations(paths));
}

}  // namespace lumenary
