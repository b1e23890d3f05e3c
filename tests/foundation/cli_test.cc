/*
 * Runs the command-line program through run_cli, with its home in a temporary folder. It checks
 * that get_shell_state prints one compact JSON line with a fixed key order and paths under that
 * folder, and that list_supported_apps returns the same apps array. It also checks the exit code 2
 * for wrong use, and that a broken profiles file stops start-up before anything is printed.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::home_env;
using testing::run_cli;
using testing::TempDir;

// Collects the keys in iteration order; the key-order checks below rely on OJson keeping the order
// in which keys were written.
std::vector<std::string> keys_of(const OJson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(Cli, ShellStateWithExactKeyOrder) {
  TempDir dir;
  auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.back(), '\n');
  // The only newline is the final one, so the JSON is compact and printed on one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // compact: one line
  auto state = OJson::parse(run.out);
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"platform", "appSupportRoot", "configPath", "apps"}));
  EXPECT_EQ(state["platform"], "linux");
  EXPECT_EQ(state["appSupportRoot"], (dir / "data" / "Lumenary").string());
  EXPECT_EQ(state["configPath"], (dir / "data" / "Lumenary" / "profiles.json").string());
  ASSERT_EQ(state["apps"].size(), 4u);
  std::vector<std::string> kinds;
  for (const auto& app : state["apps"]) kinds.push_back(app["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "claude-cli", "codex", "codex-cli"}));
  EXPECT_EQ(keys_of(state["apps"][0]["platformSupport"]),
            (std::vector<std::string>{"platform", "supportsWrappers", "wrapperLabel",
                                      "supportsBundleDiscovery", "launchIsolationStrategy"}));
  EXPECT_EQ(state["apps"][1]["defaultDataDir"], (dir / ".claude").string());
  // All kinds share one wrapper folder, but each kind has its own profile folder: app 0 and app 3
  // must agree on the first and differ on the second.
  EXPECT_EQ(state["apps"][0]["wrapperRoot"], state["apps"][3]["wrapperRoot"]);
  EXPECT_NE(state["apps"][0]["profileRoot"], state["apps"][3]["profileRoot"]);

  auto apps = run_cli({"call", "list_supported_apps"}, home_env(dir));
  ASSERT_EQ(apps.exit_code, 0);
  EXPECT_EQ(OJson::parse(apps.out), state["apps"]);
  // The folders exist after start-up.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "Lumenary" / "Profiles"));
}

// Method names are case-sensitive: "Get_shell_state" is not found. Unknown methods, malformed JSON
// arguments and unknown subcommands all exit with 2 and print nothing on standard output.
TEST(Cli, ExitCodesOfTheContract) {
  TempDir dir;
  auto unknown = run_cli({"call", "Get_shell_state"}, home_env(dir));
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("not found"), std::string::npos);

  auto bad_json = run_cli({"call", "get_shell_state", "{nope"}, home_env(dir));
  EXPECT_EQ(bad_json.exit_code, 2);
  EXPECT_EQ(bad_json.out, "");

  auto usage = run_cli({"frobnicate"}, home_env(dir));
  EXPECT_EQ(usage.exit_code, 2);

  // An explicit empty JSON object is accepted where the arguments may be left out.
  auto explicit_args = run_cli({"call", "list_supported_apps", "{}"}, home_env(dir));
  EXPECT_EQ(explicit_args.exit_code, 0);
}

TEST(Cli, BrokenStoreEndsStartUp) {
  TempDir dir;
  testing::write_text(dir / "data" / "Lumenary" / "profiles.json", "{ not json");
  auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 only matches at the start, so this checks that stderr begins with the
  // start-up prefix.
  EXPECT_EQ(run.err.rfind("failed to initialize Lumenary profile store: serialization error: ", 0), 0u)
      << run.err;
}

}  // namespace
}  // namespace lumenary
