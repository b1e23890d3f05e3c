/*
 * Resolves a command-line word to indexes of list_profiles entries in three stages, returning at
 * the first that has any match: exact id with ASCII case lowered, exact name after NFKC and
 * Unicode case folding, then a prefix of either. An optional app kind filters the entries first.
 */
#include "profile_ref.h"

#include <glib.h>

namespace lumenary {

namespace {

std::string normalized(std::string_view text) {
  gchar* out = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFKC);
  // Not UTF-8: compared byte for byte.
  if (out == nullptr) return std::string(text);
  std::string s(out);
  g_free(out);
  return s;
}

std::string casefolded(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
  gchar* out = g_utf8_casefold(text.data(), static_cast<gssize>(text.size()));
  std::string s(out);
  g_free(out);
  return s;
}

std::string lower_ascii(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string folded_name(std::string_view name) {
  // Folding can leave a string that is no longer in normal form ("ß" and the like).
  return normalized(casefolded(normalized(name)));
}

std::vector<size_t> match_profiles(const OJson& profiles, std::string_view word,
                                   std::optional<AppKind> kind) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < profiles.size(); ++i) {
    const OJson& p = profiles[i];
    if (kind) {
      auto k = kind_from_json(p.value("appKind", OJson()));
      // When a kind is given, entries whose appKind is missing or unreadable are skipped too.
      if (!k || *k != *kind) continue;
    }
    candidates.push_back(i);
  }
  // An empty word matches nothing, though it would be a prefix of every entry.
  if (word.empty()) return {};
  auto text = [&](size_t i, const char* key) {
    const OJson& v = profiles[i].value(key, OJson());
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  const std::string id_word = lower_ascii(word);
  const std::string name_word = folded_name(word);
  std::vector<size_t> found;
  for (size_t i : candidates) {
    // Example: the word "Work" hits id "work" and returns it alone, even if another profile is
    // named "Work".
    if (lower_ascii(text(i, "id")) == id_word) found.push_back(i);
  }
  if (!found.empty()) return found;
  for (size_t i : candidates) {
    if (folded_name(text(i, "name")) == name_word) found.push_back(i);
  }
  if (!found.empty()) return found;
  // Each index is pushed at most once, since both prefixes are tested in one condition.
  for (size_t i : candidates) {
    if (lower_ascii(text(i, "id")).starts_with(id_word) ||
        folded_name(text(i, "name")).starts_with(name_word))
      found.push_back(i);
  }
  return found;
}

}  // namespace lumenary
