#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <mutex>
#include <thread>

#include "commands/dispatcher.h"
#include "process/runner.h"
#include "support/core.h"
#include "support/mounts.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::CliRun;
using testing::read_text;
using testing::run_cli;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// A sandboxed HOME driven through the real `lumenary call`.
class ProfileCli : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"HOME", home_.path().string()},
                                            {"XDG_DATA_HOME", (home_ / ".local/share").string()}};
    if (!path_.empty()) e["PATH"] = path_;
    return e;
  }
  CliRun call(const std::string& command, const OJson& args = OJson::object()) {
    return run_cli({"call", command, dump_compact(args)}, env());
  }
  // Runs a command that must succeed and returns its result.
  OJson ok(const std::string& command, const OJson& args = OJson::object()) {
    CliRun r = call(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << ": " << r.out << r.err;
    std::string error;
    auto v = parse_json(r.out, &error);
    return v ? *v : OJson();
  }
  // Runs a command that must fail with a command error and returns its text.
  std::string fails(const std::string& command, const OJson& args) {
    CliRun r = call(command, args);
    EXPECT_EQ(r.exit_code, 1) << command << ": " << r.out << r.err;
    std::string error;
    auto v = parse_json(r.out, &error);
    return v && v->is_string() ? v->get<std::string>() : r.out;
  }
  OJson create(const std::string& kind, const std::string& name, const std::string& color = "orange") {
    return ok("create_profile", {{"args", {{"appKind", kind}, {"name", name}, {"color", color}}}});
  }
  fs::path root() const { return home_ / ".local/share/Lumenary"; }
  // A wrapper bundle as generation leaves it, as far as its removal looks: its profile.json
  // names the profile it belongs to.
  static void fake_bundle(const fs::path& bundle, const std::string& owner_id) {
    write_text(bundle / "Contents/Info.plist", "<plist/>");
    write_text(bundle / "Contents/Resources/profile.json", "{\"profileId\":\"" + owner_id + "\"}");
  }
  fs::path config() const { return root() / "profiles.json"; }
  OJson stored() const { return OJson::parse(read_text(config())); }
  std::vector<std::string> stored_names() const {
    std::vector<std::string> names;
    for (const auto& p : stored()) names.push_back(p["name"]);
    return names;
  }

  TempDir home_;
  std::string path_;
};

TEST_F(ProfileCli, CreateListRenameRecolourAndDelete) {
  OJson work = create("claude-cli", "  Work\t", "blue");
  ASSERT_TRUE(work.is_object());
  std::vector<std::string> keys;
  for (auto& [k, v] : work.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "appKind", "name", "color", "dataDir", "generatedAppPath",
                                            "createdAt", "lastLaunchedAt"}));
  EXPECT_EQ(work["name"], "Work");
  EXPECT_EQ(work["appKind"], "claude-cli");
  EXPECT_EQ(work["color"], "blue");
  EXPECT_TRUE(work["generatedAppPath"].is_null());
  std::string id = work["id"];
  EXPECT_EQ(work["dataDir"], (root() / "Profiles/claude-cli" / id).string());
  EXPECT_TRUE(fs::is_directory(work["dataDir"].get<std::string>()));

  OJson home = create("claude-cli", "Home");
  OJson other_kind = create("codex-cli", "work");  // names are unique per kind only
  EXPECT_EQ(
      fails("create_profile", {{"args", {{"appKind", "claude-cli"}, {"name", " WORK "}, {"color", "gray"}}}}),
      "a profile named 'WORK' already exists");
  EXPECT_EQ(fails("create_profile", {{"args", {{"appKind", "claude"}, {"name", " \n "}, {"color", "gray"}}}}),
            "profile name cannot be empty");

  OJson list = ok("list_profiles");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(list[0]["isRunning"], false);
  EXPECT_EQ(list[2]["appKind"], "codex-cli");

  std::string home_id = home["id"];
  OJson renamed = ok("rename_profile", {{"id", home_id}, {"name", " Personal "}});
  EXPECT_EQ(renamed["name"], "Personal");
  EXPECT_EQ(renamed["id"], home_id);
  // Renaming to its own name in another case is allowed; to a sibling's name is not.
  EXPECT_EQ(ok("rename_profile", {{"id", home_id}, {"name", "PERSONAL"}})["name"], "PERSONAL");
  EXPECT_EQ(fails("rename_profile", {{"id", home_id}, {"name", "work"}}),
            "a profile named 'work' already exists");
  EXPECT_EQ(fails("rename_profile", {{"id", home_id}, {"name", "\t"}}), "profile name cannot be empty");
  EXPECT_EQ(fails("rename_profile", {{"id", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"}, {"name", "x"}}),
            "profile not found");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Work", "PERSONAL", "work"}));

  OJson recoloured = ok("update_profile_color", {{"id", id}, {"color", "purple"}});
  EXPECT_EQ(recoloured["color"], "purple");
  EXPECT_EQ(stored()[0]["color"], "purple");

  // Without wiping, the data folder stays; with wiping it goes.
  ok("delete_profile", {{"id", id}, {"wipeData", false}});
  EXPECT_TRUE(fs::is_directory(work["dataDir"].get<std::string>()));
  ok("delete_profile", {{"id", home_id}, {"wipeData", true}});
  EXPECT_FALSE(fs::exists(home["dataDir"].get<std::string>()));
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"work"}));
  EXPECT_EQ(fails("delete_profile", {{"id", id}, {"wipeData", false}}), "profile not found");

  // Without wipeData the bridge refuses before anything changes.
  CliRun missing = call("delete_profile", {{"id", other_kind["id"]}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("wipeData"), std::string::npos);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"work"}));
}

TEST_F(ProfileCli, RenameAndDeleteRemoveTheRecordedWrapperOnlyInsideTheWrappersFolder) {
  OJson a = create("claude", "A");
  OJson b = create("claude", "B");
  OJson c = create("claude", "C");
  fs::path wrapper_a = root() / "Wrappers/claude/A.app";
  fs::path wrapper_b = root() / "Wrappers/claude/B.app";
  fake_bundle(wrapper_a, a["id"]);
  fake_bundle(wrapper_b, b["id"]);
  fs::path precious = home_ / "Documents";
  write_text(precious / "thesis.txt", "keep");
  OJson edited = stored();
  edited[0]["generatedAppPath"] = wrapper_a.string();
  edited[1]["generatedAppPath"] = wrapper_b.string();
  edited[2]["generatedAppPath"] = (root() / "Wrappers/../../../../Documents").string();
  write_text(config(), dump_pretty(edited));

  OJson renamed = ok("rename_profile", {{"id", a["id"]}, {"name", "A2"}});
  EXPECT_TRUE(renamed["generatedAppPath"].is_null());
  EXPECT_FALSE(fs::exists(wrapper_a));
  EXPECT_TRUE(stored()[0]["generatedAppPath"].is_null());

  ok("delete_profile", {{"id", b["id"]}, {"wipeData", false}});
  EXPECT_FALSE(fs::exists(wrapper_b));

  ok("rename_profile", {{"id", c["id"]}, {"name", "C2"}});
  EXPECT_EQ(read_text(precious / "thesis.txt"), "keep");

  // A data folder kept elsewhere (an external volume, say) is not wiped: the whole delete is
  // refused before anything changes, and deleting without wiping leaves the folder.
  fs::path external = home_ / "Volumes/External/profile-c";
  write_text(external / "Local State", "{}");
  edited = stored();
  edited[1]["dataDir"] = external.string();
  write_text(config(), dump_pretty(edited));
  EXPECT_EQ(fails("delete_profile", {{"id", c["id"]}, {"wipeData", true}}),
            "refusing to wipe a data folder outside " + (root() / "Profiles").string() +
                ": delete the profile without wiping, or remove the folder yourself");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"A2", "C2"}));
  ok("delete_profile", {{"id", c["id"]}, {"wipeData", false}});
  EXPECT_EQ(read_text(external / "Local State"), "{}");
  EXPECT_EQ(read_text(precious / "thesis.txt"), "keep");
}

// A recorded wrapper path that is not this profile's own bundle directly in its kind folder (a
// kind folder, the wrappers folder, a path inside a bundle, another profile's bundle, a bundle
// that names no profile, a link) is neither removed nor emptied by a rename or a delete.
TEST_F(ProfileCli, WrapperRemovalTouchesOnlyTheProfilesOwnBundle) {
  OJson a = create("claude-cli", "A");
  OJson b = create("claude-cli", "B");
  OJson c = create("claude", "C");
  const fs::path wrappers = root() / "Wrappers";
  fake_bundle(wrappers / "claude-cli/B.app", b["id"]);
  fake_bundle(wrappers / "claude/C.app", c["id"]);
  write_text(wrappers / "claude-cli/Nobody.app/Contents/Info.plist", "<plist/>");
  fs::create_directory_symlink(wrappers / "claude-cli/B.app", wrappers / "claude-cli/Linked.app");
  // A bundle elsewhere that names A, reached through a link as the kind folder.
  fake_bundle(home_ / "elsewhere/claude-cli/A.app", a["id"]);
  fs::create_directory_symlink(home_ / "elsewhere/claude-cli", wrappers / "codex-cli");
  const std::string ab = wrappers.string();
  const std::string cases[] = {
      ab + "/claude-cli",
      ab + "/claude-cli/",
      ab + "/claude-cli/.",
      ab,
      ab + "/claude-cli/B.app/Contents",
      ab + "/claude-cli/B.app/Contents/Resources",
      ab + "/claude-cli/B.app",
      ab + "/claude-cli/Nobody.app",
      ab + "/claude-cli/Linked.app",
      ab + "/codex-cli/A.app",
      ab + "/claude-cli/B.app/..",
      ab + "/not-a-kind/B.app",
  };
  auto snapshot = [&] {
    auto tree = testing::tree_snapshot(wrappers);
    for (auto& [path, what] : testing::tree_snapshot(home_ / "elsewhere")) tree["elsewhere/" + path] = what;
    return tree;
  };
  const auto before = snapshot();
  std::string a_id = a["id"];
  int round = 0;
  for (const std::string& recorded : cases) {
    // A rename removes the recorded wrapper, and so does a delete.
    OJson edited = stored();
    edited[0]["generatedAppPath"] = recorded;
    write_text(config(), dump_pretty(edited));
    CliRun renamed = call("rename_profile", {{"id", a_id}, {"name", "A" + std::to_string(++round)}});
    EXPECT_EQ(renamed.exit_code, 0) << recorded << ": " << renamed.out << renamed.err;
    EXPECT_NE(renamed.err.find("[lumenary] could not remove wrapper " + recorded + ": refusing to delete"),
              std::string::npos)
        << recorded << ": " << renamed.err;
    EXPECT_EQ(snapshot(), before) << "rename with " << recorded;

    edited = stored();
    edited[0]["generatedAppPath"] = recorded;
    write_text(config(), dump_pretty(edited));
    CliRun deleted = call("delete_profile", {{"id", a_id}, {"wipeData", false}});
    EXPECT_EQ(deleted.exit_code, 0) << recorded << ": " << deleted.out << deleted.err;
    EXPECT_EQ(snapshot(), before) << "delete with " << recorded;
    // The next round's A, first in the list again.
    a = create("claude-cli", "A");
    a_id = a["id"];
    edited = stored();
    std::rotate(edited.begin(), edited.end() - 1, edited.end());
    write_text(config(), dump_pretty(edited));
  }
  // Its own bundle goes, with nothing else.
  fake_bundle(wrappers / "claude-cli/A.app", a_id);
  OJson edited = stored();
  edited[0]["generatedAppPath"] = (wrappers / "claude-cli/A.app").string();
  write_text(config(), dump_pretty(edited));
  ok("delete_profile", {{"id", a_id}, {"wipeData", false}});
  EXPECT_FALSE(fs::exists(wrappers / "claude-cli/A.app"));
  EXPECT_EQ(snapshot(), before);
}

// A wipe never reaches beyond the profile's own data: a dataDir edited to point at the home
// folder, the app's own folders or another profile's data is refused before anything changes.
TEST_F(ProfileCli, WipeRefusesFoldersThatHoldMoreThanTheProfilesData) {
  OJson p = create("claude", "P");
  OJson q = create("claude-cli", "Q");
  fs::path q_data = home_ / "ext/q";
  write_text(q_data / "canary", "q");
  write_text(home_ / "canary", "home");
  write_text(root() / "Wrappers/claude/X.app/canary", "wrapper");
  fs::create_directory_symlink(home_.path(), home_ / "link");
  OJson edited = stored();
  edited[1]["dataDir"] = q_data.string();
  const std::string before = dump_pretty(edited);
  struct Case {
    std::string data_dir;
    std::string why;
  } cases[] = {
      // Only folders inside the sandbox: "/" and the home folder's real ancestors are checked
      // without a command in DataWipe.RefusedAndAllowedFolders.
      {home_.path().string(), "it holds the home folder"},
      {home_.path().string() + "/", "it holds the home folder"},
      {(home_ / "link").string(), "it holds the home folder"},
      {(home_ / "ext/q/../../.local").string(), "it holds Lumenary's own files"},
      {root().string(), "it holds Lumenary's own files"},
      {(root() / "Profiles").string(), "it holds Lumenary's own files"},
      {(root() / "Profiles/claude-cli").string(), "it holds Lumenary's own files"},
      {(root() / "Wrappers/claude").string(), "it lies inside Lumenary's own files"},
      {(home_ / "ext").string(), "it holds the data of profile 'Q'"},
      {q_data.string(), "it holds the data of profile 'Q'"},
      {(q_data / "sub").string(), "it lies inside the data of profile 'Q'"},
      {"relative/dir", "not an absolute path"},
  };
  for (const auto& c : cases) {
    edited = OJson::parse(before);
    edited[0]["dataDir"] = c.data_dir;
    write_text(config(), dump_pretty(edited));
    EXPECT_EQ(fails("delete_profile", {{"id", p["id"]}, {"wipeData", true}}),
              "refusing to wipe " + c.data_dir + ": " + c.why);
    EXPECT_EQ(read_text(home_ / "canary"), "home") << c.data_dir;
    EXPECT_EQ(read_text(q_data / "canary"), "q") << c.data_dir;
    EXPECT_EQ(read_text(root() / "Wrappers/claude/X.app/canary"), "wrapper") << c.data_dir;
    EXPECT_EQ(ok("list_profiles").size(), 2u) << c.data_dir;
  }
  // Its own folder goes; the neighbour's stays.
  edited = OJson::parse(before);
  write_text(config(), dump_pretty(edited));
  const fs::path own = edited[0]["dataDir"].get<std::string>();
  write_text(own / "Local State", "{}");
  ok("delete_profile", {{"id", p["id"]}, {"wipeData", true}});
  EXPECT_FALSE(fs::exists(own));
  EXPECT_EQ(read_text(q_data / "canary"), "q");
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Q"}));
}

// On a read-only file system the reading commands work; every change fails with the io error,
// and a wipe that cannot delete is reported, not passed off as done.
TEST_F(ProfileCli, ReadOnlyFileSystemReadsAndRefusesChanges) {
  // The CLI runs inherit this test's own mount namespace.
  if (auto why = testing::private_mounts_unavailable()) GTEST_SKIP() << *why;
  testing::Tmpfs share(home_ / ".local/share");
  // The data folder on a file system of its own, inside the profiles folder.
  const fs::path ext_dir = root() / "Profiles/claude/ext";
  testing::Tmpfs ext(ext_dir);
  if (!share.mounted() || !ext.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs: " << share.error() << ext.error();
  OJson work = create("claude-cli", "Work");
  OJson gone = create("claude", "Gone");
  ok("update_preferences", {{"preferences", {{"theme", "dark"}}}});
  OJson edited = stored();
  edited[1]["dataDir"] = (ext_dir / "gone").string();
  write_text(config(), dump_pretty(edited));
  write_text(ext_dir / "gone/Local State", "{}");

  ASSERT_TRUE(ext.remount(true));
  const std::string erofs = "Read-only file system (os error 30)";
  EXPECT_EQ(fails("delete_profile", {{"id", gone["id"]}, {"wipeData", true}}),
            "io error: profile deleted, but its data folder " + (ext_dir / "gone").string() +
                " could not be wiped: " + erofs);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Work"}));
  EXPECT_TRUE(fs::exists(ext_dir / "gone/Local State"));

  ASSERT_TRUE(share.remount(true));
  OJson list = ok("list_profiles");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(ok("app_metadata")["profileCount"], 1);
  EXPECT_EQ(ok("get_preferences")["theme"], "dark");
  EXPECT_EQ(fails("create_profile", {{"args", {{"appKind", "codex"}, {"name", "New"}, {"color", "blue"}}}}),
            "io error: " + erofs);
  EXPECT_EQ(fails("rename_profile", {{"id", work["id"]}, {"name", "Renamed"}}), "io error: " + erofs);
  EXPECT_EQ(fails("update_preferences", {{"preferences", {{"theme", "light"}}}}), "io error: " + erofs);
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"Work"}));
}

TEST_F(ProfileCli, ReorderMovesTheKindFirstInTheGivenOrder) {
  // File order: B1 (codex), A1, X (claude-cli), A2, A3.
  OJson b1 = create("codex", "B1");
  OJson a1 = create("claude", "A1");
  OJson x = create("claude-cli", "X");
  OJson a2 = create("claude", "A2");
  OJson a3 = create("claude", "A3");
  std::string before = read_text(config());
  struct Case {
    std::vector<OJson> ids;
    std::vector<std::string> want;
  } cases[] = {
      {{a3["id"], a1["id"], a2["id"]}, {"A3", "A1", "A2", "B1", "X"}},
      // Ids of other kinds, unknown ids and repeats are ignored; the unnamed keep their order.
      {{b1["id"], a2["id"], "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f", a2["id"]}, {"A2", "A1", "A3", "B1", "X"}},
      // An empty list keeps the kind's order and still moves it ahead of the others.
      {{}, {"A1", "A2", "A3", "B1", "X"}},
  };
  for (const auto& c : cases) {
    write_text(config(), before);
    OJson result = ok("reorder_profiles", {{"kind", "claude"}, {"orderedIds", c.ids}});
    EXPECT_TRUE(result.is_null());
    EXPECT_EQ(stored_names(), c.want);
  }
  write_text(config(), before);
  ok("reorder_profiles", {{"kind", "codex-desktop"}, {"orderedIds", OJson::array()}});
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"B1", "A1", "X", "A2", "A3"}));
}

TEST_F(ProfileCli, ImportCopiesTheOfficialDataAndAnnouncesIt) {
  fs::path official = home_ / ".codex";
  write_text(official / "auth.json", "{\"token\":\"abc\"}");
  write_text(official / "sessions/2024/rollout.jsonl", "line\n");
  write_text(official / "logs/codex-tui.log", "noise");
  write_text(official / "Cache/x", "noise");

  CliRun r = call("create_profile", {{"args",
                                      {{"appKind", "codex-cli"},
                                       {"name", "Imported"},
                                       {"color", "green"},
                                       {"importDefaultData", true},
                                       {"unknownKey", 1}}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t busy = r.err.find("event profile-import-busy true\n");
  size_t done = r.err.find("event profile-import-busy false\n");
  ASSERT_NE(busy, std::string::npos) << r.err;
  ASSERT_NE(done, std::string::npos) << r.err;
  EXPECT_LT(busy, done);
  fs::path data = OJson::parse(r.out)["dataDir"].get<std::string>();
  EXPECT_EQ(read_text(data / "auth.json"), "{\"token\":\"abc\"}");
  EXPECT_EQ(read_text(data / "sessions/2024/rollout.jsonl"), "line\n");
  EXPECT_FALSE(fs::exists(data / "logs"));
  EXPECT_FALSE(fs::exists(data / "Cache"));

  // Without the official app's folder the profile is made all the same; without the flag
  // there are no events.
  CliRun missing = call(
      "create_profile",
      {{"args", {{"appKind", "claude"}, {"name", "Fresh"}, {"color", "gray"}, {"importDefaultData", true}}}});
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  EXPECT_NE(missing.err.find("event profile-import-busy false"), std::string::npos);
  CliRun plain =
      call("create_profile", {{"args", {{"appKind", "codex-cli"}, {"name", "Plain"}, {"color", "gray"}}}});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.err.find("profile-import-busy"), std::string::npos);
  fs::path plain_dir = OJson::parse(plain.out)["dataDir"].get<std::string>();
  EXPECT_TRUE(fs::is_empty(plain_dir));
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

// Account data is private to the user: the profiles tree and every data folder are 0700 (a
// tree made by an earlier version is tightened at start-up), and an imported folder keeps its
// own mode, so a 0700 sessions folder stays 0700.
TEST_F(ProfileCli, DataFoldersAndTheProfilesTreeArePrivate) {
  fs::create_directories(root() / "Profiles");
  fs::permissions(root() / "Profiles", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  fs::path official = home_ / ".codex";
  write_text(official / "sessions/2024/rollout.jsonl", "transcript\n");
  write_text(official / "shared/notes", "n");
  ::chmod((official / "sessions").c_str(), 0700);
  ::chmod((official / "sessions/2024").c_str(), 0700);
  ::chmod((official / "shared").c_str(), 0755);
  ::chmod(official.c_str(), 0755);

  OJson imported = ok(
      "create_profile",
      {{"args",
        {{"appKind", "codex-cli"}, {"name", "Imported"}, {"color", "green"}, {"importDefaultData", true}}}});
  OJson plain = create("claude", "Plain");
  fs::path data = imported["dataDir"].get<std::string>();
  EXPECT_EQ(mode_of(root() / "Profiles"), 0700u);
  EXPECT_EQ(mode_of(root() / "Profile Backups"), 0700u);
  EXPECT_EQ(mode_of(root() / "Profiles" / "codex-cli"), 0700u);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(plain["dataDir"].get<std::string>()), 0700u);
  EXPECT_EQ(mode_of(data / "sessions"), 0700u);
  EXPECT_EQ(mode_of(data / "sessions/2024"), 0700u);
  EXPECT_EQ(mode_of(data / "shared"), 0755u);  // kept, never widened
  EXPECT_EQ(read_text(data / "sessions/2024/rollout.jsonl"), "transcript\n");
}

// A process that names a data folder the way a launched CLI tool does, and runs as `claude`: only
// the tool's own processes make a profile run.
class FakeInstance {
 public:
  explicit FakeInstance(const std::string& config_dir) {
    auto pid = spawn_detached({"/bin/bash", "-c", "exec -a claude /bin/sleep 60"},
                              {{{"CLAUDE_CONFIG_DIR", config_dir}}, ""});
    if (pid) pid_ = *pid;
  }
  ~FakeInstance() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(ProfileCli, RunningFlagsMetadataAndDiagnostics) {
  OJson meta = ok("app_metadata");
  std::vector<std::string> keys;
  for (auto& [k, v] : meta.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "platform", "appSupportRoot", "profilesConfig",
                                            "profilesRoot", "wrappersRoot", "backupsRoot", "profileCount",
                                            "runningCount"}));
  EXPECT_EQ(meta["version"], "1.1.5");
  EXPECT_EQ(meta["platform"], "linux");
  EXPECT_EQ(meta["appSupportRoot"], root().string());
  EXPECT_EQ(meta["profileCount"], 0);
  EXPECT_EQ(meta["runningCount"], 0);

  OJson running = create("claude-cli", "Running");
  OJson slash = create("claude-cli", "Slash");
  create("claude", "Idle");
  // Stored with a trailing slash: only an exact string match counts as running.
  OJson edited = stored();
  edited[1]["dataDir"] = slash["dataDir"].get<std::string>() + "/";
  write_text(config(), dump_pretty(edited));
  FakeInstance one(running["dataDir"].get<std::string>() + "/claude-home");
  FakeInstance two(slash["dataDir"].get<std::string>() + "/claude-home");
  ASSERT_GT(one.pid(), 0);

  // Give the children a moment to exec so /proc shows their environment.
  OJson list;
  testing::wait_until([&] {
    list = ok("list_profiles");
    return list.size() == 3 && list[0]["isRunning"] == true;
  });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["isRunning"], true);
  EXPECT_EQ(list[1]["isRunning"], false);
  EXPECT_EQ(list[2]["isRunning"], false);
  meta = ok("app_metadata");
  EXPECT_EQ(meta["profileCount"], 3);
  EXPECT_EQ(meta["runningCount"], 1);

  // One installed tool: a fake `codex` on PATH that answers --version.
  fs::path bin = home_ / "bin";
  write_script(bin / "codex", "if [ \"$1\" = --version ]; then echo 'codex-cli 0.42.0'; fi\n");
  path_ = bin.string();
  OJson diag = ok("diagnostics");
  EXPECT_EQ(diag["metadata"]["runningCount"], 1);
  // Tools installed system-wide in the fixed folders are found too; everything else is absent.
  std::vector<std::string> want_kinds;
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    if (::access((std::string(dir) + "/claude").c_str(), X_OK) == 0) {
      want_kinds.push_back("claude-cli");
      break;
    }
  }
  want_kinds.push_back("codex-cli");
  std::vector<std::string> kinds;
  for (const auto& app : diag["installedApps"]) kinds.push_back(app["kind"]);
  ASSERT_EQ(kinds, want_kinds) << diag.dump();
  const OJson& codex = diag["installedApps"].back();
  EXPECT_EQ(codex["executablePath"], (bin / "codex").string());
  EXPECT_EQ(codex["version"], "codex-cli 0.42.0");
  bool seen = false;
  for (const auto& inst : diag["runningInstances"]) {
    if (inst["pid"] == static_cast<uint32_t>(one.pid())) {
      seen = true;
      EXPECT_EQ(inst["dataDir"], running["dataDir"]);
    }
  }
  EXPECT_TRUE(seen) << diag["runningInstances"].dump();
}

// The list given as text (the bridge's path) is the dump of the list given as a value, also
// after each kind of change the kept text could miss: a process coming and going, a rename.
TEST(ProfileCommands, RenderedListFollowsEveryChange) {
  testing::TestCore core;
  AppCtx& ctx = core.open();
  auto value_text = [&] {
    Reply r = dispatch(ctx, "list_profiles", OJson::object());
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    return dump_compact(r.value);
  };
  auto rendered = [&] {
    Reply r = dispatch(ctx, "list_profiles", OJson::object(), ReplyUse::BodyOnly);
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    EXPECT_TRUE(r.value.is_null()) << "the rendered path was not taken";
    return r.body();
  };
  EXPECT_EQ(rendered(), "[]");
  OJson a =
      core.ok("create_profile", {{"args", {{"appKind", "claude-cli"}, {"name", "A"}, {"color", "blue"}}}});
  std::string b_id = core.ok(
      "create_profile", {{"args", {{"appKind", "claude-cli"}, {"name", "B"}, {"color", "green"}}}})["id"];
  // Once the store hands out one snapshot, only the running flags tell one list from the next.
  ASSERT_TRUE(testing::wait_until([&] { return *ctx.store->committed() == *ctx.store->committed(); }));
  std::string idle = rendered();
  EXPECT_EQ(idle, value_text());
  EXPECT_EQ(OJson::parse(idle).size(), 2u);

  std::string running;
  {
    FakeInstance instance(a["dataDir"].get<std::string>() + "/claude-home");
    ASSERT_GT(instance.pid(), 0);
    ASSERT_TRUE(testing::wait_until([&] {
      running = rendered();
      return OJson::parse(running)[0]["isRunning"] == true;
    }));
    EXPECT_EQ(running, value_text());
    EXPECT_EQ(OJson::parse(running)[1]["isRunning"], false);
  }
  ASSERT_TRUE(testing::wait_until([&] { return rendered() == idle; })) << rendered();

  core.ok("rename_profile", {{"id", b_id}, {"name", "Renamed"}});
  std::string renamed = rendered();
  EXPECT_EQ(OJson::parse(renamed)[1]["name"], "Renamed");
  EXPECT_EQ(renamed, value_text());
}

TEST_F(ProfileCli, RevealAndOpenThroughTheDesktop) {
  fs::path bin = home_ / "bin";
  testing::fake_tool(bin, "gdbus", home_ / "gdbus.log", "", 1);  // no file manager answers
  testing::fake_tool(bin, "xdg-open", home_ / "xdg.log");
  path_ = bin.string() + ":/usr/bin:/bin";
  fs::path target = home_ / "folder/missing";
  fs::create_directories(home_ / "folder");
  EXPECT_TRUE(ok("reveal_path", {{"path", target.string()}}).is_null());
  EXPECT_TRUE(ok("open_external", {{"url", "https://developers.openai.com/codex/cli"}}).is_null());
  EXPECT_EQ(
      fails("open_external", {{"url", "file:///usr/bin/xterm"}}),
      "refusing to open \"file:///usr/bin/xterm\": only web addresses (http, https, mailto) can be opened");

  std::vector<std::vector<std::string>> xdg = testing::wait_for_calls(home_ / "xdg.log", 2);
  std::sort(xdg.begin(), xdg.end());
  EXPECT_EQ(xdg, (std::vector<std::vector<std::string>>{{(home_ / "folder").string()},
                                                        {"https://developers.openai.com/codex/cli"}}));
  ASSERT_EQ(testing::recorded_calls(home_ / "gdbus.log").size(), 1u);
}

// History, tray refreshes and event order need the process that ran the command.
TEST(ProfileCommands, HistoryTrayAndEventsOfEachChange) {
  testing::TestCore core(Platform::linux_flavor(), {.home = "", .data = std::nullopt});
  AppCtx& ctx = core.open();
  testing::RecordingShell& shell = core.shell;
  auto run = [&](std::string_view name, const OJson& args) {
    Reply r = dispatch(ctx, name, args);
    EXPECT_EQ(r.status, Reply::Status::Ok) << name << " " << r.body() << r.message;
    return r.value;
  };

  OJson p =
      run("create_profile",
          {{"args",
            {{"appKind", "claude"}, {"name", "Main"}, {"color", "orange"}, {"importDefaultData", true}}}});
  std::string id = p["id"];
  run("create_profile", {{"args", {{"appKind", "codex-cli"}, {"name", "Side"}, {"color", "blue"}}}});
  std::string spare =
      run("create_profile", {{"args", {{"appKind", "codex"}, {"name", "Spare"}, {"color", "gray"}}}})["id"];
  run("rename_profile", {{"id", id}, {"name", "Primary"}});
  run("update_profile_color", {{"id", id}, {"color", "purple"}});
  run("reorder_profiles", {{"kind", "codex-cli"}, {"orderedIds", OJson::array()}});
  run("delete_profile", {{"id", id}, {"wipeData", true}});
  run("delete_profile", {{"id", spare}, {"wipeData", false}});

  EXPECT_EQ(shell.lines(),
            (std::vector<std::string>{"profile-import-busy true", "profile-import-busy false", "tray", "tray",
                                      "tray", "tray", "tray", "tray", "tray"}));
  std::vector<std::string> history;
  for (const auto& e : ctx.history.list()) history.push_back(e.profile_name.value_or("-") + ": " + e.message);
  EXPECT_EQ(history,
            (std::vector<std::string>{"Spare: deleted", "Primary: deleted (data wiped)",
                                      "Primary: color set to Purple", "Primary: renamed from Main",
                                      "Spare: created Codex profile", "Side: created Codex CLI profile",
                                      "Main: created Claude Desktop profile (imported default data)"}));

  // A failed check after the opening event still closes it, and changes nothing.
  shell.clear();
  Reply dup = dispatch(
      ctx, "create_profile",
      {{"args",
        {{"appKind", "codex-cli"}, {"name", "SIDE"}, {"color", "blue"}, {"importDefaultData", true}}}});
  EXPECT_EQ(dup.body(), "\"a profile named 'SIDE' already exists\"");
  EXPECT_EQ(shell.lines(),
            (std::vector<std::string>{"profile-import-busy true", "profile-import-busy false"}));
  EXPECT_EQ(ctx.history.list().size(), 7u);
}

}  // namespace
}  // namespace lumenary
