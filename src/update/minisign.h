// Minisign public keys and signatures, decoded from bytes with no I/O, and the verification of
// a package against them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace lumenary {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};         // Ed25519 over BLAKE2b-512 of the package
  std::string trusted_comment;                 // unverified until verify_minisign succeeds
  std::array<uint8_t, 64> global_signature{};  // Ed25519 over signature || trusted comment
};

// Accepts the base64 line of a minisign public key file, the whole file, or the whole file in
// base64 (the form update manifests and build settings often carry).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Accepts a .minisig file's text or that text in base64. Only the prehashed "ED" algorithm is
// accepted. Every base64 field is decoded strictly (no stray characters, exact length).
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// BLAKE2b-512 of a package, computed incrementally by the caller.
class Blake2b512 {
 public:
  Blake2b512();
  void update(const void* data, size_t size);
  std::array<uint8_t, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks the key ids, the signature over the package's hash, then the global signature over the
// signature and the trusted comment. Returns the trusted comment only when both verify.
Result<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    const std::array<uint8_t, 64>& package_hash);

}  // namespace lumenary
