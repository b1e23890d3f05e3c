#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenary {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // A random version-4 UUID.
  static Uuid new_v4();
  // Accepts the hyphenated form (either case), the 32-digit simple form, and both wrapped in
  // braces or prefixed with "urn:uuid:".
  static std::optional<Uuid> parse(std::string_view text);
  // 36-character lowercase hyphenated text.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
};

}  // namespace lumenary
