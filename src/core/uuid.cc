/*
 * Makes random version-4 UUIDs and reads the hyphenated, simple, braced and URN text forms into 16
 * bytes. It also writes the lowercase hyphenated form, so for hyphenated text parse and to_string
 * undo each other up to letter case.
 */
#include "core/uuid.h"

#include <random>

namespace lumenary {
namespace {

// -1 marks a character that is not a hex digit, and parse fails on it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::new_v4() {
  // std::random_device reads the kernel's random source here.
  static thread_local std::random_device rd;
  Uuid u;
  for (size_t i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    for (size_t j = 0; j < 4; ++j) u.bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10, leaving the other 122 bits
  // random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view s) {
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32) return std::nullopt;
  Uuid u;
  size_t nibble = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // bytes starts zeroed, so OR places each digit: even nibbles fill the high half and odd ones
    // the low half, so "a1" gives 0xa1.
    u.bytes[nibble / 2] = static_cast<uint8_t>(u.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return u;
}

std::string Uuid::to_string() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace lumenary
