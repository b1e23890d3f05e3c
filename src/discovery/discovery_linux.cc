/*
 * Linux side of the installed-app search: a desktop entry on the XDG data folders wins, then an
 * AppImage in the home folder, and tools are found by searching PATH in-process.
 */
#include <cstdlib>
#include <string>

#include "core/fs.h"
#include "discovery/discovery_flavors.h"
#include "discovery/linux_apps.h"

namespace lumenary::on_linux {

// Where Linux installs desktop apps; an unpacked bundle is only the last resort.
std::optional<InstalledApp> installed_desktop_app(AppKind kind, const SearchLocations& where,
                                                  const std::optional<std::filesystem::path>& home) {
  // Explicit data_dirs replace the list read from the environment entirely.
  if (auto entry = find_desktop_entry_app(kind, where.data_dirs ? *where.data_dirs : xdg_data_dirs_now(home)))
    return entry;
  if (home) return find_appimage_app(kind, *home);
  return std::nullopt;
}

std::optional<std::string> which_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string found = find_on_path(name, path ? path : "");
  if (found.empty()) return std::nullopt;
  return found;
}

}  // namespace lumenary::on_linux
