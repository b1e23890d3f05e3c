// PNG encoding and the files the icon writes.
#pragma once

#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "icon/letter_icon.h"

namespace lumenary {

Result<std::string> encode_png(const RgbaImage& image);
// The iconset's files are scratch for iconutil; everything else replaces a file a user may see.
Status write_png_bytes(const fs::path& file, const std::string& bytes, bool replace_safely);
// Encodes and writes the image; returns the bytes written.
Result<std::string> write_png_file(const RgbaImage& image, const fs::path& file, bool replace_safely);

}  // namespace lumenary
