/*
 * Encodes an RGBA image to PNG bytes with libpng's simplified write API, then writes the bytes to
 * a file, either by atomic replacement or by a plain write. png_lib binds the two libpng functions
 * it needs on first use and caches the outcome for the process, success or error alike. encode_png
 * calls png_lib first. It then runs the write twice: once to size the buffer and once to fill it.
 * write_png_file chains encoding and writing and returns the bytes, and write_rgba_png is its
 * replacing form that drops them.
 */
#include "icon/png.h"

#include <dlfcn.h>
#include <png.h>

#include <cstring>
#include <mutex>

namespace lumenary {

namespace {

#if defined(__APPLE__)
constexpr const char* kPngLib = "libpng16.16.dylib";
#else
constexpr const char* kPngLib = "libpng16.so.16";
#endif

// libpng is opened on the first encode, as the drawing libraries are: a command that writes no
// icon does not map or bind it.
struct PngLib {
  decltype(&png_image_write_to_memory) write_to_memory = nullptr;
  decltype(&png_image_free) image_free = nullptr;
};

Result<const PngLib*> png_lib() {
  static std::once_flag once;
  // Holds the single open's outcome for every later call; each branch of the lambda below
  // overwrites this default.
  static Result<PngLib> opened = CommandError::other("png write: libpng cannot be opened");
  std::call_once(once, [] {
    // Never closed: the process keeps it once it has encoded.
    void* handle = ::dlopen(kPngLib, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      // dlerror can return null, and then the library name stands in as the reason.
      const char* why = ::dlerror();
      opened = CommandError::other("png write: " + std::string(why ? why : kPngLib));
      return;
    }
    PngLib lib;
    lib.write_to_memory =
        reinterpret_cast<decltype(lib.write_to_memory)>(::dlsym(handle, "png_image_write_to_memory"));
    lib.image_free = reinterpret_cast<decltype(lib.image_free)>(::dlsym(handle, "png_image_free"));
    // Both symbols must resolve, or the whole open counts as failed.
    if (lib.write_to_memory == nullptr || lib.image_free == nullptr)
      opened = CommandError::other(std::string("png write: ") + kPngLib + " lacks the simplified API");
    else
      opened = lib;
  });
  if (!opened) return opened.error();
  // Points into the function-local static, so the pointer stays valid for the life of the process.
  return &*opened;
}

}  // namespace

Result<std::string> encode_png(const RgbaImage& image) {
  // Requires at least width × height × 4 bytes, e.g. 16 × 16 needs 1024; extra bytes are ignored.
  // The product is taken in size_t.
  if (image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return CommandError::other("rgba buffer mismatch");
  }
  auto lib = png_lib();
  if (!lib) return lib.error();
  const auto png_image_write_to_memory = (*lib)->write_to_memory;
  const auto png_image_free = (*lib)->image_free;
  png_image png;
  // The simplified API needs a zeroed png_image with its version set before the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only stores the needed size; a row stride of 0 means packed rows of
  // width × 4 bytes.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    std::string text = png.message;
    png_image_free(&png);
    return CommandError::other("png write: " + text);
  }
  std::string bytes(size, '\0');
  // The second pass fills a buffer of that size and updates size to the bytes actually written,
  // which the resize then keeps.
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
  // Io errors contribute only their payload after the "png write:" prefix; other kinds contribute
  // their full display text.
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
  // Always uses the replacing write and discards the returned bytes.
  auto written = write_png_file(image, png_path, true);
  if (!written) return written.error();
  return ok_status();
}

}  // namespace lumenary
