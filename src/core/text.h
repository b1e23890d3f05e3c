// Text helpers shared by every area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumenary {

// Length of the UTF-8 sequence at s[i] when it encodes a Unicode White_Space code point, else 0.
size_t white_space_length(std::string_view s, size_t i);
// Without leading (and trailing) Unicode white space.
std::string_view trim_start_space(std::string_view s);
std::string_view trim_space(std::string_view s);
// Only A-Z become a-z; every other byte stays.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Equal when only the case of ASCII letters differs.
bool equal_ascii_fold(std::string_view a, std::string_view b);
// The text before the first line feed.
inline std::string_view first_line(std::string_view s) {
  return s.substr(0, s.find('\n'));
}
// Digits with one optional leading "+", at most 4294967295; anything else gives none.
std::optional<uint32_t> parse_u32(std::string_view text);

}  // namespace lumenary
