// Getting a terminal ready to become a profile's tool: the arguments it reads, what it makes and
// what it records.
#include <gtest/gtest.h>

#include "support/core.h"

namespace lumenary {
namespace {

using testing::TestCore;

// Creates a profile through `create_profile` with a fixed blue colour and returns the reply value,
// from which the tests read `id` and `dataDir`.
OJson create(TestCore& core, const std::string& kind, const std::string& name) {
  return core.ok("create_profile", OJson{{"args", {{"appKind", kind}, {"name", name}, {"color", "blue"}}}});
}

// Each malformed argument set must be refused by the bridge with a BridgeError before the core
// acts, so no folder is made and no history entry is written for any of them.
TEST(PrepareExec, ArgumentsAreReadBeforeAnythingRuns) {
  TestCore core;
  core.open();
  OJson p = create(core, "codex-cli", "Work");
  const std::string id = p["id"];
  // Snapshot taken after the creation, so the final comparison covers only the refused calls.
  const OJson history = core.ok("list_history");
  struct Case {
    std::string label;
    OJson args;
    std::string message;  // part of the bridge's error
  } cases[] = {
      {"no id", OJson::object(), "missing required key id"},
      {"command not a list", {{"id", id}, {"command", "ls"}}, "invalid args `command`"},
      {"a word not a string", {{"id", id}, {"command", {"ls", 5}}}, "invalid args `command`"},
      {"recordLaunch not a boolean",
       {{"id", id}, {"command", {"ls"}}, {"recordLaunch", "yes"}},
       "invalid args `recordLaunch`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Reply reply = core.call("prepare_exec", c.args);
    EXPECT_EQ(reply.status, Reply::Status::BridgeError);
    // Matched as a substring, because the bridge's message holds more than the key name.
    EXPECT_NE(reply.message.find(c.message), std::string::npos) << reply.message;
  }
  // A codex-cli profile keeps its tool's config under dataDir/codex-home; the folder's absence
  // shows that no refused call got as far as making it.
  EXPECT_FALSE(fs::exists(p["dataDir"].get<std::string>() + "/codex-home")) << "a refused call made a folder";
  EXPECT_EQ(core.ok("list_history"), history);
}

TEST(PrepareExec, GivesTheEnvironmentAndRecordsOnlyWhenAsked) {
  TestCore core;
  core.open();
  OJson p = create(core, "claude-cli", "Work");
  const std::string id = p["id"];
  const std::string config = p["dataDir"].get<std::string>() + "/claude-home";
  // One entry so far, from the creation; later counts are measured against it.
  const size_t before = core.ok("list_history").size();  // the creation
  // Cleared so the checks below see only what `prepare_exec` sends to the shell.
  core.shell.clear();

  // Only the environment: the folder made, nothing recorded.
  OJson quiet = core.ok("prepare_exec", {{"id", id}, {"command", OJson::array()}, {"recordLaunch", false}});
  // An empty command gives an empty argv, but the environment still carries the config folder and
  // the profile id.
  EXPECT_EQ(quiet["argv"], OJson::array());
  EXPECT_EQ(quiet["environment"], (OJson{{"CLAUDE_CONFIG_DIR", config}, {"LUMENARY_PROFILE", id}}));
  EXPECT_TRUE(fs::is_directory(config));
  EXPECT_TRUE(quiet["profile"]["lastLaunchedAt"].is_null());
  // With recordLaunch false, no launch time is set, no history entry is added and nothing reaches
  // the shell.
  EXPECT_EQ(core.ok("list_history").size(), before);
  EXPECT_TRUE(core.shell.lines().empty());

  // A command to become: a launch, as the other front doors record one.
  OJson loud = core.ok("prepare_exec", {{"id", id}, {"command", {"sh", "-c", "exit 0"}}});
  // recordLaunch is left out here and the launch is still recorded, so recording is the default.
  EXPECT_EQ(loud["argv"], (OJson{"sh", "-c", "exit 0"}));
  EXPECT_TRUE(loud["profile"]["lastLaunchedAt"].is_string());
  // The launch time returned in the reply matches the one stored in the profile list.
  EXPECT_EQ(core.ok("list_profiles")[0]["lastLaunchedAt"], loud["profile"]["lastLaunchedAt"]);
  OJson history = core.ok("list_history");
  ASSERT_EQ(history.size(), before + 1);
  // Exactly one history entry of kind "launched" must exist, and it must carry the profile's name.
  size_t launched = 0;
  for (const OJson& entry : history) {
    if (entry["kind"] == "launched") {
      ++launched;
      EXPECT_EQ(entry["profileName"], "Work");
    }
  }
  EXPECT_EQ(launched, 1u);
  EXPECT_EQ(core.ok("get_preferences")["lastLaunchedProfileId"], id);
  // A recorded launch sends a single "tray" line to the shell, where the quiet call sent none.
  EXPECT_EQ(core.shell.lines(), std::vector<std::string>{"tray"});

  // The profile's own tool must be installed: the core's error, nothing recorded.
  Reply missing = core.call("prepare_exec", {{"id", id}});
  // Without a command, the profile's own tool is needed; it is not found here, so the core fails
  // and the history count stays at before + 1.
  EXPECT_EQ(missing.status, Reply::Status::CommandFailed);
  EXPECT_EQ(core.ok("list_history").size(), before + 1);

  // A well-formed id that matches no stored profile.
  Reply unknown =
      core.call("prepare_exec", {{"id", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"}, {"command", {"x"}}});
  EXPECT_EQ(unknown.status, Reply::Status::CommandFailed);
  EXPECT_EQ(unknown.value, "profile not found");
}

}  // namespace
}  // namespace lumenary
