/*
 * Tests the synchronous dispatcher against a private command table: reading arguments by key,
 * bridge errors for bad arguments and unknown names, command failures sent back as JSON strings,
 * and failures of pool jobs. The fixture opens a test core in SetUp and registers four commands.
 * Their binders read arguments before any body exists, and runs_ counts only bodies that ran, so a
 * zero count shows that rejected calls never started. The remaining tests check the global command
 * table (declared effects, which commands stay in the caller, unique names, replacement on re-add)
 * and that WorkerPool::wait_idle drains background jobs even when one throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>

#include "commands/dispatcher.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

// Each test gets a fresh core and its own table. call() parses the argument text as JSON and
// dispatches through table_, not the global table.
class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    core_.open();

    // A command with one argument of each kind, and one that only counts its runs.
    table_.add({"probe", CommandEffect::ReadOnly, [this](const ArgReader& a) -> BoundCommand {
                  // All arguments are read here, at bind time. Any bad one fails before the
                  // closure below is built, which is why runs_ stays zero in the argument-error
                  // test.
                  auto id = a.uuid("id");
                  auto wipe = a.boolean("wipeData");
                  auto kind = a.kind("kind");
                  auto color = a.color("color");
                  auto dir = a.optional_string("workingDirectory");
                  auto ids = a.uuid_list("orderedIds");
                  // Captures the parsed values by copy, and this for runs_, so the body reads
                  // nothing more from the request.
                  return [=, this](AppCtx&) -> Result<OJson> {
                    ++runs_;
                    OJson o = OJson::object();
                    o["id"] = id.to_string();
                    o["wipe"] = wipe;
                    // kind_id does not just echo the input: with kGoodArgs the kind codex-desktop
                    // comes back as codex.
                    o["kind"] = kind_id(kind);
                    o["color"] = color_id(color);
                    // A JSON null workingDirectory gives an empty optional, which is written back
                    // as null.
                    o["dir"] = dir ? OJson(*dir) : OJson(nullptr);
                    // Only the number of ordered ids is reported; with kGoodArgs that is 1.
                    o["ids"] = ids.size();
                    return o;
                  };
                }});
    // Reads no argument and always fails. It is used for the failure reply and to show that
    // non-object arguments are refused even when no key is read.
    table_.add({"fails", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
                  return [](AppCtx&) -> Result<OJson> { return CommandError::profile_not_found(); };
                }});
    table_.add({"job_dies", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
                  return [](AppCtx& ctx) -> Result<OJson> {
                    // The job name becomes the prefix of the failure text, as in "create_profile
                    // join: task panicked: disk on fire".
                    return run_job(ctx, "create_profile",
                                   []() -> Result<OJson> { throw std::runtime_error("disk on fire"); });
                  };
                }});
    // The same path as job_dies with a job that succeeds, so its value 42 passes through
    // unchanged.
    table_.add({"job_works", CommandEffect::ReadOnly, [](const ArgReader&) -> BoundCommand {
                  return [](AppCtx& ctx) -> Result<OJson> {
                    return run_job(ctx, "purge", []() -> Result<OJson> { return OJson(42); });
                  };
                }});
  }

  Reply call(std::string_view name, const std::string& args) {
    return dispatch(core_.ctx(), table_, name, OJson::parse(args));
  }

  // Linux flavor with an empty home and no data directory; it is opened in SetUp before any
  // command runs.
  testing::TestCore core_{Platform::linux_flavor(), {.home = "", .data = std::nullopt}};
  CommandTable table_;
  std::atomic<int> runs_{0};
};

// Holds a valid value for every key the probe reads, plus an extra "ignored" key, which shows that
// unknown keys are accepted. Each error case changes exactly one key of a fresh copy.
constexpr const char* kGoodArgs =
    R"({"id":"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f","wipeData":false,"kind":"codex-desktop","color":"green",)"
    R"("workingDirectory":null,"orderedIds":["3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"],"ignored":1})";

TEST_F(Dispatch, ReadsEveryArgumentByKey) {
  Reply r = call("probe", kGoodArgs);
  ASSERT_EQ(r.status, Reply::Status::Ok) << r.message;
  EXPECT_EQ(r.body(),
            R"({"id":"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f","wipe":false,"kind":"codex","color":"green",)"
            R"("dir":null,"ids":1})");
  EXPECT_EQ(runs_, 1);
}

// The reply message joins the key and the reason as "invalid args `key` for command `probe`:
// reason".
TEST_F(Dispatch, ArgumentErrorsComeFromTheBridgeAndNothingRuns) {
  struct Case {
    std::string key;
    OJson value;  // null object = remove the key
    bool remove;
    std::string reason;
  } cases[] = {
      {"wipeData", nullptr, true, "command probe missing required key wipeData"},
      {"wipeData", "yes", false, "invalid type: string \"yes\", expected a boolean"},
      {"id", "nope", false, "UUID parsing failed: invalid UUID `nope`"},
      {"id", 5, false, "invalid type: integer `5`, expected a UUID string"},
      {"kind", "Claude", false,
       "unknown variant `Claude`, expected one of `claude`, `claude-cli`, `codex`, `codex-cli`, "
       "`claude-desktop`, "
       "`codex-desktop`"},
      {"color", "red", false,
       "unknown variant `red`, expected one of `orange`, `blue`, `green`, `purple`, `gray`"},
      {"workingDirectory", 3.5, false, "invalid type: floating point `3.5`, expected a string"},
      {"orderedIds", OJson::object(), false, "invalid type: map, expected a sequence"},
  };
  // Starts each case from a new parse, so one case's edit never leaks into the next.
  for (const auto& c : cases) {
    OJson args = OJson::parse(kGoodArgs);
    if (c.remove) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    Reply r = dispatch(core_.ctx(), table_, "probe", args);
    EXPECT_EQ(r.status, Reply::Status::BridgeError) << c.key;
    EXPECT_EQ(r.message, "invalid args `" + c.key + "` for command `probe`: " + c.reason);
  }
  Reply not_object = call("probe", "[1]");
  EXPECT_EQ(not_object.status, Reply::Status::BridgeError);
  // Commands that read no argument refuse them too: every front door gets the same answer.
  for (const char* args : {"[]", "5", "null"}) {
    Reply r = call("fails", args);
    EXPECT_EQ(r.status, Reply::Status::BridgeError) << args;
    // rfind at position 0 checks for a prefix. These messages name no key, because the failure
    // comes before any key is read.
    EXPECT_EQ(r.message.rfind("invalid args for command `fails`: invalid type: ", 0), 0u) << r.message;
  }
  // None of the eleven rejected calls reached a command body.
  EXPECT_EQ(runs_, 0);
}

TEST_F(Dispatch, UnknownNamesAndCaseDifferencesAreNotFound) {
  // Names must match exactly: a different case, a trailing space, and the empty name all fail.
  for (const char* name : {"Probe", "PROBE", "probe ", "", "nothing"}) {
    Reply r = call(name, "{}");
    EXPECT_EQ(r.status, Reply::Status::BridgeError);
    EXPECT_EQ(r.message, "command " + std::string(name) + " not found");
  }
}

TEST_F(Dispatch, ErrorsArePlainJsonStrings) {
  Reply r = call("fails", "{}");
  EXPECT_EQ(r.status, Reply::Status::CommandFailed);
  EXPECT_EQ(r.body(), "\"profile not found\"");
}

// run_job turns a thrown exception into a JobFailed error. The kind comes from how the error was
// made, not from its text, as the next check shows.
TEST_F(Dispatch, AsyncJobsDeliverOrReportTheJoinFailure) {
  Result<OJson> failed =
      run_job(core_.ctx(), "create_profile", []() -> Result<OJson> { throw std::runtime_error("x"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), CommandError::Kind::JobFailed);
  // A command's own error with the same words is not a join failure.
  EXPECT_NE(CommandError::other("create_profile join: x").kind(), CommandError::Kind::JobFailed);

  Reply dies = call("job_dies", "{}");
  EXPECT_EQ(dies.status, Reply::Status::CommandFailed);
  // The thrown what() follows "task panicked: " after the job name and "join: ".
  EXPECT_EQ(dies.body(), "\"create_profile join: task panicked: disk on fire\"");
  Reply works = call("job_works", "{}");
  EXPECT_EQ(works.status, Reply::Status::Ok);
  EXPECT_EQ(works.body(), "42");
}

// Whether each command only reads or changes something, for every name the bridge knows; a
// command listed here that is not registered, or registered with another effect, fails.
TEST(CommandTableTest, EveryCommandDeclaresWhetherItChangesState) {
  constexpr auto R = CommandEffect::ReadOnly;
  constexpr auto C = CommandEffect::ChangesState;
  const std::map<std::string_view, CommandEffect> expected = {
      {"get_shell_state", R},
      {"list_supported_apps", R},
      {"list_installed_apps", R},
      {"locate_app", R},
      {"install_cli", C},
      {"list_profiles", R},
      {"create_profile", C},
      {"rename_profile", C},
      {"update_profile_color", C},
      {"delete_profile", C},
      {"reorder_profiles", C},
      {"generate_wrapper", C},
      {"regenerate_all_wrappers", C},
      {"get_preferences", R},
      {"preferences_stored", R},
      {"update_preferences", C},
      {"launch_official", C},
      {"record_launch", C},
      {"choose_launch_directory", C},
      {"launch_profile", C},
      {"restart_profile", C},
      {"prepare_exec", C},
      {"stop_profile", C},
      {"reset_profile_login", C},
      {"purge_profile_cache", C},
      {"purge_all_caches", C},
      {"profile_data_size", R},
      {"list_running_instances", R},
      {"reveal_path", C},
      {"open_external", C},
      {"list_history", R},
      {"clear_history", C},
      {"app_metadata", R},
      {"diagnostics", R},
      {"update_check", R},
      {"update_download_and_install", C},
      {"update_restart", C},
      {"export_profile", C},
      {"import_profile_archive", C},
      {"list_login_backups", R},
      {"restore_login_backup", C},
      {"delete_login_backup", C},
      {"storage_report", R},
      {"cancel_operation", C},
  };
  // Equal sizes, together with the lookups below, mean the map covers every known name.
  ASSERT_EQ(expected.size(), kAllCommandNames.size());
  for (const auto& [name, effect] : expected) {
    const CommandSpec* spec = command_table().find(name);
    ASSERT_NE(spec, nullptr) << name << " is not registered";
    EXPECT_EQ(spec->effect, effect) << name;
  }
}

// The commands that act on the calling program itself; every other one may run in a window
// that answers for the caller.
TEST(CommandTableTest, OnlyCommandsOfTheCallingProgramStayInIt) {
  const std::set<std::string_view> caller_only = {"choose_launch_directory", "prepare_exec", "update_check",
                                                  "update_download_and_install", "update_restart"};
  for (std::string_view name : kAllCommandNames) {
    const CommandSpec* spec = command_table().find(name);
    ASSERT_NE(spec, nullptr) << name;
    // Compares two booleans, so it fails both when a listed command is not CallerProcess and when
    // an unlisted one is.
    EXPECT_EQ(spec->place == CommandPlace::CallerProcess, caller_only.count(name) > 0) << name;
  }
}

TEST(CommandTableTest, OnlyKnownNamesAreRegisteredEachOnce) {
  // The count is pinned, so adding or removing a command must also update the effect map above.
  EXPECT_EQ(kAllCommandNames.size(), 44u);
  std::set<std::string_view> seen;
  for (std::string_view name : kAllCommandNames) {
    EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
    EXPECT_NE(command_table().find(name), nullptr) << name;
  }
  // names() has no more entries than the list, so nothing is registered beyond the known names.
  EXPECT_EQ(command_table().names().size(), kAllCommandNames.size());
  EXPECT_NE(command_table().find("get_shell_state"), nullptr);
  // Lookup is case-sensitive.
  EXPECT_EQ(command_table().find("Get_shell_state"), nullptr);
}

TEST(CommandTableTest, AddingANameAgainReplacesItInPlace) {
  CommandTable table;
  auto bind = [](int tag) {
    return [tag](const ArgReader&) -> BoundCommand {
      return [tag](AppCtx&) -> Result<OJson> { return OJson(tag); };
    };
  };
  table.add({"first", CommandEffect::ReadOnly, bind(1)});
  table.add({"second", CommandEffect::ReadOnly, bind(2)});
  table.add({"first", CommandEffect::ChangesState, bind(3)});
  // The replaced name keeps its first position instead of moving to the end.
  EXPECT_EQ(table.names(), (std::vector<std::string>{"first", "second"}));
  ASSERT_NE(table.find("first"), nullptr);
  // The later entry's effect wins.
  EXPECT_EQ(table.find("first")->effect, CommandEffect::ChangesState);
}

TEST(WorkerPoolTest, WaitIdleWaitsForBackgroundJobs) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++done;
    });
  }
  // A throwing job must not stop wait_idle or the other jobs; done must still reach 8.
  pool.spawn([] { throw std::runtime_error("logged, not fatal"); });
  pool.wait_idle();
  EXPECT_EQ(done, 8);
}

}  // namespace
}  // namespace lumenary
