// librsvg, cairo and fontconfig, with the two dozen libraries they bring (pango, harfbuzz, ICU,
// X11, ...), are opened on the first icon: a command that draws none never loads them.
#pragma once

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <librsvg/rsvg.h>

#include "core/error.h"

namespace lumenary {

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

// Opens the libraries once for the process; the error says which one is missing.
Result<const Painter*> painter();
// Only to be called after painter() succeeded.
const Painter& painter_lib();

}  // namespace lumenary
