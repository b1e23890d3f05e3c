/*
 * Runs the command-line program through run_cli with a home under a temporary folder and checks
 * its contract: the shape and key order of get_shell_state, the exit statuses, the refusal of
 * unreadable or over-deep JSON arguments, the name length cap and how store files holding a NUL
 * are read. The statuses seen are 0 for success, 1 for a command error printed on standard output
 * as a JSON string, 2 for an unknown command or bad arguments with nothing on standard output, and
 * 3 for a store that cannot start. Each test makes its own TempDir, so no store state passes
 * between tests.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::home_env;
using testing::run_cli;
using testing::TempDir;

// Keys in the object's own iteration order, so comparing them checks the order the output kept.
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
  // The only newline is the last character, so the whole answer is one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);  // compact: one line
  auto state = OJson::parse(run.out);
  EXPECT_EQ(keys_of(state),
            (std::vector<std::string>{"platform", "appSupportRoot", "configPath", "apps", "shortcuts"}));
  // The command line binds no keys; the window answers for itself.
  EXPECT_EQ(state["shortcuts"],
            OJson::parse(R"({"backend":"none","bindings":[],)"
                         R"("unavailableReason":"only the desktop program binds global shortcuts"})"));
  EXPECT_EQ(state["platform"], "linux");
  // home_env places the app support root under dir/data.
  EXPECT_EQ(state["appSupportRoot"], (dir / "data" / "Lumenary").string());
  EXPECT_EQ(state["configPath"], (dir / "data" / "Lumenary" / "profiles.json").string());
  ASSERT_EQ(state["apps"].size(), 4u);
  std::vector<std::string> kinds;
  for (const auto& app : state["apps"]) kinds.push_back(app["kind"]);
  // The four kinds come in this fixed order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"claude", "claude-cli", "codex", "codex-cli"}));
  EXPECT_EQ(keys_of(state["apps"][0]["platformSupport"]),
            (std::vector<std::string>{"platform", "supportsWrappers", "wrapperLabel",
                                      "supportsBundleDiscovery", "launchIsolationStrategy"}));
  // claude-cli's default data folder is .claude under the temporary home.
  EXPECT_EQ(state["apps"][1]["defaultDataDir"], (dir / ".claude").string());
  // claude and codex-cli share one wrapper root but keep separate profile roots.
  EXPECT_EQ(state["apps"][0]["wrapperRoot"], state["apps"][3]["wrapperRoot"]);
  EXPECT_NE(state["apps"][0]["profileRoot"], state["apps"][3]["profileRoot"]);

  auto apps = run_cli({"call", "list_supported_apps"}, home_env(dir));
  ASSERT_EQ(apps.exit_code, 0);
  // list_supported_apps answers the same array that get_shell_state holds under "apps".
  EXPECT_EQ(OJson::parse(apps.out), state["apps"]);
  // The folders exist after start-up.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "Lumenary" / "Profiles"));
}

TEST(Cli, ExitCodesOfTheContract) {
  TempDir dir;
  // Command names match case by case, so a capital letter makes the command unknown.
  auto unknown = run_cli({"call", "Get_shell_state"}, home_env(dir));
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("not found"), std::string::npos);

  auto bad_json = run_cli({"call", "get_shell_state", "{nope"}, home_env(dir));
  EXPECT_EQ(bad_json.exit_code, 2);
  EXPECT_EQ(bad_json.out, "");

  auto usage = run_cli({"frobnicate"}, home_env(dir));
  EXPECT_EQ(usage.exit_code, 2);

  // An explicit empty object is accepted where no arguments are needed.
  auto explicit_args = run_cli({"call", "list_supported_apps", "{}"}, home_env(dir));
  EXPECT_EQ(explicit_args.exit_code, 0);
}

// A start-up failure has its own status: 1 promises the command's error on standard output.
TEST(Cli, BrokenStoreEndsStartUpWithStatus3) {
  // The profile object is left open; each case adds its own field and the closing brace.
  const std::string profile =
      R"({"id":"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f","appKind":"claude","name":"n","color":"blue",)"
      R"("dataDir":"/d","createdAt":"2025-03-01T08:15:30Z")";
  // Deep enough to overflow a reader that follows the nesting by recursion: refused for its
  // depth before any reader sees it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    std::string label;
    std::string text;
    std::string message;
  } cases[] = {
      {"malformed", "{ not json", "serialization error: "},
      {"number beyond a double", "[" + profile + R"(,"extra":1e999}])",
       "serialization error: number overflow parsing '1e999' at line 1 column "},
      {"deeply nested value", "[" + profile + R"(,"name":)" + deep + "}]",
       "serialization error: nesting deeper than 512 levels at line 1 column "},
  };
  // Each case gets a fresh folder, so one damaged store does not affect the next.
  for (const auto& c : cases) {
    TempDir dir;
    testing::write_text(dir / "data" / "Lumenary" / "profiles.json", c.text);
    auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
    EXPECT_EQ(run.exit_code, 3) << c.label << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.label;
    // rfind with position 0 tests a prefix; the column is left off.
    EXPECT_EQ(run.err.rfind("failed to initialize Lumenary profile store: " + c.message, 0), 0u)
        << c.label << ": " << run.err.substr(0, 300);
  }
  // The data folder cannot be made: a file stands where it should be.
  TempDir dir;
  // A plain file stands at the path where the data folder belongs, so making the folder fails with
  // an io error.
  testing::write_text(dir / "data" / "Lumenary", "a file");
  auto run = run_cli({"call", "list_profiles"}, home_env(dir));
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("failed to initialize Lumenary profile store: io error: ", 0), 0u) << run.err;
}

// Nesting past 512 levels is refused before anything is built or started, with the depth named,
// whether or not the command reads the deep argument.
TEST(Cli, DeeplyNestedArgumentsAreRefused) {
  TempDir dir;
  // levels(2, "[", "]") gives "[[1]]": n openers, the value 1, n closers.
  auto levels = [](size_t n, const std::string& open, const std::string& close) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += open;
    out += "1";
    for (size_t i = 0; i < n; ++i) out += close;
    return out;
  };
  // The outer object is level 1 and `{"a":` fills columns 1 to 5, so the 512th "[" (level 513)
  // sits at column 6 + 511 = 517; with five-character `{"b":` openers it is 6 + 5 × 511 = 2561.
  const std::pair<std::string, std::string> cases[] = {
      {"{\"a\":" + levels(600, "[", "]") + "}", "line 1 column 517"},
      {"{\"a\":" + levels(600, "{\"b\":", "}") + "}", "line 1 column 2561"},
      {"{\"a\":" + std::string(100000, '['), "line 1 column 517"},
  };
  for (const auto& [args, where] : cases) {
    for (const char* command : {"list_profiles", "get_preferences"}) {
      auto run = run_cli({"call", command, args}, home_env(dir));
      EXPECT_EQ(run.exit_code, 2) << command << ": " << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err,
                "lumenary: invalid JSON arguments: nesting deeper than 512 levels at " + where + "\n");
    }
  }
  // Nothing started: no store was made.
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "Lumenary" / "profiles.json"));
}

// Arguments that are not an object, or not readable (a number no double can hold), are refused
// with status 2 by every command, those without arguments included, before anything starts.
TEST(Cli, ArgumentsMustBeAReadableObject) {
  TempDir dir;
  // An array, a number, null, a string, and objects holding a number no double can hold, even
  // inside an array.
  for (const char* args : {"[]", "5", "null", "\"x\"", R"({"a":1e999})", R"({"id":[-1e400]})"}) {
    for (const char* command : {"list_profiles", "get_preferences", "delete_profile", "app_metadata"}) {
      auto run = run_cli({"call", command, args}, home_env(dir));
      EXPECT_EQ(run.exit_code, 2) << command << " " << args << ": " << run.err;
      EXPECT_EQ(run.out, "") << command << " " << args;
      EXPECT_EQ(run.err.rfind("lumenary: invalid JSON arguments: ", 0), 0u)
          << command << " " << args << ": " << run.err;
    }
  }
  // In `{"a": 1e999}` the number spans columns 7 to 11; the error names column 11.
  auto overflow = run_cli({"call", "list_profiles", R"({"a": 1e999})"}, home_env(dir));
  EXPECT_EQ(overflow.err,
            "lumenary: invalid JSON arguments: number overflow parsing '1e999' at line 1 column 11\n");
  // A non-object is named by its type, here a sequence.
  auto list = run_cli({"call", "list_profiles", "[1]"}, home_env(dir));
  EXPECT_EQ(list.err,
            "lumenary: invalid JSON arguments: invalid type: sequence, expected a map of arguments\n");
  // Nothing was refused for a broken store: the arguments are looked at first.
  testing::write_text(dir / "data" / "Lumenary" / "profiles.json", "{ not json");
  // Status 2, not 3: the bad arguments are found before the damaged store is read.
  EXPECT_EQ(run_cli({"call", "list_profiles", "null"}, home_env(dir)).exit_code, 2);
}

// A name past the cap is refused by every command that takes one, before the store changes.
TEST(Cli, OverlongNamesAreRefusedAndTheStoreKeepsItsFile) {
  TempDir dir;
  auto made =
      run_cli({"call", "create_profile", R"({"args":{"appKind":"claude-cli","name":"Work","color":"blue"}})"},
              home_env(dir));
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::string id = OJson::parse(made.out)["id"];
  const std::filesystem::path file = dir / "data" / "Lumenary" / "profiles.json";
  const std::string before = testing::read_text(file);
  std::string accents;
  // 1025 letters of two bytes each, 2050 bytes.
  for (int i = 0; i < 1025; ++i) accents += "\xC3\xA9";
  auto create = [](const std::string& name) {
    OJson args = {{"args", {{"appKind", "codex-cli"}, {"name", name}, {"color", "green"}}}};
    return std::vector<std::string>{"call", "create_profile", args.dump()};
  };
  auto rename = [&id](const std::string& name) {
    OJson args = {{"id", id}, {"name", name}};
    return std::vector<std::string>{"call", "rename_profile", args.dump()};
  };
  struct Case {
    std::string label;
    std::vector<std::string> words;
  } cases[] = {
      {"create, 1025 letters", create(std::string(1025, 'n'))},
      {"create, 1025 two-byte letters", create(accents)},
      {"create, 100000 letters", create(std::string(100000, 'n'))},
      {"rename, 1025 letters", rename(std::string(1025, 'n'))},
      {"rename, 1025 two-byte letters", rename(accents)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto run = run_cli(c.words, home_env(dir));
    // A refused name is a command error: status 1 with the message as a JSON string on standard
    // output.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.out, "\"name too long (max 1024 characters)\"\n");
    // profiles.json stays byte for byte as it was.
    EXPECT_EQ(testing::read_text(file), before);
  }
  // At the cap, once cleaned, the name is taken.
  auto at_cap = run_cli(rename("  " + std::string(1024, 'n') + "\x01 "), home_env(dir));
  ASSERT_EQ(at_cap.exit_code, 0) << at_cap.err;
  EXPECT_EQ(OJson::parse(at_cap.out)["name"], std::string(1024, 'n'));
}

// The JSON reader stops at a NUL byte, so a store file holding one is damaged, not shorter:
// profiles.json fails start-up as any unreadable list does, preferences.json reads as defaults
// as any damaged one does. Neither file is changed.
TEST(Cli, StoreFilesHoldingANulAreDamaged) {
  // Unlike the profile text of the store start-up test, this one closes its object.
  const std::string profile =
      R"({"id":"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f","appKind":"claude","name":"n","color":"blue",)"
      R"("dataDir":"/d","createdAt":"2025-03-01T08:15:30Z"})";
  const std::string nul(1, '\0');
  // What get_preferences prints when preferences.json reads as defaults.
  const std::string defaults =
      R"({"theme":"system","autoGenerateWrappers":true,"language":"zh","firstRunCompleted":false,)"
      R"("globalShortcutsEnabled":true,"lastLaunchedProfileId":null,"autoPurgeCacheOnStop":false})";
  struct Case {
    std::string label;
    std::string file;
    std::string text;
    std::string command;
    int exit_code;
    std::string out;
    std::string err_start;
  } cases[] = {
      {"profiles: an empty list, then the real one", "profiles.json", "[]" + nul + "[" + profile + "]",
       "list_profiles", 3, "",
       "failed to initialize Lumenary profile store: serialization error: unexpected NUL byte at line 1 "
       "column 3"},
      {"profiles: a NUL after the list", "profiles.json", "[" + profile + "]\n" + nul, "list_profiles", 3, "",
       "failed to initialize Lumenary profile store: serialization error: unexpected NUL byte at line 2 "
       "column 1"},
      {"profiles: a NUL before the list", "profiles.json", nul + "[" + profile + "]", "get_shell_state", 3,
       "",
       "failed to initialize Lumenary profile store: serialization error: unexpected NUL byte at line 1 "
       "column 1"},
      {"preferences: a theme, then another object", "preferences.json",
       R"({"theme":"dark"})" + nul + R"({"theme":"light"})", "get_preferences", 0, defaults + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::filesystem::path file = dir / "data" / "Lumenary" / c.file;
    testing::write_text(file, c.text);
    auto run = run_cli({"call", c.command}, home_env(dir));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    // Even preferences.json, read as defaults, is left unchanged.
    EXPECT_EQ(testing::read_text(file), c.text);
  }
}

}  // namespace
}  // namespace lumenary
