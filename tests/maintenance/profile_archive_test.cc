// Export and import of profile archives, login backups and the storage report, through
// `lumenary call` on real files and in-process where events or timing matter.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "archive/direct_archive_port.h"
#include "commands/dispatcher.h"
#include "maintenance/profile_archive.h"
#include "maintenance/progress.h"
#include "process/runner.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::CliRun;
using testing::read_text;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::write_text;

// Tests exporting a profile to a zstd-compressed tar archive, importing such an archive as a new
// profile, login backups and the storage report. Most steps run the CLI through core_.cli and read
// the JSON it prints, with progress events on standard error. Tests that need a cancelling shell
// or lowered limits build an AppCtx and a direct archive port in-process, and ChildCall forks the
// CLI to kill it at a chosen progress event. Trees are compared by signature, and snapshots taken
// before and after show that a refused or interrupted step wrote nothing. kId is the CLI-kind
// profile "Work", kDesktopId the desktop one, "Desk".
const char* kId = "11111111-1111-4111-8111-111111111111";
const char* kDesktopId = "22222222-2222-4222-8222-222222222222";

// Every entry below `root`, links never followed: type, mode and size with the content's hash,
// or the link's target.
std::map<std::string, std::string> signature(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A root that does not exist, even as a link, gives an empty map, the same as an empty folder.
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  // The iterator does not descend into directory links by default. An error ends the walk instead
  // of throwing.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    // lstat describes a link itself rather than its target; an entry that vanished in the meantime
    // is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string rel = it->path().lexically_relative(root).string();
    // The 07777 mask keeps the permission bits together with the set-id and sticky bits, so a
    // change in any of them shows.
    std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir " + mode;
    } else if (S_ISREG(st.st_mode)) {
      // Content is reduced to its size plus a std::hash value, and such values only compare within
      // one process.
      std::string content = read_text(it->path());
      out[rel] = "file " + mode + " " + std::to_string(content.size()) + " " +
                 std::to_string(std::hash<std::string>{}(content));
    } else {
      // Fifos, sockets and devices are recorded by mode alone and never opened, so a fifo cannot
      // block the walk.
      out[rel] = "special " + mode;
    }
  }
  return out;
}

void write_bytes(const fs::path& file, const std::string& bytes, mode_t mode) {
  fs::create_directories(file.parent_path());
  // The mode is set after writing, so the file ends with exactly that mode whatever umask applied
  // when it was created.
  write_text(file, bytes);
  ::chmod(file.c_str(), mode);
}

// Makes deterministic bytes from a seed: three shift-and-xor steps per byte, keeping the low 8
// bits. The same seed always yields the same content.
std::string noise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

class ProfileArchives : public ::testing::Test {
 protected:
  // Before each test the stored list holds two green profiles, Work of the CLI kind and Desk of
  // the desktop kind, each with its data folder from the storage paths. The folders themselves are
  // not created here.
  void SetUp() override {
    std::vector<Profile> list;
    for (auto [id, name, kind] :
         {std::tuple{kId, "Work", AppKind::ClaudeCli}, std::tuple{kDesktopId, "Desk", AppKind::Claude}}) {
      Profile p;
      p.id = *Uuid::parse(id);
      p.app_kind = kind;
      p.name = name;
      p.color = ProfileColor::Green;
      p.data_dir = paths_.data_dir_for(kind, id).string();
      p.created_at = Timestamp::now();
      list.push_back(p);
    }
    write_text(paths_.profiles_config, serialize_profiles(list));
  }
  // Kills any process that mentions the test's folder, such as the scripts spawned to appear as
  // running apps.
  void TearDown() override { testing::kill_processes_mentioning(core_.dir().path().string()); }

  // Picks the kind from the id: kId is the CLI profile, and any other id is taken as the desktop
  // kind.
  fs::path data(const char* id = kId) const {
    return paths_.data_dir_for(id == std::string(kId) ? AppKind::ClaudeCli : AppKind::Claude, id);
  }
  CliRun cli(const std::string& command, const OJson& args) const { return core_.cli(command, args); }
  // Expects exit code 0 and returns stdout parsed as JSON. On a parse failure it returns an empty
  // value, so later checks fail instead of crashing.
  OJson ok(const std::string& command, const OJson& args) const {
    CliRun run = cli(command, args);
    EXPECT_EQ(run.exit_code, 0) << command << ": " << run.out << run.err;
    auto parsed = parse_json(run.out, nullptr);
    return parsed ? *parsed : OJson();
  }
  OJson export_args(const fs::path& target, bool data = true, const char* id = kId) const {
    return OJson{{"id", id}, {"path", target.string()}, {"includeData", data}};
  }
  // Reads the profile list back from the config file, in stored order.
  std::vector<Profile> stored() const {
    auto list = parse_profiles_text(read_text(paths_.profiles_config));
    EXPECT_TRUE(list);
    return list ? *list : std::vector<Profile>{};
  }

  // paths_ is declared after core_ and so is bound after core_ is built; the two declarations must
  // keep this order.
  testing::TestCore core_{Platform::linux_flavor(), {.home = "home", .data = "share"}};
  const StoragePaths& paths_ = core_.paths();
};

// The tree a real profile might hold, with everything an export must take care of.
void fill_profile(const fs::path& d) {
  // 2000 files spread over 20 × 10 folders, with sizes (i % 7) * 100 + 1, from 1 to 601 bytes, and
  // modes cycling through four values. For example, file 37 goes to d17/s1 with 201 bytes and mode
  // 0644.
  for (int i = 0; i < 2000; ++i) {
    fs::path f = d / "claude-home" / ("d" + std::to_string(i % 20)) / ("s" + std::to_string(i / 20 % 10)) /
                 ("f" + std::to_string(i));
    const mode_t modes[] = {0600, 0644, 0755, 0640};
    write_bytes(f, noise(static_cast<size_t>(i % 7) * 100 + 1, static_cast<uint32_t>(i)), modes[i % 4]);
  }
  ::chmod((d / "claude-home" / "d3").c_str(), 0700);
  ::chmod((d / "claude-home" / "d4" / "s1").c_str(), 0750);
  // Names with a space, a newline, raw high bytes and non-Latin letters, each with one byte of
  // content, must come back unchanged.
  write_bytes(d / "with space", "s", 0644);
  write_bytes(d / "new\nline", "n", 0600);
  write_bytes(d / "bad\xff\xfe name", "b", 0600);
  write_bytes(d / "日本語", "j", 0600);
  // inside and up stay within the tree and are exported as links. climbs-out and absolute-out
  // point outside and are skipped.
  fs::create_symlink("s0/f0", d / "claude-home" / "d0" / "inside");
  fs::create_symlink("claude-home/d1", d / "up");
  fs::create_symlink("../../../../../../etc", d / "climbs-out");
  fs::create_symlink("/etc/passwd", d / "absolute-out");
  // Sparse: a hole, then one byte at the end.
  {
    // ftruncate makes a 1 MiB hole and pwrite puts one byte at its last offset, so the logical
    // size is 1048576 while little is stored.
    int fd = ::open((d / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
    ASSERT_EQ(::pwrite(fd, "z", 1, (1 << 20) - 1), 1);
    ::close(fd);
  }
  // A fifo is neither file, folder nor link, so the export skips it as special.
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  // Cache, GPUCache and logs at the top level are purgeable and left out of the archive.
  write_bytes(d / "Cache" / "Cache_Data" / "x", noise(5000, 1), 0600);
  write_bytes(d / "GPUCache" / "y", noise(300, 2), 0600);
  write_bytes(d / "logs", "log file", 0600);
  // Only the top level is purgeable: this one stays.
  write_bytes(d / "claude-home" / "Cache" / "kept", "kept", 0600);
}

TEST_F(ProfileArchives, ExportThenImportGivesTheSameTreeWithoutCachesOrOutsideLinks) {
  fill_profile(data());
  auto before = signature(data());
  const fs::path archive = core_.dir() / "out" / "work.tar.zst";
  fs::create_directories(archive.parent_path());
  OJson exported = ok("export_profile", export_args(archive));
  // 2006 is the 2000 generated files, the four oddly named ones, the sparse file and
  // claude-home/Cache/kept; the top-level caches and logs are not counted.
  EXPECT_EQ(exported["dataFiles"], 2000 + 4 + 1 + 1);
  // links counts inside and up, skippedLinks the two that point outside, and skippedSpecial the
  // fifo.
  EXPECT_EQ(exported["links"], 2);
  EXPECT_EQ(exported["skippedSpecial"], 1);
  EXPECT_EQ(exported["skippedLinks"], 2);
  EXPECT_EQ(exported["warnings"].size(), 2u);
  // Only the archive beside it: no temporary file stays.
  std::vector<std::string> beside;
  // After the run only the archive may be in its folder, with no temporary file left.
  for (const auto& e : fs::directory_iterator(archive.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"work.tar.zst"});

  // The snapshot below would wait on the fifo.
  fs::remove(data() / "pipe");
  // Everything outside the new profile's folder, before the import.
  ok("list_profiles", OJson::object());
  // Taken after one ordinary command has run, so files that any command writes are already in it
  // and only the import's own writes differ.
  auto home_before = testing::tree_snapshot(core_.dir().path());
  OJson imported = ok("import_profile_archive", OJson{{"path", archive.string()}});
  const OJson& profile = imported["profile"];
  // The name "Work" is taken by the original, so the import adds " (2)". Color and kind come from
  // the archive, and the id is new.
  EXPECT_EQ(profile["name"], "Work (2)");
  EXPECT_EQ(profile["color"], "green");
  EXPECT_EQ(profile["appKind"], "claude-cli");
  EXPECT_NE(profile["id"], kId);
  const fs::path new_dir = profile["dataDir"].get<std::string>();
  // The new folder sits under the profiles root, in the kind's folder.
  EXPECT_EQ(new_dir.parent_path(), paths_.profiles_root / "claude-cli");

  // The expected tree is the original signature without the top-level entries starting with Cache
  // or GPUCache, the logs file, the two outside links and the fifo. The prefix test matches
  // "Cache/Cache_Data/x" but not "claude-home/Cache/kept", which must stay.
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();) {
    const std::string& k = it->first;
    bool cache = k.rfind("Cache", 0) == 0 || k.rfind("GPUCache", 0) == 0 || k == "logs";
    bool gone = k == "climbs-out" || k == "absolute-out" || k == "pipe";
    it = cache || gone ? expected.erase(it) : std::next(it);
  }
  EXPECT_EQ(signature(new_dir), expected);
  EXPECT_EQ(expected.count("claude-home/Cache/kept"), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(new_dir.c_str(), &st), 0);
  // The imported profile's folder gets mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto home_after = testing::tree_snapshot(core_.dir().path());
  const std::string new_rel = new_dir.lexically_relative(core_.dir().path()).string();
  const std::string config_rel = paths_.profiles_config.lexically_relative(core_.dir().path()).string();
  // Collects every entry that is new, altered or removed between the two home snapshots.
  std::set<std::string> changed;
  for (const auto& [k, v] : home_after) {
    auto old = home_before.find(k);
    if (old == home_before.end() || old->second != v) changed.insert(k);
  }
  for (const auto& [k, v] : home_before) {
    if (!home_after.count(k)) changed.insert(k);
  }
  for (const std::string& k : changed) {
    // Allowed changes are entries inside the new folder, the config file or any path beginning
    // with it, and the kind folder itself.
    bool inside = k == new_rel || k.rfind(new_rel + "/", 0) == 0;
    bool own_files = k == config_rel || k.rfind(config_rel, 0) == 0 ||
                     k == new_dir.parent_path().lexically_relative(core_.dir().path()).string();
    EXPECT_TRUE(inside || own_files) << "written outside the new profile: " << k;
  }
  // The imported profile is appended as the third entry.
  ASSERT_EQ(stored().size(), 3u);
  EXPECT_EQ(stored()[2].name, "Work (2)");

  // The record alone: no data, an empty folder on import.
  const fs::path bare = core_.dir() / "out" / "bare.tar.zst";
  // Without data the archive carries only the record. The import then takes the next free name,
  // "Work (3)", and gets an empty folder.
  OJson no_data = ok("export_profile", export_args(bare, false));
  EXPECT_EQ(no_data["dataFiles"], 0);
  OJson again = ok("import_profile_archive", OJson{{"path", bare.string()}});
  EXPECT_EQ(again["profile"]["name"], "Work (3)");
  EXPECT_TRUE(signature(again["profile"]["dataDir"].get<std::string>()).empty());
}

// Data many times the size of the blocks handed between the reading and the compressing
// threads, both ways; and an archive the zstd tool split into two frames at an odd place, which
// the import reads through as one stream, each frame's checksum checked.
TEST_F(ProfileArchives, LargeDataAndArchivesOfSeveralFramesRoundTrip) {
  // Six files of about 3 MiB each, with sizes 7 bytes apart and different seeds, plus 300 small
  // files of i * 37 repeated bytes: 306 data files in all.
  for (int i = 0; i < 6; ++i)
    write_bytes(data() / ("big" + std::to_string(i)),
                noise((size_t{3} << 20) + 7 * static_cast<size_t>(i), 40u + static_cast<uint32_t>(i)), 0600);
  for (int i = 0; i < 300; ++i)
    write_bytes(data() / "small" / ("f" + std::to_string(i)), std::string(static_cast<size_t>(i) * 37, 'a'),
                0644);
  const auto before = signature(data());
  const fs::path dir = core_.dir() / "out";
  fs::create_directories(dir);
  const fs::path archive = dir / "big.tar.zst";
  OJson exported = ok("export_profile", export_args(archive));
  EXPECT_EQ(exported["dataFiles"], 306);
  OJson imported = ok("import_profile_archive", OJson{{"path", archive.string()}});
  EXPECT_EQ(signature(imported["profile"]["dataDir"].get<std::string>()), before);

  if (find_on_path("zstd").empty()) GTEST_SKIP() << "the two-frame archive is made with the zstd tool";
  const fs::path tar = dir / "big.tar", framed = dir / "framed.tar.zst";
  // Decompresses to a plain tar, then compresses its first 5000011 bytes and the rest separately
  // as two zstd frames in one file; tail -c +5000012 starts at the byte right after the first
  // part.
  const std::string cmd = "zstd -q -d -c '" + archive.string() + "' > '" + tar.string() +
                          "' && head -c 5000011 '" + tar.string() + "' | zstd -q -c > '" + framed.string() +
                          "' && tail -c +5000012 '" + tar.string() + "' | zstd -q -c >> '" + framed.string() +
                          "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The two-frame file must unpack to the same tree as the single-frame archive.
  OJson again = ok("import_profile_archive", OJson{{"path", framed.string()}});
  EXPECT_EQ(signature(again["profile"]["dataDir"].get<std::string>()), before);
}

TEST_F(ProfileArchives, ExportRefusesBadTargetsAndARunningDesktopProfile) {
  write_bytes(data(kDesktopId) / "Local Storage" / "x", "x", 0600);
  write_bytes(data() / "claude-home" / "x", "x", 0600);
  struct Case {
    OJson args;
    std::string error;
  };
  const std::string dir = (core_.dir() / "out").string();
  fs::create_directories(dir);
  // Each bad target fails with exit code 1 and its error printed on stdout as a JSON string. The
  // targets are a relative path, an existing folder, a path whose parent folder is missing, and an
  // id that no profile has.
  std::vector<Case> cases = {
      {export_args("relative.tar.zst"),
       "\"the export target must be an absolute file path: relative.tar.zst\""},
      {export_args(dir), "\"the export target is a folder: " + dir + "\""},
      {export_args(dir + "/missing/x.tar.zst"), "\"io error: No such file or directory (os error 2)\""},
      {OJson{{"id", "44444444-4444-4444-8444-444444444444"}, {"path", dir + "/x"}, {"includeData", true}},
       "\"profile not found\""},
  };
  for (const Case& c : cases) {
    CliRun run = cli("export_profile", c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args.dump();
    EXPECT_EQ(run.out, c.error + "\n");
  }

  // The script sleeps until it is terminated, and on TERM it kills its sleep and exits 0. It is
  // started once with the desktop profile's --user-data-dir argument and once through env with
  // CLAUDE_CONFIG_DIR set to the CLI profile's claude-home.
  fs::path app = write_script(core_.dir() / "app", "trap 'kill $c; exit 0' TERM\nsleep 1000 &\nc=$!\nwait\n");
  auto desk = spawn_detached({app.string(), "--user-data-dir=" + data(kDesktopId).string()});
  ASSERT_TRUE(desk.ok());
  testing::Started desk_group{*desk};
  auto tool = spawn_detached(
      {"/usr/bin/env", "CLAUDE_CONFIG_DIR=" + (data() / "claude-home").string(), app.string()});
  ASSERT_TRUE(tool.ok());
  testing::Started tool_group{*tool};
  // Waits until both processes can be found by these marks, so the exports below see both profiles
  // running.
  ASSERT_TRUE(wait_until([&] {
    return !testing::pids_mentioning("--user-data-dir=" + data(kDesktopId).string()).empty() &&
           !testing::pids_mentioning("CLAUDE_CONFIG_DIR=" + (data() / "claude-home").string()).empty();
  }));
  // A data export of the running desktop profile is refused, and no archive file is left.
  CliRun refused = cli("export_profile", export_args(dir + "/desk.tar.zst", true, kDesktopId));
  EXPECT_EQ(refused.out, "\"Desk is running. Quit it first to export its data.\"\n");
  EXPECT_FALSE(fs::exists(dir + "/desk.tar.zst"));
  // Its record alone is fine while it runs.
  ok("export_profile", export_args(dir + "/desk.tar.zst", false, kDesktopId));
  // For the running CLI profile the export goes ahead, with one warning.
  OJson warned = ok("export_profile", export_args(dir + "/work.tar.zst"));
  ASSERT_EQ(warned["warnings"].size(), 1u);
  EXPECT_EQ(warned["warnings"][0],
            "Work was running during the export: files it changed meanwhile may be missing or inconsistent.");
}

// Archives made to attack the import, and damaged ones: each refused with its reason, leaving
// the profiles, their folders and everything around as they were.
TEST_F(ProfileArchives, HostileAndDamagedArchivesAreRefusedAndLeaveNothing) {
  if (find_on_path("zstd").empty() || find_on_path("python3").empty())
    GTEST_SKIP() << "the hostile archives are made with python3 and the zstd tool (scripts/bootstrap.sh "
                    "installs both)";
  write_bytes(data() / "claude-home" / "payload", noise(3 << 20, 7), 0600);
  const fs::path cases_dir = core_.dir() / "cases";
  fs::create_directories(cases_dir);
  const fs::path good = cases_dir / "good.tar.zst";
  ok("export_profile", export_args(good));
  std::string bytes = read_text(good);
  // The damaged cases come from this good archive: its first half alone, 64 bytes from the middle
  // flipped by xor, random bytes, and an empty file.
  write_text(cases_dir / "truncated.tar.zst", bytes.substr(0, bytes.size() / 2));
  std::string corrupted = bytes;
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
    corrupted[i] = static_cast<char>(corrupted[i] ^ 0x5a);
  write_text(cases_dir / "corrupted.tar.zst", corrupted);
  write_text(cases_dir / "garbage.tar.zst", noise(10000, 3));
  write_text(cases_dir / "empty.tar.zst", "");

  struct Case {
    std::string name;
    std::string error;  // the start of the error text
  };
  // The script builds each remaining case's archive from its name.
  const std::string made = std::string(ARCHIVE_TEST_DIR) + "/make_archive.py";
  std::vector<Case> cases = {
      {"dotdot", "archive refused: unsafe path: data/../escaped"},
      {"absolute", "archive refused: unsafe path: /tmp/lumenary-absolute-entry"},
      {"link-then-file", "archive refused: link leaves the profile folder: out"},
      {"absolute-link", "archive refused: link leaves the profile folder: out"},
      {"link-chain", "archive refused: writes through a link: e/planted"},
      {"device", "archive refused: not a file, folder or link: null"},
      {"fifo", "archive refused: not a file, folder or link: pipe"},
      {"setid", "archive refused: set-id entry: tool"},
      {"sparse", "archive refused: unpacks to more than the size limit"},
      {"outside-data", "archive refused: unexpected entry: elsewhere.txt"},
      {"newer", "this archive was made by a newer Lumenary 99.0.0 (format 2); update Lumenary to import it"},
      {"foreign", "not a Lumenary profile archive: "},
      {"truncated", "archive refused: "},
      {"corrupted", "archive refused: "},
      {"garbage", "not a Lumenary profile archive: "},
      {"empty", "not a Lumenary profile archive: "},
  };
  ok("list_profiles", OJson::object());
  for (const Case& c : cases) {
    fs::path archive = cases_dir / (c.name + ".tar.zst");
    // The five archives written above already exist; only the others are built.
    if (!fs::exists(archive)) {
      ASSERT_EQ(std::system(("python3 " + made + " " + c.name + " " + archive.string()).c_str()), 0)
          << c.name;
    }
    // The whole home and the config text are captured before each import, so anything a refused
    // import leaves behind is caught.
    auto before = testing::tree_snapshot(core_.dir().path());
    const std::string config = read_text(paths_.profiles_config);
    CliRun run = cli("import_profile_archive", OJson{{"path", archive.string()}});
    EXPECT_EQ(run.exit_code, 1) << c.name << ": " << run.out << run.err;
    auto error = parse_json(run.out, nullptr);
    ASSERT_TRUE(error && error->is_string()) << c.name << ": " << run.out;
    // rfind at 0 checks that the error starts with the expected text; for some cases only a prefix
    // is fixed.
    EXPECT_EQ(error->get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << run.out;
    EXPECT_EQ(read_text(paths_.profiles_config), config) << c.name;
    EXPECT_EQ(testing::tree_snapshot(core_.dir().path()), before) << c.name << " left something behind";
    // The absolute entry must not have been written at its absolute path either.
    EXPECT_FALSE(fs::exists("/tmp/lumenary-absolute-entry"));
  }
}

// A million empty entries, written here with libarchive: refused once the entry limit is passed
// (lowered, so the test does not first make the limit's worth of files), the half-made folder
// removed.
TEST_F(ProfileArchives, LongMillionEntriesAreRefused) {
  const fs::path path = core_.dir() / "many.tar.zst";
  {
    // Writes a zstd-compressed pax tar with libarchive: a manifest entry first, then a million
    // zero-size files under data/.
    archive* a = archive_write_new();
    archive_write_add_filter_zstd(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    const std::string manifest = R"({"format":"lumenary-profile","formatVersion":1,"kind":"codex-cli",)"
                                 R"("profile":{"name":"Many","color":"blue"}})";
    archive_entry_set_pathname(e, "lumenary-profile.json");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    archive_entry_set_size(e, static_cast<la_int64_t>(manifest.size()));
    archive_write_header(a, e);
    archive_write_data(a, manifest.data(), manifest.size());
    for (int i = 0; i < 1000000; ++i) {
      // One entry object is cleared and reused for every header.
      archive_entry_clear(e);
      archive_entry_set_pathname(e, ("data/e" + std::to_string(i)).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0600);
      archive_entry_set_size(e, 0);
      ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    }
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_free(a);
  }
  auto before = testing::tree_snapshot(paths_.profiles_root);
  const std::string config = read_text(paths_.profiles_config);
  testing::RecordingShell shell;
  auto store = ProfileStore::open(paths_);
  ASSERT_TRUE(store);
  AppCtx ctx(Platform::linux_flavor(), std::move(store).value(), shell);
  auto port = make_direct_archive_port();
  // Runs in-process, with the limits lowered to 1000 entries and 1 MiB in total.
  auto r = import_profile_archive(ctx, *port, path.string(),
                                  UnpackLimits{.max_entries = 1000, .max_total_bytes = 1 << 20});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "archive refused: too many entries");
  // The kind's folder may be new, and empty; nothing else changed.
  auto after = testing::tree_snapshot(paths_.profiles_root);
  after.erase("codex-cli");
  EXPECT_EQ(after, before);
  // Whatever profile folder the refused import started is gone, which leaves the kind folder
  // empty.
  EXPECT_TRUE(fs::is_empty(paths_.profiles_root / "codex-cli"));
  EXPECT_EQ(read_text(paths_.profiles_config), config);
  // The default limit is far below a million.
  EXPECT_LT(UnpackLimits{}.max_entries, 1000000u);
}

// A shell whose first progress event of an operation cancels it, from inside the operation, so
// the cancel always lands while it runs.
class CancellingShell : public ShellPort {
 public:
  // Keeps the name of the operation whose first progress event triggers the cancel.
  explicit CancellingShell(std::string op) : op_(std::move(op)) {}
  void emit(std::string_view event, const OJson& payload) override {
    // done_ makes the cancel happen only once; all other events and operations pass through
    // untouched.
    if (event == kProgressEvent && payload["op"] == op_ && !done_) {
      done_ = true;
      cancel_operations(op_);
    }
  }

 private:
  std::string op_;
  bool done_ = false;
};

TEST_F(ProfileArchives, CancelledExportAndImportLeaveNothing) {
  write_bytes(data() / "claude-home" / "a", noise(2 << 20, 1), 0600);
  write_bytes(data() / "claude-home" / "b", noise(2 << 20, 2), 0600);
  auto port = make_direct_archive_port();
  const fs::path out = core_.dir() / "out";
  fs::create_directories(out);
  // Each block builds its own AppCtx over a freshly opened profile store, around the shell it is
  // given.
  auto context = [&](ShellPort& shell) {
    auto store = ProfileStore::open(paths_);
    EXPECT_TRUE(store);
    return std::make_unique<AppCtx>(Platform::linux_flavor(), std::move(store).value(), shell);
  };
  {
    CancellingShell shell("export");
    auto ctx = context(shell);
    auto r = export_profile(*ctx, *port, *Uuid::parse(kId), (out / "x.tar.zst").string(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cancelled");
    // The cancelled export leaves the output folder empty, with no archive and no temporary file.
    EXPECT_TRUE(fs::is_empty(out));
  }
  const fs::path archive = core_.dir() / "whole.tar.zst";
  // The full archive for the import is made by a normal CLI export, outside any cancelling shell.
  ok("export_profile", export_args(archive));
  const std::string config = read_text(paths_.profiles_config);
  auto before = testing::tree_snapshot(paths_.profiles_root);
  {
    CancellingShell shell("import");
    auto ctx = context(shell);
    auto r = import_profile_archive(*ctx, *port, archive.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cancelled");
  }
  // The cancelled import leaves the config and the profiles tree exactly as they were.
  EXPECT_EQ(read_text(paths_.profiles_config), config);
  EXPECT_EQ(testing::tree_snapshot(paths_.profiles_root), before);
  // No operation of that name runs any more.
  EXPECT_EQ(ok("cancel_operation", OJson{{"op", "import"}}), (OJson{{"cancelled", 0}}));
}

TEST_F(ProfileArchives, RestoreKeepsTheCurrentDataAsABackupAndOrphansKeepTheirName) {
  const std::string id = kId;
  write_bytes(data() / "gen", "first", 0600);
  // Each reset moves the current data into a login backup. The first keeps gen as "first" (5
  // bytes), the second as "second" (6 bytes), and "third" stays as the live data.
  ok("reset_profile_login", OJson{{"id", id}});
  write_bytes(data() / "gen", "second", 0600);
  ok("reset_profile_login", OJson{{"id", id}});
  write_bytes(data() / "gen", "third", 0600);

  OJson listed = ok("list_login_backups", OJson{{"id", id}});
  ASSERT_EQ(listed.size(), 2u);
  // The list is newest first: listed[0] is the 6-byte backup and listed[1] the 5-byte one.
  const std::string newer = listed[0]["name"], older = listed[1]["name"];
  EXPECT_EQ(read_text(fs::path(listed[1]["path"].get<std::string>()) / "gen"), "first");
  EXPECT_EQ(listed[0]["size"], 6);
  EXPECT_EQ(listed[1]["size"], 5);
  EXPECT_EQ(listed[1]["profileName"], "Work");
  EXPECT_EQ(listed[1]["profileId"], id);
  // The date is checked only by its length, 20 characters.
  EXPECT_EQ(listed[1]["date"].get<std::string>().size(), 20u);

  // Restoring the older backup puts its data back and moves the current data, "third", into a new
  // backup whose path is returned.
  OJson restored = ok("restore_login_backup", OJson{{"id", id}, {"name", older}});
  EXPECT_EQ(restored["restored"], older);
  EXPECT_EQ(read_text(data() / "gen"), "first");
  ASSERT_TRUE(restored["backupPath"].is_string());
  EXPECT_EQ(read_text(fs::path(restored["backupPath"].get<std::string>()) / "gen"), "third");
  OJson after = ok("list_login_backups", OJson{{"id", id}});
  std::set<std::string> names;
  for (const auto& b : after) names.insert(b["name"].get<std::string>());
  EXPECT_EQ(names.count(older), 0u);
  EXPECT_EQ(names.count(newer), 1u);
  // The restored backup leaves the list, which now holds the newer backup and the one made during
  // the restore.
  EXPECT_EQ(names.size(), 2u);

  // The older backup was used up by its restore, so naming it again gives "not found".
  CliRun missing = cli("restore_login_backup", OJson{{"id", id}, {"name", older}});
  EXPECT_EQ(missing.out, "\"backup not found: " + older + "\"\n");
  // A name that climbs out of the backups folder is reported as not found.
  CliRun sneaky = cli("delete_login_backup", OJson{{"id", id}, {"name", "../../Profiles"}});
  EXPECT_EQ(sneaky.out, "\"backup not found: ../../Profiles\"\n");
  // Deleting the newer backup reports its 6 bytes as freed.
  EXPECT_EQ(ok("delete_login_backup", OJson{{"id", id}, {"name", newer}})["bytesFreed"], 6);

  // The profile goes; its remaining backup is listed under its kind with its old name.
  ok("delete_profile", OJson{{"id", id}, {"wipeData", false}});
  OJson orphans = ok("list_login_backups", OJson{{"kind", "claude-cli"}});
  ASSERT_EQ(orphans.size(), 1u);
  EXPECT_EQ(orphans[0]["profileName"], "Work");
  OJson report = ok("storage_report", OJson::object());
  ASSERT_EQ(report["backups"].size(), 1u);
  // The report marks the remaining backup as orphaned; its 5 bytes are the "third" data saved
  // during the restore.
  EXPECT_EQ(report["backups"][0]["orphan"], true);
  EXPECT_EQ(report["backups"][0]["size"], 5);
  ok("delete_login_backup", OJson{{"kind", "claude-cli"}, {"name", orphans[0]["name"]}});
  EXPECT_TRUE(ok("list_login_backups", OJson{{"kind", "claude-cli"}}).empty());
}

TEST_F(ProfileArchives, StorageReportSumsProfilesAndBackupsWithProgress) {
  // Desk has 3 MiB in Cache and 1 MiB in Local Storage: 4 MiB in total, 3 MiB of it purgeable. The
  // reset below moves Work's 2 MiB into a login backup, leaving Work at 0.
  testing::sized_file(data(kDesktopId) / "Cache" / "c", 3 << 20);
  testing::sized_file(data(kDesktopId) / "Local Storage" / "l", 1 << 20);
  testing::sized_file(data() / "claude-home" / "h", 2 << 20);
  ok("reset_profile_login", OJson{{"id", kId}});
  CliRun run = cli("storage_report", OJson::object());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  OJson report = *parse_json(run.out, nullptr);
  ASSERT_EQ(report["profiles"].size(), 2u);
  EXPECT_EQ(report["profiles"][0]["name"], "Work");
  EXPECT_EQ(report["profiles"][0]["total"], 0);
  EXPECT_EQ(report["profiles"][1]["total"], 4 << 20);
  EXPECT_EQ(report["profiles"][1]["purgeable"], 3 << 20);
  EXPECT_EQ(report["backupsTotal"], 2 << 20);
  // The total of 6 MiB is Desk's 4 MiB plus the 2 MiB backup; only Desk's Cache is purgeable.
  EXPECT_EQ(report["total"], 6 << 20);
  EXPECT_EQ(report["purgeableTotal"], 3 << 20);
  // Progress goes to standard error: the first event has nothing done and filesTotal 3, and a
  // later one reaches filesDone 3.
  EXPECT_NE(
      run.err.find("event progress "
                   "{\"op\":\"storage\",\"bytesDone\":0,\"bytesTotal\":0,\"filesDone\":0,\"filesTotal\":3}"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("\"filesDone\":3,\"filesTotal\":3}"), std::string::npos) << run.err;
}

// A `lumenary call` whose standard error is read line by line, to kill it at a progress mark.
class ChildCall {
 public:
  // The environment strings and LUMENARY_CLI are prepared before fork, so the child only calls
  // putenv, dup2, open and exec. putenv keeps pointers into envs, which the child's copy of memory
  // holds until exec.
  ChildCall(const std::map<std::string, std::string>& env, const std::string& command,
            const std::string& args) {
    int fds[2];
    // Both pipe ends are close-on-exec. The dup2 copy on descriptor 2 does not carry that flag, so
    // the CLI keeps only its standard error pointing into the pipe.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    const char* cli = std::getenv("LUMENARY_CLI");
    pid_ = ::fork();
    if (pid_ == 0) {
      for (auto& e : envs) ::putenv(e.data());
      ::dup2(fds[1], 2);
      // Standard output goes to /dev/null, because only standard error is read here.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl(cli, cli, "call", command.c_str(), args.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes the write end so reading reaches end of file once the child exits, and
    // wraps the read end for getline.
    err_ = ::fdopen(fds[0], "r");
  }
  // A child that is still running is killed and reaped; pid_ 0 marks one that was already waited
  // for.
  ~ChildCall() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_) ::fclose(err_);
  }
  // Reads until `count` progress events came (true) or the output ended (false).
  bool wait_for_progress(int count) {
    char* line = nullptr;
    size_t cap = 0;
    int seen = 0;
    // getline returns -1 at the end of the output. Lines not starting with "event progress " are
    // skipped, and reading stops right after the count-th event, so later events stay for the next
    // call.
    while (seen<count&& ::getline(&line, &cap, err_)> 0) {
      if (std::string_view(line).rfind("event progress ", 0) == 0) ++seen;
    }
    ::free(line);
    return seen >= count;
  }
  // Counts every remaining progress event, one wait at a time, until the output ends.
  int events_until_end() {
    int n = 0;
    while (wait_for_progress(1)) ++n;
    return n;
  }
  // SIGKILL gives the CLI no chance to clean up, so what is on disk afterwards is what an
  // interrupted run leaves.
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_ = 0;
  FILE* err_ = nullptr;
};

// Returns 0 for a missing path. A target replaced by a new file shows up as a different inode.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// 100 SIGKILLs spread over an export by its progress marks: the target is never a partial
// archive, and what an interrupted run left beside it goes with the next export.
TEST_F(ProfileArchives, LongKilledExportsNeverLeaveAPartialArchive) {
  for (int i = 0; i < 40; ++i)
    write_bytes(data() / "claude-home" / ("f" + std::to_string(i)), noise(1 << 20, static_cast<uint32_t>(i)),
                0600);
  const fs::path target = core_.dir() / "out" / "work.tar.zst";
  fs::create_directories(target.parent_path());
  const std::string args = export_args(target).dump();
  int marks = 0;
  {
    ChildCall probe(core_.env(), "export_profile", args);
    marks = probe.events_until_end();
    EXPECT_EQ(probe.wait_exit(), 0);
  }
  ASSERT_GE(marks, 2);
  fs::remove(target);
  auto port = make_direct_archive_port();
  ino_t checked = 0;
  for (int i = 0; i < 100; ++i) {
    ChildCall run(core_.env(), "export_profile", args);
    // Run i is killed after 1 + i * marks / 100 events; with 20 marks, run 50 dies after the 11th
    // event.
    run.wait_for_progress(1 + i * marks / 100);
    run.kill_now();
    ino_t now = inode_of(target);
    // Each target file not seen before must unpack whole; a file already checked is not unpacked
    // again.
    if (now != 0 && now != checked) {
      TempDir into;
      auto whole = port->unpack_profile_data(target, into.path() / "", UnpackLimits{}, {});
      ASSERT_TRUE(whole) << "run " << i << ": " << whole.error().display();
      checked = now;
    }
  }
  // One complete export must clear whatever the killed runs left beside the target.
  ok("export_profile", OJson::parse(args));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(target.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"work.tar.zst"});
}

// 100 SIGKILLs spread over an import: profiles.json never names a half-imported profile, and the
// next import removes what the interrupted ones left.
TEST_F(ProfileArchives, LongKilledImportsNeverLeaveAHalfImportedProfile) {
  for (int i = 0; i < 40; ++i)
    write_bytes(data() / "claude-home" / ("f" + std::to_string(i)), noise(1 << 20, static_cast<uint32_t>(i)),
                0600);
  const fs::path archive = core_.dir() / "work.tar.zst";
  ok("export_profile", export_args(archive));
  const std::string args = OJson{{"path", archive.string()}}.dump();
  int marks = 0;
  {
    ChildCall probe(core_.env(), "import_profile_archive", args);
    marks = probe.events_until_end();
    EXPECT_EQ(probe.wait_exit(), 0);
  }
  ASSERT_GE(marks, 2);
  // The imported data must match the original data folder, which holds no caches for the export to
  // drop.
  const auto expected = signature(data());
  std::set<std::string> verified;
  for (int i = 0; i < 100; ++i) {
    ChildCall run(core_.env(), "import_profile_archive", args);
    // Kills are spread with the same formula as for the export.
    run.wait_for_progress(1 + i * marks / 100);
    run.kill_now();
    // Any profile in the config other than the two originals must have its folder complete as soon
    // as it is named there; each folder is checked only once.
    for (const Profile& p : stored()) {
      if (p.id == *Uuid::parse(kId) || p.id == *Uuid::parse(kDesktopId) || verified.count(p.data_dir))
        continue;
      // Killed between the save and the removal of its mark, a complete import still holds the
      // mark until the next import clears it.
      auto got = signature(p.data_dir);
      got.erase(".lumenary-import-unfinished");
      ASSERT_EQ(got, expected) << "run " << i << ": " << p.name;
      verified.insert(p.data_dir);
    }
  }
  // After one more complete import, every folder in the kind's directory belongs to a stored
  // profile and none keeps the unfinished mark.
  ok("import_profile_archive", OJson::parse(args));
  std::set<std::string> named;
  for (const Profile& p : stored()) named.insert(fs::path(p.data_dir).filename());
  for (const auto& e : fs::directory_iterator(paths_.profiles_root / "claude-cli")) {
    EXPECT_EQ(named.count(e.path().filename()), 1u) << "left behind: " << e.path();
    EXPECT_FALSE(fs::exists(e.path() / ".lumenary-import-unfinished")) << e.path();
  }
}

}  // namespace
}  // namespace lumenary
