/*
 * Checks import_copy, which copies a profile data folder into a destination, and import_skips, the
 * name rule it applies to each entry. snapshot records a tree as relative path to kind or mode
 * plus content, so a whole destination is compared to an expected map in one assertion.
 * make_socket and mkfifo create special files, and random_bytes gives seeded content that is the
 * same on every run. The cases cover which entries are kept or skipped, folder and file modes
 * under a zero umask, sparse files, the skip-rule table, the first-error result and a symlink
 * planted at the destination.
 */
#include "store/import_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <random>

#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Every entry below `root` (links not followed) as relative path -> "dir", "link" or the
// file's content prefixed with its permission bits.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A std::map keeps the entries sorted by path, so two snapshots compare equal whatever order the
  // iterator visited them in.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // symlink_status reports a link as itself, so a link shows up as "link" instead of as its
    // target's content.
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link";
    } else if (fs::is_directory(st)) {
      out[rel] = "dir";
    } else if (fs::is_regular_file(st)) {
      // The mode is stored in decimal ahead of the content, e.g. a 0755 script reads
      // "493:#!/bin/sh\n", so a changed mode fails the comparison as surely as changed bytes.
      out[rel] = std::to_string(static_cast<int>(st.permissions()) & 0777) + ":" + read_text(it->path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// Binding a Unix socket to a path leaves a socket file there even after the descriptor is closed;
// that file is the special entry the copy must skip.
void make_socket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, and addr was zero-filled, so a strictly shorter
  // path stays terminated.
  ASSERT_LT(p.native().size(), sizeof addr.sun_path);
  std::copy(p.native().begin(), p.native().end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Keeps the low byte of each 32-bit draw, so the same seed always gives the same bytes.
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// One source tree holds kept data, names skipped only at the top, names skipped at any depth,
// links and special files; the destination must end up holding exactly the kept set plus what it
// already had.
TEST(ImportCopy, CopiesDataButNotCachesLocksLinksOrSpecialFiles) {
  TempDir t;
  fs::path src = t / "src", dst = t / "dst", outside = t / "outside";
  // 3 * 1024 * 1024 + 17 = 3145745 bytes, so the last chunk written is a partial one.
  std::string big = random_bytes(3 * 1024 * 1024 + 17, 7);  // larger than any single buffer
  // Kept.
  write_text(src / "Preferences", "{\"new\":true}");
  write_text(src / "Local Storage/leveldb/000003.log", big);
  // "Cache" nested under Partitions is ordinary data; the cache names are only skipped directly
  // under the source root.
  write_text(src / "Partitions/work/Cache/data_0", "nested cache is data here");
  write_text(src / "Partitions/work/Code Cache/js/index", "only skipped at the top");
  write_text(src / "singletonLowercase", "prefixes are case-sensitive");
  write_text(src / "empty", "");
  write_text(src / "bin/tool", "#!/bin/sh\n");
  fs::permissions(src / "bin/tool", fs::perms(0755));
  fs::create_directories(src / "Session Storage");
  // Skipped at the top only.
  for (const char* top :
       {"Cache/f", "GPUCache/f", "code cache/f", "CRASHPAD/r", "Logs/l", "logs/l", "sentry/s",
        "blob_storage/b", "VideoDecodeStats/v", "ShaderCache/s", "GrShaderCache/s", "DawnGraphiteCache/d",
        "DawnWebGPUCache/d", "SingletonLock", "SingletonCookie", "lockfile", "Lockfile.old"}) {
    // Each name is created as a file or folder at the top of the source, and none of them may
    // appear in the destination.
    write_text(src / top, "skip me");
  }
  // Skipped at any depth.
  write_text(src / "Partitions/work/Service Worker/CacheStorage/abc/1", "skip");
  write_text(src / "Partitions/work/Service Worker/scriptcache/2", "skip");
  write_text(src / "cachestorage/3", "skip");
  // Links are neither followed nor copied; sockets and pipes are skipped without hanging.
  write_text(outside / "secret", "must not be copied");
  // Two links point outside the source and one points at nothing; none may be followed or
  // recreated.
  fs::create_directory_symlink(outside, src / "linked-folder");
  fs::create_symlink(outside / "secret", src / "Partitions/linked-file");
  fs::create_symlink(t / "nowhere", src / "dangling");
  // Opening a FIFO for reading blocks until a writer appears, so it has to be skipped by its type,
  // before any read.
  ASSERT_EQ(::mkfifo((src / "Partitions/pipe").c_str(), 0600), 0);
  make_socket(src / "Partitions/sock");
  // A file already at the destination is replaced, others there stay.
  write_text(dst / "Preferences", "{\"old\":true, \"longer than the new content\":1}");
  write_text(dst / "unrelated", "kept");

  // Taken before the copy, so the expectation carries the untouched file's exact mode and content.
  std::string unrelated = snapshot(dst)["unrelated"];

  Status st = import_copy(src, dst);
  ASSERT_TRUE(st.ok()) << st.error().display();

  auto got = snapshot(dst);
  auto source = snapshot(src);
  // Expectations come from the source snapshot, so each kept entry must match its source in mode
  // and content. Preferences must also lose the longer old text, so the replaced file is truncated
  // and not just overwritten.
  std::map<std::string, std::string> want = {{"unrelated", unrelated}};
  // "Partitions/work/Service Worker" is kept as an empty folder, because both of its children are
  // skipped at any depth.
  for (const char* kept :
       {"Preferences", "Local Storage", "Local Storage/leveldb", "Local Storage/leveldb/000003.log",
        "Partitions", "Partitions/work", "Partitions/work/Cache", "Partitions/work/Cache/data_0",
        "Partitions/work/Code Cache", "Partitions/work/Code Cache/js", "Partitions/work/Code Cache/js/index",
        "Partitions/work/Service Worker", "singletonLowercase", "empty", "bin", "bin/tool",
        "Session Storage"}) {
    ASSERT_TRUE(source.count(kept)) << kept;
    want[kept] = source[kept];
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(read_text(dst / "Local Storage/leveldb/000003.log"), big);
}

// lstat reports a link itself; 07777 keeps the setuid, setgid and sticky bits, and a path that
// fails to stat reads as 0 so the expectation fails.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Each folder keeps its own mode, filled first and closed last (a read-only folder is still
// copied whole); none is wider than its source, whatever the umask; the copy root is private.
TEST(ImportCopy, FolderModesAreKeptNeverWidened) {
  TempDir t;
  fs::path src = t / "src";
  write_text(src / "sessions/2024/a.jsonl", "a");
  write_text(src / "public/b", "b");
  write_text(src / "sealed/c", "c");
  ::chmod((src / "sessions/2024/a.jsonl").c_str(), 0600);
  const std::pair<const char*, unsigned> modes[] = {
      {"sessions", 0700}, {"sessions/2024", 0700}, {"public", 0755}, {"sealed", 0500}};
  for (const auto& [rel, mode] : modes) ::chmod((src / rel).c_str(), mode);
  mode_t old_umask = ::umask(0);  // a careless umask must not widen anything
  Status copied = import_copy(src, t / "dst");
  ::umask(old_umask);
  ASSERT_TRUE(copied.ok()) << copied.error().display();
  // The copy root is 0700 whatever mode the source root had.
  EXPECT_EQ(mode_of(t / "dst"), 0700u);
  for (const auto& [rel, mode] : modes) EXPECT_EQ(mode_of(t / "dst" / rel), mode) << rel;
  EXPECT_EQ(mode_of(t / "dst/sessions/2024/a.jsonl"), 0600u);
  // "sealed" is 0500 in the destination, yet its file was written, so the folder's mode is applied
  // only after its content.
  EXPECT_EQ(read_text(t / "dst/sealed/c"), "c");
}

// Holes stay holes, as with cp: only the data is written, and the content reads back the same.
TEST(ImportCopy, SparseFilesStaySparse) {
  TempDir t;
  fs::path src = t / "src";
  fs::create_directories(src);
  // 64 << 20 = 67108864 bytes, with 8192 bytes at offset 0 and 4096 at the 32 MiB midpoint; the
  // rest is holes.
  constexpr off_t kSize = 64 << 20;
  const std::string head = random_bytes(8192, 1), middle = random_bytes(4096, 2);
  {
    int fd = ::open((src / "disk.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), kSize / 2), static_cast<ssize_t>(middle.size()));
    ASSERT_EQ(::ftruncate(fd, kSize), 0);  // ends in a hole
    ::close(fd);
  }
  struct stat in {};
  ASSERT_EQ(::stat((src / "disk.img").c_str(), &in), 0);
  // st_blocks counts 512-byte units; if the allocation already covers the whole size, this file
  // system filled the holes and sparseness cannot be measured.
  if (static_cast<off_t>(in.st_blocks) * 512 >= kSize) GTEST_SKIP() << "this file system keeps no holes";

  ASSERT_TRUE(import_copy(src, t / "dst").ok());
  struct stat out {};
  ASSERT_EQ(::stat((t / "dst/disk.img").c_str(), &out), 0);
  EXPECT_EQ(out.st_size, kSize);
  // A little slack for how a file system allocates; filled in it would be 131072 blocks.
  EXPECT_LE(out.st_blocks, in.st_blocks + 256) << "source " << in.st_blocks << " blocks";
  EXPECT_EQ(read_text(t / "dst/disk.img"), read_text(src / "disk.img"));
}

// Each row is a name, whether it sits directly under the copy root, and whether import_skips must
// reject it.
TEST(ImportCopy, SkipRules) {
  struct Case {
    const char* name;
    bool top;
    bool skipped;
  } cases[] = {
      {"Cache", true, true},
      {"cache", true, true},
      {"Cache", false, false},
      {"Caches", true, false},
      {"Code Cache", true, true},
      {"CODE CACHE", true, true},
      {"logs", true, true},
      {"LOGS", true, true},
      {"Singleton", true, true},
      {"SingletonSocket", true, true},
      {"singletonSocket", true, false},
      {"SingletonLock", false, false},
      {"lockfile", true, true},
      {"Lockfile2", true, true},
      {"LOCKFILE", true, false},
      {"CacheStorage", false, true},
      {"cachestorage", true, true},
      {"ScriptCache", false, true},
      {"scriptCACHE", false, true},
      {"CacheStorage2", false, false},
      {"Partitions", true, false},
      {"Cachè", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(import_skips(c.name, c.top), c.skipped) << c.name << " top=" << c.top;
  }
}

// The message follows "io error: <system text> (os error N)"; EEXIST is 17 because a folder stands
// where the file must go.
TEST(ImportCopy, TheFirstErrorEndsTheCopyWithIo) {
  TempDir t;
  write_text(t / "src/Preferences", "x");
  // A folder where the file must go cannot be replaced.
  write_text(t / "dst/Preferences/inside", "y");
  Status st = import_copy(t / "src", t / "dst");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "io error: File exists (os error 17)");
  // The folder that blocked the copy keeps its content.
  EXPECT_EQ(read_text(t / "dst/Preferences/inside"), "y");

  // A destination that is a file.
  write_text(t / "file", "z");
  Status not_dir = import_copy(t / "src", t / "file");
  ASSERT_FALSE(not_dir.ok());
  // Only the kind is checked here, since the system text depends on which call first meets the
  // file.
  EXPECT_EQ(not_dir.error().kind(), CommandError::Kind::Io);

  Status missing = import_copy(t / "absent", t / "dst2");
  ASSERT_FALSE(missing.ok());
  // A missing source fails at once with ENOENT, errno 2.
  EXPECT_EQ(missing.error().display(), "io error: No such file or directory (os error 2)");
}

// dst/Partitions is a link to a folder outside the destination; the copy must fail and write
// nothing through it.
TEST(ImportCopy, ALinkPlantedAtTheDestinationIsNotFollowed) {
  TempDir t;
  write_text(t / "src/Partitions/a", "data");
  write_text(t / "elsewhere/keep", "untouched");
  fs::create_directories(t / "dst");
  fs::create_directory_symlink(t / "elsewhere", t / "dst/Partitions");
  Status st = import_copy(t / "src", t / "dst");
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fs::exists(t / "elsewhere/a"));
}

}  // namespace
}  // namespace lumenary
