/*
 * Decodes minisign public keys and signatures from text and verifies a package hash against them
 * with libsodium. Each parser trims its input and then accepts either the plain file form,
 * detected by its untrusted comment line, a bare key line, or the whole file wrapped once more in
 * base64. Every base64 field is decoded strictly. Blake2b512 keeps libsodium's generic hash state
 * in a fixed, aligned buffer so callers can hash a package piece by piece. verify_minisign then
 * checks the Ed25519 signature over that 64-byte digest, and the global signature over the
 * signature followed by the trusted comment.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace lumenary {

namespace {

// state_ in Blake2b512 is a raw 384-byte buffer used as crypto_generichash_state, so a larger
// libsodium state is caught at build time instead of overrunning it.
static_assert(sizeof(crypto_generichash_state) <= 384, "state buffer too small");

bool sodium_ready() {
  // The function-local static runs sodium_init once, with thread-safe initialization, and caches
  // whether it succeeded; later calls only read the flag.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict standard base64 with padding: nothing but the alphabet, '=' only at the end.
std::optional<std::vector<uint8_t>> base64_strict(std::string_view text) {
  // Padding is required, so the length must be a positive multiple of four. For example, 56
  // characters give a 42-byte buffer, which is then trimmed to the decoded length.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 4 * 3);
  size_t len = 0;
  const char* end = nullptr;
  // A null ignore set makes any character outside the alphabet a failure, and end must reach the
  // last character, so trailing text after valid padding is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines of a text, without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    // With no newline, substr takes the rest and the loop ends after it. A text ending in a
    // newline yields no extra empty line, while blank lines in the middle are kept as empty views.
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

CommandError key_error(std::string_view why) {
  return CommandError::other("invalid update public key: " + std::string(why));
}
CommandError sig_error(std::string_view why) {
  return CommandError::other("invalid update signature: " + std::string(why));
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  auto raw = base64_strict(line);
  // The 42 bytes split into two algorithm bytes, an 8-byte key id at offset 2, and a 32-byte key
  // at offset 10.
  if (!raw || raw->size() != 42) return key_error("expected 42 bytes of base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return key_error("not an Ed25519 key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignPublicKey> key_from_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return key_error("expected an untrusted comment line and a key line");
  // Only empty lines may follow the key line, which allows trailing blank lines but nothing else.
  for (size_t i = 2; i < lines.size(); ++i)
    if (!lines[i].empty()) return key_error("unexpected text after the key");
  return key_from_line(lines[1]);
}

Result<MinisignSignature> signature_from_file(std::string_view text) {
  auto lines = lines_of(text);
  // The expected lines are: untrusted comment, base64 signature, trusted comment, and base64
  // global signature.
  if (lines.size() < 4) return sig_error("expected four lines");
  for (size_t i = 4; i < lines.size(); ++i)
    if (!lines[i].empty()) return sig_error("unexpected text after the global signature");
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) return sig_error("missing untrusted comment");
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return sig_error("missing trusted comment");
  auto sig = base64_strict(lines[1]);
  if (!sig || sig->size() != 74) return sig_error("expected 74 bytes of base64");
  // The 74 decoded bytes are two algorithm bytes, an 8-byte key id and a 64-byte signature. "Ed"
  // is refused explicitly so it gets its own message instead of "unknown algorithm".
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') return sig_error("only prehashed (ED) signatures are accepted");
  if ((*sig)[0] != 'E' || (*sig)[1] != 'D') return sig_error("unknown signature algorithm");
  auto global = base64_strict(lines[3]);
  if (!global || global->size() != 64) return sig_error("expected a 64-byte global signature");
  MinisignSignature out;
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Everything after the "trusted comment: " prefix is kept byte for byte, since the global
  // signature covers exactly those bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

// Text that is itself base64 of a minisign file: decoded when it decodes strictly and starts
// like one.
std::optional<std::string> unwrap_base64_file(std::string_view text) {
  auto raw = base64_strict(text);
  if (!raw) return std::nullopt;
  std::string decoded(raw->begin(), raw->end());
  // Only decoded text that starts with the untrusted comment prefix counts, so an ordinary string
  // that happens to be valid base64 is not taken for a wrapped file.
  if (decoded.substr(0, kUntrusted.size()) != kUntrusted) return std::nullopt;
  return decoded;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string_view t = trim_ascii(text);
  // Tried in order: the file form, then a single 56-character line (the base64 length of the
  // 42-byte key), then a base64-wrapped file.
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return key_from_file(t);
  if (t.find('\n') == std::string_view::npos && t.size() == 56) return key_from_line(t);
  if (auto file = unwrap_base64_file(t)) return key_from_file(*file);
  return key_error("not a minisign public key");
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return signature_from_file(t);
  if (auto file = unwrap_base64_file(t)) return signature_from_file(*file);
  return sig_error("not a minisign signature");
}

Blake2b512::Blake2b512() {
  sodium_ready();
  // An unkeyed hash with a 64-byte output. sodium_ready is called first so libsodium is
  // initialized before its hash functions run.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

void Blake2b512::update(const void* data, size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            static_cast<const unsigned char*>(data), size);
}

// Returns the 64-byte digest that verify_minisign takes as package_hash.
std::array<uint8_t, 64> Blake2b512::finish() {
  std::array<uint8_t, 64> out{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    const std::array<uint8_t, 64>& package_hash) {
  if (!sodium_ready()) return CommandError::other("signature check unavailable: libsodium failed to start");
  // Key ids are compared before any cryptography, so a signature by another key gets its own
  // message rather than a generic mismatch.
  if (key.key_id != sig.key_id) return CommandError::other("update signature was made by another key");
  // The message verified is the 64-byte BLAKE2b digest, not the package bytes; that is what the
  // prehashed ED form signs.
  if (crypto_sign_verify_detached(sig.signature.data(), package_hash.data(), package_hash.size(),
                                  key.key.data()) != 0) {
    return CommandError::other("update signature does not match the package");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so a
  // comment cannot be moved onto another signature.
  std::vector<uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return CommandError::other("update signature's trusted comment does not verify");
  }
  return sig.trusted_comment;
}

}  // namespace lumenary
