// The program's own icon files.
#pragma once

#include <filesystem>
#include <optional>

namespace lumenary {

// The window icon: the program's letter on its colour, rendered once into the user's cache.
// nullopt (with a line in the log) when it cannot be rendered.
std::optional<std::filesystem::path> program_icon_file();

}  // namespace lumenary
