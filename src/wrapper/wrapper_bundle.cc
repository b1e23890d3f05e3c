/*
 * Builds, names, finds and removes the wrapper bundles that launch a profile's app.
 * write_wrapper_bundle_for picks a name with wrapper_bundle_path_for and builds the bundle in a
 * hidden staging folder inside the kind folder. It then swaps the bundle into place, using an
 * atomic exchange where the OS allows, removes whatever tree ends up under the staging name, and
 * announces the bundle to the desktop. Names are compared through bundle_name_key, and a bundle's
 * owner is the profileId in its Contents/Resources/profile.json. remove_wrapper_bundle checks a
 * path word by word against the wrappers root and opens each folder without following links before
 * deleting.
 */
#include "wrapper/wrapper_bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tree_walk.h"
#include "icon/letter_icon.h"
#include "process/runner.h"
#include "system_ui/terminal.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_flavors.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace lumenary {
namespace {

Status write_script_file(const fs::path& file, std::string_view content) {
  LUMENARY_TRY(write_file(file, content));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return CommandError::io_errno(errno);
  // The file gets mode 0755 regardless of what write_file created, so launchers and inner scripts
  // are executable whatever the umask was.
  if (::chmod(file.c_str(), 0755) != 0) return CommandError::io_errno(errno);
  return ok_status();
}

std::optional<fs::path> own_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The first call only reports the needed size. After the second call, the buffer is trimmed at
  // its first NUL.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return fs::path(buf);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

// A 64-bit FNV-1a hash of the bytes. wrapper_desktop_entry_path uses it to give each bundle path a
// stable desktop entry name.
uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

int open_folder_at(int dirfd, const char* name) {
  // With O_DIRECTORY and O_NOFOLLOW, a link at `name` fails with ELOOP or ENOTDIR instead of being
  // entered; remove_wrapper_bundle turns those errors into a refusal.
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The profile id named by Contents/Resources/profile.json below the bundle open at `bundle`,
// read without following a link on the way; none when it cannot be read.
std::optional<Uuid> bundle_owner_at(int bundle) {
  // Each folder is opened relative to the previous fd, so no component on the way can be a link.
  Fd contents(open_folder_at(bundle, "Contents"));
  if (contents.get() < 0) return std::nullopt;
  Fd resources(open_folder_at(contents.get(), "Resources"));
  if (resources.get() < 0) return std::nullopt;
  Fd file(
      ::openat(resources.get(), "profile.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The file is read in 4 KiB chunks and abandoned beyond 1 MiB, so an oversized or endless file
  // yields no owner instead of unbounded memory use.
  constexpr size_t kLimit = size_t{1} << 20;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > kLimit) return std::nullopt;
    text.append(buf, static_cast<size_t>(n));
  }
  auto doc = parse_json(text, nullptr);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("profileId");
  if (id == doc->end() || !id->is_string()) return std::nullopt;
  return Uuid::parse(id->get_ref<const std::string&>());
}

void write_icon(const Platform& platform, const Profile& profile, const fs::path& resources,
                const std::optional<fs::path>& fallback_resources) {
  // A rendered letter icon wins. On failure, a fallback .icns is copied from fallback_resources
  // when given, otherwise from the running program's Resources folder. If no fallback exists or
  // the copy fails, the bundle has no icon.icns.
  std::string letter = icon_letter(profile.name);
  fs::path icns = resources / "icon.icns";
  Status rendered = render_letter_icon(platform, letter, profile.color, icns);
  if (rendered) return;
  log_line("letter icon failed, falling back: " + rendered.error().display());
  auto fallback = fallback_resources ? find_fallback_icon_in(*fallback_resources, profile.color)
                                     : find_fallback_icon(profile.color);
  if (!fallback) return;
  std::error_code ec;
  fs::copy_file(*fallback, icns, fs::copy_options::overwrite_existing, ec);
}

// Bundles are built in a hidden folder beside their final place, then swapped in.
constexpr std::string_view kStagingPrefix = ".lumenary-staging-";

std::string random_hex() {
  static thread_local std::random_device rd;
  char buf[17];
  // Two unsigned draws give 16 hex digits; the 17th byte holds snprintf's terminating NUL.
  std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
  return buf;
}

// Every wrapper write holds the store lock, so a staging folder found here was left by a writer
// that crashed or was killed.
void remove_stale_staging(const fs::path& kind_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(kind_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // rfind at position 0 is a prefix test on the file name.
    if (it->path().filename().native().rfind(kStagingPrefix, 0) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Atomically exchanges two names; false with errno ENOSYS/EINVAL/ENOTSUP where the file system
// or the OS cannot.
bool exchange_names(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#elif defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

// Puts the finished bundle `built` at `bundle`. What was there before ends up at `built` for the
// caller to remove; until the swap it is untouched, and the swap itself leaves one or the other.
Status swap_into_place(const fs::path& built, const fs::path& bundle) {
  struct stat st {};
  // With no entry at the bundle path, a plain rename is enough. Any lstat error other than ENOENT
  // stops here.
  if (::lstat(bundle.c_str(), &st) != 0) {
    if (errno != ENOENT) return CommandError::io_errno(errno);
    if (::rename(built.c_str(), bundle.c_str()) != 0) return CommandError::io_errno(errno);
    return ok_status();
  }
  if (exchange_names(built, bundle)) return ok_status();
  // Only the errors meaning "cannot exchange" fall through to the two-rename path; any other
  // failure of the exchange is reported.
  if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP) return CommandError::io_errno(errno);
  // Without an exchange the old bundle steps aside first; a crash in between leaves it whole
  // under the staging name, and no bundle at the path.
  fs::path aside = bundle.parent_path() / (std::string(kStagingPrefix) + random_hex());
  if (::rename(bundle.c_str(), aside.c_str()) != 0) return CommandError::io_errno(errno);
  if (::rename(built.c_str(), bundle.c_str()) != 0) {
    // errno is saved first because the rename that puts the old bundle back may overwrite it.
    int err = errno;
    (void)::rename(aside.c_str(), bundle.c_str());
    return CommandError::io_errno(err);
  }
  // The old bundle is moved to `built` so the caller's single remove_all clears it. If that move
  // fails, it is removed from the aside name instead.
  if (::rename(aside.c_str(), built.c_str()) != 0) (void)lumenary::remove_all(aside);
  return ok_status();
}

// The files of a bundle, written into `bundle` (the staging folder).
Status build_bundle(const Platform& platform, const StoragePaths& paths, const Profile& profile,
                    const InstalledApp& app, const fs::path& bundle,
                    const std::optional<fs::path>& fallback_resources, bool* desktop_icon) {
  fs::path contents = bundle / "Contents";
  fs::path macos = contents / "MacOS";
  fs::path resources = contents / "Resources";
  LUMENARY_TRY(create_dir_all(macos));
  LUMENARY_TRY(create_dir_all(resources));

  LUMENARY_TRY(write_file(contents / "Info.plist", info_plist_text(profile)));
  auto description = profile_description_text(profile, app.executable_path);
  if (!description) return description.error();
  LUMENARY_TRY(write_file(resources / "profile.json", *description));

  write_icon(platform, profile, resources, fallback_resources);
  // The desktop icon result is recorded only off macOS, for on_linux::announce_bundle.
  if (!platform.is_macos()) *desktop_icon = on_linux::write_desktop_icon(profile, resources);

  // Command-line kinds get an inner start script plus a launcher built with the terminal function
  // from launcher_extras. Other kinds get a desktop launcher script.
  bool cli = kind_flavor(profile.app_kind) == AppFlavor::Cli;
  if (cli) {
    LUMENARY_TRY(write_script_file(resources / std::string(kInnerScriptName),
                                   inner_start_script(platform.flavor, profile, app.executable_path)));
  }
  LauncherExtras extras = platform.is_macos() ? LauncherExtras{} : on_linux::launcher_extras(paths, profile);
  std::string launcher_text =
      cli ? cli_launcher_script(platform.flavor, profile, extras.terminal_function)
          : desktop_launcher_script_for(profile, app, extras.window_class, extras.launch_log);
  return write_script_file(macos / std::string(kLauncherName), launcher_text);
}

size_t name_limit(const fs::path& dir) {
  long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // pathconf can return -1 or a limit above 255, and both give 255; for example, 143 stays 143.
  return limit > 0 && limit < 255 ? static_cast<size_t>(limit) : 255;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  // The comparison is lexical only. No links are resolved, so the same folder reached through a
  // link counts as different.
  return a.lexically_normal().native() == b.lexically_normal().native();
}

}  // namespace

Result<fs::path> write_wrapper_bundle(const Platform& platform, const StoragePaths& paths,
                                      const Profile& profile, const std::vector<Profile>& profiles) {
  // A kind whose app is not installed fails here, before any folder is created.
  auto app = require_installed_app(platform, profile.app_kind);
  if (!app) return app.error();
  return write_wrapper_bundle_for(platform, paths, profile, *app, std::nullopt, profiles);
}

Result<fs::path> write_wrapper_bundle_for(const Platform& platform, const StoragePaths& paths,
                                          const Profile& profile, const InstalledApp& app,
                                          const std::optional<fs::path>& fallback_resources,
                                          const std::vector<Profile>& profiles) {
  fs::path kind_dir = paths.wrappers_root / std::string(kind_id(profile.app_kind));
  LUMENARY_TRY(create_dir_all(kind_dir));
  auto chosen = wrapper_bundle_path_for(paths, profile, profiles);
  if (!chosen) return chosen.error();
  const fs::path& bundle = *chosen;

  // Stale staging folders are removed before a new one is made.
  remove_stale_staging(kind_dir);
  fs::path staging = kind_dir / (std::string(kStagingPrefix) + random_hex());
  bool desktop_icon = false;
  Status built = build_bundle(platform, paths, profile, app, staging, fallback_resources, &desktop_icon);
  // The swap runs only after a complete build; either way, the staging name is removed next.
  if (built) built = swap_into_place(staging, bundle);
  // After a swap the staging name holds the old bundle; after a failure, the unfinished one.
  (void)lumenary::remove_all(staging);
  if (!built) return built.error();

  // Announcing happens only once the bundle is in place. On Linux, an announce failure is returned
  // even though the new bundle is already written.
  if (platform.is_macos()) {
    on_macos::announce_bundle(platform.tools, bundle);
  } else {
    LUMENARY_TRY(on_linux::announce_bundle(paths, profile, bundle, desktop_icon));
  }
  return bundle;
}

std::string bundle_name_key(std::string_view name) {
  // Decomposed, then case-folded: how the usual macOS file systems tell names apart.
  gchar* decomposed = g_utf8_normalize(name.data(), static_cast<gssize>(name.size()), G_NORMALIZE_NFD);
  if (decomposed == nullptr) return std::string(name);  // not UTF-8: only the same bytes match
  gchar* folded = g_utf8_casefold(decomposed, -1);
  std::string out(folded);
  g_free(folded);
  g_free(decomposed);
  return out;
}

std::optional<Uuid> wrapper_bundle_owner(const fs::path& bundle) {
  // Unlike bundle_owner_at, this reads through the path and may follow links.
  auto text = read_regular_file(bundle / "Contents" / "Resources" / "profile.json", size_t{1} << 20);
  if (!text) return std::nullopt;
  auto doc = parse_json(*text, nullptr);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("profileId");
  if (id == doc->end() || !id->is_string()) return std::nullopt;
  return Uuid::parse(id->get_ref<const std::string&>());
}

Result<fs::path> wrapper_bundle_path_for(const StoragePaths& paths, const Profile& profile,
                                         const std::vector<Profile>& profiles) {
  fs::path kind_dir = paths.wrappers_root / std::string(kind_id(profile.app_kind));
  const size_t name_max = name_limit(kind_dir);

  std::string hex;
  // The profile id with its dashes dropped. Candidates append nothing, or the first 8, 12 or 32
  // hex digits, e.g. the suffix " (1a2b3c4d)".
  for (char c : profile.id.to_string()) {
    if (c != '-') hex.push_back(c);
  }
  std::vector<std::string> candidates;
  for (size_t len : {size_t{0}, size_t{8}, size_t{12}, size_t{32}}) {
    std::string suffix = len == 0 ? std::string() : " (" + hex.substr(0, len) + ")";
    candidates.push_back(wrapper_bundle_file_name(profile.app_kind, profile.name, suffix, name_max));
  }
  // A profile keeps the name it already has, so a bundle does not move when a clash goes away.
  if (profile.generated_app_path) {
    fs::path recorded(*profile.generated_app_path);
    std::string key = bundle_name_key(recorded.filename().native());
    // If the recorded name is a longer candidate in this kind folder, it is rotated to the front
    // to be tried first. Index 0 is already first, so the loop starts at 1.
    for (size_t i = 1; i < candidates.size(); ++i) {
      if (same_folder(recorded.parent_path(), kind_dir) && bundle_name_key(candidates[i]) == key) {
        std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                    candidates.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
  }

  std::vector<std::pair<std::string, fs::path>> on_disk;
  std::error_code ec;
  for (fs::directory_iterator it(kind_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Each existing entry's key is computed once, then compared against every candidate.
    on_disk.emplace_back(bundle_name_key(it->path().filename().native()), it->path());
  }

  for (const std::string& name : candidates) {
    const std::string key = bundle_name_key(name);
    // A bundle on disk that names its profile decides; records count only where none does.
    std::optional<bool> mine;
    for (const auto& [existing_key, existing] : on_disk) {
      if (existing_key != key) continue;
      // Several entries can share a key. mine stays true only if every entry with a readable owner
      // names this profile, and stays empty when none names any profile.
      if (auto owner = wrapper_bundle_owner(existing)) mine = mine.value_or(true) && *owner == profile.id;
    }
    bool taken = mine.has_value() && !*mine;
    // Other profiles' recorded paths reserve a name only when no bundle on disk claims it, so a
    // bundle this profile owns overrides a stale record of another.
    if (!mine) {
      for (const Profile& other : profiles) {
        if (other.id == profile.id || !other.generated_app_path) continue;
        fs::path recorded(*other.generated_app_path);
        if (same_folder(recorded.parent_path(), kind_dir) &&
            bundle_name_key(recorded.filename().native()) == key) {
          taken = true;
          break;
        }
      }
    }
    // The first free candidate is used; if all four are taken, the call fails.
    if (!taken) return kind_dir / name;
  }
  return CommandError::other("no free wrapper name for " + profile.name + " in " + path_text(kind_dir));
}

std::optional<fs::path> find_fallback_icon_in(const fs::path& resources, ProfileColor color) {
  // Search order: the color's icon under wrapper-icons, then icon.icns, then AppIcon.icns.
  fs::path by_color = resources / "wrapper-icons" / (std::string(color_id(color)) + ".icns");
  if (exists_following_links(by_color)) return by_color;
  for (const char* name : {"icon.icns", "AppIcon.icns"}) {
    if (exists_following_links(resources / name)) return resources / name;
  }
  return std::nullopt;
}

std::optional<fs::path> find_fallback_icon(ProfileColor color) {
  auto exe = own_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path first = exe->parent_path();
  if (!first.has_parent_path() || first.parent_path() == first) return std::nullopt;
  // For .../Contents/MacOS/program this gives .../Contents/Resources. A program with too few
  // parent folders gets none.
  return find_fallback_icon_in(first.parent_path() / "Resources", color);
}

fs::path wrapper_desktop_entry_path(const StoragePaths& paths, const fs::path& bundle_path) {
  char hex[17];
  // The name depends only on the path bytes, so writing and removing a bundle compute the same
  // entry.
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(bundle_path.native())));
  return paths.application_support / "applications" / ("lumenary-wrapper-" + std::string(hex) + ".desktop");
}

Status remove_wrapper_bundle(const StoragePaths& paths, const std::string& bundle_path, const Uuid& owner) {
  auto refuse = [&bundle_path](const std::string& what) {
    return CommandError::other("refusing to delete " + what + ": " + bundle_path);
  };
  const std::string outside = "a wrapper outside " + path_text(paths.wrappers_root);
  const std::string not_bundle =
      "a wrapper that is not a bundle in a kind folder of " + path_text(paths.wrappers_root);
  // The words as the system reads them; ".." could climb out of a link it follows.
  fs::path bundle(bundle_path);
  // Relative paths are refused. Empty and "." words are skipped, but ".." is refused outright
  // rather than resolved.
  if (!bundle.is_absolute()) return refuse(outside);
  std::vector<std::string> words;
  for (const fs::path& part : bundle.relative_path()) {
    const std::string& word = part.native();
    if (word.empty() || word == ".") continue;
    if (word == "..") return refuse(outside);
    words.push_back(word);
  }
  std::vector<std::string> root_words;
  // Only the root is normalized. For example, with root /a/w, the path /a/w/web/X.app passes the
  // prefix test, while /a/wx/web/X.app does not.
  for (const fs::path& part : paths.wrappers_root.lexically_normal().relative_path()) {
    if (!part.empty()) root_words.push_back(part.native());
  }
  if (words.size() <= root_words.size() || !std::equal(root_words.begin(), root_words.end(), words.begin())) {
    return refuse(outside);
  }
  // Exactly wrappers root / kind id / bundle: never a kind folder, never inside another bundle.
  const bool kind_folder = std::any_of(kAllKinds.begin(), kAllKinds.end(), [&](AppKind kind) {
    return words.size() > root_words.size() && words[root_words.size()] == kind_id(kind);
  });
  // The path must be exactly root, then a kind id from kAllKinds, then the bundle name.
  if (words.size() != root_words.size() + 2 || !kind_folder) return refuse(not_bundle);

  // Opened one folder at a time and never through a link, so the owner read is the bundle's
  // own and the removal happens in the folder that was checked.
  Fd root(::open(paths.wrappers_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing root or kind folder means nothing is left to delete, which counts as success.
  if (root.get() < 0) return errno == ENOENT ? ok_status() : Status(CommandError::io_errno(errno));
  Fd kind(open_folder_at(root.get(), words[root_words.size()].c_str()));
  if (kind.get() < 0) {
    if (errno == ENOENT) return ok_status();
    if (errno == ELOOP || errno == ENOTDIR) return refuse(not_bundle);
    return CommandError::io_errno(errno);
  }
  const std::string& name = words.back();
  {
    // This fd only serves the owner check and is closed before removal. The removal goes through
    // the kind fd by name, in the folder that was checked.
    Fd found(open_folder_at(kind.get(), name.c_str()));
    if (found.get() < 0) {
      if (errno == ENOENT) return ok_status();  // already gone
      if (errno == ELOOP || errno == ENOTDIR) return refuse(not_bundle);
      return CommandError::io_errno(errno);
    }
    auto named = bundle_owner_at(found.get());
    if (!named) return refuse("a wrapper that names no profile");
    if (*named != owner) return refuse("a wrapper of another profile");
  }
  if (paths.flavor == Flavor::Linux) {
    std::error_code ec;
    // The desktop entry is removed first and best-effort; its error is ignored.
    fs::remove(wrapper_desktop_entry_path(paths, bundle), ec);
  }
  RemoveOutcome removed = remove_entry(kind.get(), name.c_str());
  // A bundle that vanished between the owner check and the removal also counts as success.
  if (removed.removed || removed.error == ENOENT) return ok_status();
  return CommandError::io_errno(removed.error);
}

std::vector<std::string> wrapper_open_argv(const Platform& platform, const fs::path& bundle,
                                           const std::optional<std::string>& argument) {
  return platform.is_macos() ? on_macos::open_argv(platform.tools, bundle, argument)
                             : on_linux::open_argv(bundle, argument);
}

}  // namespace lumenary
