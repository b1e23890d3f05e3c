// Size, purge, reset and wipe through `lumenary call` on a profile whose dataDir was edited to
// lead through a link, at a folder outside the profiles folder, or at folders that are not only
// its own: every one is refused, and nothing outside, in the profiles folder or in the backups
// changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "store/profile.h"
#include "store/storage_paths.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::CliRun;
using testing::read_text;
using testing::tree_snapshot;
using testing::write_text;

const char* kIdP = "11111111-1111-4111-8111-111111111111";
const char* kIdQ = "22222222-2222-4222-8222-222222222222";

class DataOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tree outside Lumenary's folders with everything a purge, reset or wipe would act on,
    // also one level down (reached as ".../lnk/Documents").
    write_text(outside() / "Cache" / "outside-cache", "outside cache");
    write_text(outside() / "GPUCache" / "shader", "outside shader");
    write_text(outside() / "auth.json", "{\"outside\":true}");
    write_text(outside() / "Documents" / "thesis.txt", "thesis");
    write_text(outside() / "Documents" / "Cache" / "inner-cache", "inner cache");
    write_text(outside() / "Documents" / "Code Cache" / "js", "inner js");
    ::chmod((outside() / "Documents").c_str(), 0750);
    fs::create_directories(paths_.profiles_root / "claude");
    fs::create_directory_symlink(outside(), paths_.profiles_root / "claude" / "lnk");
    // P's real folder and Q's data: caches that only their own purge may remove.
    write_text(paths_.data_dir_for(AppKind::Claude, kIdP) / "Cache" / "p-cache", "p");
  }

  fs::path outside() const { return core_ / "outside"; }
  std::string profiles(const std::string& below) const { return (paths_.profiles_root / below).string(); }

  // profiles.json edited by hand, as the store reads whatever it finds.
  void store(const std::string& p_dir, const std::string& q_dir) {
    std::vector<Profile> list;
    for (auto [id, name, dir] : {std::tuple{kIdP, "P", p_dir}, std::tuple{kIdQ, "Q", q_dir}}) {
      Profile p;
      p.id = *Uuid::parse(id);
      p.app_kind = AppKind::Claude;
      p.name = name;
      p.data_dir = dir;
      p.created_at = Timestamp::now();
      list.push_back(p);
    }
    write_text(paths_.profiles_config, serialize_profiles(list));
    write_text(fs::path(q_dir) / "Local State", "{\"q\":1}");
    write_text(fs::path(q_dir) / "Cache" / "q-cache", "q");
  }

  // What no refused command may change: the outside tree, every data folder, the backups and
  // the profile list.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> all;
    for (const auto& [label, root] :
         {std::pair{"outside/", outside()}, std::pair{"profiles/", paths_.profiles_root},
          std::pair{"backups/", paths_.backups_root}}) {
      for (auto& [path, what] : tree_snapshot(root)) all[label + path] = what;
    }
    all["profiles.json"] = read_text(paths_.profiles_config);
    return all;
  }

  testing::TestCore core_{Platform::linux_flavor(), {.home = "", .data = "share"}};
  const StoragePaths& paths_ = core_.paths();
};

TEST_F(DataOwnership, FoldersThatAreNotTheProfilesOwnAreRefusedAndLeftUnchanged) {
  const std::string q_own = profiles(std::string("claude/") + kIdQ);
  struct Case {
    std::string label;
    std::string p_dir;
    std::string q_dir;
    std::string why;  // empty: refused as a folder outside the profiles folder
  } cases[] = {
      {"through a link, trailing slash", profiles("claude/lnk/"), q_own, ""},
      {"through a link, trailing dot", profiles("claude/lnk/."), q_own, ""},
      {"below a link", profiles("claude/lnk/Documents"), q_own, ""},
      {"below a link, trailing slash", profiles("claude/lnk/Documents/"), q_own, ""},
      {"outside the profiles folder", (core_ / "outside").string(), q_own, ""},
      {"a folder in the home folder", (core_ / "outside" / "Documents").string(), q_own, ""},
      {"the kind folder", profiles("claude"), q_own, "it holds Lumenary's own files"},
      {"the kind folder, trailing slash", profiles("claude/"), q_own, "it holds Lumenary's own files"},
      {"the profiles folder", profiles(""), q_own, "it holds Lumenary's own files"},
      {"another profile's folder", q_own, q_own, "it holds the data of profile 'Q'"},
      {"another profile's folder, other spelling", profiles(std::string("claude/./") + kIdQ + "/"), q_own,
       "it holds the data of profile 'Q'"},
      {"a parent of another profile's folder", profiles("claude/shared"), profiles("claude/shared/q"),
       "it holds the data of profile 'Q'"},
      {"inside another profile's folder", q_own + "/sub", q_own, "it lies inside the data of profile 'Q'"},
  };
  struct Operation {
    std::string command;
    OJson args;
    std::string verb;
  } operations[] = {
      {"profile_data_size", {{"id", kIdP}}, "measure"},
      {"purge_profile_cache", {{"id", kIdP}}, "purge"},
      {"reset_profile_login", {{"id", kIdP}}, "move"},
      {"delete_profile", {{"id", kIdP}, {"wipeData", true}}, "wipe"},
  };
  ASSERT_EQ(core_.cli("list_profiles").exit_code, 0);  // the first start makes its folders
  for (const Case& c : cases) {
    store(c.p_dir, c.q_dir);
    const auto before = state();
    for (const Operation& op : operations) {
      const std::string where = c.label + ", " + op.command;
      std::string expected = "refusing to " + op.verb + " ";
      if (!c.why.empty()) {
        expected += c.p_dir + ": " + c.why;
      } else if (op.verb == "wipe") {
        expected += "a data folder outside " + paths_.profiles_root.string() +
                    ": delete the profile without wiping, or remove the folder yourself";
      } else {
        expected += "a data folder outside " + paths_.profiles_root.string() + ": " + c.p_dir;
      }
      CliRun r = core_.cli(op.command, op.args);
      EXPECT_EQ(r.exit_code, 1) << where << ": " << r.out << r.err;
      EXPECT_EQ(r.out, dump_compact(OJson(expected)) + "\n") << where;
      EXPECT_EQ(state(), before) << where;
    }
    // The batch purge skips P; only Q's own caches may go, when Q's folder is its own.
    CliRun all = core_.cli("purge_all_caches");
    EXPECT_EQ(all.exit_code, 0) << c.label << ": " << all.out << all.err;
    auto reply = parse_json(all.out, nullptr);
    ASSERT_TRUE(reply && reply->is_object()) << c.label << ": " << all.out;
    bool p_outside = false;
    for (const auto& skipped : (*reply)["skipped"])
      p_outside = p_outside || (skipped["name"] == "P" && skipped["reason"] == "outside");
    EXPECT_TRUE(p_outside) << c.label << ": " << all.out;
    EXPECT_EQ((*reply)["skippedRunning"].dump().find("\"P\""), std::string::npos)
        << c.label << ": " << all.out;
    const std::string q_caches =
        "profiles/" + fs::relative(c.q_dir, paths_.profiles_root).string() + "/Cache";
    auto after = state();
    for (auto& [path, what] : before) {
      if (path.rfind(q_caches, 0) == 0) continue;
      EXPECT_EQ(after[path], what) << c.label << ", purge_all_caches: " << path;
    }
    fs::remove_all(c.q_dir);
  }
}

// The same commands on the profile's own folder still work, and a data folder that is itself a
// link is acted on as the link only: measured 0, never purged through, moved aside as the link,
// wiped as the link.
TEST_F(DataOwnership, OwnFolderAndAFolderThatIsALink) {
  const std::string p_own = paths_.data_dir_for(AppKind::Claude, kIdP).string();
  store(p_own, profiles(std::string("claude/") + kIdQ));
  auto call = [this](const std::string& command, const OJson& args) { return core_.cli(command, args); };
  EXPECT_EQ(call("profile_data_size", {{"id", kIdP}}).out,
            R"({"total":1,"purgeable":1,"totalDisplay":"1 B","purgeableDisplay":"1 B"})"
            "\n");
  EXPECT_EQ(call("purge_profile_cache", {{"id", kIdP}}).out, "{\"bytesFreed\":1,\"profileName\":\"P\"}\n");
  CliRun reset = call("reset_profile_login", {{"id", kIdP}});
  ASSERT_EQ(reset.exit_code, 0) << reset.out << reset.err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(p_own)));
  EXPECT_TRUE(fs::is_empty(p_own));

  const auto outside_before = tree_snapshot(outside());
  fs::remove_all(p_own);
  fs::create_directory_symlink(outside(), p_own);
  EXPECT_EQ(call("profile_data_size", {{"id", kIdP}}).out,
            R"({"total":0,"purgeable":0,"totalDisplay":"0 B","purgeableDisplay":"0 B"})"
            "\n");
  EXPECT_EQ(call("purge_profile_cache", {{"id", kIdP}}).out, "{\"bytesFreed\":0,\"profileName\":\"P\"}\n");
  CliRun moved = call("reset_profile_login", {{"id", kIdP}});
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  auto backup = parse_json(moved.out, nullptr);
  ASSERT_TRUE(backup && (*backup)["backupPath"].is_string()) << moved.out;
  EXPECT_TRUE(fs::is_symlink((*backup)["backupPath"].get<std::string>()));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(p_own)));
  fs::remove_all(p_own);
  fs::create_directory_symlink(outside(), p_own);
  EXPECT_EQ(call("delete_profile", {{"id", kIdP}, {"wipeData", true}}).out, "null\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(p_own)));
  EXPECT_EQ(tree_snapshot(outside()), outside_before);
}

}  // namespace
}  // namespace lumenary
