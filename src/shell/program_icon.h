// The program's own icon files.
#pragma once

#include <filesystem>
#include <optional>

namespace lumenary {

// The window icon: the program's letter on its colour, rendered once into the user's cache.
// nullopt (with a line in the log) when it cannot be rendered.
std::optional<std::filesystem::path> program_icon_file();

inline constexpr const char* kTrayIconName = "com.lumenary.desktop-symbolic";

// The tray's symbolic icon: installed beside the program
// (<prefix>/share/icons/hicolor/symbolic/apps), else the build tree's copy. nullopt when neither.
std::optional<std::filesystem::path> tray_icon_file();
std::optional<std::filesystem::path> tray_icon_file_for(const std::filesystem::path& program,
                                                        const std::filesystem::path& build_tree_icons);

}  // namespace lumenary
