// Sizes, purge and backup names on real trees, links included.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "maintenance/cache_purge.h"
#include "maintenance/login_reset.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::sized_file;
using testing::TempDir;
using testing::write_text;

// Checks how the maintenance code measures folders, purges cache folders and names and moves
// backups, all on real trees built in a TempDir with sized_file and write_text, with links among
// them. Each test builds its tree, calls measure_data_folder, dir_size, purge_cache_dirs,
// backup_path_for or move_to_backup, then checks the returned numbers and what is left on disk.
// The walk tests use trees five thousand levels deep or two hundred thousand files wide, and
// compare descriptor counts before and after. open_descriptors counts the entries of
// /proc/self/fd, which include the descriptor its own listing holds open, so only the difference
// between two counts means anything.
size_t open_descriptors() {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Below 1024 bytes the text is a whole count in B; KiB and MiB get one decimal, GiB two, and GiB
// is the top unit. The unit is picked from the raw byte count before rounding, so 1048575 bytes,
// 1023.999 KiB, rounds to "1024.0 KiB" and not "1.0 MiB". Ties go to the even digit: 1280 bytes is
// 1.25 KiB and gives "1.2". UINT64_MAX is just under 2^34 GiB and rounds to 17179869184.00.
TEST(FormatSize, UnitsAndTiesToEven) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: tie, even digit
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75: tie, even digit
      {2304, "2.2 KiB"},  // 2.25: tie, even digit
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {4194304, "4.0 MiB"},
      {5242880, "5.0 MiB"},
      {6291456, "6.0 MiB"},
      {10485760, "10.0 MiB"},
      {1073741823, "1024.0 MiB"},
      {1073741824, "1.00 GiB"},
      {1207959552, "1.12 GiB"},  // 1.125: tie, even digit
      {1476395008, "1.38 GiB"},  // 1.375: tie, even digit
      {UINT64_MAX, "17179869184.00 GiB"},
  };
  // The byte count goes into the failure message so a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Names match only as a whole, with ASCII letter case folded: "GPUCACHE" and "LOGS" match, while a
// longer name ("Cache_Data", "Caches"), a trailing space, the empty name or "logs" followed by
// non-ASCII bytes does not.
TEST(CacheNames, FoldsAsciiCaseOnly) {
  for (const char* yes : {"Cache", "cache", "GPUCACHE", "Code Cache", "logs", "LOGS", "blob_storage"}) {
    EXPECT_TRUE(is_cache_dir_name(yes)) << yes;
  }
  for (const char* no : {"Cache_Data", "Caches", "Local Storage", "Cache ", "", "logs\xC3\xA9"}) {
    EXPECT_FALSE(is_cache_dir_name(no)) << no;
  }
}

// The example data folder: two cache folders and one kept folder, plus a link and a log file.
TEST(DataSize, CountsLogicalSizesAndNeverFollowsLinks) {
  TempDir dir;
  fs::path data = dir / "data";
  // Cache holds 3 MiB and GPUCache 1 MiB, both purgeable; Local Storage holds 2 MiB and is kept.
  // The 50 MiB file lies outside the data folder and is reached only through the two links.
  sized_file(data / "Cache" / "Cache_Data" / "a", 3 << 20);
  sized_file(data / "GPUCache" / "b", 1 << 20);
  sized_file(data / "Local Storage" / "leveldb" / "c", 2 << 20);
  sized_file(dir / "elsewhere" / "big", 50 << 20);
  fs::create_directory_symlink(dir / "elsewhere", data / "Local Storage" / "link");
  fs::create_symlink(dir / "elsewhere" / "big", data / "Local Storage" / "file-link");

  // The total 6291456 is 3 + 1 + 2 MiB: neither link adds its target's 50 MiB or any size of its
  // own. The purgeable 4194304 is Cache plus GPUCache.
  auto size = measure_data_folder(data);
  ASSERT_TRUE(size.ok()) << size.error().display();
  EXPECT_EQ(dump_compact(data_size_json(*size)),
            R"({"total":6291456,"purgeable":4194304,"totalDisplay":"6.0 MiB","purgeableDisplay":"4.0 MiB"})");
  EXPECT_EQ(*dir_size(data / "Local Storage"), 2u << 20);
  // A path that is itself a link measures 0 rather than its target's size, while a missing path is
  // an error.
  EXPECT_EQ(*dir_size(data / "Local Storage" / "link"), 0u);
  EXPECT_FALSE(dir_size(dir / "missing").ok());

  // The purge returns the bytes it removed, here the same 4 MiB that measure_data_folder reported
  // as purgeable.
  auto freed = purge_cache_dirs(data);
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, 4u << 20);
  EXPECT_FALSE(fs::exists(data / "Cache"));
  EXPECT_FALSE(fs::exists(data / "GPUCache"));
  EXPECT_TRUE(fs::exists(data / "Local Storage" / "leveldb" / "c"));
  // Removing the caches leaves the link target outside the data folder untouched.
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "big"));
}

TEST(Purge, RemovesFilesAndLinksButNotWhatLinksPointTo) {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path target = dir / "outside";
  sized_file(target / "keep" / "precious", 4096);
  fs::create_directories(data);
  fs::create_directory_symlink(target, data / "Cache");  // a link named like a cache
  write_text(data / "logs", std::string(100, 'x'));      // a file, not a folder
  sized_file(data / "cache" / "x", 10);                  // other spelling
  sized_file(data / "Cache_Data" / "y", 10);             // not on the list
  fs::create_directories(data / "GPUCache");
  fs::create_directory_symlink(target, data / "GPUCache" / "inner-link");  // inside a cache

  auto freed = purge_cache_dirs(data);
  ASSERT_TRUE(freed.ok()) << freed.error().display();
  // 110 is the 100-byte logs file plus the 10-byte file in "cache". The link named Cache and the
  // link inside GPUCache add nothing, and Cache_Data's 10 bytes stay because its name is not on
  // the list.
  EXPECT_EQ(*freed, 110u);
  // symlink_status looks at the link itself; plain fs::exists would follow it to the target, which
  // still exists, and report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "Cache")));
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_FALSE(fs::exists(data / "cache"));
  EXPECT_FALSE(fs::exists(data / "GPUCache"));
  EXPECT_TRUE(fs::exists(data / "Cache_Data" / "y"));
  // Removing the Cache link and the link inside GPUCache left the folder they point to intact.
  EXPECT_TRUE(fs::exists(target / "keep" / "precious"));
}

TEST(Purge, DataFolderThatIsALinkOrMissing) {
  TempDir dir;
  sized_file(dir / "real" / "Cache" / "f", 1000);
  fs::create_directory_symlink(dir / "real", dir / "linked");
  // When the data folder path is itself a link, it is measured and purged as empty: total 0,
  // nothing freed, and the cache behind the link stays.
  auto size = measure_data_folder(dir / "linked");
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->total, 0u);
  auto freed = purge_cache_dirs(dir / "linked");
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, 0u);
  EXPECT_TRUE(fs::exists(dir / "real" / "Cache" / "f"));

  // A missing data folder is not an error; both calls report zero.
  EXPECT_EQ(*purge_cache_dirs(dir / "missing"), 0u);
  EXPECT_EQ(measure_data_folder(dir / "missing")->total, 0u);
  write_text(dir / "a-file", "x");
  // A path that is a regular file is an error, and its display carries the system's error text.
  EXPECT_EQ(purge_cache_dirs(dir / "a-file").error().display(), "io error: Not a directory (os error 20)");
}

TEST(Purge, UnreadableFolderStaysAndFreesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and removes regardless of folder modes";
  TempDir dir;
  fs::path data = dir / "data";
  sized_file(data / "Cache" / "locked" / "f", 100);
  sized_file(data / "GPUCache" / "g", 50);
  ::chmod((data / "Cache" / "locked").c_str(), 0);
  auto freed = purge_cache_dirs(data);
  ::chmod((data / "Cache" / "locked").c_str(), 0700);
  ASSERT_TRUE(freed.ok());
  // Only GPUCache's 50 bytes count. The folder that could not be read frees nothing, yet the purge
  // as a whole still succeeds.
  EXPECT_EQ(*freed, 50u);
  EXPECT_TRUE(fs::exists(data / "Cache" / "locked" / "f"));
}

// A chain far deeper than any descriptor window and longer than PATH_MAX as one path.
TEST(Walk, FiveThousandDeepChain) {
  TempDir dir;
  fs::create_directories(dir / "data" / "Cache");
  // Each step works relative to a descriptor of the deepest folder so far, so no call ever takes
  // the long path.
  int fd = ::open((dir / "data" / "Cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5000; ++i) {
    int f = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "abc", 3), 3);
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  // Counted after the chain's last descriptor is closed, so the later count shows whether the walk
  // or the purge left any open.
  size_t before = open_descriptors();
  auto size = dir_size(dir / "data" / "Cache");
  ASSERT_TRUE(size.ok()) << size.error().display();
  // Every level holds one 3-byte file: 5000 × 3 = 15000.
  EXPECT_EQ(*size, 15000u);
  auto freed = purge_cache_dirs(dir / "data");
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, 15000u);
  EXPECT_FALSE(fs::exists(dir / "data" / "Cache"));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(Walk, TwoHundredThousandFiles) {
  TempDir dir;
  fs::path cache = dir / "data" / "Code Cache";
  uint64_t expected = 0;
  for (int d = 0; d < 200; ++d) {
    // 200 leaf folders, grouped 20 to a parent: numbers 0 to 19 under d0, 20 to 39 under d1, up to
    // d9.
    fs::path sub = cache / ("d" + std::to_string(d / 20)) / std::to_string(d);
    fs::create_directories(sub);
    int fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int f = 0; f < 1000; ++f) {
      int file = ::openat(fd, std::to_string(f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      // ftruncate gives file f a logical size of f bytes without writing data. Each folder sums 0
      // + 1 + … + 999 = 499500, and 200 folders give 99900000.
      ASSERT_EQ(::ftruncate(file, f), 0);
      expected += static_cast<uint64_t>(f);
      ::close(file);
    }
    ::close(fd);
  }
  auto size = dir_size(cache);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, expected);
  auto freed = purge_cache_dirs(dir / "data");
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, expected);
  EXPECT_FALSE(fs::exists(cache));
}

// Big enough for its entries to be shared by two threads, with folders and links among them.
TEST(Walk, LargeFlatFolder) {
  TempDir dir;
  fs::path flat = dir / "data" / "Cache" / "Cache_Data";
  sized_file(dir / "outside" / "keep", 777);
  uint64_t expected = 0;
  for (int i = 0; i < 6000; ++i) {
    // In every thousand entries, number 7 is a subfolder holding a 5-byte file and number 9 is a
    // link to the outside folder. Over 6000 entries that is six of each; the rest are files of i
    // bytes.
    if (i % 1000 == 7) {
      sized_file(flat / ("sub" + std::to_string(i)) / "inner", 5);
      expected += 5;
    } else if (i % 1000 == 9) {
      fs::create_directories(flat);
      fs::create_directory_symlink(dir / "outside", flat / ("link" + std::to_string(i)));
    } else {
      sized_file(flat / ("f" + std::to_string(i)), i);
      expected += static_cast<uint64_t>(i);
    }
  }
  // The links add nothing, so outside/keep's 777 bytes are not in the total, and that file
  // survives the purge.
  EXPECT_EQ(*dir_size(dir / "data" / "Cache"), expected);
  EXPECT_EQ(*purge_cache_dirs(dir / "data"), expected);
  EXPECT_FALSE(fs::exists(dir / "data" / "Cache"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep"));
}

TEST(Backup, NamesTakeTheFirstFreeSuffix) {
  TempDir dir;
  const std::string id = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  std::time_t when = 1740820530;  // a fixed instant; its local text depends on the zone
  std::string ts = backup_timestamp(when);
  // Only the shape is checked, 15 characters with a dash at index 8, because the digits depend on
  // the time zone.
  ASSERT_EQ(ts.size(), 15u);
  EXPECT_EQ(ts[8], '-');
  fs::path kind = dir / "backups";
  fs::create_directories(kind);
  // With the folder free, the name is the id, a dash and the timestamp.
  EXPECT_EQ(backup_path_for(kind, id, ts), kind / (id + "-" + ts));
  fs::create_directories(kind / (id + "-" + ts));
  fs::create_symlink(dir / "nowhere", kind / (id + "-" + ts + "-2"));  // dangling: still taken
  // The plain name and the "-2" name are both taken, the second by a link that points nowhere, so
  // the next free suffix is "-3".
  EXPECT_EQ(backup_path_for(kind, id, ts), kind / (id + "-" + ts + "-3"));

  // Moving: the data folder is renamed whole, a link as a link.
  fs::path data = dir / "data";
  sized_file(data / "login" / "token", 10);
  // The backup goes under the given root in the kind's folder, "claude-cli" for
  // AppKind::ClaudeCli. The path comes back as an optional inside the result.
  auto moved = move_to_backup(data, dir / "root", AppKind::ClaudeCli, id, when);
  ASSERT_TRUE(moved.ok());
  ASSERT_TRUE(moved->has_value());
  // The first move gets the plain name, because the suffixes taken above are in a different
  // folder.
  EXPECT_EQ(**moved, dir / "root" / "claude-cli" / (id + "-" + ts));
  EXPECT_TRUE(fs::exists(**moved / "login" / "token"));
  EXPECT_FALSE(fs::exists(data));
  fs::create_directory_symlink(dir / "root", data);
  // Now data is a link to the backup root. It moves as a link, and since the plain name is taken
  // it gets "-2".
  auto again = move_to_backup(data, dir / "root", AppKind::ClaudeCli, id, when);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, dir / "root" / "claude-cli" / (id + "-" + ts + "-2"));
  EXPECT_TRUE(fs::is_symlink(**again));
  // With data gone, the move still succeeds but returns no path.
  EXPECT_FALSE(move_to_backup(data, dir / "root", AppKind::ClaudeCli, id, when)->has_value());
}

}  // namespace
}  // namespace lumenary
