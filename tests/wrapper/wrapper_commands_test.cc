/*
 * Drives the commands generate_wrapper, regenerate_all_wrappers, rename_profile and delete_profile
 * through run_cli, and calls dispatch in-process where the history log must be read. The
 * WrapperCommands fixture writes profiles into the profiles file and gives each CLI run a HOME, an
 * XDG_DATA_HOME and a PATH inside a test folder, with fake claude and codex scripts that print a
 * version. Tests read the stored profiles back with ProfileStore::load to see which
 * generated_app_path each got, and read a bundle's profile.json to see which profile owns it.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "support/core.h"
#include "support/sandbox.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_support.h"

namespace lumenary {
namespace {

using testing::read_text;
using testing::run_cli;
using testing::TempDir;

// Builds a profile with a fixed id and the data folder the storage paths give for that kind and
// id. The id must parse, because the parse result is dereferenced without a check.
Profile profile(AppKind kind, const std::string& name, const std::string& id, const StoragePaths& paths) {
  Profile p;
  p.id = *Uuid::parse(id);
  p.app_kind = kind;
  p.name = name;
  p.data_dir = path_text(paths.data_dir_for(kind, id));
  p.created_at = Timestamp::now();
  return p;
}

// Fixed ids make the suffix that a colliding bundle name gets predictable, for example (22222222).
const char* kIdA = "11111111-1111-4111-8111-111111111111";
const char* kIdB = "22222222-2222-4222-8222-222222222222";
const char* kIdC = "33333333-3333-4333-8333-333333333333";

// A home with fake `claude` and `codex` tools on PATH and three profiles, one of them of a
// desktop kind whose app is not installed.
class WrapperCommands : public ::testing::Test {
 protected:
  // The '/' and the apostrophe in these names test how bundle file names are formed.
  void SetUp() override {
    fs::create_directories(dir_ / "bin");
    testing::write_script(dir_ / "bin" / "claude", "echo 1.0.0\n");
    testing::write_script(dir_ / "bin" / "codex", "echo 2.0.0\n");
    write_profiles({profile(AppKind::ClaudeCli, "Work/Personal", kIdA, paths_),
                    profile(AppKind::Claude, "Desk", kIdB, paths_),
                    profile(AppKind::CodexCli, "Bob's", kIdC, paths_)});
  }

  void write_profiles(const std::vector<Profile>& profiles) {
    testing::write_text(paths_.profiles_config, serialize_profiles(profiles));
  }

  // PATH puts the fake tools first so they are the ones found.
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "share").string()},
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}};
  }

  // A failed load is recorded as a test failure and yields an empty list.
  std::vector<Profile> stored() const {
    auto list = ProfileStore::load(paths_.profiles_config);
    EXPECT_TRUE(list.ok());
    return list.ok() ? *list : std::vector<Profile>{};
  }

  // core_ is declared before dir_ and paths_, which are references into it and so must be
  // initialised after it.
  testing::TestCore core_{Platform::linux_flavor(), {.home = "home", .data = "share"}};
  const TempDir& dir_ = core_.dir();
  const StoragePaths& paths_ = core_.paths();
};

TEST_F(WrapperCommands, GenerateWrapperWritesBundleAndRecordsItsPath) {
  auto r = run_cli({"call", "generate_wrapper", std::string("{\"id\":\"") + kIdA + "\"}"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The '/' in the profile name becomes '-' in the bundle file name.
  fs::path bundle = paths_.wrappers_root / "claude-cli" / "Claude CLI - Work-Personal.app";
  EXPECT_EQ(r.out, dump_compact(OJson(bundle.string())) + "\n");
  // Only the generated profile records a path; the third profile stays unset.
  EXPECT_EQ(stored()[0].generated_app_path, bundle.string());
  EXPECT_FALSE(stored()[2].generated_app_path.has_value());
  Json description = Json::parse(read_text(bundle / "Contents/Resources/profile.json"));
  EXPECT_EQ(description["executablePath"], (dir_ / "bin" / "claude").string());
  EXPECT_EQ(description["profileName"], "Work/Personal");
  EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/profile-launch.sh"));
  EXPECT_TRUE(fs::exists(paths_.application_support / "applications"));
}

TEST_F(WrapperCommands, GenerateWrapperErrors) {
  struct Case {
    std::string args;
    int exit_code;
    std::string out;
  } cases[] = {
      {"{\"id\":\"44444444-4444-4444-8444-444444444444\"}", 1,
       dump_compact(OJson(CommandError::profile_not_found().display())) + "\n"},
      {std::string("{\"id\":\"") + kIdB + "\"}", 1,
       dump_compact(OJson(CommandError::official_app_missing("Claude Desktop", false).display())) + "\n"},
      {"{\"id\":\"nope\"}", 2, ""},
      {"{}", 2, ""},
  };
  for (const auto& c : cases) {
    auto r = run_cli({"call", "generate_wrapper", c.args}, env());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  // No failing call leaves a bundle or a recorded path behind.
  EXPECT_FALSE(fs::exists(paths_.wrappers_root / "claude"));
  for (const Profile& p : stored()) EXPECT_FALSE(p.generated_app_path.has_value());
}

TEST_F(WrapperCommands, RegenerateAllWrappersReportsEachProfile) {
  std::string missing = "Desk: " + CommandError::official_app_missing("Claude Desktop", false).display();
  struct Case {
    std::string args;
    OJson reply;
  } cases[] = {
      {"{\"kind\":\"codex\"}", OJson::parse(R"({"succeeded":[],"failed":[]})")},
      {"{\"kind\":\"codex-cli\"}", OJson{{"succeeded", {"Bob's"}}, {"failed", OJson::array()}}},
      {"{\"kind\":null}", OJson{{"succeeded", {"Work/Personal", "Bob's"}}, {"failed", {missing}}}},
      {"{}", OJson{{"succeeded", {"Work/Personal", "Bob's"}}, {"failed", {missing}}}},
  };
  for (const auto& c : cases) {
    auto r = run_cli({"call", "regenerate_all_wrappers", c.args}, env());
    EXPECT_EQ(r.exit_code, 0) << c.args << r.err;
    EXPECT_EQ(r.out, dump_compact(c.reply) + "\n") << c.args;
  }
  auto list = stored();
  EXPECT_EQ(list[0].generated_app_path,
            (paths_.wrappers_root / "claude-cli" / "Claude CLI - Work-Personal.app").string());
  EXPECT_FALSE(list[1].generated_app_path.has_value());
  EXPECT_EQ(list[2].generated_app_path,
            (paths_.wrappers_root / "codex-cli" / "Codex CLI - Bob's.app").string());

  // An unknown kind is a usage error, exit 2.
  auto bad = run_cli({"call", "regenerate_all_wrappers", "{\"kind\":\"bogus\"}"}, env());
  EXPECT_EQ(bad.exit_code, 2);
}

// History entries are checked in-process, where the log lives.
TEST_F(WrapperCommands, HistoryEntries) {
  // dispatch runs in this process, so PATH must be set here for the fake tools to be found.
  testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  AppCtx& ctx = core_.open();

  Reply one = dispatch(ctx, "generate_wrapper", OJson{{"id", kIdC}});
  ASSERT_EQ(one.status, Reply::Status::Ok) << one.body();
  Reply none = dispatch(ctx, "regenerate_all_wrappers", OJson{{"kind", "codex"}});
  ASSERT_EQ(none.status, Reply::Status::Ok);
  Reply all = dispatch(ctx, "regenerate_all_wrappers", OJson::object());
  ASSERT_EQ(all.status, Reply::Status::Ok);

  // Newest first: the single generate is last, then the empty codex batch, then the full batch of
  // two.
  auto entries = ctx.history.list();  // newest first
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].kind, HistoryKind::WrapperGenerated);
  EXPECT_EQ(entries[2].profile_name, "Bob's");
  EXPECT_EQ(entries[2].message, "wrapper at " + one.value.get<std::string>());
  // Batch entries carry no profile name.
  EXPECT_EQ(entries[1].profile_name, std::nullopt);
  EXPECT_EQ(entries[1].message, "batch regenerated 0 wrapper(s)");
  EXPECT_EQ(entries[0].message, "batch regenerated 2 wrapper(s)");
}

// A save failure ends the batch with that error and writes no history entry.
TEST_F(WrapperCommands, SaveFailureStopsTheBatch) {
  testing::ScopedEnv path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
  // A long name makes profiles.json larger than the file-size limit below, which the bundle's
  // own files stay under: only the save fails, as on a disk that fills up.
  write_profiles({profile(AppKind::ClaudeCli, "Work/Personal", kIdA, paths_),
                  profile(AppKind::Claude, std::string(256 << 10, 'D'), kIdB, paths_),
                  profile(AppKind::CodexCli, "Bob's", kIdC, paths_)});
  AppCtx& ctx = core_.open();
  Reply r;
  {
    // The 256 KiB name (256 << 10) overruns this 128 KiB limit once written to profiles.json.
    testing::FileSizeLimit limit(128 << 10);
    ::testing::internal::CaptureStderr();
    r = dispatch(ctx, "regenerate_all_wrappers", OJson::object());
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(r.status, Reply::Status::CommandFailed) << r.body();
  EXPECT_EQ(r.value.get<std::string>(), "io error: File too large (os error 27)") << r.body();
  EXPECT_TRUE(ctx.history.list().empty());
  // The first profile's bundle is written before its save fails, and the batch stops before it
  // reaches the codex-cli profile.
  EXPECT_TRUE(fs::exists(paths_.wrappers_root / "claude-cli" / "Claude CLI - Work-Personal.app"));
  EXPECT_FALSE(fs::exists(paths_.wrappers_root / "codex-cli"));
}

const char* kIdD = "44444444-4444-4444-8444-444444444444";

fs::path owner_file(const fs::path& bundle) {
  return bundle / "Contents/Resources/profile.json";
}

// A bundle belongs to one profile: names that differ only in "/" and ":" or in case (which the
// usual macOS file system does not tell apart) get bundles of their own, and a bundle that names
// another profile is never removed on this one's behalf.
TEST_F(WrapperCommands, CollidingNamesGetABundleEach) {
  write_profiles({profile(AppKind::ClaudeCli, "Team/A", kIdA, paths_),
                  profile(AppKind::ClaudeCli, "Team:A", kIdB, paths_),
                  profile(AppKind::ClaudeCli, "\xC3\x96", kIdC, paths_),    // Ö
                  profile(AppKind::ClaudeCli, "\xC3\xB6", kIdD, paths_)});  // ö
  fs::path kind_dir = paths_.wrappers_root / "claude-cli";
  // Later profiles whose names collide get the first eight characters of their id appended. The Ö
  // profile keeps the plain name and the later ö profile gets the suffix.
  const std::pair<const char*, fs::path> want[] = {
      {kIdA, kind_dir / "Claude CLI - Team-A.app"},
      {kIdB, kind_dir / "Claude CLI - Team-A (22222222).app"},
      {kIdC, kind_dir / "Claude CLI - \xC3\x96.app"},
      {kIdD, kind_dir / "Claude CLI - \xC3\xB6 (44444444).app"},
  };
  // The second round checks that each profile is given back the same bundle rather than a new
  // suffixed one.
  for (int round = 0; round < 2; ++round) {  // the second round finds the same places again
    for (const auto& [id, bundle] : want) {
      auto r = run_cli({"call", "generate_wrapper", std::string("{\"id\":\"") + id + "\"}"}, env());
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.out, dump_compact(OJson(bundle.string())) + "\n");
      EXPECT_EQ(Json::parse(read_text(owner_file(bundle)))["profileId"], id);
    }
  }
  auto list = stored();
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].generated_app_path, want[i].second.string());

  // A record that points at another profile's bundle (as the old naming left them) does not let
  // a rename or a delete remove it; the profile's own bundle goes.
  list[1].generated_app_path = want[0].second.string();
  list[3].generated_app_path = want[2].second.string();
  write_profiles(list);
  auto renamed =
      run_cli({"call", "rename_profile", std::string("{\"id\":\"") + kIdB + "\",\"name\":\"B\"}"}, env());
  EXPECT_EQ(renamed.exit_code, 0) << renamed.err;
  auto deleted =
      run_cli({"call", "delete_profile", std::string("{\"id\":\"") + kIdD + "\",\"wipeData\":false}"}, env());
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  // All four bundles remain: neither the rename of B nor the delete of D removed the bundle its
  // record pointed at.
  for (const auto& [id, bundle] : want) EXPECT_TRUE(fs::exists(owner_file(bundle))) << bundle;
  auto own =
      run_cli({"call", "delete_profile", std::string("{\"id\":\"") + kIdA + "\",\"wipeData\":false}"}, env());
  EXPECT_EQ(own.exit_code, 0) << own.err;
  // Deleting A, whose record names its own bundle, removes that bundle, while C's is left in
  // place.
  EXPECT_FALSE(fs::exists(want[0].second));
  EXPECT_TRUE(fs::exists(owner_file(want[2].second)));
}

// A name far longer than a file name may be still gets a wrapper: the file name is cut at a
// character boundary, the name inside the bundle stays whole.
TEST_F(WrapperCommands, VeryLongNameStillGetsAWrapper) {
  std::string name;
  // Each repetition adds 5 bytes, 2 for é and 3 for 日, giving 500 bytes after 100 rounds.
  for (int i = 0; i < 100; ++i) name += "\xC3\xA9\xE6\x97\xA5";  // "é日": 500 bytes
  write_profiles({profile(AppKind::ClaudeCli, name, kIdA, paths_)});
  auto r = run_cli({"call", "generate_wrapper", std::string("{\"id\":\"") + kIdA + "\"}"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  fs::path bundle = OJson::parse(r.out).get<std::string>();
  std::string file_name = bundle.filename();
  // The file name must end up between 250 and 255 bytes long: within the 255-byte file-name limit,
  // yet not cut far below it.
  EXPECT_LE(file_name.size(), 255u);
  EXPECT_GE(file_name.size(), 250u);
  EXPECT_TRUE(is_valid_utf8(file_name)) << file_name;
  EXPECT_EQ(file_name.rfind("Claude CLI - \xC3\xA9\xE6\x97\xA5", 0), 0u);
  EXPECT_EQ(file_name.substr(file_name.size() - 4), ".app");
  // The full name survives in profile.json and in the plist's display name.
  EXPECT_EQ(Json::parse(read_text(owner_file(bundle)))["profileName"], name);
  EXPECT_NE(
      read_text(bundle / "Contents/Info.plist").find("<key>CFBundleDisplayName</key><string>" + name + "<"),
      std::string::npos);
}

}  // namespace
}  // namespace lumenary
