#include "icon/png.h"

#include <png.h>

#include <cstring>

namespace lumenary {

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

Status write_png_bytes(const fs::path& file, const std::string& bytes, bool replace_safely) {
  Status written = replace_safely ? atomic_write_file(file, bytes) : write_file(file, bytes);
  if (written) return written;
  const CommandError& e = written.error();
  return CommandError::other("png write: " +
                             (e.kind() == CommandError::Kind::Io ? e.payload() : e.display()));
}

Result<std::string> write_png_file(const RgbaImage& image, const fs::path& file, bool replace_safely) {
  auto bytes = encode_png(image);
  if (!bytes) return bytes.error();
  LUMENARY_TRY(write_png_bytes(file, *bytes, replace_safely));
  return bytes;
}

Status write_rgba_png(const RgbaImage& image, const fs::path& png_path) {
  auto written = write_png_file(image, png_path, true);
  if (!written) return written.error();
  return ok_status();
}

}  // namespace lumenary
