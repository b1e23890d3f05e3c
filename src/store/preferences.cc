#include "store/preferences.h"

#include <sys/stat.h>

namespace lumenary {
namespace {

constexpr std::string_view kThemes[] = {"light", "dark", "system"};
constexpr std::string_view kLanguages[] = {"zh", "en", "ja"};

template <typename Enum, size_t N>
Result<Enum> enum_from_json(const OJson& v, const std::string_view (&ids)[N]) {
  if (!v.is_string()) return CommandError::serialization(invalid_type_error(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    if (s == ids[i]) return static_cast<Enum>(i);
  }
  return CommandError::serialization(unknown_variant_error(s, ids));
}

Result<bool> bool_from_json(const OJson& v) {
  if (!v.is_boolean()) return CommandError::serialization(invalid_type_error(v, "a boolean"));
  return v.get<bool>();
}

}  // namespace

OJson preferences_to_json(const Preferences& p) {
  OJson o = OJson::object();
  o["theme"] = kThemes[static_cast<int>(p.theme)];
  o["autoGenerateWrappers"] = p.auto_generate_wrappers;
  o["language"] = kLanguages[static_cast<int>(p.language)];
  o["firstRunCompleted"] = p.first_run_completed;
  o["globalShortcutsEnabled"] = p.global_shortcuts_enabled;
  o["lastLaunchedProfileId"] =
      p.last_launched_profile_id ? OJson(p.last_launched_profile_id->to_string()) : OJson(nullptr);
  o["autoPurgeCacheOnStop"] = p.auto_purge_cache_on_stop;
  return o;
}

Result<Preferences> preferences_from_json(const OJson& v) {
  if (!v.is_object()) return CommandError::serialization(invalid_type_error(v, "struct Preferences"));
  Preferences p;
  auto field = [&](std::string_view key) -> const OJson* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  if (const OJson* f = field("theme")) {
    auto t = enum_from_json<Theme>(*f, kThemes);
    if (!t) return t.error();
    p.theme = *t;
  }
  for (auto [key, target] : {std::pair<std::string_view, bool*>{"autoGenerateWrappers", &p.auto_generate_wrappers},
                             {"firstRunCompleted", &p.first_run_completed},
                             {"globalShortcutsEnabled", &p.global_shortcuts_enabled},
                             {"autoPurgeCacheOnStop", &p.auto_purge_cache_on_stop}}) {
    if (const OJson* f = field(key)) {
      auto b = bool_from_json(*f);
      if (!b) return b.error();
      *target = *b;
    }
  }
  if (const OJson* f = field("language")) {
    auto l = enum_from_json<Language>(*f, kLanguages);
    if (!l) return l.error();
    p.language = *l;
  }
  if (const OJson* f = field("lastLaunchedProfileId"); f && !f->is_null()) {
    if (!f->is_string()) return CommandError::serialization(invalid_type_error(*f, "a UUID string"));
    auto id = Uuid::parse(f->get_ref<const std::string&>());
    if (!id) return CommandError::serialization("UUID parsing failed: invalid UUID `" + f->get<std::string>() + "`");
    p.last_launched_profile_id = *id;
  }
  return p;
}

Preferences PreferencesStore::load(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  auto text = read_file(file);
  if (!text) return {};
  auto doc = parse_json(*text, nullptr);
  if (!doc) return {};
  auto prefs = preferences_from_json(*doc);
  return prefs ? *prefs : Preferences{};
}

PreferencesStore::PreferencesStore(fs::path file) : file_(std::move(file)), current_(load(file_)) {}

Preferences PreferencesStore::snapshot() {
  auto held = lock_recovering(mutex_);
  return current_;
}

Result<Preferences> PreferencesStore::replace(const Preferences& next) {
  auto held = lock_recovering(mutex_);
  current_ = next;
  LUMENARY_TRY(create_dir_all(file_.parent_path()));
  fs::path lock_path = file_;
  lock_path += ".lock";
  // Other Lumenary processes write this file too; the lock keeps their temp files apart.
  auto file_lock = FileLock::acquire(lock_path);
  if (!file_lock) return file_lock.error();
  LUMENARY_TRY(atomic_write_file(file_, dump_pretty(preferences_to_json(current_))));
  return current_;
}

}  // namespace lumenary
