/*
 * Linux side of a wrapper bundle: it supplies the launcher script's extras (terminal shell
 * function, the profile's window class, its launch log path), renders a letter icon into the
 * bundle's Resources folder, writes the desktop entry that lists the bundle among the user's
 * applications, and builds the argv that starts the launcher directly. The has_icon flag given to
 * announce_bundle decides whether the entry names Resources/icon.png, the file write_desktop_icon
 * renders. The entry's Exec, Icon and StartupWMClass all point back into the bundle or at the
 * profile's window class, so the bundle must exist before the entry is written.
 */
#include "core/fs.h"
#include "core/log.h"
#include "icon/letter_icon.h"
#include "store/launch_log.h"
#include "system_ui/terminal.h"
#include "wrapper/wrapper_bundle.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_flavors.h"

namespace lumenary::on_linux {

namespace {

// Size passed to render_letter_png for the entry's icon.
constexpr unsigned kDesktopIconSize = 256;

}  // namespace

LauncherExtras launcher_extras(const StoragePaths& paths, const Profile& profile) {
  // Braced in LauncherExtras field order: terminal function, window class, launch log path.
  return {linux_terminal_shell_function(), wrapper_wm_class(profile.app_kind, profile.id),
          path_text(launch_log_file(paths, profile.id))};
}

bool write_desktop_icon(const Profile& profile, const fs::path& resources) {
  Status rendered =
      render_letter_png(icon_letter(profile.name), profile.color, kDesktopIconSize, resources / "icon.png");
  // A failed render is logged, not returned, so the bundle is still built; the false result is
  // what leaves the entry without an icon.
  if (!rendered)
    log_line("letter icon png failed, desktop entry without icon: " + rendered.error().display());
  return rendered.ok();
}

Status announce_bundle(const StoragePaths& paths, const Profile& profile, const fs::path& bundle,
                       bool has_icon) {
  fs::path contents = bundle / "Contents";
  DesktopEntryFacts facts;
  facts.title = wrapper_bundle_title(profile.app_kind, profile.name);
  facts.comment =
      "Lumenary profile " + profile.name + " (" + std::string(display_name(profile.app_kind)) + ")";
  facts.launcher = path_text(contents / "MacOS" / std::string(kLauncherName));
  if (has_icon) facts.icon_png = path_text(contents / "Resources" / "icon.png");
  facts.profile_id = profile.id.to_string();
  // Only desktop kinds get StartupWMClass, matching the class their launcher gives the app's
  // windows.
  if (kind_flavor(profile.app_kind) == AppFlavor::Desktop)
    facts.wm_class = wrapper_wm_class(profile.app_kind, profile.id);
  // Command-line kinds get an Exec that passes one folder to the launcher.
  facts.takes_folder = kind_flavor(profile.app_kind) == AppFlavor::Cli;
  fs::path entry = wrapper_desktop_entry_path(paths, bundle);
  // The entry's folder may not exist yet, so it is made before the write.
  LUMENARY_TRY(create_dir_all(entry.parent_path()));
  return atomic_write_file(entry, desktop_entry_text(facts));
}

// The launcher is started directly, detached, as the desktop entry would.
std::vector<std::string> open_argv(const std::filesystem::path& bundle,
                                   const std::optional<std::string>& argument) {
  std::vector<std::string> argv = {(bundle / "Contents" / "MacOS" / std::string(kLauncherName)).string()};
  // The optional argument becomes the launcher's only argument, as the entry's folder would.
  if (argument) argv.push_back(*argument);
  return argv;
}

}  // namespace lumenary::on_linux
