// Faults from outside the program: a full or read-only file system under a save, cache entries
// that cannot be removed, and data folders that are (or keep turning into) symbolic links to
// somewhere else. Whatever happens, the stored files stay whole and nothing outside the profile
// is read, changed or deleted.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "commands/dispatcher.h"
#include "store/import_copy.h"
#include "support/core.h"
#include "support/mounts.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::private_mounts_unavailable;
using testing::read_text;
using testing::run_cli;
using testing::sized_file;
using testing::TempDir;
using testing::Tmpfs;
using testing::tree_snapshot;
using testing::write_text;

// Names of the files (of any type) found anywhere below `root`, links not followed.
std::set<std::string> file_names_below(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// A tree outside every profile that the tests point links at: a big file that would show in a
// size, a cache-named folder that a purge would empty, login data that a wipe would delete.
struct Outside {
  explicit Outside(const fs::path& at) : root(at) {
    sized_file(root / "huge-outside-file", kHuge);
    write_text(root / "Cache" / "outside-cache-entry", "outside cache");
    write_text(root / "GPUCache" / "outside-gpu-entry", "outside gpu");
    write_text(root / "auth.json", "{\"outside\":true}");
    write_text(root / "sessions" / "outside-session", "outside session");
    ::chmod((root / "sessions").c_str(), 0750);
    before = tree_snapshot(root);
  }
  void expect_untouched(const std::string& where) const {
    EXPECT_EQ(tree_snapshot(root), before) << where << ": the tree outside the profile changed";
  }
  static constexpr off_t kHuge = 256 << 20;  // sparse: only its length counts
  fs::path root;
  std::map<std::string, std::string> before;
};

// A home driven in-process through the real command table.
class Home : public testing::TestCore {
 public:
  Home() { open(); }
  OJson create(const std::string& name, bool import = false) {
    return ok(
        "create_profile",
        {{"args",
          {{"appKind", "codex-cli"}, {"name", name}, {"color", "blue"}, {"importDefaultData", import}}}});
  }
};

// Fills a data folder with login data and caches; returns the bytes of its files.
uint64_t fill_data_folder(const fs::path& data) {
  write_text(data / "auth.json", "{\"token\":\"inside\"}");                        // 18
  sized_file(data / "sessions" / "2024" / "rollout.jsonl", 1000);                  // 1000
  sized_file(data / "Cache" / "Cache_Data" / "entry", 2000);                       // 2000
  sized_file(data / "GPUCache" / "shader", 300);                                   // 300
  fs::create_directory_symlink(data / "sessions", data / "Cache" / "inner-link");  // 0
  return 18 + 1000 + 2000 + 300;
}

// --- Full and read-only file systems under saves ---------------------------------------------

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) found.push_back(e.path().filename());
  }
  return found;
}

// Writes `file` until the file system refuses with ENOSPC; the errno of any other failure.
int fill_up(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::string chunk(4096, 'f');
  int err = 0;
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err == ENOSPC ? 0 : err;
}

// A 64 KiB tmpfs holds the whole store. With the space taken, every save fails with the io error
// and leaves both files exactly as they were, without temp files; with a page or two left over
// (less than the new profiles.json needs) the write fails halfway, same outcome. Once the space
// is back, the very same saves go through.
TEST(FaultInjection, FullFileSystemKeepsTheOldFilesWhole) {
  if (auto why = private_mounts_unavailable()) GTEST_SKIP() << *why;
  testing::TestCore core;
  const TempDir& home = core.dir();
  Tmpfs disk(home / "data", "size=64k,mode=0755");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  auto call = [&core](const std::string& command, const OJson& args) { return core.cli(command, args); };
  fs::path root = home / "data" / "Lumenary";
  // Long names make profiles.json span several pages, so a page left free is not enough. Made
  // in-process for speed; the saves under test go through the program.
  std::string id;
  const size_t count = 20;
  {
    AppCtx& ctx = core.open();
    for (size_t i = 0; i < count; ++i) {
      Reply made = dispatch(ctx, "create_profile",
                            {{"args",
                              {{"appKind", "codex"},
                               {"name", "profile " + std::to_string(i) + std::string(200, 'n')},
                               {"color", "blue"}}}});
      ASSERT_EQ(made.status, Reply::Status::Ok) << made.body();
      id = made.value["id"].get<std::string>();
    }
    ctx.pool.wait_idle();
    core.close();
  }
  ASSERT_EQ(call("update_preferences", {{"preferences", {{"theme", "dark"}}}}).exit_code, 0);
  const std::string profiles_before = read_text(root / "profiles.json");
  const std::string prefs_before = read_text(root / "preferences.json");
  ASSERT_GT(profiles_before.size(), 2u * 4096 + 1024);

  const std::string enospc = "\"io error: No space left on device (os error 28)\"\n";
  struct Save {
    std::string command;
    OJson args;
    bool fits_one_page;  // tried only on a file system without a free page
  } saves[] = {
      {"rename_profile", {{"id", id}, {"name", "renamed while full"}}, false},
      {"update_profile_color", {{"id", id}, {"color", "green"}}, false},
      {"create_profile",
       {{"args", {{"appKind", "codex"}, {"name", "new while full"}, {"color", "purple"}}}},
       false},
      {"update_preferences", {{"preferences", {{"theme", "light"}}}}, true},
  };
  for (off_t left_free : {off_t{0}, off_t{4096}, off_t{8192}}) {
    ASSERT_EQ(fill_up(home / "data" / "filler"), 0);
    auto filled = static_cast<off_t>(fs::file_size(home / "data" / "filler"));
    ASSERT_EQ(::truncate((home / "data" / "filler").c_str(), filled - left_free), 0);
    for (const Save& s : saves) {
      if (s.fits_one_page && left_free > 0) continue;
      auto r = call(s.command, s.args);
      EXPECT_EQ(r.exit_code, 1) << s.command << " with " << left_free << " bytes free: " << r.out << r.err;
      EXPECT_EQ(r.out, enospc) << s.command << " with " << left_free << " bytes free";
      EXPECT_EQ(read_text(root / "profiles.json"), profiles_before) << s.command << ", " << left_free;
      EXPECT_EQ(read_text(root / "preferences.json"), prefs_before) << s.command << ", " << left_free;
      EXPECT_EQ(temp_files_in(root), std::vector<std::string>{}) << s.command << ", " << left_free;
    }
    // A profile whose save failed is not listed.
    auto listed = call("list_profiles", OJson::object());
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(OJson::parse(listed.out).size(), count);
    fs::remove(home / "data" / "filler");
  }

  for (const Save& s : saves) {
    auto r = call(s.command, s.args);
    EXPECT_EQ(r.exit_code, 0) << s.command << " after freeing: " << r.out << r.err;
  }
  auto stored = parse_profiles_text(read_text(root / "profiles.json"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), count + 1);
  EXPECT_EQ(stored->back().name, "new while full");
  EXPECT_EQ(OJson::parse(read_text(root / "preferences.json"))["theme"], "light");
  EXPECT_EQ(temp_files_in(root), std::vector<std::string>{});
}

// Saves into a folder that cannot be written: a mode of 0500 for a user, a read-only mount for
// root (whom modes do not stop). Either way the io error, and both files unchanged.
TEST(FaultInjection, ReadOnlyFolderRefusesSavesAndKeepsTheFiles) {
  testing::TestCore core;
  const TempDir& home = core.dir();
  std::optional<Tmpfs> disk;
  if (::geteuid() == 0) {
    if (auto why = private_mounts_unavailable()) GTEST_SKIP() << "root ignores folder modes, and " << *why;
    disk.emplace(home / "data", "size=1m,mode=0755");
    if (!disk->mounted()) GTEST_SKIP() << "root ignores folder modes, and no tmpfs: " << disk->error();
  }
  auto call = [&core](const std::string& command, const OJson& args) { return core.cli(command, args); };
  fs::path root = home / "data" / "Lumenary";
  auto made =
      call("create_profile", {{"args", {{"appKind", "claude"}, {"name", "Work"}, {"color", "blue"}}}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::string id = OJson::parse(made.out)["id"].get<std::string>();
  ASSERT_EQ(call("update_preferences", {{"preferences", {{"theme", "dark"}}}}).exit_code, 0);
  const std::string profiles_before = read_text(root / "profiles.json");
  const std::string prefs_before = read_text(root / "preferences.json");

  std::string expected;
  if (disk) {
    ASSERT_TRUE(disk->remount(true)) << std::strerror(errno);
    expected = "\"io error: Read-only file system (os error 30)\"\n";
  } else {
    ASSERT_EQ(::chmod(root.c_str(), 0500), 0);
    expected = "\"io error: Permission denied (os error 13)\"\n";
  }
  for (const auto& [command, args] : std::vector<std::pair<std::string, OJson>>{
           {"rename_profile", {{"id", id}, {"name", "Renamed"}}},
           {"create_profile", {{"args", {{"appKind", "claude"}, {"name", "New"}, {"color", "purple"}}}}},
           {"update_preferences", {{"preferences", {{"theme", "light"}}}}},
           {"reorder_profiles", {{"kind", "claude"}, {"orderedIds", OJson::array()}}},
       }) {
    auto r = call(command, args);
    EXPECT_EQ(r.exit_code, 1) << command << ": " << r.out << r.err;
    EXPECT_EQ(r.out, expected) << command;
    EXPECT_EQ(read_text(root / "profiles.json"), profiles_before) << command;
    EXPECT_EQ(read_text(root / "preferences.json"), prefs_before) << command;
    EXPECT_EQ(temp_files_in(root), std::vector<std::string>{}) << command;
  }
  auto listed = call("list_profiles", OJson::object());
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  if (disk) {
    ASSERT_TRUE(disk->remount(false)) << std::strerror(errno);
  } else {
    ::chmod(root.c_str(), 0700);
  }
  EXPECT_EQ(call("rename_profile", {{"id", id}, {"name", "Renamed"}}).exit_code, 0);
}

// --- Cache entries that cannot be removed ---------------------------------------------------

// Inside "Cache", an entry that cannot go: a read-only mount (EROFS on unlink), a mount point
// (EBUSY on rmdir) or, for a user, a folder of mode 0500 (EACCES). The purge removes everything
// else, counts only the entries it removed whole, leaves what remains visible as purgeable, and
// never reaches outside.
TEST(FaultInjection, PurgeWithEntriesThatCannotBeRemoved) {
  const bool root = ::geteuid() == 0;
  std::optional<std::string> no_mounts;
  if (root) no_mounts = private_mounts_unavailable();
  if (root && no_mounts) GTEST_SKIP() << "root ignores folder modes, and " << *no_mounts;
  Home home;
  Outside outside(home.dir() / "outside");
  OJson profile = home.create("Stuck");
  std::string id = profile["id"];
  fs::path data = profile["dataDir"].get<std::string>();
  sized_file(data / "Cache" / "Cache_Data" / "removable", 4000);
  sized_file(data / "GPUCache" / "shader", 1500);
  sized_file(data / "Local Storage" / "leveldb" / "keep", 700);
  fs::create_directory_symlink(outside.root, data / "Cache" / "link-out");
  fs::create_directory_symlink(outside.root, data / "logs");

  std::vector<std::unique_ptr<Tmpfs>> mounts;
  std::vector<fs::path> stuck;  // what must survive
  if (root) {
    auto ro = std::make_unique<Tmpfs>(data / "Cache" / "read-only", "size=1m");
    ASSERT_TRUE(ro->mounted()) << ro->error();
    sized_file(data / "Cache" / "read-only" / "pinned", 900);
    ASSERT_TRUE(ro->remount(true)) << std::strerror(errno);
    mounts.push_back(std::move(ro));
    auto busy = std::make_unique<Tmpfs>(data / "Cache" / "mount-point", "size=1m");
    ASSERT_TRUE(busy->mounted()) << busy->error();
    sized_file(data / "Cache" / "mount-point" / "on-the-mount", 100);
    mounts.push_back(std::move(busy));
    stuck = {data / "Cache" / "read-only" / "pinned", data / "Cache" / "mount-point"};
  } else {
    sized_file(data / "Cache" / "sealed" / "pinned", 900);
    ASSERT_EQ(::chmod((data / "Cache" / "sealed").c_str(), 0500), 0);
    stuck = {data / "Cache" / "sealed" / "pinned"};
  }

  OJson report = home.ok("purge_profile_cache", {{"id", id}});
  // Only what went whole: GPUCache, and the link named "logs" (0 bytes).
  EXPECT_EQ(report, OJson::parse(R"({"bytesFreed":1500,"profileName":"Stuck"})"));
  EXPECT_FALSE(fs::exists(data / "GPUCache"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "logs")));
  EXPECT_FALSE(fs::exists(data / "Cache" / "Cache_Data"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "Cache" / "link-out")));
  EXPECT_TRUE(fs::exists(data / "Local Storage" / "leveldb" / "keep"));
  for (const fs::path& p : stuck) EXPECT_TRUE(fs::exists(p)) << p;
  if (root) {
    EXPECT_FALSE(fs::exists(data / "Cache" / "mount-point" / "on-the-mount"));
  }
  outside.expect_untouched("purge_profile_cache");

  // What stayed is still reported as purgeable, so the failure does not pass for a clean purge.
  OJson size = home.ok("profile_data_size", {{"id", id}});
  EXPECT_EQ(size["purgeable"], 900);
  EXPECT_EQ(size["total"], 1600);

  // The batch purge: the profile freed nothing, so it is not among the purged.
  OJson all = home.ok("purge_all_caches", OJson::object());
  EXPECT_EQ(all, OJson::parse(R"({"bytesFreed":0,"purged":[],"skippedRunning":[],"skipped":[]})"));
  for (const fs::path& p : stuck) EXPECT_TRUE(fs::exists(p)) << p;
  outside.expect_untouched("purge_all_caches");
  if (!root) ::chmod((data / "Cache" / "sealed").c_str(), 0700);
}

// --- Data folders that are symbolic links ----------------------------------------------------

// The data folder, or a folder inside it, already is a link to the outside tree when the command
// runs: sizes count the link as 0, purge and wipe remove the link only, reset moves the link,
// and an import reads nothing through links in the official folder.
TEST(FaultInjection, LinkedDataFoldersAreNeverFollowed) {
  Home home;
  Outside outside(home.dir() / "outside");

  // The whole data folder is a link.
  OJson linked = home.create("Linked");
  fs::path linked_dir = linked["dataDir"].get<std::string>();
  fs::remove(linked_dir);
  fs::create_directory_symlink(outside.root, linked_dir);
  // The data folder is real; its caches and a login folder are links.
  OJson inner = home.create("Inner");
  fs::path inner_dir = inner["dataDir"].get<std::string>();
  uint64_t inner_bytes = fill_data_folder(inner_dir);
  fs::remove_all(inner_dir / "GPUCache");
  fs::create_directory_symlink(outside.root / "GPUCache", inner_dir / "GPUCache");
  fs::create_directory_symlink(outside.root, inner_dir / "Code Cache");
  fs::create_directory_symlink(outside.root / "sessions", inner_dir / "more-sessions");
  inner_bytes -= 300;

  OJson size = home.ok("profile_data_size", {{"id", linked["id"]}});
  EXPECT_EQ(size["total"], 0);
  size = home.ok("profile_data_size", {{"id", inner["id"]}});
  EXPECT_EQ(size["total"], inner_bytes);
  EXPECT_EQ(size["purgeable"], 2000);
  outside.expect_untouched("profile_data_size");

  EXPECT_EQ(home.ok("purge_profile_cache", {{"id", linked["id"]}})["bytesFreed"], 0);
  EXPECT_EQ(home.ok("purge_profile_cache", {{"id", inner["id"]}})["bytesFreed"], 2000);
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner_dir / "GPUCache")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner_dir / "Code Cache")));
  EXPECT_TRUE(fs::is_symlink(linked_dir));
  outside.expect_untouched("purge_profile_cache");
  home.ok("purge_all_caches", OJson::object());
  outside.expect_untouched("purge_all_caches");

  OJson reset = home.ok("reset_profile_login", {{"id", linked["id"]}});
  fs::path backup = reset["backupPath"].get<std::string>();
  EXPECT_TRUE(fs::is_symlink(backup));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(linked_dir)));
  EXPECT_TRUE(fs::is_empty(linked_dir));
  outside.expect_untouched("reset_profile_login");

  // Linked again, then deleted with its data: the link goes, the outside stays.
  fs::remove(linked_dir);
  fs::create_directory_symlink(outside.root, linked_dir);
  EXPECT_TRUE(home.ok("delete_profile", {{"id", linked["id"]}, {"wipeData", true}}).is_null());
  EXPECT_FALSE(fs::exists(fs::symlink_status(linked_dir)));
  EXPECT_TRUE(home.ok("delete_profile", {{"id", inner["id"]}, {"wipeData", true}}).is_null());
  EXPECT_FALSE(fs::exists(fs::symlink_status(inner_dir)));
  outside.expect_untouched("delete_profile");

  // The official folder holds links to the outside tree: the import copies none of it.
  fs::path official = home.dir() / ".codex";
  write_text(official / "auth.json", "{\"token\":\"official\"}");
  fs::create_directories(official / "sessions");
  fs::create_directory_symlink(outside.root / "sessions", official / "sessions" / "linked");
  fs::create_symlink(outside.root / "auth.json", official / "config.toml");
  fs::create_directory_symlink(outside.root, official / "everything");
  OJson imported = home.create("Imported", true);
  fs::path imported_dir = imported["dataDir"].get<std::string>();
  EXPECT_EQ(read_text(imported_dir / "auth.json"), "{\"token\":\"official\"}");
  EXPECT_EQ(file_names_below(imported_dir), (std::set<std::string>{"auth.json", "sessions"}));
  outside.expect_untouched("create_profile with import");

  // The new profile's folder turned into a link between its creation and the copy (the window
  // the racing test below aims at): the copy refuses it rather than fill the outside tree.
  fs::path planted = home.paths().profiles_root / "codex-cli" / "planted";
  fs::create_directory_symlink(outside.root, planted);
  Status copied = import_copy(official, planted);
  EXPECT_FALSE(copied);
  if (!copied) {
    EXPECT_EQ(copied.error().display(), "io error: Not a directory (os error 20)");
  }
  outside.expect_untouched("import into a linked folder");
}

// A thread that, until told to stop, keeps exchanging each target with a link to the outside
// tree of its own (in `links`, named like the target): the target name is a link half of the
// time. When it stops, every target that holds its link gets its folder back, unless a command
// moved or removed one of the two names meanwhile.
class Swapper {
 public:
  Swapper(std::function<std::vector<fs::path>()> targets, fs::path outside, fs::path links)
      : targets_(std::move(targets)),
        outside_(std::move(outside)),
        links_(std::move(links)),
        thread_([this] { run(); }) {}
  ~Swapper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int exchanges() const { return exchanges_; }

 private:
  bool exchange(const fs::path& target) {
    fs::path link = links_ / target.filename();
    return ::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0;
  }
  void run() {
    std::map<fs::path, bool> linked;  // target -> its name holds the link now
    while (!stop_) {
      for (const fs::path& target : targets_()) {
        if (linked.count(target) == 0) {
          std::error_code ec;
          fs::create_directory_symlink(outside_, links_ / target.filename(), ec);
          linked[target] = false;
        }
        if (exchange(target)) {
          linked[target] = !linked[target];
          ++exchanges_;
        }
      }
    }
    for (const auto& [target, on] : linked) {
      if (on) exchange(target);
    }
  }
  std::function<std::vector<fs::path>()> targets_;
  fs::path outside_;
  fs::path links_;
  std::atomic<bool> stop_{false};
  std::atomic<int> exchanges_{0};
  std::thread thread_;
};

// Removes what a command left stranded among the links (a folder whose link it moved or removed).
void clear_stranded(const fs::path& links) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(links, ec)) {
    if (!e.is_symlink()) fs::remove_all(e.path(), ec);
  }
}

// Makes `at` a chain of links that ends at `target`, each hop going down a deep folder chain and
// back up again: resolving it costs tens of thousands of name lookups (milliseconds).
void slow_link_chain(const fs::path& at, const fs::path& target) {
  fs::path base = at.parent_path() / (at.filename().string() + "-chain");
  std::string down, up;
  for (int i = 0; i < 600; ++i) {
    down += "d/";
    up += "../";
  }
  fs::create_directories(base / down);
  const int hops = 30;  // the kernel follows at most 40 links in one lookup
  fs::create_directory_symlink(base / "hop0", at);
  for (int i = 0; i + 1 < hops; ++i) {
    fs::create_directory_symlink(down + up + "hop" + std::to_string(i + 1),
                                 base / ("hop" + std::to_string(i)));
  }
  fs::create_directory_symlink(target, base / ("hop" + std::to_string(hops - 1)));
}

// While each command runs, its data folder keeps turning into a link to the outside tree and back
// (and, for an import, the new profile's folder and a folder of the official data do). The
// number of commands is fixed; whatever the interleaving, the outside tree stays exactly as it
// was and no size counts any of its bytes.
class LinkRace : public ::testing::Test {
 protected:
  LinkRace() { fs::create_directories(links); }
  void TearDown() override {
    // The swaps did happen (a thread that never ran would prove nothing).
    EXPECT_GT(exchanges, 0);
  }
  Home home;
  Outside outside{home.dir() / "outside"};
  fs::path links = home.dir() / "links";
  int exchanges = 0;
};

// Sizes and purges on one profile, refilled every round.
TEST_F(LinkRace, SizeAndPurge) {
  OJson profile = home.create("Raced");
  fs::path data = profile["dataDir"].get<std::string>();
  uint64_t inside = fill_data_folder(data);
  for (int round = 0; round < 150; ++round) {
    Swapper swapper([&] { return std::vector<fs::path>{data}; }, outside.root, links);
    for (int i = 0; i < 4; ++i) {
      Reply size = home.call("profile_data_size", {{"id", profile["id"]}});
      if (size.status == Reply::Status::Ok) {
        EXPECT_LE(size.value["total"].get<uint64_t>(), inside) << "round " << round;
      }
    }
    Reply purged = home.call("purge_profile_cache", {{"id", profile["id"]}});
    if (purged.status == Reply::Status::Ok) {
      EXPECT_LE(purged.value["bytesFreed"].get<uint64_t>(), 2300u) << "round " << round;
    }
    swapper.stop();
    exchanges += swapper.exchanges();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(data))) << "round " << round;
    clear_stranded(links);
    fs::remove_all(data);
    fs::create_directories(data);
    fill_data_folder(data);
  }
  outside.expect_untouched("size and purge");
}

// Login resets: the folder (or the link) moves to the backups, a new empty one takes its place.
TEST_F(LinkRace, LoginReset) {
  OJson profile = home.create("Reset");
  fs::path data = profile["dataDir"].get<std::string>();
  for (int round = 0; round < 40; ++round) {
    fill_data_folder(data);
    Swapper swapper([&] { return std::vector<fs::path>{data}; }, outside.root, links);
    Reply r = home.call("reset_profile_login", {{"id", profile["id"]}});
    swapper.stop();
    exchanges += swapper.exchanges();
    EXPECT_NE(r.status, Reply::Status::BridgeError) << r.body();
    clear_stranded(links);
    fs::remove_all(data);
    fs::create_directories(data);
  }
  outside.expect_untouched("reset_profile_login");
}

// Deletes with wipe, each on a new profile.
TEST_F(LinkRace, DeleteWithWipe) {
  for (int round = 0; round < 100; ++round) {
    OJson profile = home.create("Delete " + std::to_string(round));
    fs::path data = profile["dataDir"].get<std::string>();
    fill_data_folder(data);
    Swapper swapper([&] { return std::vector<fs::path>{data}; }, outside.root, links);
    Reply r = home.call("delete_profile", {{"id", profile["id"]}, {"wipeData", true}});
    swapper.stop();
    exchanges += swapper.exchanges();
    EXPECT_NE(r.status, Reply::Status::BridgeError) << r.body();
    clear_stranded(links);
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  outside.expect_untouched("delete_profile with wipe");
}

// Imports: the new profile's folder, the moment it appears, and a folder of the official data
// take turns with the link. The official folder is reached through a long chain of links
// (a dotfiles setup), which keeps the new folder around for a while before the copy opens it.
TEST_F(LinkRace, Import) {
  fs::path official = home.dir() / "dotfiles" / "codex";
  slow_link_chain(home.dir() / ".codex", official);
  write_text(official / "auth.json", "{\"token\":\"official\"}");
  sized_file(official / "sessions" / "2024" / "rollout.jsonl", 500);
  home.create("Without import");  // makes the kind's folder to watch
  fs::path kind = home.paths().profiles_root / "codex-cli";
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(watch.get(), 0);
  ASSERT_GE(::inotify_add_watch(watch.get(), kind.c_str(), IN_CREATE), 0);
  fs::path newest;  // touched by the swapper thread only
  auto targets = [&] {
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch.get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        if (event->len > 0) newest = kind / event->name;
        p += sizeof(struct inotify_event) + event->len;
      }
    }
    std::vector<fs::path> all = {official / "sessions"};
    if (!newest.empty()) all.push_back(newest);
    return all;
  };
  for (int round = 0; round < 100; ++round) {
    Swapper swapper(targets, outside.root, links);
    Reply r = home.call("create_profile", {{"args",
                                            {{"appKind", "codex-cli"},
                                             {"name", "Import " + std::to_string(round)},
                                             {"color", "blue"},
                                             {"importDefaultData", true}}}});
    swapper.stop();
    exchanges += swapper.exchanges();
    EXPECT_NE(r.status, Reply::Status::BridgeError) << r.body();
    clear_stranded(links);
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(official / "sessions")));
  }
  outside.expect_untouched("create_profile with import");
  // Nothing of the outside tree was copied into any profile.
  for (const auto& e : fs::directory_iterator(kind)) {
    for (const std::string& name : file_names_below(e.path())) {
      EXPECT_EQ(name.find("outside"), std::string::npos) << e.path() << " holds " << name;
    }
  }
}

}  // namespace
}  // namespace lumenary
