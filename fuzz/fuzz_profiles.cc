// profiles.json: any bytes either fail to parse or parse into profiles that survive a write and
// a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto profiles = lumenary::parse_profiles_text(text);
  if (!profiles) return 0;
  std::string written = lumenary::serialize_profiles(*profiles);
  auto again = lumenary::parse_profiles_text(written);
  if (!again || lumenary::serialize_profiles(*again) != written) std::abort();
  return 0;
}
