// JSON helpers: one library (nlohmann), ordered objects for fixed key orders, sorted ones for
// generic values, and reader errors worded the same way everywhere.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumenary {

using OJson = nlohmann::ordered_json;  // keys in insertion order
using Json = nlohmann::json;           // keys sorted in ascending byte order

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Compact form used for command results.
std::string dump_compact(const OJson& value);
std::string dump_compact(const Json& value);
// Two-space pretty form with ": " separators and no trailing line break.
std::string dump_pretty(const OJson& value);
std::string dump_pretty(const Json& value);

// The deepest nesting of arrays and objects any reader accepts.
inline constexpr size_t kMaxJsonDepth = 512;

// Byte offset of the first `[` or `{` (outside strings) that opens level `max_depth + 1`, or
// nullopt. Looks at the text only, so it is cheap enough to run before any parse.
std::optional<size_t> nesting_beyond(std::string_view text, size_t max_depth = kMaxJsonDepth);

// Parses without throwing; on failure returns nullopt and sets *error to the reader's message
// ("expected value at line 1 column 2" style). Text nested deeper than kMaxJsonDepth is refused
// before anything is built ("nesting deeper than 512 levels at line 1 column 513").
std::optional<OJson> parse_json(std::string_view text, std::string* error);

// Reader error texts.
std::string describe_unexpected(const OJson& value);  // "integer `5`", "string \"x\"", "map", ...
std::string invalid_type_error(const OJson& value, std::string_view expected);
std::string unknown_variant_error(std::string_view value, std::span<const std::string_view> expected);
std::string missing_field_error(std::string_view field);

// Line and column (1-based) of byte offset `offset` in `text`.
std::string at_line_column(std::string_view text, size_t offset);

// Byte offsets of the values of a JSON text that has already parsed. For an array of objects,
// element_end[i] is the offset just after element i, and value_end[i][key] the offset just
// after that key's value. Used to give decoding errors a line and column.
struct ArrayPositions {
  std::vector<size_t> element_end;
  std::vector<std::vector<std::pair<std::string, size_t>>> value_end;
  size_t array_end = 0;
};
ArrayPositions scan_array_positions(std::string_view text);

}  // namespace lumenary
