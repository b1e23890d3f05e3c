// A profile's letter icon in its colour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"
#include "store/app_kind.h"

namespace lumenary {

// The upper-cased first letter of a name (full Unicode case mapping).
std::string icon_letter(std::string_view name);
// Renders the icon set and packs it into `icns_path` (macOS: iconutil; Linux: packed here).
Status render_letter_icon(const Platform& platform, std::string_view letter, ProfileColor color,
                          const fs::path& icns_path);
// Renders the icon once and stores it as one size × size PNG (the Linux desktop entry's icon).
Status render_letter_png(std::string_view letter, ProfileColor color, unsigned size,
                         const fs::path& png_path);

// The SVG document of the icon, the letter made safe for the text element.
std::string letter_icon_svg(std::string_view letter, ProfileColor color);

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;
};

// Lanczos-3 downscale, each channel on its own: separable, vertical pass first into floating
// point, support stretched by the reduction factor, weights normalised, rounded and clamped last.
RgbaImage lanczos3_resize(const RgbaImage& source, unsigned width, unsigned height);

// Writes an 8-bit RGBA PNG (created or truncated, 0666 before the umask).
Status write_rgba_png(const RgbaImage& image, const fs::path& png_path);

// One image of an icns container: its type code and its PNG bytes.
struct IcnsEntry {
  std::string type;
  std::string png;
};
// The icns container holding the entries in the given order.
std::string pack_icns(const std::vector<IcnsEntry>& entries);

}  // namespace lumenary
