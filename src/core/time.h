// UTC timestamps in RFC 3339 form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenary {

struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;   // 0 ..= 999'999'999

  static Timestamp now();
  // "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": the shortest of 0, 3, 6 or 9 fraction
  // digits that represents the nanoseconds exactly.
  std::string to_rfc3339() const;
  // Accepts the written form plus any fraction length of 1 to 9 digits, "t"/"z", and numeric
  // offsets such as +02:00 (converted to UTC).
  static std::optional<Timestamp> parse_rfc3339(std::string_view text);

  auto operator<=>(const Timestamp&) const = default;
};

}  // namespace lumenary
