#include "wrapper/wrapper_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/fs.h"
#include "core/log.h"
#include "icon/letter_icon.h"
#include "launch/terminal.h"
#include "process/runner.h"
#include "wrapper/wrapper_files.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace lumenary {
namespace {

constexpr unsigned kDesktopIconSize = 256;

Status write_script_file(const fs::path& file, std::string_view content) {
  LUMENARY_TRY(write_file(file, content));
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (::chmod(file.c_str(), 0755) != 0) return CommandError::io_errno(errno);
  return ok_status();
}

std::optional<fs::path> own_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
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

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// True when `p` names something strictly below `root`, symbolic links in the parents resolved.
bool strictly_inside(const fs::path& p, const fs::path& root) {
  if (!p.is_absolute() || p.filename().empty()) return false;
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path name = p.filename();
  if (name == "." || name == "..") return false;
  fs::path rel = (parent / name).lexically_relative(base);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

void write_icon(const Platform& platform, const Profile& profile, const fs::path& resources,
                const std::optional<fs::path>& fallback_resources) {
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

Status write_desktop_entry(const StoragePaths& paths, const Profile& profile, const fs::path& bundle,
                           const fs::path& resources, const fs::path& launcher) {
  std::optional<std::string> icon;
  fs::path png = resources / "icon.png";
  Status rendered = render_letter_png(icon_letter(profile.name), profile.color, kDesktopIconSize, png);
  if (rendered) {
    icon = path_text(png);
  } else {
    log_line("letter icon png failed, desktop entry without icon: " + rendered.error().display());
  }
  DesktopEntryFacts facts;
  facts.title = wrapper_bundle_title(profile.app_kind, profile.name);
  facts.comment =
      "Lumenary profile " + profile.name + " (" + std::string(display_name(profile.app_kind)) + ")";
  facts.launcher = path_text(launcher);
  facts.icon_png = icon;
  facts.profile_id = profile.id.to_string();
  fs::path entry = wrapper_desktop_entry_path(paths, bundle);
  LUMENARY_TRY(create_dir_all(entry.parent_path()));
  return atomic_write_file(entry, desktop_entry_text(facts));
}

}  // namespace

Result<fs::path> write_wrapper_bundle(const Platform& platform, const StoragePaths& paths,
                                      const Profile& profile) {
  auto app = require_installed_app(platform, profile.app_kind);
  if (!app) return app.error();
  return write_wrapper_bundle_for(platform, paths, profile, *app);
}

Result<fs::path> write_wrapper_bundle_for(const Platform& platform, const StoragePaths& paths,
                                          const Profile& profile, const InstalledApp& app,
                                          const std::optional<fs::path>& fallback_resources) {
  fs::path kind_dir = paths.wrappers_root / std::string(kind_id(profile.app_kind));
  LUMENARY_TRY(create_dir_all(kind_dir));
  fs::path bundle = kind_dir / wrapper_bundle_name(profile.app_kind, profile.name);

  // lstat rather than stat: a dangling link left at the path would otherwise block every rewrite.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(bundle, ec))) LUMENARY_TRY(lumenary::remove_all(bundle));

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

  bool cli = kind_flavor(profile.app_kind) == AppFlavor::Cli;
  if (cli) {
    LUMENARY_TRY(write_script_file(resources / std::string(kInnerScriptName),
                                   inner_start_script(platform.flavor, profile, app.executable_path)));
  }
  fs::path launcher = macos / std::string(kLauncherName);
  std::string launcher_text =
      cli ? cli_launcher_script(platform.flavor, profile,
                                platform.is_macos() ? std::string() : linux_terminal_shell_function())
          : desktop_launcher_script(profile, app.executable_path);
  LUMENARY_TRY(write_script_file(launcher, launcher_text));

  if (platform.is_macos()) {
    // Makes Finder and LaunchServices notice the new bundle; its outcome does not matter.
    (void)run_and_wait({platform.tools.touch, bundle.string()}, ChildOutput::Discard);
  } else {
    LUMENARY_TRY(write_desktop_entry(paths, profile, bundle, resources, launcher));
  }
  return bundle;
}

std::optional<fs::path> find_fallback_icon_in(const fs::path& resources, ProfileColor color) {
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
  return find_fallback_icon_in(first.parent_path() / "Resources", color);
}

fs::path wrapper_desktop_entry_path(const StoragePaths& paths, const fs::path& bundle_path) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(bundle_path.native())));
  return paths.application_support / "applications" / ("lumenary-wrapper-" + std::string(hex) + ".desktop");
}

Status remove_wrapper_bundle(const StoragePaths& paths, const std::string& bundle_path) {
  fs::path bundle(bundle_path);
  if (paths.flavor == Flavor::Linux) {
    std::error_code ec;
    fs::remove(wrapper_desktop_entry_path(paths, bundle), ec);
  }
  if (!strictly_inside(bundle, paths.wrappers_root)) {
    return CommandError::other("refusing to delete a wrapper outside " + path_text(paths.wrappers_root) +
                               ": " + bundle_path);
  }
  return lumenary::remove_all(bundle);
}

}  // namespace lumenary
