// The update manifest reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = lumenary::parse_update_manifest(text, "linux-x86_64");
  // A manifest accepted for linux-x86_64 must carry a URL and a version that parse_semver accepts,
  // or the run aborts.
  if (manifest && (manifest->url.empty() || !lumenary::parse_semver(manifest->version))) std::abort();
  auto version = lumenary::parse_semver(text);
  // Any parsed version must compare equal to itself.
  if (version && lumenary::compare_semver(*version, *version) != 0) std::abort();
  return 0;
}
