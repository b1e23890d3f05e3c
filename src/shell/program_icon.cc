/*
 * Finds the picture files for the program's window icon and its tray icon. The window icon is a
 * 256-pixel PNG of the letter "L" on blue, rendered once into the user's cache directory and
 * remembered in a static for the rest of the run. The tray icon is looked up in the installed
 * prefix derived from the running executable, then in the build tree.
 */
#include "shell/program_icon.h"

#include <glib.h>

#include "core/log.h"
#include "icon/letter_icon.h"

namespace lumenary {

std::optional<std::filesystem::path> program_icon_file() {
  static std::optional<std::filesystem::path> rendered;
  // Once a path is remembered it is returned without checking that the file still exists.
  if (rendered) return rendered;
  std::filesystem::path file =
      std::filesystem::path(g_get_user_cache_dir()) / "lumenary" / "lumenary-256.png";
  std::error_code ec;
  // A file left by an earlier run is reused as it is; it is rendered only when absent.
  if (!std::filesystem::exists(file, ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    // A failure to create the directory is ignored here and surfaces as a failed render.
    if (auto made = render_letter_png("L", ProfileColor::Blue, 256, file); !made) {
      log_line("could not render the program icon: " + made.error().display());
      return std::nullopt;
    }
  }
  rendered = file;
  return rendered;
}

std::optional<std::filesystem::path> tray_icon_file_for(const std::filesystem::path& program,
                                                        const std::filesystem::path& build_tree_icons) {
  const std::filesystem::path below =
      std::filesystem::path("hicolor") / "symbolic" / "apps" / (std::string(kTrayIconName) + ".svg");
  std::error_code ec;
  if (!program.empty()) {
    // Two parent_path steps go from the binary to its prefix; /usr/bin/lumenary-desktop gives
    // /usr/share/icons/hicolor/symbolic/apps/com.lumenary.desktop-symbolic.svg.
    std::filesystem::path installed = program.parent_path().parent_path() / "share" / "icons" / below;
    if (std::filesystem::is_regular_file(installed, ec)) return installed;
  }
  if (!build_tree_icons.empty() && std::filesystem::is_regular_file(build_tree_icons / below, ec))
    return build_tree_icons / below;
  return std::nullopt;
}

std::optional<std::filesystem::path> tray_icon_file() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link leaves the path empty, so only the build tree is tried.
  if (ec) program.clear();
  return tray_icon_file_for(program, LUMENARY_BUILD_ICON_DIR);
}

}  // namespace lumenary
