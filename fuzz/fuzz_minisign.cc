// The minisign signature and public key decoders.
#include <cstdint>
#include <string_view>

#include "update/minisign.h"

// Runs the minisign decoders on arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = lumenary::parse_minisign_signature(text);
  auto key = lumenary::parse_minisign_public_key(text);
  // Verification runs only when the same bytes decode as both a signature and a key, and checks
  // them against an empty message.
  if (sig && key) (void)lumenary::verify_minisign(*key, *sig, {});
  return 0;
}
