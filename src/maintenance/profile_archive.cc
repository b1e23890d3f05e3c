/*
 * Exports a profile to one archive file and imports such a file as a new profile, placing the
 * result so that a crash leaves either the old state or a complete one. Export writes through a
 * locked temporary file beside the target, unnamed where O_TMPFILE works. The ArchivePort fills
 * it, using a manifest built from the pack counts, and the file is then fsynced and renamed over
 * the target. Import validates the manifest and unpacks into a locked staging folder carrying an
 * unfinished mark. Under the store lock it renames that folder to a new data folder, saves the
 * profile, and only then drops the mark. Leftovers are found by the temporary prefix, the staging
 * prefix or the mark, and are removed only when no live run holds their flock.
 */
#include "maintenance/profile_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/tree_walk.h"
#include "maintenance/cache_purge.h"
#include "maintenance/progress.h"
#include "process/process_table.h"
#include "store/owned_data.h"

namespace lumenary {

namespace {

// Inside a staging folder and a data folder whose import has not been recorded yet.
constexpr const char* kUnfinishedMark = ".lumenary-import-unfinished";
// Entries of the kind folder starting with this are staging folders; clean_import_leftovers
// removes any that no import holds locked.
constexpr std::string_view kStagingPrefix = ".import-";
// The most manifest text (1 MiB) the port is asked to read from the archive.
constexpr size_t kManifestLimit = 1 << 20;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" stored as C3 A9
// counts as 1; no validation is done.
size_t code_points(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Ten characters drawn from the 36 letters and digits, from a per-thread generator seeded once;
// used to name an unnamed archive when it must be linked in.
std::string random_suffix() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < 10; ++i) out += kChars[gen() % (sizeof kChars - 1)];
  return out;
}

// fsync on a folder makes a rename or new entry in it survive a crash; a folder that cannot be
// opened is skipped without an error.
void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The prefix of the temporary files an export of `target` writes beside it.
std::string export_temp_prefix(const fs::path& target) {
  // The leading dot hides the files; a target "a.tar.zst" gives ".a.tar.zst.lumenary-", followed
  // by six mkostemp characters or ten from random_suffix.
  return "." + target.filename().string() + ".lumenary-";
}

// Removes temporary files an interrupted export of the same target left; one that another export
// still holds locked is its own.
void clean_export_leftovers(const fs::path& target) {
  const std::string prefix = export_temp_prefix(target);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    // A name equal to the bare prefix, or not starting with it, is not an export's temporary file.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    // O_NOFOLLOW with the regular-file check keeps links and folders out, and O_NONBLOCK keeps the
    // open from waiting on a fifo.
    int fd = ::open(e.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A flock is released when its holder's descriptor closes, so a lock that can be taken means
    // no export owns the file any more; a held one belongs to a running export and is kept.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(e.path().c_str());
    }
    ::close(fd);
  }
}

// The archive being written: unnamed until it is complete where the system allows, else under a
// temporary name; locked either way, so a cleaner leaves it alone.
struct TempArchive {
  Fd fd;
  fs::path named;  // empty while unnamed
  TempArchive() = default;
  // Clearing the source's name stops the moved-from object's destructor from unlinking the file
  // the new owner now holds.
  TempArchive(TempArchive&& o) noexcept : fd(std::move(o.fd)), named(std::move(o.named)) { o.named.clear(); }
  TempArchive& operator=(TempArchive&&) = delete;
  // An archive that was never published (error or cancel) is unlinked here; an unnamed one
  // disappears when its descriptor closes.
  ~TempArchive() {
    if (!named.empty()) ::unlink(named.c_str());
  }
};

// The exclusive flock taken before returning is what clean_export_leftovers tests, so a concurrent
// export's cleanup skips this file.
Result<TempArchive> open_temp_archive(const fs::path& target) {
  TempArchive t;
  const fs::path dir = target.parent_path();
#if defined(O_TMPFILE)
  // O_TMPFILE makes a file with no name in the target's folder, so nothing visible remains if the
  // process dies; if unsupported or refused, the descriptor stays invalid and a named mkostemp
  // file is used instead.
  t.fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
#endif
  if (t.fd.get() < 0) {
    std::string templ = (dir / (export_temp_prefix(target) + "XXXXXX")).string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    // mkostemp replaces the trailing XXXXXX inside buf, which is why the final name is read back
    // from buf.
    t.fd.reset(::mkostemp(buf.data(), O_CLOEXEC));
    if (t.fd.get() < 0) return CommandError::io_errno(errno);
    t.named = buf.data();
  }
  ::flock(t.fd.get(), LOCK_EX);
  return t;
}

// Gives the finished archive the target's name in one rename.
Status publish_archive(TempArchive& t, const fs::path& target) {
  // The data is forced to disk before the rename makes it visible under the target's name, so a
  // crash cannot leave a renamed but partly written archive.
  if (::fsync(t.fd.get()) != 0) return CommandError::io_errno(errno);
  if (t.named.empty()) {
    fs::path named = target.parent_path() / (export_temp_prefix(target) + random_suffix());
    // An unnamed file gets a name by linking its /proc/self/fd entry with AT_SYMLINK_FOLLOW; if
    // that fails the error is returned and the file stays unnamed.
    std::string proc = "/proc/self/fd/" + std::to_string(t.fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return CommandError::io_errno(errno);
    t.named = named;
  }
  // On one filesystem rename replaces the target atomically, so readers see either the previous
  // file or the whole new archive.
  if (::rename(t.named.c_str(), target.c_str()) != 0) return CommandError::io_errno(errno);
  // Cleared so the destructor does not unlink the file that now sits at the target.
  t.named.clear();
  sync_dir(target.parent_path());
  return ok_status();
}

// Built only when the port calls request.manifest, because the data counts are known only then;
// the importer reads back everything here except lumenaryVersion and exportedAt, and uses
// lumenaryVersion only in its "newer Lumenary" message.
OJson manifest_json(const Profile& profile, bool include_data, const PackCounts& counts) {
  OJson m = OJson::object();
  m["format"] = std::string(kProfileArchiveTag);
  m["formatVersion"] = kProfileArchiveFormat;
  m["lumenaryVersion"] = LUMENARY_VERSION;
  m["kind"] = std::string(kind_id(profile.app_kind));
  m["profile"] = profile_to_json(profile);
  m["includesData"] = include_data;
  m["dataFiles"] = counts.files;
  m["dataBytes"] = counts.bytes;
  m["exportedAt"] = Timestamp::now().to_rfc3339();
  return m;
}

// Flushes the filesystem of a folder being filled, on a thread of its own, each time enough
// new data was written, so the disk writes while the unpack goes on and the sync that makes the
// import durable finds little left to write.
class BackgroundFlush {
 public:
  // 8 MiB of newly written data between two flush requests.
  static constexpr uint64_t kEvery = uint64_t{8} << 20;

  // The thread is started only on Linux; elsewhere thread_ is never joinable, written() only sets
  // due_, and the destructor has nothing to join.
  explicit BackgroundFlush(int dir_fd) : fd_(dir_fd) {
#if defined(__linux__)
    thread_ = std::thread([this] { run(); });
#endif
  }
  // stop_ is set under the mutex so the waiting thread cannot miss it between its predicate check
  // and its wait; a syncfs already running finishes before join returns.
  ~BackgroundFlush() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // `written` grows as the unpack goes on.
  void written(uint64_t bytes) {
    // asked_ is touched only by the writing thread, so it needs no lock. With asked_ at 0, a
    // report of 8 MiB triggers a request and the next one comes at 16 MiB or more.
    if (bytes < asked_ + kEvery) return;
    asked_ = bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // due_ is a flag, so several requests made during one syncfs merge into a single further
      // flush.
      due_ = true;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return due_ || stop_; });
      // A stop wins even when a flush request is still pending.
      if (stop_) return;
      due_ = false;
      // The mutex is released during syncfs so written() and the destructor are not blocked behind
      // a slow flush.
      lock.unlock();
#if defined(__linux__)
      ::syncfs(fd_);
#endif
      lock.lock();
    }
  }

  // Borrowed: the import's staging descriptor, which is declared before this object and therefore
  // outlives it.
  int fd_;
  uint64_t asked_ = 0;  // the writer's own
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;
};

CommandError cancelled_error() {
  return CommandError::other(std::string(kArchiveCancelled));
}

// The defaults hold for fields the manifest may omit or give with a wrong type (colour,
// includesData, the counts); kind and name have no fallback, since the reader refuses archives
// without them.
struct ImportManifest {
  AppKind kind = AppKind::Claude;
  std::string name;
  ProfileColor color = ProfileColor::Orange;
  bool includes_data = false;
  uint64_t data_files = 0;
  uint64_t data_bytes = 0;
};

// Every structural problem (not JSON, wrong tag, bad version, unknown kind, missing or rejected
// name) gives the same "not a Lumenary profile archive" error. Only a version above
// kProfileArchiveFormat gets its own message, naming the writer's version when the manifest
// carries it.
Result<ImportManifest> read_import_manifest(ArchivePort& port, const std::string& archive) {
  auto text = port.read_manifest(archive, kManifestLimit);
  if (!text) return text.error();
  const CommandError foreign = CommandError::other("not a Lumenary profile archive: " + archive);
  auto doc = parse_json(*text, nullptr);
  if (!doc || !doc->is_object()) return foreign;
  auto field = [&doc](const char* key) -> const OJson* {
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const OJson* tag = field("format");
  if (!tag || !tag->is_string() || tag->get<std::string>() != kProfileArchiveTag) return foreign;
  const OJson* version = field("formatVersion");
  // A version of 0 or below counts as foreign, just like a missing or non-integer one.
  if (!version || !version->is_number_integer() || version->get<int64_t>() < 1) return foreign;
  if (version->get<int64_t>() > kProfileArchiveFormat) {
    std::string made_by;
    if (const OJson* v = field("lumenaryVersion"); v && v->is_string()) made_by = " " + v->get<std::string>();
    return CommandError::other("this archive was made by a newer Lumenary" + made_by + " (format " +
                               std::to_string(version->get<int64_t>()) + "); update Lumenary to import it");
  }
  ImportManifest m;
  const OJson* kind = field("kind");
  const OJson* profile = field("profile");
  if (!kind || !kind->is_string() || !profile || !profile->is_object()) return foreign;
  auto parsed_kind = parse_kind(kind->get<std::string>());
  if (!parsed_kind) return foreign;
  m.kind = *parsed_kind;
  auto name_it = profile->find("name");
  if (name_it == profile->end() || !name_it->is_string()) return foreign;
  auto name = sanitize_profile_name(name_it->get<std::string>());
  if (!name) return foreign;
  m.name = *name;
  // An unknown or mistyped colour keeps the default instead of refusing the archive.
  if (auto c = profile->find("color"); c != profile->end() && c->is_string()) {
    if (auto color = parse_color(c->get<std::string>())) m.color = *color;
  }
  if (const OJson* d = field("includesData"); d && d->is_boolean()) m.includes_data = d->get<bool>();
  // Counts must be non-negative JSON integers, otherwise they stay 0; the import uses data_files
  // only as the progress total.
  if (const OJson* f = field("dataFiles"); f && f->is_number_unsigned()) m.data_files = f->get<uint64_t>();
  if (const OJson* b = field("dataBytes"); b && b->is_number_unsigned()) m.data_bytes = b->get<uint64_t>();
  return m;
}

// True only for a real folder (never through a link) that directly contains the mark as a regular
// file.
bool holds_mark(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool marked = ::fstatat(fd, kUnfinishedMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return marked;
}

// Whether no other import holds the folder `name` of `dirfd` locked (it then stays locked by the
// returned descriptor's holder until that closes).
Fd lock_if_free(int dirfd, const char* name) {
  // The lock lasts as long as the returned Fd stays open; an invalid Fd means the entry is not a
  // folder that could be opened, or another import's LOCK_NB flock is in the way.
  Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

}  // namespace

// Tries " (2)", " (3)" and so on in turn, shortening the base so base plus suffix fits
// kMaxProfileNameChars; with a name already at the limit, " (2)" costs the base four code points.
std::string unique_profile_name(ProfileStore::Guard& guard, AppKind kind, const std::string& name) {
  if (!guard.name_taken(kind, name, std::nullopt)) return name;
  for (unsigned n = 2;; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::string base = name;
    // Keep the result within the name limit (counted in code points; the suffix is ASCII).
    while (!base.empty() && code_points(base) + suffix.size() > kMaxProfileNameChars) {
      // After a byte is dropped, trailing continuation bytes go, then a non-ASCII lead byte, so
      // characters leave whole and the base stays valid UTF-8; for a base ending in "é" (C3 A9),
      // A9 is popped first and C3 goes through the lead-byte check.
      base.pop_back();
      while (!base.empty() && (static_cast<unsigned char>(base.back()) & 0xC0) == 0x80) base.pop_back();
      if (!base.empty() && (static_cast<unsigned char>(base.back()) & 0x80) != 0) base.pop_back();
    }
    std::string candidate = base + suffix;
    if (!guard.name_taken(kind, candidate, std::nullopt)) return candidate;
  }
}

// Entries with the staging prefix are candidates outright; other entries only if they hold the
// mark. A marked folder that a stored profile names was saved before the crash, so only its mark
// goes and the folder stays. Every removal first takes the folder's flock, so a live import's
// folder survives; listing and removal errors are ignored.
void clean_import_leftovers(const fs::path& kind_dir, const std::vector<Profile>& profiles) {
  int dirfd = ::open(kind_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return;
  std::vector<Listed> entries;
  (void)list_entries(dirfd, entries);
  for (const Listed& e : entries) {
    const bool staging = e.name.compare(0, kStagingPrefix.size(), kStagingPrefix) == 0;
    if (!staging) {
      if (!holds_mark(dirfd, e.name.c_str())) continue;
      const std::string path = path_text(kind_dir / e.name);
      bool named = false;
      // Matched as text against each stored data_dir, which import writes as path_text of a path
      // in this same kind folder.
      for (const Profile& p : profiles) named = named || p.data_dir == path;
      if (named) {
        // Recorded, then interrupted before its mark went: the import is complete.
        int fd = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
          ::unlinkat(fd, kUnfinishedMark, 0);
          ::close(fd);
        }
        continue;
      }
    }
    // The lock stays held by `held` through remove_entry, so another import cannot take the folder
    // between the check and the removal.
    Fd held = lock_if_free(dirfd, e.name.c_str());
    if (held.get() < 0) continue;
    (void)remove_entry(dirfd, e.name.c_str());
  }
  ::close(dirfd);
}

// Copies the profile and the profile list under the store lock and then releases it, so the long
// pack runs against that snapshot without blocking the store.
Result<OJson> export_profile(AppCtx& ctx, ArchivePort& port, const Uuid& id, const std::string& target_text,
                             bool include_data) {
  fs::path target(target_text);
  // The target must name a file, so "/", "/a/." and "/a/.." are refused.
  if (target_text.empty() || !target.is_absolute() || target.filename().empty() || target.filename() == "." ||
      target.filename() == "..")
    return CommandError::other("the export target must be an absolute file path: " + target_text);
  {
    struct stat st {};
    if (::stat(target.parent_path().c_str(), &st) != 0) return CommandError::io_errno(errno);
    if (!S_ISDIR(st.st_mode)) return CommandError::other("not a folder: " + path_text(target.parent_path()));
    // An existing regular file at the target is accepted and replaced on publish; only a folder is
    // refused.
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return CommandError::other("the export target is a folder: " + target_text);
  }
  Profile profile;
  std::vector<Profile> profiles;
  {
    auto guard = ctx.store->lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    profile = *found;
    profiles = guard.profiles();
  }
  OJson warnings = OJson::array();
  // Only a data export checks for a running profile; a record-only export goes ahead regardless.
  if (include_data && running_data_dirs(ctx.platform).count(profile.data_dir) > 0) {
    if (kind_flavor(profile.app_kind) == AppFlavor::Desktop)
      return CommandError::other(profile.name + " is running. Quit it first to export its data.");
    warnings.push_back(
        profile.name +
        " was running during the export: files it changed meanwhile may be missing or inconsistent.");
  }
  OperationScope scope(ctx.shell, "export", id.to_string());
  Fd data_fd;
  if (include_data) {
    // The folder is then opened relative to the parent descriptor the ownership check returned,
    // with O_NOFOLLOW, so a path swapped after the check is not followed.
    auto own = open_own_data_folder(ctx.paths(), profiles, id, profile.data_dir, DataUse::Measure);
    if (!own) return own.error();
    if (own->reachable()) {
      data_fd.reset(
          ::openat(own->parent(), own->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (data_fd.get() < 0 && errno != ENOENT) {
        int err = errno;
        struct stat st {};
        // A link in the data folder's place is never followed: there is then no data to store.
        if (::fstatat(own->parent(), own->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode))
          return CommandError::io_errno(err);
      }
    }
  }
  // Runs before this export's own temporary file exists; a concurrent export's file is spared by
  // its flock.
  clean_export_leftovers(target);
  auto temp = open_temp_archive(target);
  if (!temp) return temp.error();
  PackRequest request;
  request.manifest = [&](const PackCounts& counts) {
    return dump_pretty(manifest_json(profile, include_data, counts));
  };
  // A missing data folder stores no data; its import makes an empty one.
  request.data_fd = data_fd.get();
  // Caches are left out only among the data folder's top-level entries, judged by
  // is_cache_dir_name on the name passed through lossy_utf8.
  request.skip_top = [](std::string_view name) { return is_cache_dir_name(lossy_utf8(name)); };
  // Progress goes through scope.callback(), whose report returns false once the operation is
  // cancelled.
  auto packed = port.pack(temp->fd.get(), request, scope.callback());
  if (!packed) return packed.error();
  // A cancel that arrives after packing is still honoured: TempArchive's destructor drops the file
  // and the target keeps what it held.
  if (scope.cancelled()) return cancelled_error();
  LUMENARY_TRY(publish_archive(*temp, target));
  struct stat st {};
  // fstat on the same descriptor after the rename gives the published archive's size, or 0 if
  // fstat fails.
  uint64_t archive_bytes = ::fstat(temp->fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Forced so the last event shows completion even within 100 ms of the previous one.
  scope.report({packed->bytes, packed->bytes, packed->files, packed->files}, true);
  if (packed->skipped_special > 0)
    warnings.push_back(std::to_string(packed->skipped_special) +
                       " special file(s) (fifos, sockets, devices) left out");
  if (packed->skipped_links > 0)
    warnings.push_back(std::to_string(packed->skipped_links) +
                       " link(s) leading out of the data folder left out");
  OJson reply = OJson::object();
  reply["path"] = path_text(target);
  reply["archiveBytes"] = archive_bytes;
  reply["dataFiles"] = packed->files;
  reply["dataBytes"] = packed->bytes;
  reply["folders"] = packed->folders;
  reply["links"] = packed->links;
  reply["skippedSpecial"] = packed->skipped_special;
  reply["skippedLinks"] = packed->skipped_links;
  reply["warnings"] = std::move(warnings);
  return reply;
}

Result<OJson> import_profile_archive(AppCtx& ctx, ArchivePort& port, const std::string& archive,
                                     const UnpackLimits& limits) {
  if (archive.empty() || !fs::path(archive).is_absolute())
    return CommandError::other("the archive must be given as an absolute path: " + archive);
  auto manifest = read_import_manifest(port, archive);
  if (!manifest) return manifest.error();
  // Staging folder and data folder both live in this kind folder, so the final rename stays within
  // one filesystem.
  const fs::path kind_dir = ctx.paths().profiles_root / std::string(kind_id(manifest->kind));
  LUMENARY_TRY(create_private_dir_all(kind_dir));
  {
    auto guard = ctx.store->lock();
    // Cleaning under the store lock means no import can rename and save its folder between reading
    // the profile list and judging a marked folder unnamed.
    clean_import_leftovers(kind_dir, guard.profiles());
  }
  OperationScope scope(ctx.shell, "import", std::nullopt);
  std::string templ = (kind_dir / (std::string(kStagingPrefix) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp creates a folder with a unique name and mode 0700.
  if (::mkdtemp(buf.data()) == nullptr) return CommandError::io_errno(errno);
  fs::path staging(buf.data());
  Fd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  fs::path placed;  // the data folder once renamed into place
  // Removes the staging folder before the rename and the placed data folder after it, so a refused
  // import leaves nothing behind.
  auto fail = [&](CommandError e) -> Result<OJson> {
    (void)lumenary::remove_all(placed.empty() ? staging : placed);
    return e;
  };
  if (staging_fd.get() < 0) return fail(CommandError::io_errno(errno));
  ::flock(staging_fd.get(), LOCK_EX);
  ::fchmod(staging_fd.get(), 0700);
  {
    // The mark exists before any data, so an interruption at any later point leaves a folder
    // clean_import_leftovers recognises; it is removed only after profiles.json is saved.
    int mark = ::openat(staging_fd.get(), kUnfinishedMark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (mark < 0) return fail(CommandError::io_errno(errno));
    ::close(mark);
  }
  const uint64_t files_total = manifest->data_files;
  // The flusher is reset right after the unpack, joining its thread, before the final fchmod and
  // sync.
  auto flush = std::make_unique<BackgroundFlush>(staging_fd.get());
  ArchiveProgressFn progress = [&scope, &flush, files_total](const ArchiveProgress& p) {
    // The archive's bytes read so far follow the data written.
    flush->written(p.bytes_done);
    ArchiveProgress shown = p;
    // Taking the maximum keeps a short or missing manifest count (0) from showing more files done
    // than the total.
    shown.files_total = std::max(files_total, p.files_done);
    return scope.report(shown);
  };
  auto unpacked = port.unpack_profile_data(archive, staging, limits, progress);
  flush.reset();
  if (!unpacked) return fail(unpacked.error());
  if (scope.cancelled()) return fail(cancelled_error());
  // The archive may have set the top folder's mode; the data stays private.
  ::fchmod(staging_fd.get(), 0700);
#if defined(__linux__)
  ::syncfs(staging_fd.get());
#else
  ::sync();
#endif
  Profile profile;
  {
    auto guard = ctx.store->lock();
    Uuid id = Uuid::new_v4();
    fs::path data_dir = ctx.paths().data_dir_for(manifest->kind, id.to_string());
    // The rename keeps the inode, so staging_fd now refers to the data folder and its flock stays
    // held until the function returns.
    if (::rename(staging.c_str(), data_dir.c_str()) != 0) return fail(CommandError::io_errno(errno));
    placed = data_dir;
    // Makes the rename durable before profiles.json names the folder.
    sync_dir(kind_dir);
    profile.id = id;
    profile.app_kind = manifest->kind;
    profile.name = unique_profile_name(guard, manifest->kind, manifest->name);
    profile.color = manifest->color;
    profile.data_dir = path_text(data_dir);
    profile.created_at = Timestamp::now();
    guard.profiles().push_back(profile);
    // After a failed save the pushed profile is popped so memory matches the file, and fail
    // removes the placed folder; after a successful save, a crash before the mark is removed is
    // repaired by clean_import_leftovers, which finds the folder named.
    if (auto saved = guard.save(); !saved) {
      guard.profiles().pop_back();
      return fail(saved.error());
    }
    ::unlinkat(staging_fd.get(), kUnfinishedMark, 0);
    ::fsync(staging_fd.get());
  }
  // Forced final event; the byte counts are 0 because only the file total is known here.
  scope.report({0, 0, files_total, files_total}, true);
  ctx.history.append(HistoryKind::Created, profile.name, "imported from " + archive);
  ctx.shell.refresh_tray_menu();
  OJson reply = OJson::object();
  reply["profile"] = profile_to_json(profile);
  reply["warnings"] = OJson::array();
  return reply;
}

}  // namespace lumenary
