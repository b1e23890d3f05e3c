/*
 * Parses update manifests and semantic versions from bytes in memory. parse_semver strips an
 * optional leading v, checks and then drops build metadata, splits the prerelease off, and
 * requires exactly three numeric core parts; compare_semver orders the results field by field.
 * parse_update_manifest requires a version that parses, then takes url and signature from the
 * target's "platforms" entry, or else from the top level. update_target builds the target name
 * from compile-time OS and architecture macros.
 */
#include "update/manifest.h"

#include <charconv>

namespace lumenary {

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<unsigned long long> numeric(std::string_view s) {
  // Leading zeros are refused ("01" gives nullopt, "0" is allowed), and from_chars reports
  // overflow past unsigned long long, so an overlong number also gives nullopt rather than a
  // wrapped value.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece: empty input gives one empty view, and "a..b" gives "a", "",
// "b". Empty identifiers therefore reach identifier_chars, which rejects them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

CommandError manifest_error(const std::string& why) {
  return CommandError::other("invalid update manifest: " + why);
}

std::optional<std::string> text_field(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build metadata after '+' is checked and then dropped, so "1.2.3+x.y" and "1.2.3" parse to the
  // same SemVer.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  // The prerelease starts at the first dash left after the '+' cut, and later dashes stay inside
  // identifiers, so "1.0.0-rc-1" has the single identifier "rc-1".
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto ma = numeric(core[0]), mi = numeric(core[1]), pa = numeric(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (dash != std::string_view::npos) {
    for (auto id : split(pre, '.')) {
      if (!identifier_chars(id)) return std::nullopt;
      // A numeric prerelease identifier may not have leading zeros ("01" is rejected), the same
      // rule numeric applies to the core parts.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks any of its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Digit strings without leading zeros compare by length first, then by text, which equals
    // numeric order and cannot overflow: "9" is below "10" because it is shorter.
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // When every shared identifier ties, the longer list is newer: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<UpdateManifest> parse_update_manifest(std::string_view json, std::string_view target) {
  std::string parse_error;
  std::optional<OJson> doc;
  try {
    doc = parse_json(json, &parse_error);
  } catch (const std::exception& e) {
    parse_error = e.what();  // a number out of range
  }
  if (!doc) return manifest_error(parse_error);
  if (!doc->is_object()) return manifest_error("expected a JSON object");
  UpdateManifest m;
  auto version = text_field(*doc, "version");
  // The version must parse as SemVer, but the stored string keeps its original form, including any
  // leading v or build metadata.
  if (!version || !parse_semver(*version)) return manifest_error("missing or malformed \"version\"");
  m.version = *version;
  m.notes = text_field(*doc, "notes").value_or("");
  m.pub_date = text_field(*doc, "pub_date").value_or("");
  auto platforms = doc->find("platforms");
  // An object entry for the target must carry both fields, or the whole manifest is rejected. A
  // missing or non-object entry falls through to the top-level fields.
  if (platforms != doc->end() && platforms->is_object()) {
    auto entry = platforms->find(std::string(target));
    if (entry != platforms->end() && entry->is_object()) {
      auto url = text_field(*entry, "url");
      auto sig = text_field(*entry, "signature");
      if (!url || !sig)
        return manifest_error("platform \"" + std::string(target) + "\" lacks url or signature");
      m.url = *url;
      m.signature = *sig;
    }
  }
  // The top-level fields are used only when no platform entry set a url, which includes an entry
  // whose url is an empty string.
  if (m.url.empty()) {
    auto url = text_field(*doc, "url");
    auto sig = text_field(*doc, "signature");
    if (!url || !sig) return manifest_error("no package for " + std::string(target));
    m.url = *url;
    m.signature = *sig;
  }
  m.raw = std::move(*doc);
  return m;
}

// Every non-Apple build is named linux here. An unlisted architecture gets the suffix "-unknown",
// so a manifest must name that target or supply top-level fields.
std::string update_target() {
#if defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__)
  return os + "-x86_64";
#elif defined(__aarch64__)
  return os + "-aarch64";
#elif defined(__i386__)
  return os + "-i686";
#elif defined(__arm__)
  return os + "-armv7";
#else
  return os + "-unknown";
#endif
}

}  // namespace lumenary
