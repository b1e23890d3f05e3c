/*
 * Byte-level helpers over UTF-8 text. White-space detection drives both trims, which return views
 * into the input, and parse_u32 wraps std::from_chars.
 */
#include "core/text.h"

#include <charconv>

namespace lumenary {

bool equal_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

size_t white_space_length(std::string_view s, size_t i) {
  // Reads past the end give 0, which starts no sequence, so the multi-byte checks need no bounds
  // tests of their own.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (i >= s.size()) return 0;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned t = b(2);
    // U+2000 to U+200A, U+2028, U+2029 and U+202F.
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim_start_space(std::string_view s) {
  size_t i = 0;
  while (size_t n = white_space_length(s, i)) i += n;
  return s.substr(i);
}

std::string_view trim_space(std::string_view s) {
  s = trim_start_space(s);
  size_t end = 0;
  // Stepping by whole sequences lets end mark the byte after the last non-space; "a" followed by
  // U+3000 ends at 1.
  for (size_t i = 0; i < s.size();) {
    if (size_t n = white_space_length(s, i)) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  // A lone "+" leaves empty text and fails; from_chars takes no sign for unsigned types, so "-1"
  // and "++1" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow such as "4294967296" and trailing bytes such as "12a" both give none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lumenary
