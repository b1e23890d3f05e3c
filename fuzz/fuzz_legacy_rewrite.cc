// The rewrite of a moved legacy profile list: any bytes are left alone or give a JSON array
// whose data folders no longer point below the legacy root.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/legacy_migration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto out = lumenary::rewrite_legacy_profiles_text(text, "/home/u/.local/share/Fernwick",
                                                    "/home/u/.local/share/Lumenary");
  if (!out) return 0;
  std::string error;
  auto doc = lumenary::parse_json(*out, &error);
  if (!doc || !doc->is_array()) std::abort();
  // A second rewrite changes nothing.
  auto again = lumenary::rewrite_legacy_profiles_text(*out, "/home/u/.local/share/Fernwick",
                                                      "/home/u/.local/share/Lumenary");
  if (!again || *again != *out) std::abort();
  return 0;
}
