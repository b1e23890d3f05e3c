/*
 * Renders a profile's letter icon from its SVG. The document is parsed and drawn once onto a
 * 1024-pixel premultiplied canvas through the dynamically loaded painter functions. Every smaller
 * size is resampled from that canvas. render_letter_icon writes each icon-set PNG into a sibling
 * .iconset folder, then either hands that folder to iconutil on macOS or packs the collected PNG
 * bytes into the icns here and removes the folder. render_letter_png makes a single PNG at a
 * chosen size from the same pipeline.
 */
#include "icon/letter_icon.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include "icon/icns.h"
#include "icon/painter.h"
#include "icon/png.h"
#include "icon/resample.h"

namespace lumenary {
namespace {

// Side of the rendered square in pixels. It is also the largest size render_letter_png accepts and
// the one size that skips resampling.
constexpr unsigned kCanvas = 1024;

struct IconFile {
  const char* name;
  unsigned pixels;
  const char* icns_type;
};

// Writing order; the first is the rendered canvas itself.
constexpr std::array<IconFile, 10> kIconSet = {{
    {"icon_512x512@2x.png", 1024, "ic10"},
    {"icon_16x16.png", 16, "icp4"},
    {"icon_16x16@2x.png", 32, "ic11"},
    {"icon_32x32.png", 32, "icp5"},
    {"icon_32x32@2x.png", 64, "ic12"},
    {"icon_128x128.png", 128, "ic07"},
    {"icon_128x128@2x.png", 256, "ic13"},
    {"icon_256x256.png", 256, "ic08"},
    {"icon_256x256@2x.png", 512, "ic14"},
    {"icon_512x512.png", 512, "ic09"},
}};

// Used only after parse_svg has obtained the painter, so the libraries are already loaded by then.
const Painter& lib() {
  return painter_lib();
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { lib().surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { lib().destroy(c); }
};
struct ObjectDeleter {
  // An RsvgHandle is a GObject, so its reference is dropped with g_object_unref.
  void operator()(gpointer p) const { g_object_unref(p); }
};

using Handle = std::unique_ptr<RsvgHandle, ObjectDeleter>;

Result<Handle> parse_svg(const std::string& svg) {
  auto drawn = painter();
  if (!drawn) return drawn.error();
  GError* error = nullptr;
  RsvgHandle* handle =
      (*drawn)->svg_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (!handle) {
    // The GError's message is copied before the error is freed; a null error still yields a
    // message.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return CommandError::other("svg parse: " + text);
  }
  return Handle(handle);
}

// The rendered canvas, premultiplied RGBA.
struct Canvas {
  RgbaImage premultiplied;
};

Result<Canvas> render_canvas(RsvgHandle* handle) {
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      lib().surface_create(CAIRO_FORMAT_ARGB32, kCanvas, kCanvas));
  if (lib().surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return CommandError::other("alloc pixmap");
  {
    // The context lives only in this block, so it is released before the surface is flushed and
    // its pixels are read.
    std::unique_ptr<cairo_t, CairoDeleter> cr(lib().create(surface.get()));
    gdouble doc_w = kCanvas;
    gdouble doc_h = kCanvas;
    // If the SVG reports no usable intrinsic size, it is drawn as if it were 1024 by 1024, so the
    // scale stays 1.
    if (!lib().svg_size(handle, &doc_w, &doc_h) || doc_w <= 0 || doc_h <= 0) {
      doc_w = doc_h = kCanvas;
    }
    // Width alone sets one uniform scale: a 512 by 256 document is scaled by 2.0 in both
    // directions.
    double scale = kCanvas / doc_w;
    lib().scale(cr.get(), scale, scale);
    RsvgRectangle viewport{0, 0, doc_w, doc_h};
    GError* error = nullptr;
    if (!lib().svg_render(handle, cr.get(), &viewport, &error)) {
      std::string text = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return CommandError::other("svg render: " + text);
    }
  }
  lib().surface_flush(surface.get());
  const unsigned char* data = lib().surface_data(surface.get());
  // Rows may be padded, so each row starts at y times the stride rather than at y times 4096.
  const auto stride = static_cast<std::size_t>(lib().surface_stride(surface.get()));
  Canvas canvas;
  canvas.premultiplied.width = kCanvas;
  canvas.premultiplied.height = kCanvas;
  canvas.premultiplied.pixels.resize(std::size_t{kCanvas} * kCanvas * 4);
  std::uint8_t* out = canvas.premultiplied.pixels.data();
  for (unsigned y = 0; y < kCanvas; ++y) {
    const unsigned char* row = data + y * stride;
    for (unsigned x = 0; x < kCanvas; ++x) {
      std::uint32_t p;
      // An ARGB32 pixel is a native-endian word with alpha in the top byte; copying the word and
      // shifting yields R, G, B, A on any byte order.
      std::memcpy(&p, row + x * 4, 4);
      *out++ = static_cast<std::uint8_t>(p >> 16);
      *out++ = static_cast<std::uint8_t>(p >> 8);
      *out++ = static_cast<std::uint8_t>(p);
      *out++ = static_cast<std::uint8_t>(p >> 24);
    }
  }
  return canvas;
}

RgbaImage unpremultiply(const RgbaImage& image) {
  RgbaImage out{image.width, image.height, image.pixels};
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    unsigned a = out.pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      unsigned v = out.pixels[i + c];
      // Rounded division restores straight colour: 64 at alpha 128 gives (16320+64)/128 = 128.
      // Transparent pixels become black and results are capped at 255.
      out.pixels[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
    }
  }
  return out;
}

// Resampling premultiplied colour keeps transparent pixels from darkening the icon's edge.
RgbaImage downscale_canvas(const Canvas& canvas, unsigned size) {
  const RgbaImage& src = canvas.premultiplied;
  // The floats come back in the same RGBA layout, still premultiplied.
  std::vector<float> f = resample(src.pixels.data(), src.width, src.height, size, size);
  RgbaImage out{size, size, std::vector<std::uint8_t>(f.size())};
  for (std::size_t i = 0; i < f.size(); i += 4) {
    // Alpha is clamped before colour is divided by it, so an overshoot of the resampler cannot
    // inflate colour. Pixels whose alpha rounds to 0 become black.
    float a = std::clamp(f[i + 3], 0.0f, 255.0f);
    std::uint8_t alpha = to_byte(a);
    out.pixels[i + 3] = alpha;
    for (std::size_t c = 0; c < 3; ++c) out.pixels[i + c] = alpha == 0 ? 0 : to_byte(f[i + c] * 255.0f / a);
  }
  return out;
}

}  // namespace

Status render_letter_icon(const Platform& platform, std::string_view letter, ProfileColor color,
                          const fs::path& icns_path) {
  auto handle = parse_svg(letter_icon_svg(letter, color));
  if (!handle) return handle.error();

  fs::path iconset = icns_path;
  // The folder sits beside the icns: profile.icns uses profile.iconset.
  iconset.replace_extension("iconset");
  std::error_code ec;
  (void)fs::symlink_status(iconset, ec);
  if (!ec) LUMENARY_TRY(lumenary::remove_all(iconset));
  LUMENARY_TRY(create_dir_all(iconset));

  auto canvas = render_canvas(handle->get());
  if (!canvas) return canvas.error();

  std::vector<IcnsEntry> entries;
  for (const auto& file : kIconSet) {
    // Every image comes from the canvas, so two files of one size hold the same bytes: encode once.
    auto same = std::find_if(entries.begin(), entries.end(), [&](const IcnsEntry& e) {
      return kIconSet[static_cast<std::size_t>(&e - entries.data())].pixels == file.pixels;
    });
    if (same != entries.end()) {
      std::string png = same->png;
      LUMENARY_TRY(write_png_bytes(iconset / file.name, png, false));
      entries.push_back({file.icns_type, std::move(png)});
      continue;
    }
    // The 1024 image is the canvas itself, only unpremultiplied; every other size is resampled.
    RgbaImage image = file.pixels == kCanvas ? unpremultiply(canvas->premultiplied)
                                             : downscale_canvas(*canvas, file.pixels);
    auto bytes = write_png_file(image, iconset / file.name, false);
    if (!bytes) return bytes.error();
    entries.push_back({file.icns_type, std::move(*bytes)});
  }

  // On macOS, iconutil reads the PNGs just written, and the entries collected here go unused.
  if (platform.is_macos()) return pack_with_iconutil(platform, iconset, icns_path);

  // Entries are packed in kIconSet order, with the full-size ic10 first.
  Status packed = atomic_write_file(icns_path, pack_icns(entries));
  (void)lumenary::remove_all(iconset);
  if (!packed) {
    const CommandError& e = packed.error();
    return CommandError::other("icns write: " +
                               (e.kind() == CommandError::Kind::Io ? e.payload() : e.display()));
  }
  return ok_status();
}

Status render_letter_png(std::string_view letter, ProfileColor color, unsigned size,
                         const fs::path& png_path) {
  // The canvas is only ever scaled down, so sizes above it are refused.
  if (size == 0 || size > kCanvas) return CommandError::other("icon size out of range");
  auto handle = parse_svg(letter_icon_svg(letter, color));
  if (!handle) return handle.error();
  auto canvas = render_canvas(handle->get());
  if (!canvas) return canvas.error();
  RgbaImage image = size == kCanvas ? unpremultiply(canvas->premultiplied) : downscale_canvas(*canvas, size);
  return write_rgba_png(image, png_path);
}

}  // namespace lumenary

#if defined(__SANITIZE_ADDRESS__)
// fontconfig keeps its configuration and pattern caches until exit by design; those are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif
