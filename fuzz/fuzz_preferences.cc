// preferences.json: any bytes either fail to read or give preferences that round-trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto doc = lumenary::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!doc) return 0;
  auto prefs = lumenary::preferences_from_json(*doc);
  if (!prefs) return 0;
  auto json = lumenary::preferences_to_json(*prefs);
  auto again = lumenary::preferences_from_json(json);
  if (!again || lumenary::preferences_to_json(*again) != json) std::abort();
  return 0;
}
