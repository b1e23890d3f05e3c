/*
 * Validates and repairs UTF-8, serializes JSON values without failing on bad text, and parses JSON
 * with errors given as a reason plus line and column. parse_json first refuses too-deep text with
 * nesting_beyond, then lets the library parse; on a refusal that is not a syntax error it reruns a
 * SAX pass with ErrorPosition only to find where it failed. The error-text builders give one fixed
 * wording for type, variant and missing-field mistakes. scan_array_positions rescans text that has
 * already parsed to find the byte offsets of array elements and of the object values inside them.
 */
#include "core/json.h"

#include <cstdint>

namespace lumenary {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t min;
  uint32_t cp;
  // The lead byte picks the length, the smallest code point that length may encode, and its
  // payload bits; for example C0 80 decodes to 0, below the minimum 0x80, so this overlong form is
  // refused.
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Surrogate halves and values above the Unicode maximum are refused even when well formed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the maximal subpart of an ill-formed sequence at s[i]: the bytes that could still
// have begun a valid sequence, each such subpart becoming one replacement character.
size_t invalid_prefix_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // The second byte's range is narrowed so that overlong forms (E0, F0), surrogates (ED) and
  // values past the maximum (F4) stop the subpart at once; any other lead byte, including a stray
  // continuation byte, is replaced alone.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the lead plus each fitting continuation byte; for E2 82 41 it returns 2, so E2 82
  // becomes one replacement and 41 is kept, and at the text's end only the bytes present are
  // counted.
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    unsigned char x = b(i + k);
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  // Valid text is returned unchanged without the byte-by-byte pass.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      // The UTF-8 bytes of the replacement character.
      out += "\xEF\xBF\xBD";
      i += invalid_prefix_length(s, i);
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Indent -1 is compact and 2 is pretty; ensure_ascii false keeps non-ASCII text as is, and the
// replace handler puts replacement characters for invalid UTF-8 instead of throwing.
std::string dump_compact(const OJson& v) {
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_pretty(const OJson& v) {
  return v.dump(2, ' ', false, OJson::error_handler_t::replace);
}
std::string dump_pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Finds where a text that parses but cannot be held (a number beyond a double, 1e999) goes
// wrong: the parser reports that position only to a SAX reader.
class ErrorPosition : public OJson::json_sax_t {
 public:
  std::optional<size_t> position;

  // Every event is accepted, so only parse_error decides the outcome.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false stops the SAX pass at the first error.
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

// "[json.exception.out_of_range.406] number overflow ..." without the library's tag.
std::string reader_reason(const char* what) {
  std::string text = what;
  // Only a leading tag is removed; a message without one, or without the closing "] ", stays
  // whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

// Counts opening brackets outside strings and returns the offset of the first that passes
// max_depth; with max_depth 2, "[[[" gives 2. A backslash skips the next character so an escaped
// quote does not end a string, and closers at depth zero are ignored.
std::optional<size_t> nesting_beyond(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<OJson> parse_json(std::string_view text, std::string* error) {
  // The reader builds every level before it can fail, so a body of brackets would cost
  // gigabytes and seconds: deep text is refused from its characters alone.
  if (auto deep = nesting_beyond(text)) {
    if (error) {
      *error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at " +
               at_line_column(text, *deep + 1);
    }
    return std::nullopt;
  }
  try {
    return OJson::parse(text.begin(), text.end());
  } catch (const OJson::parse_error& e) {
    if (error) {
      // nlohmann reports a byte position; give it as line and column like the other errors.
      size_t offset = e.byte > 0 ? e.byte - 1 : 0;
      std::string what = e.what();
      auto colon = what.find(": ", what.find("parse error"));
      std::string reason = colon == std::string::npos ? what : what.substr(colon + 2);
      *error = reason + " at " + at_line_column(text, offset);
    }
    return std::nullopt;
  } catch (const OJson::exception& e) {
    // Well-formed text the reader still refuses, such as a number too large for a double.
    if (error) {
      *error = reader_reason(e.what());
      ErrorPosition where;
      // This pass serves only to locate the failure; any exception it throws is ignored because
      // the reason is already set.
      try {
        OJson::sax_parse(text.begin(), text.end(), &where);
      } catch (const std::exception&) {
      }
      // Without a reported position the message carries no location.
      if (where.position) *error += " at " + at_line_column(text, *where.position);
    }
    return std::nullopt;
  }
}

// Strings are quoted through dump with the replace handler, so the description stays valid UTF-8
// whatever the value holds.
std::string describe_unexpected(const OJson& v) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case OJson::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case OJson::value_t::string:
      return "string " + v.dump(-1, ' ', false, OJson::error_handler_t::replace);
    case OJson::value_t::array:
      return "sequence";
    case OJson::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_error(const OJson& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string unknown_variant_error(std::string_view value, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `" + std::string(value) + "`, expected ";
  // Three or more names give "one of `a`, `b`, `c`"; an empty list falls to this last branch and
  // leaves "one of " with nothing after.
  if (expected.size() == 1) {
    out += "`" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    out += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    out += "one of ";
    for (size_t i = 0; i < expected.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(expected[i]) + "`";
    }
  }
  return out;
}

std::string missing_field_error(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}

std::string at_line_column(std::string_view text, size_t offset) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Expects text that has already parsed. For "[{\"a\":1}, 2]" it records element_end 8 and 11,
// value_end {("a",7)} and an empty list, and array_end 12; text that is not an array gives an
// empty result.
ArrayPositions scan_array_positions(std::string_view t) {
  ArrayPositions out;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  };
  auto skip_string = [&] {
    ++i;  // opening quote
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2u : 1u;
    ++i;
  };
  // Skips one value. The text has parsed, so outside strings the brackets balance: they are
  // counted rather than followed by recursion, which a deeply nested value would overflow.
  auto skip_value = [&] {
    skip_ws();
    if (i >= t.size()) return;
    char c = t[i];
    if (c == '"') {
      skip_string();
    } else if (c == '{' || c == '[') {
      // Stops just after the closer that balances the first opener; strings are skipped so
      // brackets inside them do not count.
      size_t depth = 0;
      while (i < t.size()) {
        char d = t[i];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++i;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
    } else {
      // A number, true, false or null ends at a separator or whitespace.
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\n' &&
             t[i] != '\r' && t[i] != '\t')
        ++i;
    }
  };
  skip_ws();
  if (i >= t.size() || t[i] != '[') return out;
  ++i;
  skip_ws();
  // An empty array has no elements; array_end lies just past its bracket.
  if (i < t.size() && t[i] == ']') {
    out.array_end = i + 1;
    return out;
  }
  while (i < t.size()) {
    skip_ws();
    std::vector<std::pair<std::string, size_t>> keys;
    if (i < t.size() && t[i] == '{') {
      ++i;
      skip_ws();
      if (i < t.size() && t[i] == '}') {
        ++i;
      } else {
        while (i < t.size()) {
          skip_ws();
          size_t key_start = i;
          skip_string();
          std::string key;
          try {
            // Parsing the quoted key decodes its escapes; if that fails the key is left empty.
            key = Json::parse(t.substr(key_start, i - key_start)).get<std::string>();
          } catch (...) {
          }
          skip_ws();
          ++i;  // ':'
          skip_value();
          // The offset recorded is just past the value, before any whitespace or comma.
          keys.emplace_back(std::move(key), i);
          skip_ws();
          if (i < t.size() && t[i] == ',') {
            ++i;
            continue;
          }
          ++i;  // '}'
          break;
        }
      }
    } else {
      skip_value();
    }
    out.element_end.push_back(i);
    out.value_end.push_back(std::move(keys));
    skip_ws();
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    // Here i sits on the closing bracket, so array_end is one past it.
    out.array_end = i + 1;
    break;
  }
  return out;
}

}  // namespace lumenary
