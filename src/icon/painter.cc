/*
 * Loads fontconfig, cairo and librsvg at run time and gathers the functions icon drawing needs
 * into one Painter. The first call to painter opens and binds them under std::call_once. The
 * outcome, success or error, is kept for the rest of the process, so later calls neither retry nor
 * reload. painter_lib gives direct access to the functions for code that runs only once painter
 * has succeeded.
 */
#include "icon/painter.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace lumenary {
namespace {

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

}  // namespace

Result<const Painter*> painter() {
  static std::once_flag once;
  // This placeholder error is overwritten inside call_once before anything can return it.
  static Result<Painter> opened = CommandError::other("icons cannot be drawn");
  std::call_once(once, [] { opened = open_painter(); });
  if (!opened) return opened.error();
  // The pointer stays valid for the life of the process because opened is a function-local static.
  return &*opened;
}

const Painter& painter_lib() {
  // Precondition: painter has already succeeded, because the result is dereferenced without a
  // check.
  return **painter();
}

}  // namespace lumenary
