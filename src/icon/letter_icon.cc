#include "icon/letter_icon.h"

#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "core/text.h"
#include "process/runner.h"

namespace lumenary {
namespace {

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

// Decodes the code point at `pos`; a malformed byte counts as one U+FFFD.
gunichar next_char(std::string_view text, std::size_t& pos) {
  const char* p = text.data() + pos;
  auto rest = static_cast<gssize>(text.size() - pos);
  gunichar c = g_utf8_get_char_validated(p, rest);
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    pos += 1;
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(g_utf8_next_char(p) - p);
  return c;
}

std::string utf8_of(gunichar c) {
  char buf[6];
  gint n = g_unichar_to_utf8(c, buf);
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_white_space(gunichar c) {
  return white_space_length(utf8_of(c), 0) > 0;
}

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

// Each colour's background, top to bottom.
struct Gradient {
  ProfileColor color;
  const char* top;
  const char* bottom;
};
constexpr Gradient kGradients[] = {
    {ProfileColor::Orange, "#ff9233", "#ff5a1f"}, {ProfileColor::Blue, "#3aa3ff", "#0f6fe5"},
    {ProfileColor::Green, "#34d680", "#15a85a"},  {ProfileColor::Purple, "#ad8bf9", "#7d4ee0"},
    {ProfileColor::Gray, "#9ba0aa", "#5b6068"},
};

const Gradient& gradient_of(ProfileColor color) {
  for (const Gradient& g : kGradients) {
    if (g.color == color) return g;
  }
  return kGradients[std::size(kGradients) - 1];
}

std::string safe_letter(std::string_view letter) {
  std::string out;
  std::size_t pos = 0;
  while (pos < letter.size()) {
    gunichar c = next_char(letter, pos);
    if (is_white_space(c) || c == '"' || c == '\'') {
      out += "\u00B7";
    } else if (c == '&') {
      out += "\uFF06";
    } else if (c == '<') {
      out += "\uFF1C";
    } else if (c == '>') {
      out += "\uFF1E";
    } else {
      out += utf8_of(c);
    }
  }
  return out;
}

// librsvg, cairo and fontconfig, with the two dozen libraries they bring (pango, harfbuzz, ICU,
// X11, ...), are opened on the first icon: a command that draws none never loads them.
struct Painter {
  decltype(&FcInit) fc_init;
  decltype(&rsvg_handle_new_from_data) svg_from_data;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) svg_size;
  decltype(&rsvg_handle_render_document) svg_render;
  decltype(&cairo_image_surface_create) surface_create;
  decltype(&cairo_surface_status) surface_status;
  decltype(&cairo_surface_flush) surface_flush;
  decltype(&cairo_surface_destroy) surface_destroy;
  decltype(&cairo_image_surface_get_data) surface_data;
  decltype(&cairo_image_surface_get_stride) surface_stride;
  decltype(&cairo_create) create;
  decltype(&cairo_scale) scale;
  decltype(&cairo_destroy) destroy;
};

#if defined(__APPLE__)
constexpr const char* kFontconfigLib = "libfontconfig.1.dylib";
constexpr const char* kCairoLib = "libcairo.2.dylib";
constexpr const char* kRsvgLib = "librsvg-2.2.dylib";
#else
constexpr const char* kFontconfigLib = "libfontconfig.so.1";
constexpr const char* kCairoLib = "libcairo.so.2";
constexpr const char* kRsvgLib = "librsvg-2.so.2";
#endif

Result<Painter> open_painter() {
  Painter p{};
  std::string missing;
  // Never closed: the process keeps them once it has drawn.
  auto bind = [&missing](const char* library, void* handle, const char* name, auto& fn) {
    void* sym = handle ? ::dlsym(handle, name) : nullptr;
    if (!sym && missing.empty()) missing = std::string(library) + ": no " + name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  void* fc = nullptr;
  void* cairo = nullptr;
  void* rsvg = nullptr;
  const std::pair<const char*, void**> libraries[] = {
      {kFontconfigLib, &fc}, {kCairoLib, &cairo}, {kRsvgLib, &rsvg}};
  for (auto [name, handle] : libraries) {
    *handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!*handle) {
      const char* why = ::dlerror();
      return CommandError::other("icons cannot be drawn: " + std::string(why ? why : name));
    }
  }
  bind(kFontconfigLib, fc, "FcInit", p.fc_init);
  bind(kRsvgLib, rsvg, "rsvg_handle_new_from_data", p.svg_from_data);
  bind(kRsvgLib, rsvg, "rsvg_handle_get_intrinsic_size_in_pixels", p.svg_size);
  bind(kRsvgLib, rsvg, "rsvg_handle_render_document", p.svg_render);
  bind(kCairoLib, cairo, "cairo_image_surface_create", p.surface_create);
  bind(kCairoLib, cairo, "cairo_surface_status", p.surface_status);
  bind(kCairoLib, cairo, "cairo_surface_flush", p.surface_flush);
  bind(kCairoLib, cairo, "cairo_surface_destroy", p.surface_destroy);
  bind(kCairoLib, cairo, "cairo_image_surface_get_data", p.surface_data);
  bind(kCairoLib, cairo, "cairo_image_surface_get_stride", p.surface_stride);
  bind(kCairoLib, cairo, "cairo_create", p.create);
  bind(kCairoLib, cairo, "cairo_scale", p.scale);
  bind(kCairoLib, cairo, "cairo_destroy", p.destroy);
  if (!missing.empty()) return CommandError::other("icons cannot be drawn: " + missing);
  // fontconfig scans the font folders on its first use; do that once for the whole process.
  p.fc_init();
  return p;
}

Result<const Painter*> painter() {
  static std::once_flag once;
  static Result<Painter> opened = CommandError::other("icons cannot be drawn");
  std::call_once(once, [] { opened = open_painter(); });
  if (!opened) return opened.error();
  return &*opened;
}

// Only reached after painter() succeeded.
const Painter& lib() {
  return **painter();
}

// ---- Lanczos-3 ----

struct Taps {
  std::vector<unsigned> first;
  std::vector<unsigned> count;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = M_PI * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

Taps make_taps(unsigned src, unsigned dst) {
  Taps taps;
  double ratio = static_cast<double>(src) / dst;
  double scale = std::max(ratio, 1.0);
  double support = 3.0 * scale;
  for (unsigned i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * ratio;
    auto left = static_cast<long>(std::floor(centre - support));
    auto right = static_cast<long>(std::ceil(centre + support));
    left = std::clamp(left, 0L, static_cast<long>(src) - 1);
    right = std::clamp(right, left + 1, static_cast<long>(src));
    std::vector<double> w;
    double sum = 0.0;
    for (long j = left; j < right; ++j) {
      double v = lanczos3((static_cast<double>(j) + 0.5 - centre) / scale);
      w.push_back(v);
      sum += v;
    }
    taps.first.push_back(static_cast<unsigned>(left));
    taps.count.push_back(static_cast<unsigned>(w.size()));
    taps.offset.push_back(taps.weights.size());
    for (double v : w) taps.weights.push_back(static_cast<float>(sum != 0.0 ? v / sum : 0.0));
  }
  return taps;
}

// Both passes, every channel on its own; the result is width × height × 4 floats.
std::vector<float> resample(const std::uint8_t* src, unsigned src_w, unsigned src_h, unsigned width,
                            unsigned height) {
  const Taps vt = make_taps(src_h, height);
  const Taps ht = make_taps(src_w, width);
  const std::size_t src_row = std::size_t{src_w} * 4;
  std::vector<float> column(src_row * height, 0.0f);
  for (unsigned y = 0; y < height; ++y) {
    float* out = column.data() + y * src_row;
    const float* w = vt.weights.data() + vt.offset[y];
    for (unsigned k = 0; k < vt.count[y]; ++k) {
      const std::uint8_t* in = src + (vt.first[y] + k) * src_row;
      const float wk = w[k];
      for (std::size_t x = 0; x < src_row; ++x) out[x] += wk * static_cast<float>(in[x]);
    }
  }
  std::vector<float> result(std::size_t{width} * height * 4);
  for (unsigned y = 0; y < height; ++y) {
    const float* in_row = column.data() + y * src_row;
    float* out = result.data() + std::size_t{y} * width * 4;
    for (unsigned x = 0; x < width; ++x) {
      const float* w = ht.weights.data() + ht.offset[x];
      const float* in = in_row + std::size_t{ht.first[x]} * 4;
      float acc[4] = {0, 0, 0, 0};
      for (unsigned k = 0; k < ht.count[x]; ++k) {
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * in[k * 4 + static_cast<unsigned>(c)];
      }
      std::memcpy(out + x * 4, acc, sizeof acc);
    }
  }
  return result;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// ---- canvas ----

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { lib().surface_destroy(s); }
};
struct CairoDeleter {
  void operator()(cairo_t* c) const { lib().destroy(c); }
};
struct ObjectDeleter {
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
    std::unique_ptr<cairo_t, CairoDeleter> cr(lib().create(surface.get()));
    gdouble doc_w = kCanvas;
    gdouble doc_h = kCanvas;
    if (!lib().svg_size(handle, &doc_w, &doc_h) || doc_w <= 0 || doc_h <= 0) {
      doc_w = doc_h = kCanvas;
    }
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
      out.pixels[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a));
    }
  }
  return out;
}

// Resampling premultiplied colour keeps transparent pixels from darkening the icon's edge.
RgbaImage downscale_canvas(const Canvas& canvas, unsigned size) {
  const RgbaImage& src = canvas.premultiplied;
  std::vector<float> f = resample(src.pixels.data(), src.width, src.height, size, size);
  RgbaImage out{size, size, std::vector<std::uint8_t>(f.size())};
  for (std::size_t i = 0; i < f.size(); i += 4) {
    float a = std::clamp(f[i + 3], 0.0f, 255.0f);
    std::uint8_t alpha = to_byte(a);
    out.pixels[i + 3] = alpha;
    for (std::size_t c = 0; c < 3; ++c) out.pixels[i + c] = alpha == 0 ? 0 : to_byte(f[i + c] * 255.0f / a);
  }
  return out;
}

Result<std::string> encode_png(const RgbaImage& image) {
  if (image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return CommandError::other("rgba buffer mismatch");
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string text = png.message;
    png_image_free(&png);
    return CommandError::other("png write: " + text);
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string text = png.message;
    png_image_free(&png);
    return CommandError::other("png write: " + text);
  }
  bytes.resize(size);
  return bytes;
}

// The iconset's files are scratch for iconutil; everything else replaces a file a user may see.
Status write_bytes(const fs::path& file, const std::string& bytes, bool replace_safely) {
  Status written = replace_safely ? atomic_write_file(file, bytes) : write_file(file, bytes);
  if (written) return written;
  const CommandError& e = written.error();
  return CommandError::other("png write: " +
                             (e.kind() == CommandError::Kind::Io ? e.payload() : e.display()));
}

Result<std::string> write_png_file(const RgbaImage& image, const fs::path& file, bool replace_safely) {
  auto bytes = encode_png(image);
  if (!bytes) return bytes.error();
  LUMENARY_TRY(write_bytes(file, *bytes, replace_safely));
  return bytes;
}

void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::string exit_description(const CapturedOutput& run) {
  if (run.exit_code) return "exit status: " + std::to_string(*run.exit_code);
  std::string text = "signal: " + std::to_string(run.term_signal);
  if (auto abbrev = signal_abbreviation(run.term_signal); !abbrev.empty())
    text += " (SIG" + std::string(abbrev) + ")";
  return text;
}

Status pack_with_iconutil(const Platform& platform, const fs::path& iconset, const fs::path& icns_path) {
  auto run =
      run_captured({platform.tools.iconutil, "-c", "icns", iconset.string(), "-o", icns_path.string()});
  (void)lumenary::remove_all(iconset);
  if (!run) {
    const CommandError& e = run.error();
    return CommandError::other("iconutil failed: " +
                               (e.kind() == CommandError::Kind::Io ? e.payload() : e.display()));
  }
  if (!run->success()) return CommandError::other("iconutil exited with " + exit_description(*run));
  return ok_status();
}

}  // namespace

std::string icon_letter(std::string_view name) {
  std::size_t pos = 0;
  while (pos < name.size()) {
    gunichar c = next_char(name, pos);
    if (is_white_space(c)) continue;
    // The locale's special casing (Turkish dotted I) must not change the letter.
    if (c == 'i') return "I";
    std::string one = utf8_of(c);
    std::unique_ptr<gchar, GFreeDeleter> upper(g_utf8_strup(one.data(), static_cast<gssize>(one.size())));
    if (!upper || !*upper) return one;
    std::string_view up(upper.get());
    std::size_t first = 0;
    return utf8_of(next_char(up, first));
  }
  return "?";
}

std::string letter_icon_svg(std::string_view letter, ProfileColor color) {
  std::string svg;
  svg.reserve(1600);
  svg +=
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1024 1024\" width=\"1024\" height=\"1024\">\n";
  svg += "  <defs>\n";
  svg += "    <linearGradient id=\"bg\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n";
  svg += "      <stop offset=\"0\" stop-color=\"#ffffff\"/>\n";
  svg += "      <stop offset=\"1\" stop-color=\"#eef0f5\"/>\n";
  svg += "    </linearGradient>\n";
  svg += "    <linearGradient id=\"petal\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">\n";
  svg += std::string("      <stop offset=\"0\" stop-color=\"") + gradient_of(color).top + "\"/>\n";
  svg += std::string("      <stop offset=\"1\" stop-color=\"") + gradient_of(color).bottom + "\"/>\n";
  svg += "    </linearGradient>\n";
  svg += "  </defs>\n";
  svg +=
      "  <rect x=\"2\" y=\"2\" width=\"1020\" height=\"1020\" rx=\"232\" ry=\"232\" fill=\"url(#bg)\" "
      "stroke=\"#dadde3\" stroke-width=\"2\"/>\n";
  svg += "  <g opacity=\"0.30\">\n";
  svg +=
      "    <path d=\"M512,512 C468,392 462,254 504,128 C508,118 516,118 520,128 C562,254 556,392 512,512 Z\" "
      "fill=\"url(#petal)\"/>\n";
  svg +=
      "    <path d=\"M512,512 C632,468 770,462 896,504 C906,508 906,516 896,520 C770,562 632,556 512,512 Z\" "
      "fill=\"url(#petal)\"/>\n";
  svg +=
      "    <path d=\"M512,512 C556,632 562,770 520,896 C516,906 508,906 504,896 C462,770 468,632 512,512 Z\" "
      "fill=\"url(#petal)\"/>\n";
  svg +=
      "    <path d=\"M512,512 C392,556 254,562 128,520 C118,516 118,508 128,504 C254,462 392,468 512,512 Z\" "
      "fill=\"url(#petal)\"/>\n";
  svg += "  </g>\n";
  svg += "  <circle cx=\"512\" cy=\"512\" r=\"280\" fill=\"url(#petal)\"/>\n";
  svg += "  <text x=\"512\" y=\"660\" font-family=\"SF Pro Display, Helvetica Neue, Arial, sans-serif\"\n";
  svg += "        font-size=\"380\" font-weight=\"800\" text-anchor=\"middle\" fill=\"#ffffff\">" +
         safe_letter(letter) + "</text>\n";
  svg += "</svg>";
  return svg;
}

RgbaImage lanczos3_resize(const RgbaImage& source, unsigned width, unsigned height) {
  RgbaImage out{width, height, {}};
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0 ||
      source.pixels.size() < std::size_t{source.width} * source.height * 4) {
    out.pixels.assign(std::size_t{width} * height * 4, 0);
    return out;
  }
  std::vector<float> f = resample(source.pixels.data(), source.width, source.height, width, height);
  out.pixels.resize(f.size());
  std::transform(f.begin(), f.end(), out.pixels.begin(), to_byte);
  return out;
}

Status write_rgba_png(const RgbaImage& image, const fs::path& png_path) {
  auto written = write_png_file(image, png_path, true);
  if (!written) return written.error();
  return ok_status();
}

std::string pack_icns(const std::vector<IcnsEntry>& entries) {
  std::string body;
  for (const auto& entry : entries) {
    std::string type = entry.type;
    type.resize(4, ' ');
    body += type;
    put_be32(body, static_cast<std::uint32_t>(entry.png.size() + 8));
    body += entry.png;
  }
  std::string out = "icns";
  put_be32(out, static_cast<std::uint32_t>(body.size() + 8));
  return out + body;
}

Status render_letter_icon(const Platform& platform, std::string_view letter, ProfileColor color,
                          const fs::path& icns_path) {
  auto handle = parse_svg(letter_icon_svg(letter, color));
  if (!handle) return handle.error();

  fs::path iconset = icns_path;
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
      LUMENARY_TRY(write_bytes(iconset / file.name, png, false));
      entries.push_back({file.icns_type, std::move(png)});
      continue;
    }
    RgbaImage image = file.pixels == kCanvas ? unpremultiply(canvas->premultiplied)
                                             : downscale_canvas(*canvas, file.pixels);
    auto bytes = write_png_file(image, iconset / file.name, false);
    if (!bytes) return bytes.error();
    entries.push_back({file.icns_type, std::move(*bytes)});
  }

  if (platform.is_macos()) return pack_with_iconutil(platform, iconset, icns_path);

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
