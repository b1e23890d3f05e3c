/*
 * Converts Preferences to and from JSON and keeps one copy in memory in step with
 * preferences.json, which several processes share. Every public store method takes mutex_ first.
 * snapshot re-reads the file only when its FileStamp differs from stamp_; replace and modify write
 * it crash-safely while holding a lock file beside it, then record the new stamp. Content that
 * cannot be read or decoded never replaces what is held.
 */
#include "store/preferences.h"

#include <sys/stat.h>

namespace lumenary {
namespace {

// Listed in enumerator order: the reader turns a position into the enumerator and the writer
// indexes by it, so both lists must follow the enums.
constexpr std::string_view kThemes[] = {"light", "dark", "system"};
constexpr std::string_view kLanguages[] = {"zh", "en", "ja"};

template <typename Enum, size_t N>
Result<Enum> enum_from_json(const OJson& v, const std::string_view (&ids)[N]) {
  if (!v.is_string()) return CommandError::serialization(invalid_type_error(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < N; ++i) {
    // The match's position is the enumerator: "dark" is at 1, giving Theme::Dark.
    if (s == ids[i]) return static_cast<Enum>(i);
  }
  return CommandError::serialization(unknown_variant_error(s, ids));
}

Result<bool> bool_from_json(const OJson& v) {
  if (!v.is_boolean()) return CommandError::serialization(invalid_type_error(v, "a boolean"));
  return v.get<bool>();
}

std::optional<Preferences> read_preferences(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  // A FIFO or device never blocks or floods the program: it reads as a broken file.
  auto text = read_regular_file(file);
  // A NUL byte would end the JSON reader's text early: the file is damaged, not shorter.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  auto doc = parse_json(*text, nullptr);
  if (!doc) return std::nullopt;
  // A single invalid field discards the whole file, not just that setting.
  auto prefs = preferences_from_json(*doc);
  if (!prefs) return std::nullopt;
  return *prefs;
}

fs::path lock_file_for(const fs::path& file) {
  // preferences.json gives preferences.json.lock, a separate file beside it.
  fs::path p = file;
  p += ".lock";
  return p;
}

}  // namespace

OJson preferences_to_json(const Preferences& p) {
  OJson o = OJson::object();
  o["theme"] = kThemes[static_cast<size_t>(p.theme)];
  o["autoGenerateWrappers"] = p.auto_generate_wrappers;
  o["language"] = kLanguages[static_cast<size_t>(p.language)];
  o["firstRunCompleted"] = p.first_run_completed;
  o["globalShortcutsEnabled"] = p.global_shortcuts_enabled;
  // No id is written as null, which the reader takes as absent.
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
  // The four booleans share one loop; the first bad value met, in this order, is the error
  // returned.
  for (auto [key, target] :
       {std::pair<std::string_view, bool*>{"autoGenerateWrappers", &p.auto_generate_wrappers},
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
    const auto& text = f->get_ref<const std::string&>();
    auto id = Uuid::parse(text);
    if (!id) return CommandError::serialization("UUID parsing failed: invalid UUID `" + text + "`");
    p.last_launched_profile_id = *id;
  }
  return p;
}

Preferences PreferencesStore::load(const fs::path& file) {
  return read_preferences(file).value_or(Preferences{});
}

PreferencesStore::PreferencesStore(fs::path file) : file_(std::move(file)) {
  // Stamp before reading: a replacement landing in between is then picked up by the next refresh.
  stamp_ = FileStamp::of(file_);
  current_ = load(file_);
}

// An unchanged stamp skips the read. A file that fails to read keeps the held settings, but its
// stamp is still recorded, so it is not read again until it changes.
void PreferencesStore::refresh_locked() {
  FileStamp now = FileStamp::of(file_);
  if (now == stamp_) return;
  if (auto fresh = read_preferences(file_)) current_ = *fresh;
  stamp_ = now;
}

Preferences PreferencesStore::snapshot() {
  auto held = lock_recovering(mutex_);
  refresh_locked();
  return current_;
}

Result<Preferences> PreferencesStore::store_locked(const Preferences& next) {
  // Set before any I/O, so a failed write still leaves the new settings in memory.
  current_ = next;
  LUMENARY_TRY(create_dir_all(file_.parent_path()));
  // Other Lumenary processes write this file too; the lock keeps their temp files apart.
  auto file_lock = FileLock::acquire(lock_file_for(file_));
  if (!file_lock) return file_lock.error();
  LUMENARY_TRY(atomic_write_store_file(file_, dump_pretty(preferences_to_json(current_)), LinkMode::Follow));
  // Recording the stamp of this process's own write keeps the next refresh from reading it back as
  // a change.
  stamp_ = FileStamp::of(file_);
  return current_;
}

Result<Preferences> PreferencesStore::replace(const Preferences& next) {
  auto held = lock_recovering(mutex_);
  // No refresh first: whatever another process wrote since the last read is overwritten.
  return store_locked(next);
}

Result<Preferences> PreferencesStore::modify(const std::function<void(Preferences&)>& change) {
  auto held = lock_recovering(mutex_);
  std::optional<CommandError> failure;
  // A failure to make the folder or take the lock is only recorded; the change is still applied in
  // memory and the error returned afterwards, without writing.
  if (auto made = create_dir_all(file_.parent_path()); !made) failure = made.error();
  std::optional<FileLock> file_lock;
  if (!failure) {
    auto acquired = FileLock::acquire(lock_file_for(file_));
    if (acquired) {
      file_lock.emplace(std::move(acquired).value());
    } else {
      failure = acquired.error();
    }
  }
  // Read under the file lock, so writes made by others before the lock was taken become the base
  // of the change.
  refresh_locked();
  // Like replace: the in-memory settings take the change even when it cannot be written.
  change(current_);
  if (failure) return *failure;
  LUMENARY_TRY(atomic_write_store_file(file_, dump_pretty(preferences_to_json(current_)), LinkMode::Follow));
  stamp_ = FileStamp::of(file_);
  return current_;
}

}  // namespace lumenary
