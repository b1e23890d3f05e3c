#include "process/process_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/sync.h"
#include "core/text.h"
#include "process/runner.h"

namespace lumenary {

namespace {

struct ProcessTableCache {
  RecoverableMutex mutex;
  std::shared_ptr<ProcessTable> table;
  // The table last dropped while no reader held it: the next refill on Linux reuses its strings.
  std::shared_ptr<ProcessTable> spare;
  std::chrono::steady_clock::time_point instant;
  SnapshotClock clock;
  // Counts installs and invalidations: a reader that waited for another's refill takes its table
  // when one was installed after the reader came.
  uint64_t generation = 0;
  // One refill at a time: concurrent readers of a stale table wait for it instead of each
  // scanning /proc.
  std::mutex refill;

  // Holds the mutex. Only the cache hands out the table, so a count of one means no reader has it.
  void retire_table() {
    if (table && table.use_count() == 1) spare = std::move(table);
    table.reset();
  }
};

ProcessTableCache& table_cache() {
  static ProcessTableCache cache;
  return cache;
}

constexpr auto kCacheLifetime = std::chrono::milliseconds(250);
// While another reader refills, a table this young is answered at once: waiting out a refill put
// its whole length on the slowest requests, and a table a second old still shows what runs.
constexpr auto kAnsweredWhileRefilling = std::chrono::seconds(1);

constexpr std::string_view kUserDataDirFlag = "--user-data-dir=";

// The isolation variables of the command-line kinds and the sub-folder their value ends in.
constexpr std::pair<std::string_view, std::string_view> kIsolationSuffixes[] = {
    {"CODEX_HOME=", "/codex-home"},
    {"CLAUDE_CONFIG_DIR=", "/claude-home"},
};

// "NAME=" at the start of `text`, NAME shaped like an environment variable's name.
bool starts_with_variable(std::string_view text) {
  auto first = [](char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (text.empty() || !first(text.front())) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') return true;
    if (!first(c) && !(c >= '0' && c <= '9')) return false;
  }
  return false;
}

// Where an unquoted value ends: before " --", or before " NAME=" where the environment that
// `ps` appends after the arguments begins.
size_t unquoted_value_end(std::string_view v) {
  for (size_t at = v.find(' '); at != std::string_view::npos; at = v.find(' ', at + 1)) {
    std::string_view next = v.substr(at + 1);
    if (next.starts_with("--") || starts_with_variable(next)) return at;
  }
  return v.size();
}

std::optional<std::string> user_data_dir_in_text(std::string_view command) {
  size_t at = command.find(kUserDataDirFlag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = trim_start_space(command.substr(at + kUserDataDirFlag.size()));
  std::string_view value;
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
    std::string_view inner = v.substr(1);
    value = inner.substr(0, inner.find(v.front()));
  } else {
    value = v.substr(0, unquoted_value_end(v));
  }
  value = trim_space(value);
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && is_quote(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_quote(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Calls `each` with every NUL-terminated word until it returns true.
template <typename Fn>
bool any_word(std::string_view words, Fn each) {
  while (!words.empty()) {
    size_t end = words.find('\0');
    if (end == std::string_view::npos) end = words.size();
    if (each(words.substr(0, end))) return true;
    words.remove_prefix(std::min(end + 1, words.size()));
  }
  return false;
}

// The argument words joined by spaces, as the text form shows them, without the environment.
std::string argument_text(const ProcessEntry& entry) {
  std::string text(entry.args);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::optional<std::string> data_dir_from_words(const ProcessEntry& entry) {
  std::optional<std::string> found;
  bool flag_word = any_word(entry.args, [&](std::string_view word) {
    if (!word.starts_with(kUserDataDirFlag)) return false;
    word.remove_prefix(kUserDataDirFlag.size());
    if (!word.empty()) found = lossy_utf8(word);
    return true;
  });
  if (found) return found;
  // A program that rewrote its own title (Chromium's helpers do) has one word left, spaces and
  // all; its argument text still holds no environment.
  const bool rewritten =
      entry.args.find('\0') + 1 == entry.args.size() && entry.args.find(' ') != std::string::npos;
  if (!flag_word && rewritten) {
    if (auto value = user_data_dir_in_text(lossy_utf8(argument_text(entry)))) return value;
  }
  for (const auto& pair : kIsolationSuffixes) {
    const std::string_view key = pair.first, suffix = pair.second;
    any_word(entry.env, [&](std::string_view word) {
      if (!word.starts_with(key)) return false;
      std::string_view value = word.substr(key.size());
      while (value.size() > 1 && value.back() == '/') value.remove_suffix(1);
      if (value.size() > suffix.size() && value.ends_with(suffix)) {
        found = lossy_utf8(value.substr(0, value.size() - suffix.size()));
      }
      return true;  // the first definition is the one the program sees
    });
    if (found) return found;
  }
  return std::nullopt;
}

bool contains_word_path(std::string_view text, std::string_view program) {
  if (text == program) return true;
  std::string spaced = " " + std::string(program) + " ";
  return text.starts_with(spaced.substr(1)) || text.find(spaced) != std::string_view::npos ||
         text.ends_with(spaced.substr(0, spaced.size() - 1));
}

bool matches_identity(const ProcessEntry& entry, const AppIdentity& identity) {
  if (identity.empty()) return false;
  // Only the arguments count where they are known: a shell whose environment mentions the install
  // folder (PATH, OLDPWD) is not one of the app's processes.
  const std::string args_text = entry.has_words() ? argument_text(entry) : std::string();
  std::string_view text = entry.has_words() ? std::string_view(args_text) : std::string_view(entry.command);
  auto contains = [&](const std::string& needle) { return text.find(needle) != std::string_view::npos; };
  if (std::any_of(identity.install_dirs.begin(), identity.install_dirs.end(), contains)) return true;
  if (std::any_of(identity.mount_markers.begin(), identity.mount_markers.end(), contains)) return true;
  for (const std::string& id : identity.flatpak_ids) {
    const std::string mark = "FLATPAK_ID=" + id;
    if (entry.has_words()) {
      bool hit = false;
      any_word(entry.env, [&](std::string_view word) {
        hit = word == mark;
        return hit;
      });
      if (hit) return true;
    } else if (entry.command.find(" " + mark + " ") != std::string::npos ||
               entry.command.ends_with(" " + mark)) {
      return true;
    }
  }
  for (const std::string& program : identity.programs) {
    if (entry.has_words()) {
      // The program itself, or a script run by its interpreter.
      int index = 0;
      bool hit = false;
      any_word(entry.args, [&](std::string_view word) {
        hit = word == program;
        return hit || ++index == 2;
      });
      if (hit) return true;
    } else if (contains_word_path(text, program)) {
      return true;
    }
  }
  return false;
}

}  // namespace

OJson running_instance_json(const RunningInstance& instance) {
  OJson o = OJson::object();
  o["pid"] = instance.pid;
  o["dataDir"] = instance.data_dir;
  return o;
}

bool environment_matters(std::string_view args, std::string_view env) {
  auto in_args = [&](std::string_view needle) { return args.find(needle) != std::string_view::npos; };
  // Every command rule needs one of these in the arguments (is_app_process, the data folder flag).
  if (in_args(kUserDataDirFlag) || in_args("Launcher")) return true;
  for (AppKind kind : kAllKinds) {
    if (in_args(kind_flavor(kind) == AppFlavor::Cli ? command_name(kind) : bundle_folder_name(kind)))
      return true;
  }
  for (const auto& pair : kIsolationSuffixes) {
    const std::string_view key = pair.first;
    for (size_t at = env.find(key); at != std::string_view::npos; at = env.find(key, at + 1)) {
      if (at == 0 || env[at - 1] == '\0') return true;
    }
  }
  return false;
}

ProcessTable read_process_table(const Platform& platform) {
  return platform.is_macos() ? read_ps_table(platform.tools.ps) : read_proc_table();
}

ProcessSnapshot process_snapshot(const Platform& platform) {
  ProcessTableCache& cache = table_cache();
  auto younger_than = [&](std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration life) {
    if (!cache.table) return false;
    auto age = now > cache.instant ? now - cache.instant : std::chrono::steady_clock::duration::zero();
    return age < life;
  };
  auto fresh = [&](std::chrono::steady_clock::time_point now) { return younger_than(now, kCacheLifetime); };
  uint64_t seen = 0;
  {
    auto guard = lock_recovering(cache.mutex);
    if (fresh(cache.clock ? cache.clock() : std::chrono::steady_clock::now())) return cache.table;
    seen = cache.generation;
  }
  std::unique_lock refilling(cache.refill, std::try_to_lock);
  if (!refilling.owns_lock()) {
    {
      auto guard = lock_recovering(cache.mutex);
      auto now = cache.clock ? cache.clock() : std::chrono::steady_clock::now();
      if (younger_than(now, kAnsweredWhileRefilling)) return cache.table;
    }
    refilling.lock();
  }
  std::chrono::steady_clock::time_point now;
  uint64_t started = 0;
  std::shared_ptr<ProcessTable> table;
  {
    auto guard = lock_recovering(cache.mutex);
    // Installed while this reader waited, by a refill that began after the last invalidation.
    if (cache.table && cache.generation != seen) return cache.table;
    now = cache.clock ? cache.clock() : std::chrono::steady_clock::now();
    if (fresh(now)) return cache.table;
    started = cache.generation;
    if (!platform.is_macos()) table = std::move(cache.spare);
  }
  // Shared, never copied: with environments a full table runs to megabytes, and copying it cost
  // a third of a refill.
  if (!platform.is_macos()) {
    if (!table) table = std::make_shared<ProcessTable>();
    read_proc_table_into(*table);
  } else {
    table = std::make_shared<ProcessTable>(read_process_table(platform));
  }
  auto guard = lock_recovering(cache.mutex);
  // An invalidation during the scan means the table may predate what it was meant to show.
  if (cache.generation == started) {
    cache.retire_table();
    cache.table = table;
    cache.instant = now;
    ++cache.generation;
  }
  return table;
}

void invalidate_process_snapshot() {
  ProcessTableCache& cache = table_cache();
  auto guard = lock_recovering(cache.mutex);
  cache.retire_table();
  ++cache.generation;
}

void set_process_snapshot_clock(SnapshotClock clock) {
  ProcessTableCache& cache = table_cache();
  auto guard = lock_recovering(cache.mutex);
  cache.clock = std::move(clock);
}

std::optional<std::string> extract_data_dir(std::string_view command) {
  if (auto value = user_data_dir_in_text(command)) return value;
  for (const auto& [key, suffix] : kIsolationSuffixes) {
    size_t at = command.find(key);
    if (at == std::string_view::npos) continue;
    std::string_view rest = command.substr(at + key.size());
    size_t end = rest.find(suffix);
    if (end != std::string_view::npos && end > 0) return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

std::optional<std::string> extract_data_dir(const ProcessEntry& entry) {
  return entry.has_words() ? data_dir_from_words(entry) : extract_data_dir(entry.command);
}

std::set<std::string> running_data_dirs(const Platform& platform) {
  std::set<std::string> dirs;
  ProcessSnapshot snapshot = process_snapshot(platform);
  for (const ProcessEntry& entry : *snapshot) {
    if (auto dir = extract_data_dir(entry)) dirs.insert(std::move(*dir));
  }
  return dirs;
}

std::vector<RunningInstance> list_running_instances(const Platform& platform) {
  std::vector<RunningInstance> instances;
  ProcessSnapshot snapshot = process_snapshot(platform);
  for (const ProcessEntry& entry : *snapshot) {
    if (auto dir = extract_data_dir(entry)) instances.push_back({entry.pid, std::move(*dir)});
  }
  return instances;
}

bool is_app_process(std::string_view command, AppKind kind) {
  auto contains = [&](std::string_view needle) { return command.find(needle) != std::string_view::npos; };
  if (kind == AppKind::Claude || kind == AppKind::Codex) {
    std::string bundle = "/" + std::string(bundle_folder_name(kind));
    std::string_view identifier = kind == AppKind::Claude ? "claude" : "codex";
    return contains(bundle + "/Contents/MacOS/" + std::string(default_executable(kind))) ||
           contains(bundle + "/Contents/Frameworks/") ||
           contains(bundle + "/Contents/Resources/" + std::string(identifier)) ||
           contains("/LumenaryLauncher") || contains("/FernwickLauncher");
  }
  std::string name(command_name(kind));
  return command.starts_with(name + " ") || command == name || contains(" " + name + " ") ||
         contains("/" + name + " ") || command.ends_with("/" + name);
}

std::vector<std::string> data_dir_aliases(std::string_view data_dir) {
  std::vector<std::string> aliases{std::string(data_dir)};
  std::string other;
  if (data_dir.size() >= 13 && data_dir.starts_with("/private/var/")) {
    other = "/var/" + std::string(data_dir.substr(13));
  } else if (data_dir.size() >= 5 && data_dir.starts_with("/var/")) {
    other = "/private/var/" + std::string(data_dir.substr(5));
  } else {
    return aliases;
  }
  if (other != aliases.front()) aliases.push_back(std::move(other));
  return aliases;
}

bool is_app_process(const ProcessEntry& entry, AppKind kind, const AppIdentity& identity) {
  const std::string args_text = entry.has_words() ? argument_text(entry) : std::string();
  if (is_app_process(entry.has_words() ? std::string_view(args_text) : std::string_view(entry.command), kind))
    return true;
  return kind_flavor(kind) == AppFlavor::Desktop && matches_identity(entry, identity);
}

ProcessTable find_profile_processes(const ProcessTable& table, std::string_view data_dir, AppKind kind,
                                    const AppIdentity& identity) {
  const std::vector<std::string> candidates = data_dir_aliases(data_dir);
  std::unordered_set<uint32_t> members;
  std::vector<const ProcessEntry*> family;
  for (const ProcessEntry& entry : table) {
    if (!is_app_process(entry, kind, identity)) continue;
    family.push_back(&entry);
    // The folder read from the process, never a substring of its text: /x/p1 is inside /x/p10,
    // and "/" is inside every command.
    auto own = extract_data_dir(entry);
    if (own && std::find(candidates.begin(), candidates.end(), *own) != candidates.end()) {
      members.insert(entry.pid);
    }
  }
  for (bool added = true; added;) {
    added = false;
    for (const ProcessEntry* entry : family) {
      if (!members.contains(entry->pid) && members.contains(entry->ppid)) {
        members.insert(entry->pid);
        added = true;
      }
    }
  }
  ProcessTable result;
  for (const ProcessEntry& entry : table) {
    if (members.contains(entry.pid)) result.push_back(entry);
  }
  return result;
}

ProcessTable find_other_folder_users(const ProcessTable& table, std::string_view data_dir, AppKind kind,
                                     const AppIdentity& identity) {
  const std::vector<std::string> candidates = data_dir_aliases(data_dir);
  std::unordered_set<uint32_t> own;
  for (const ProcessEntry& entry : find_profile_processes(table, data_dir, kind, identity))
    own.insert(entry.pid);
  ProcessTable others;
  for (const ProcessEntry& entry : table) {
    if (own.contains(entry.pid)) continue;
    auto dir = extract_data_dir(entry);
    if (dir && std::find(candidates.begin(), candidates.end(), *dir) != candidates.end())
      others.push_back(entry);
  }
  return others;
}

std::string command_without_environment(const ProcessEntry& entry) {
  if (entry.has_words()) return lossy_utf8(argument_text(entry));
  std::string_view text = entry.command;
  for (size_t at = text.find(' '); at != std::string_view::npos; at = text.find(' ', at + 1)) {
    if (starts_with_variable(text.substr(at + 1))) return std::string(text.substr(0, at));
  }
  return std::string(text);
}

int kill_order_rank(std::string_view command) {
  static constexpr std::string_view kMarks[] = {"/Contents/MacOS/", " Helper", "chrome_crashpad_handler",
                                                "/Contents/Resources/"};
  for (int rank = 0; rank < 4; ++rank) {
    if (command.find(kMarks[rank]) != std::string_view::npos) return rank;
  }
  return 4;
}

}  // namespace lumenary
