// A profile's letter icon in its colour.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/fs.h"
#include "platform/platform.h"
#include "store/app_kind.h"

namespace lumenary {

// The upper-cased first letter of a name (full Unicode case mapping).
std::string icon_letter(std::string_view name);
// Renders the icon set and packs it into `icns_path` (macOS: iconutil; Linux: packed here).
Status render_letter_icon(const Platform& platform, std::string_view letter, ProfileColor color,
                          const fs::path& icns_path);

}  // namespace lumenary
