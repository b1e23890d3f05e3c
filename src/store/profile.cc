/*
 * Reads and writes the profile list of profiles.json and cleans up profile names.
 * parse_profiles_text parses the whole text, decodes each element with decode and stops at the
 * first bad one. Only then does it scan the text for element and value positions, so it can give a
 * line and column at the value of the key at fault or at the end of the element. profile_to_json
 * and serialize_profiles write the reverse, and profile_list_entry_json adds the fields a listing
 * shows.
 */
#include "store/profile.h"

#include <cstdint>

#include "core/text.h"

namespace lumenary {
namespace {

Result<std::string> string_of(const OJson& v) {
  if (!v.is_string()) return CommandError::serialization(invalid_type_error(v, "a string"));
  return v.get<std::string>();
}

Result<Uuid> uuid_of(const OJson& v) {
  auto s = string_of(v);
  if (!s) return s.error();
  auto u = Uuid::parse(*s);
  if (!u) return CommandError::serialization("UUID parsing failed: invalid UUID `" + *s + "`");
  return *u;
}

Result<Timestamp> timestamp_of(const OJson& v) {
  auto s = string_of(v);
  if (!s) return s.error();
  auto t = Timestamp::parse_rfc3339(*s);
  if (!t) return CommandError::serialization("input is not a valid RFC 3339 timestamp: `" + *s + "`");
  return *t;
}

// Decodes with the key at fault reported separately so the caller can place the error.
Result<Profile> decode(const OJson& v, std::string* key_at_fault) {
  // An error about the element as a whole leaves the key empty, so the position given is the end
  // of the element.
  if (!v.is_object()) {
    key_at_fault->clear();
    return CommandError::serialization(invalid_type_error(v, "struct Profile"));
  }
  // All six required keys are checked before any value is read, so a missing key is reported even
  // when an earlier value is also wrong.
  for (std::string_view key : {"id", "appKind", "name", "color", "dataDir", "createdAt"}) {
    if (!v.contains(key)) {
      key_at_fault->clear();
      return CommandError::serialization(missing_field_error(key));
    }
  }
  Profile p;
  // Records the key whose value failed, for the caller's position.
  auto fail = [&](std::string_view key, const CommandError& e) -> CommandError {
    *key_at_fault = std::string(key);
    return e;
  };
  auto id = uuid_of(v.at("id"));
  if (!id) return fail("id", id.error());
  p.id = *id;
  auto kind = kind_from_json(v.at("appKind"));
  if (!kind) return fail("appKind", kind.error());
  p.app_kind = *kind;
  auto name = string_of(v.at("name"));
  if (!name) return fail("name", name.error());
  p.name = std::move(*name);
  auto color = color_from_json(v.at("color"));
  if (!color) return fail("color", color.error());
  p.color = *color;
  auto dir = string_of(v.at("dataDir"));
  if (!dir) return fail("dataDir", dir.error());
  p.data_dir = std::move(*dir);
  // Optional: absent or null leaves it unset, but any other non-string value fails the element.
  if (auto it = v.find("generatedAppPath"); it != v.end() && !it->is_null()) {
    auto path = string_of(*it);
    if (!path) return fail("generatedAppPath", path.error());
    p.generated_app_path = std::move(*path);
  }
  auto created = timestamp_of(v.at("createdAt"));
  if (!created) return fail("createdAt", created.error());
  p.created_at = *created;
  if (auto it = v.find("lastLaunchedAt"); it != v.end() && !it->is_null()) {
    auto launched = timestamp_of(*it);
    if (!launched) return fail("lastLaunchedAt", launched.error());
    p.last_launched_at = *launched;
  }
  // Only a hint for the folder chooser: a value of another type is dropped, never fatal.
  if (auto it = v.find("lastFolder"); it != v.end() && it->is_string() && !it->get<std::string>().empty()) {
    p.last_folder = it->get<std::string>();
  }
  return p;
}

// Decodes one UTF-8 code point at s[i]; the text is valid UTF-8 here.
uint32_t decode_at(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  uint32_t c = b(i);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  // Two bytes: "é" is C3 A9, giving (0x03 << 6) | 0x29 = 0xE9.
  if ((c & 0xE0) == 0xC0) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if ((c & 0xF0) == 0xE0) {
    *len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  *len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
}

}  // namespace

OJson profile_to_json(const Profile& p) {
  OJson o = OJson::object();
  o["id"] = p.id.to_string();
  o["appKind"] = kind_id(p.app_kind);
  o["name"] = p.name;
  o["color"] = color_id(p.color);
  o["dataDir"] = p.data_dir;
  o["generatedAppPath"] = p.generated_app_path ? OJson(*p.generated_app_path) : OJson(nullptr);
  o["createdAt"] = p.created_at.to_rfc3339();
  o["lastLaunchedAt"] = p.last_launched_at ? OJson(p.last_launched_at->to_rfc3339()) : OJson(nullptr);
  // Written only when set, while a list entry always carries the key, null when unset.
  if (p.last_folder) o["lastFolder"] = *p.last_folder;
  return o;
}

OJson profile_list_entry_json(const Profile& p, bool running) {
  OJson o = profile_to_json(p);
  o["lastFolder"] = p.last_folder ? OJson(*p.last_folder) : OJson(nullptr);
  o["isRunning"] = running;
  return o;
}

Result<std::vector<Profile>> parse_profiles_text(std::string_view text) {
  // The JSON reader takes a NUL byte for the end of the text: what follows would be dropped
  // silently and lost at the next save.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return CommandError::serialization("unexpected NUL byte at " + at_line_column(text, nul + 1));
  std::string parse_error;
  auto doc = parse_json(text, &parse_error);
  if (!doc) return CommandError::serialization(parse_error);
  if (!doc->is_array()) {
    size_t first = text.find_first_not_of(" \t\r\n");
    return CommandError::serialization(invalid_type_error(*doc, "a sequence") + " at " +
                                       at_line_column(text, first == std::string_view::npos ? 0 : first + 1));
  }
  std::optional<ArrayPositions> positions;
  std::vector<Profile> out;
  out.reserve(doc->size());
  // Elements are decoded in order, so the first bad element is the one reported.
  for (size_t i = 0; i < doc->size(); ++i) {
    std::string key;
    auto p = decode((*doc)[i], &key);
    if (!p) {
      // The position scan runs once, on the first failure only, so text that decodes whole never
      // pays for it.
      if (!positions) positions = scan_array_positions(text);
      // Falls back to the end of the text when the scan found fewer elements than the parse.
      size_t offset = i < positions->element_end.size() ? positions->element_end[i] : text.size();
      if (!key.empty() && i < positions->value_end.size()) {
        for (const auto& [k, end] : positions->value_end[i]) {
          if (k == key) offset = end;  // duplicate keys: the last one wins, as in the parse
        }
      }
      return CommandError::serialization(p.error().payload() + " at " + at_line_column(text, offset));
    }
    out.push_back(std::move(*p));
  }
  return out;
}

std::string serialize_profiles(const std::vector<Profile>& profiles) {
  OJson arr = OJson::array();
  for (const auto& p : profiles) arr.push_back(profile_to_json(p));
  return dump_pretty(arr);
}

Result<std::string> sanitize_profile_name(std::string_view raw) {
  // Invalid UTF-8 is replaced first, which decode_at below relies on.
  std::string text = lossy_utf8(raw);
  // Trim first, controls second: a trailing "space + control" keeps its space.
  std::string_view s = trim_space(text);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    uint32_t c = decode_at(s, i, &len);
    // Drops C0 controls (0–31), DEL and the C1 controls (128–159): "a\tb" becomes "ab".
    if (!(c < 32 || (c >= 127 && c <= 159))) {
      out.append(s.substr(i, len));
      ++chars;
    }
    i += len;
  }
  // A name that was only spaces and controls is refused as empty.
  if (out.empty()) return CommandError::empty_name();
  // The limit counts kept code points, not bytes.
  if (chars > kMaxProfileNameChars)
    return CommandError::other("name too long (max " + std::to_string(kMaxProfileNameChars) + " characters)");
  return out;
}

}  // namespace lumenary
