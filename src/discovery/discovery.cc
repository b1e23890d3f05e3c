/*
 * Locates an installed desktop app or command-line tool and reports its paths and version. Desktop
 * apps go through Spotlight on macOS or the Linux desktop-entry and AppImage search, then fixed
 * bundle folders. Each bundle is checked by reading its Info.plist through a libplist opened on
 * first use. Command-line tools go through `which`, then the fixed tool paths, and get their
 * version by being run. require_installed_app turns a miss into an error, and running_identity
 * derives Linux process marks from the located app.
 */
#include "discovery/discovery.h"

#include <dlfcn.h>
#include <plist/plist.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <type_traits>

#include "core/fs.h"
#include "core/text.h"
#include "discovery/discovery_flavors.h"
#include "discovery/linux_apps.h"
#include "process/runner.h"
#include "store/storage_paths.h"

namespace lumenary {

namespace fs = std::filesystem;

// Only the time limit differs from the defaults.
SpawnOptions discovery_probe_options() {
  SpawnOptions options;
  options.time_limit = kProbeTimeLimit;
  return options;
}

// An error such as a missing path or no permission reads as false rather than throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

namespace {

// An explicit home wins, and an explicit empty one means no home, which drops every home-folder
// candidate; unset looks the home up again on each call.
std::optional<fs::path> home_of(const SearchLocations& where) {
  if (where.home) {
    if (where.home->empty()) return std::nullopt;
    return where.home;
  }
  return lookup_home();
}

#if defined(__APPLE__)
constexpr const char* kPlistLib = "libplist-2.0.3.dylib";
#else
constexpr const char* kPlistLib = "libplist-2.0.so.3";
#endif

// libplist is opened on the first bundle read: most commands read none, and a start that maps and
// binds a library costs time whether it is used or not.
struct PlistLib {
  decltype(&plist_from_memory) from_memory = nullptr;
  decltype(&plist_free) free = nullptr;
  decltype(&plist_get_node_type) node_type = nullptr;
  decltype(&plist_dict_get_item) dict_item = nullptr;
  decltype(&plist_get_string_ptr) string_ptr = nullptr;
};

// Null when the library cannot be opened: then no bundle is readable.
const PlistLib* plist_lib() {
  static std::once_flag once;
  static PlistLib lib;
  static bool complete = false;
  std::call_once(once, [] {
    // Never closed: the process keeps it once it has read a bundle.
    void* handle = ::dlopen(kPlistLib, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    // Casts the dlsym result to the field's own function-pointer type; true only when the symbol
    // was found.
    auto bind = [handle](const char* name, auto& fn) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    // && stops at the first missing symbol, so the library counts as usable only when all five
    // bind; a failed bind leaves complete false for the life of the process, since call_once does
    // not run again.
    complete = bind("plist_from_memory", lib.from_memory) && bind("plist_free", lib.free) &&
               bind("plist_get_node_type", lib.node_type) && bind("plist_dict_get_item", lib.dict_item) &&
               bind("plist_get_string_ptr", lib.string_ptr);
  });
  return complete ? &lib : nullptr;
}

struct PlistDeleter {
  // PlistPtr is built only in check_bundle after plist_lib() returned the library, so free is
  // bound when this runs.
  void operator()(plist_t p) const { plist_lib()->free(p); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

std::optional<std::string> string_value(const PlistLib& lib, plist_t dict, const char* key) {
  if (lib.node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t node = lib.dict_item(dict, key);
  if (!node || lib.node_type(node) != PLIST_STRING) return std::nullopt;
  // Read with its length: plist_get_string_val asserts (and aborts) on a string holding a NUL,
  // which a damaged binary plist can carry. Such a string is no usable name or version.
  uint64_t length = 0;
  const char* raw = lib.string_ptr(node, &length);
  if (!raw) return std::nullopt;
  std::string out(raw, static_cast<size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<InstalledApp> check_bundle(AppKind kind, const std::string& candidate) {
  fs::path bundle(candidate);
  if (!is_folder(bundle)) return std::nullopt;
  auto data = read_file(bundle / "Contents" / "Info.plist");
  // A missing or empty Info.plist rejects the candidate; the size cap matches the 32-bit length
  // plist_from_memory takes.
  if (!data || data->empty() || data->size() > 0xffffffffu) return std::nullopt;
  const PlistLib* lib = plist_lib();
  if (lib == nullptr) return std::nullopt;
  plist_t raw = nullptr;
  // Its status is not read: a parse failure leaves raw null, which the check below catches.
  lib->from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  PlistPtr root(raw);
  if (!root) return std::nullopt;
  // A bundle without CFBundleExecutable is tried with the kind's default executable name.
  std::string exe_name =
      string_value(*lib, root.get(), "CFBundleExecutable").value_or(std::string(default_executable(kind)));
  fs::path exe = bundle / "Contents" / "MacOS" / exe_name;
  // The bundle counts only when that executable is a regular file in Contents/MacOS; the version
  // stays nullopt when the plist has none.
  if (!is_plain_file(exe)) return std::nullopt;
  return InstalledApp{kind, lossy_utf8(candidate), lossy_utf8(exe.native()),
                      string_value(*lib, root.get(), "CFBundleShortVersionString")};
}

std::optional<InstalledApp> locate_desktop(const Platform& platform, AppKind kind,
                                           const SearchLocations& where) {
  std::optional<fs::path> home = home_of(where);
  std::vector<std::string> candidates;
  // On macOS the Spotlight hit is tried first. On Linux a desktop entry or AppImage ends the
  // search at once, and the bundle folders below are reached only when neither is found.
  if (platform.is_macos()) {
    if (auto hit = on_macos::spotlight_bundle(platform.tools, kind)) candidates.push_back(*hit);
  } else if (auto found = on_linux::installed_desktop_app(kind, where, home)) {
    return found;
  }
  // Then the system Applications folder, then the home's Applications folder; the first candidate
  // that passes check_bundle wins.
  candidates.push_back(where.system_applications.native() + "/" + std::string(bundle_folder_name(kind)));
  if (home) candidates.push_back((*home / "Applications" / bundle_folder_name(kind)).native());
  for (const std::string& c : candidates) {
    if (auto found = check_bundle(kind, c)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> which_tool(const Platform& platform, const std::string& name) {
  return platform.is_macos() ? on_macos::which_tool(platform.tools, name) : on_linux::which_tool(name);
}

std::optional<InstalledApp> locate_cli(const Platform& platform, AppKind kind, const SearchLocations& where) {
  std::string name(command_name(kind));
  std::optional<std::string> path = which_tool(platform, name);
  // `which` comes first; only when it finds nothing are the fixed paths tried, in
  // tool_search_paths order, taking the first regular file.
  if (!path) {
    for (const fs::path& p : tool_search_paths(where, name)) {
      if (is_plain_file(p)) {
        path = p.native();
        break;
      }
    }
  }
  if (!path) return std::nullopt;
  std::string text = lossy_utf8(*path);
  // A tool's app path and executable path are the same path; its version comes from running it.
  return InstalledApp{kind, text, text, probe_version(*path)};
}

}  // namespace

OJson installed_app_json(const InstalledApp& app) {
  OJson o = OJson::object();
  o["kind"] = std::string(kind_id(app.kind));
  o["appPath"] = app.app_path;
  o["executablePath"] = app.executable_path;
  // An unknown version is written as JSON null, so the key is always present.
  o["version"] = app.version ? OJson(*app.version) : OJson(nullptr);
  return o;
}

std::vector<fs::path> tool_search_paths(const SearchLocations& where, const std::string& name) {
  std::vector<fs::path> out;
  // With name "tool" and home /home/a this gives /opt/homebrew/bin/tool, /usr/local/bin/tool,
  // /usr/bin/tool, then /home/a/.bun/bin/tool and the four other home folders.
  for (const fs::path& dir : where.system_tool_dirs) out.push_back(dir / name);
  if (auto home = home_of(where)) {
    for (const char* sub :
         {".bun/bin", ".npm-global/bin", ".local/share/npm/bin", ".local/bin", ".volta/bin"})
      out.push_back(*home / sub / name);
  }
  return out;
}

AppIdentity running_identity(const Platform& platform, AppKind kind) {
  return running_identity(platform, kind, SearchLocations{});
}

AppIdentity running_identity(const Platform& platform, AppKind kind, const SearchLocations& where) {
  // macOS and the command-line kinds get an empty identity without any search.
  if (platform.is_macos() || kind_flavor(kind) != AppFlavor::Desktop) return {};
  auto app = locate_desktop(platform, kind, where);
  if (!app) return {};
  const char* path = std::getenv("PATH");
  // An unset PATH counts as empty, so only the built-in shared folders and the home's are
  // excluded.
  return app_identity(*app, home_of(where), path ? path : "");
}

std::optional<std::string> probe_version(const std::string& tool) {
  auto run = run_captured({tool, "--version"}, discovery_probe_options());
  // A tool that cannot start or does not succeed has no version.
  if (!run || !run->success()) return std::nullopt;
  // For output whose first line is "1.2.3 (build)" followed by more lines, only "1.2.3 (build)" is
  // kept; a blank first line gives nullopt.
  std::string line(trim_space(first_line(lossy_utf8(run->out))));
  if (line.empty()) return std::nullopt;
  return line;
}

bool is_snap(const InstalledApp& app) {
  // Either an executable under /snap/ or an app path under snapd's state folder marks a Snap.
  return app.executable_path.starts_with("/snap/") || app.app_path.starts_with("/var/lib/snapd/");
}

std::string snap_note(const InstalledApp& app, const std::string& profiles_root) {
  return std::string(display_name(app.kind)) +
         " is installed as a Snap: its confinement may keep it from "
         "the profile data folders in " +
         profiles_root +
         ", so a profile may not keep its own login; installing the app as a package, an AppImage or a "
         "Flatpak avoids this";
}

std::optional<InstalledApp> locate_installed_app(const Platform& platform, AppKind kind) {
  return locate_installed_app(platform, kind, SearchLocations{});
}

std::optional<InstalledApp> locate_installed_app(const Platform& platform, AppKind kind,
                                                 const SearchLocations& where) {
  if (kind_flavor(kind) == AppFlavor::Desktop) return locate_desktop(platform, kind, where);
  return locate_cli(platform, kind, where);
}

Result<InstalledApp> require_installed_app(const Platform& platform, AppKind kind) {
  return require_installed_app(platform, kind, SearchLocations{});
}

Result<InstalledApp> require_installed_app(const Platform& platform, AppKind kind,
                                           const SearchLocations& where) {
  // A miss becomes a desktop or a command-line error by flavour; a kind with no install command
  // passes an empty string.
  if (auto found = locate_installed_app(platform, kind, where)) return *found;
  if (kind_flavor(kind) == AppFlavor::Desktop)
    return CommandError::official_app_missing(std::string(display_name(kind)), platform.is_macos());
  return CommandError::cli_binary_missing(std::string(command_name(kind)),
                                          std::string(install_command(kind).value_or("")));
}

}  // namespace lumenary
