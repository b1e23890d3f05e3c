// The size, purge and reset commands through `lumenary call` and in-process (for the history
// and the events of the same run).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "commands/dispatcher.h"
#include "process/runner.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/launch_support.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::call_ok;
using testing::run_cli;
using testing::sized_file;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::write_text;

// Fixed ids. Each one is tied to a single app kind both in SetUp and in data().
const char* kIdA = "11111111-1111-4111-8111-111111111111";
const char* kIdB = "22222222-2222-4222-8222-222222222222";
const char* kIdC = "33333333-3333-4333-8333-333333333333";

// Before each test, writes three profile records to the profiles config: Alpha (Claude), Beta
// (Codex) and Gamma (ClaudeCli). None of their data folders is created here.
class MaintenanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Profile> list;
    for (auto [id, name, kind] :
         {std::tuple{kIdA, "Alpha", AppKind::Claude}, std::tuple{kIdB, "Beta", AppKind::Codex},
          std::tuple{kIdC, "Gamma", AppKind::ClaudeCli}}) {
      Profile p;
      p.id = *Uuid::parse(id);
      p.app_kind = kind;
      p.name = name;
      p.data_dir = data(id).string();
      p.created_at = Timestamp::now();
      list.push_back(p);
    }
    write_text(paths_.profiles_config, serialize_profiles(list));
  }
  // Kills any process whose command line mentions the temp directory, so scripts spawned by a test
  // do not outlive it.
  void TearDown() override { testing::kill_processes_mentioning(dir_.path().string()); }

  // Repeats SetUp's id-to-kind mapping to find each profile's data folder, so a new profile must
  // be added in both places.
  fs::path data(const char* id) const {
    AppKind kind = id == std::string(kIdA)   ? AppKind::Claude
                   : id == std::string(kIdB) ? AppKind::Codex
                                             : AppKind::ClaudeCli;
    return paths_.data_dir_for(kind, id);
  }
  std::map<std::string, std::string> env() const { return core_.env(); }
  // Builds the `{"id":"..."}` argument string used by both the CLI and dispatch().
  static std::string id_arg(const char* id) { return std::string("{\"id\":\"") + id + "\"}"; }

  // The in-process core on the same home, as the program starts it.
  AppCtx* core() { return &core_.start(); }

  // Declared before dir_ and paths_, which bind to its members; members are initialised in
  // declaration order, so this one must stay first.
  testing::TestCore core_{Platform::linux_flavor(), {.home = "home", .data = "share"}};
  const TempDir& dir_ = core_.dir();
  const StoragePaths& paths_ = core_.paths();
};

// 3 MiB + 1 MiB + 2 MiB gives a total of 6291456 bytes; only Cache and GPUCache count as purgeable
// (4194304), while Local Storage does not.
TEST_F(MaintenanceCommands, SizeThenPurgeOfOneProfile) {
  sized_file(data(kIdA) / "Cache" / "Cache_Data" / "x", 3 << 20);
  sized_file(data(kIdA) / "GPUCache" / "y", 1 << 20);
  sized_file(data(kIdA) / "Local Storage" / "z", 2 << 20);
  auto size = run_cli({"call", "profile_data_size", id_arg(kIdA)}, env());
  EXPECT_EQ(size.exit_code, 0);
  EXPECT_EQ(size.out,
            R"({"total":6291456,"purgeable":4194304,"totalDisplay":"6.0 MiB","purgeableDisplay":"4.0 MiB"})"
            "\n");
  // The purge frees exactly the purgeable size and leaves only Local Storage in the folder.
  auto purged = run_cli({"call", "purge_profile_cache", id_arg(kIdA)}, env());
  EXPECT_EQ(purged.out, "{\"bytesFreed\":4194304,\"profileName\":\"Alpha\"}\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data(kIdA))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"Local Storage"});

  // Beta's data folder was never made, so every size is zero and shown as "0 B".
  EXPECT_EQ(run_cli({"call", "profile_data_size", id_arg(kIdB)}, env()).out,
            R"({"total":0,"purgeable":0,"totalDisplay":"0 B","purgeableDisplay":"0 B"})"
            "\n");
  // An unknown id exits with code 1 and prints the error on stdout as a JSON string.
  auto unknown =
      run_cli({"call", "purge_profile_cache", R"({"id":"44444444-4444-4444-8444-444444444444"})"}, env());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "\"profile not found\"\n");
}

// Alpha runs (its app holds its data folder), Beta has caches and only a browser holds its folder,
// Gamma's data folder is a file.
TEST_F(MaintenanceCommands, PurgeAllSkipsRunningProfiles) {
  // Alpha's 1000-byte cache must survive, because Alpha is running.
  sized_file(data(kIdA) / "Cache" / "a", 1000);
  sized_file(data(kIdB) / "Code Cache" / "js" / "b", 2048);
  sized_file(data(kIdB) / "Local Storage" / "keep", 10);
  // Gamma's data path is a plain file, which the batch reports with the reason "failed".
  write_text(data(kIdC), "not a folder");
  // On TERM, the script kills its background sleep and exits 0, so the group kill leaves no stray
  // sleep behind.
  fs::path app = write_script(dir_ / "Claude.app" / "Contents" / "MacOS" / "Claude",
                              "trap 'kill $c; exit 0' TERM\nsleep 1000 &\nc=$!\nwait\n");
  // Launched from the app path with Alpha's folder as its user data dir; this is what marks Alpha
  // as running.
  auto pid = spawn_detached({app.string(), "--user-data-dir=" + data(kIdA).string()});
  ASSERT_TRUE(pid.ok());
  // Its own process group: the sleep inside goes with it, whatever happens below.
  testing::Started group_kill{*pid};
  // Beta's folder is held by a process that is not the profile's app, and Beta is still purged
  // below.
  fs::path browser =
      write_script(dir_ / "chromium", "trap 'kill $c; exit 0' TERM\nsleep 1000 &\nc=$!\nwait\n");
  auto browser_pid = spawn_detached({browser.string(), "--user-data-dir=" + data(kIdB).string()});
  ASSERT_TRUE(browser_pid.ok());
  testing::Started browser_kill{*browser_pid};
  // The purge is deferred until both processes show up in the process list; otherwise the running
  // check could miss Alpha.
  for (const char* id : {kIdA, kIdB}) {
    const std::string flag = "--user-data-dir=" + data(id).string();
    ASSERT_TRUE(wait_until([&] { return !testing::pids_mentioning(flag).empty(); }));
  }

  auto one = run_cli({"call", "purge_profile_cache", id_arg(kIdA)}, env());
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.out, "\"Alpha is running. Stop it first to purge its caches.\"\n");
  // Only Beta's 2048-byte Code Cache is freed, and the skipped list names Alpha as running and
  // Gamma as failed, in profile order.
  auto all = run_cli({"call", "purge_all_caches"}, env());
  EXPECT_EQ(all.out,
            std::string("{\"bytesFreed\":2048,\"purged\":[\"Beta\"],\"skippedRunning\":[\"Alpha\"],") +
                "\"skipped\":[{\"id\":\"" + kIdA + "\",\"name\":\"Alpha\",\"reason\":\"running\"}," +
                "{\"id\":\"" + kIdC + "\",\"name\":\"Gamma\",\"reason\":\"failed\"}]}\n");
  EXPECT_TRUE(fs::exists(data(kIdA) / "Cache" / "a"));
  EXPECT_FALSE(fs::exists(data(kIdB) / "Code Cache"));
  EXPECT_TRUE(fs::exists(data(kIdB) / "Local Storage" / "keep"));
}

// With autoPurgeCacheOnStop set, the CLI prints the stopped count on stdout and the purge event on
// stderr. It exits only after the purge, so the Cache folder is already gone.
TEST_F(MaintenanceCommands, StopPurgesAfterwardsAndTheCliWaitsForIt) {
  write_text(paths_.preferences_file, R"({"autoPurgeCacheOnStop": true})");
  sized_file(data(kIdA) / "Cache" / "big", 10 << 20);
  auto stop = run_cli({"call", "stop_profile", id_arg(kIdA)}, env());
  EXPECT_EQ(stop.out, "0\n");
  EXPECT_EQ(stop.err, "event cache-purged 10485760\n");
  EXPECT_FALSE(fs::exists(data(kIdA) / "Cache"));
  // The second stop finds nothing to purge, so no event is emitted.
  auto again = run_cli({"call", "stop_profile", id_arg(kIdA)}, env());
  EXPECT_EQ(again.err, "");

  testing::RecordingShell& shell = core_.shell;
  AppCtx* ctx = core();
  sized_file(data(kIdB) / "GPUCache" / "g", 10 << 20);
  // In-process, dispatch returns before the purge runs; wait_idle on the pool is needed before
  // history and events can be checked.
  Reply r = dispatch(*ctx, "stop_profile", OJson::parse(id_arg(kIdB)));
  EXPECT_EQ(r.body(), "0");
  ctx->pool.wait_idle();
  auto history = ctx->history.list();
  // History lists the newest entry first, so the auto-purge entry comes before the stop entry.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].message, "auto-purged 10.0 MiB after stop");
  EXPECT_EQ(history[0].profile_name, "Beta");
  EXPECT_EQ(history[1].message, "stopped 0 process(es)");
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].first, "cache-purged");
  EXPECT_EQ(shell.events()[0].second, OJson(10485760));
  // A second stop adds only its own stop entry, and no event, because the cache is already gone.
  dispatch(*ctx, "stop_profile", OJson::parse(id_arg(kIdB)));
  ctx->pool.wait_idle();
  EXPECT_EQ(ctx->history.list().size(), 3u);
  EXPECT_EQ(shell.events().size(), 1u);

  // A restart never purges.
  sized_file(data(kIdB) / "GPUCache" / "g", 100);
  // Even with a cache present, a restart leaves it in place.
  dispatch(*ctx, "restart_profile",
           OJson::parse(std::string("{\"id\":\"") + kIdB + "\",\"workingDirectory\":null}"));
  ctx->pool.wait_idle();
  EXPECT_TRUE(fs::exists(data(kIdB) / "GPUCache" / "g"));
}

TEST_F(MaintenanceCommands, HistoryOfPurgesAndResets) {
  AppCtx* ctx = core();
  fs::create_directories(data(kIdA));
  // Purging an existing but empty folder still succeeds and records "freed 0 B".
  Reply none = dispatch(*ctx, "purge_profile_cache", OJson::parse(id_arg(kIdA)));
  EXPECT_EQ(none.body(), "{\"bytesFreed\":0,\"profileName\":\"Alpha\"}");
  EXPECT_EQ(ctx->history.list()[0].message, "freed 0 B");
  // A logs file counts as purgeable: 1536 bytes are freed and shown as 1.5 KiB.
  sized_file(data(kIdB) / "logs", 1536);
  Reply all = dispatch(*ctx, "purge_all_caches", OJson::object());
  EXPECT_EQ(all.body(), "{\"bytesFreed\":1536,\"purged\":[\"Beta\"],\"skippedRunning\":[],\"skipped\":[]}");
  EXPECT_EQ(ctx->history.list()[0].message, "batch purged 1 profile(s), freed 1.5 KiB");
  // The batch entry belongs to no single profile, so it has no profile name.
  EXPECT_FALSE(ctx->history.list()[0].profile_name.has_value());

  // Gamma was never launched: nothing to back up, an empty folder made.
  Reply reset = dispatch(*ctx, "reset_profile_login", OJson::parse(id_arg(kIdC)));
  ASSERT_EQ(reset.status, Reply::Status::Ok) << reset.body();
  EXPECT_TRUE(reset.value["backupPath"].is_null());
  EXPECT_TRUE(fs::is_directory(data(kIdC)));
  EXPECT_EQ(ctx->history.list()[0].message, "cleared (no prior data)");
  // By now the first reset has made the folder, so this reset moves it to a backup and records the
  // backup path.
  Reply moved = dispatch(*ctx, "reset_profile_login", OJson::parse(id_arg(kIdC)));
  EXPECT_EQ(ctx->history.list()[0].message, "backed up to " + moved.value["backupPath"].get<std::string>());
}

// A record whose data folder lies outside the profiles folder is neither purged nor moved.
TEST_F(MaintenanceCommands, DataFolderOutsideTheProfilesFolderIsLeftAlone) {
  // Reuses Alpha's id but points its data folder at dir_/victim, outside the profiles folder.
  Profile p;
  p.id = *Uuid::parse(kIdA);
  p.app_kind = AppKind::Claude;
  p.name = "Stray";
  p.data_dir = (dir_ / "victim").string();
  p.created_at = Timestamp::now();
  write_text(paths_.profiles_config, serialize_profiles({p}));
  sized_file(dir_ / "victim" / "Cache" / "precious", 100);
  // Both purge and reset refuse such a folder with exit code 1.
  auto purge = run_cli({"call", "purge_profile_cache", id_arg(kIdA)}, env());
  EXPECT_EQ(purge.exit_code, 1);
  EXPECT_NE(purge.out.find("refusing to purge"), std::string::npos);
  auto reset = run_cli({"call", "reset_profile_login", id_arg(kIdA)}, env());
  EXPECT_EQ(reset.exit_code, 1);
  EXPECT_NE(reset.out.find("refusing to move"), std::string::npos);
  // Skipped as outside, not as running.
  EXPECT_EQ(run_cli({"call", "purge_all_caches"}, env()).out,
            std::string("{\"bytesFreed\":0,\"purged\":[],\"skippedRunning\":[],\"skipped\":[{\"id\":\"") +
                kIdA + "\",\"name\":\"Stray\",\"reason\":\"outside\"}]}\n");
  // The file outside the profiles folder survives all three commands.
  EXPECT_TRUE(fs::exists(dir_ / "victim" / "Cache" / "precious"));
}

}  // namespace
}  // namespace lumenary
