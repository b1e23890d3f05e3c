/*
 * Covers preferences at every layer. preferences_from_json's reading rules and error texts come
 * first, then PreferencesStore's file format, its fallback to defaults, its write failures and two
 * stores on one file. The preference commands run through a TestCore fixture, whose shell records
 * every re-application of the global shortcuts. The CLI runs end to end in a sandboxed home.
 * kDefaultsCompact is the defaults' compact JSON in the fixed key order, and prefs_file is where
 * the CLI keeps the file under home_env.
 */
#include <gtest/gtest.h>

#include "commands/dispatcher.h"
#include "store/preferences.h"
#include "support/core.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::home_env;
using testing::read_text;
using testing::run_cli;
using testing::TempDir;
using testing::write_text;

// Keys appear in the same fixed order the file is written in.
constexpr const char* kDefaultsCompact =
    R"({"theme":"system","autoGenerateWrappers":true,"language":"zh","firstRunCompleted":false,)"
    R"("globalShortcutsEnabled":true,"lastLaunchedProfileId":null,"autoPurgeCacheOnStop":false})";

fs::path prefs_file(const TempDir& dir) {
  return dir / "data" / "Lumenary" / "preferences.json";
}

// Missing keys take their defaults and unknown keys are ignored. Variant names match case for
// case, and lastLaunchedProfileId accepts null and an uppercase UUID while a boolean key refuses
// null. Each error reads "serialization error: " plus the text in the row.
TEST(PreferencesJson, ReadingRules) {
  Preferences dark;
  dark.theme = Theme::Dark;
  Preferences full;
  full.theme = Theme::Light;
  full.auto_generate_wrappers = false;
  full.language = Language::Ja;
  full.first_run_completed = true;
  full.global_shortcuts_enabled = false;
  full.last_launched_profile_id = Uuid::parse("6f1c9a52-0d1e-4a5b-9c3d-2e4f6a8b0c1d");
  full.auto_purge_cache_on_stop = true;
  struct Case {
    const char* json;
    std::optional<Preferences> expected;  // nullopt: invalid
    const char* error = "";
  } cases[] = {
      {"{}", Preferences{}},
      {R"({"theme":"dark"})", dark},
      {R"({"theme":"dark","unknownKey":[1,2],"lastLaunchedProfileId":null})", dark},
      {R"({"theme":"light","autoGenerateWrappers":false,"language":"ja","firstRunCompleted":true,
           "globalShortcutsEnabled":false,"lastLaunchedProfileId":"6F1C9A52-0D1E-4A5B-9C3D-2E4F6A8B0C1D",
           "autoPurgeCacheOnStop":true})",
       full},
      {R"({"theme":"Dark"})", std::nullopt,
       "unknown variant `Dark`, expected one of `light`, `dark`, `system`"},
      {R"({"theme":"neon","language":"en"})", std::nullopt,
       "unknown variant `neon`, expected one of `light`, `dark`, `system`"},
      {R"({"language":"fr"})", std::nullopt, "unknown variant `fr`, expected one of `zh`, `en`, `ja`"},
      {R"({"theme":3})", std::nullopt, "invalid type: integer `3`, expected a string"},
      {R"({"firstRunCompleted":"yes"})", std::nullopt, R"(invalid type: string "yes", expected a boolean)"},
      {R"({"autoPurgeCacheOnStop":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {R"({"lastLaunchedProfileId":"nope"})", std::nullopt, "UUID parsing failed: invalid UUID `nope`"},
      {R"({"lastLaunchedProfileId":7})", std::nullopt, "invalid type: integer `7`, expected a UUID string"},
      {"[]", std::nullopt, "invalid type: sequence, expected struct Preferences"},
  };
  for (const auto& c : cases) {
    auto parsed = preferences_from_json(OJson::parse(c.json));
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << c.json << ": " << parsed.error().display();
      EXPECT_EQ(*parsed, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.json;
      EXPECT_EQ(parsed.error().display(), std::string("serialization error: ") + c.error);
    }
  }
}

// "sub" does not exist yet, so replace creates the parent folder. The file is indented by two
// spaces in fixed key order with no trailing newline, and the braced uppercase UUID is written
// lowercase and hyphenated.
TEST(PreferencesJson, FileFormatIsPrettyInFixedOrder) {
  TempDir dir;
  PreferencesStore store(dir / "sub" / "preferences.json");
  Preferences p;
  p.theme = Theme::Dark;
  p.language = Language::En;
  p.last_launched_profile_id = Uuid::parse("{6F1C9A52-0D1E-4A5B-9C3D-2E4F6A8B0C1D}");
  ASSERT_TRUE(store.replace(p).ok());
  EXPECT_EQ(read_text(dir / "sub" / "preferences.json"),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"autoGenerateWrappers\": true,\n"
            "  \"language\": \"en\",\n"
            "  \"firstRunCompleted\": false,\n"
            "  \"globalShortcutsEnabled\": true,\n"
            "  \"lastLaunchedProfileId\": \"6f1c9a52-0d1e-4a5b-9c3d-2e4f6a8b0c1d\",\n"
            "  \"autoPurgeCacheOnStop\": false\n"
            "}");
  for (const auto& e : fs::directory_iterator(dir / "sub"))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << e.path();  // no temp left
  // Loading the written file gives back an equal value, so the format round-trips.
  EXPECT_EQ(PreferencesStore::load(dir / "sub" / "preferences.json"), p);
}

// Any unreadable or invalid file gives the full defaults, never a partial merge: "neon" makes even
// the valid "en" fall back to "zh".
TEST(PreferencesStoreTest, LoadFallsBackToDefaults) {
  Preferences dark;
  dark.theme = Theme::Dark;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Preferences expected;
  } cases[] = {
      {"missing", std::nullopt, {}},
      {"empty", "", {}},
      {"truncated", R"({"theme": "dark",)", {}},
      {"not utf-8", "{\"theme\": \"dark\", \"x\": \"\xFF\"}", {}},
      {"theme outside the three", R"({"theme": "neon", "language": "en"})", {}},
      {"only theme", R"({"theme": "dark"})", dark},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content) write_text(dir / "preferences.json", *c.content);
    EXPECT_EQ(PreferencesStore::load(dir / "preferences.json"), c.expected) << c.name;
    // A newly constructed store's snapshot reads the same as load, file or no file.
    EXPECT_EQ(PreferencesStore(dir / "preferences.json").snapshot(), c.expected) << c.name;
  }
  TempDir dir;
  fs::create_directories(dir / "preferences.json");  // unreadable as a file
  EXPECT_EQ(PreferencesStore::load(dir / "preferences.json"), Preferences{});
}

// "blocker" is a file, so the write fails with ENOTDIR, errno 20, yet the snapshot already holds
// the new value.
TEST(PreferencesStoreTest, FailedWriteKeepsNewValuesInMemory) {
  TempDir dir;
  write_text(dir / "blocker", "a file where the folder should be");
  PreferencesStore store(dir / "blocker" / "preferences.json");
  Preferences next;
  next.first_run_completed = true;
  auto r = store.replace(next);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error: Not a directory (os error 20)");
  EXPECT_EQ(store.snapshot(), next);

  // modify starts from the in-memory value, so the earlier first_run_completed survives the second
  // failed write too.
  auto m = store.modify([](Preferences& p) { p.language = Language::En; });
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(store.snapshot().language, Language::En);
  EXPECT_TRUE(store.snapshot().first_run_completed);
}

// The GUI and the CLI keep their own stores on one file.
TEST(PreferencesStoreTest, SeesAndKeepsAnotherProcesssChanges) {
  TempDir dir;
  const fs::path file = dir / "preferences.json";
  PreferencesStore gui(file);
  PreferencesStore cli(file);
  Preferences dark;
  dark.theme = Theme::Dark;
  ASSERT_TRUE(cli.replace(dark).ok());
  // The GUI store's snapshot shows a change written through the other store, so snapshot reads the
  // file and not just its own memory.
  EXPECT_EQ(gui.snapshot().theme, Theme::Dark);

  auto id = Uuid::new_v4();
  ASSERT_TRUE(cli.replace(Preferences{}).ok());  // theme back to system behind the GUI's back
  auto stored = gui.modify([&](Preferences& p) { p.last_launched_profile_id = id; });
  ASSERT_TRUE(stored.ok());
  // modify starts from the file's current content (theme System) instead of the GUI's earlier
  // Dark, so the other process's change is kept.
  EXPECT_EQ(stored->theme, Theme::System);
  EXPECT_EQ(PreferencesStore::load(file).last_launched_profile_id, id);

  // A damaged file written by hand does not wipe the settings in use.
  write_text(file, "{ broken");
  // A file that can no longer be parsed leaves the snapshot on the last good value.
  EXPECT_EQ(gui.snapshot().last_launched_profile_id, id);
}

class PreferenceCommands : public ::testing::Test {
 protected:
  void SetUp() override { core_.open(); }
  Reply update(const std::string& prefs_json) {
    // Wraps the given JSON as the "preferences" argument of update_preferences.
    return core_.call("update_preferences", OJson::parse(R"({"preferences":)" + prefs_json + "}"));
  }
  const fs::path& prefs_file() const { return core_.paths().preferences_file; }

  testing::TestCore core_;
};

// A bad variant, a non-boolean and a non-object all fail as BridgeError before anything is stored,
// so the file bytes and the memory both stay on dark with auto-purge on.
TEST_F(PreferenceCommands, InvalidObjectChangesNothing) {
  ASSERT_EQ(update(R"({"theme":"dark","autoPurgeCacheOnStop":true})").status, Reply::Status::Ok);
  const std::string before = read_text(prefs_file());
  for (const char* bad : {R"({"theme":"midnight","autoPurgeCacheOnStop":false})",
                          R"({"globalShortcutsEnabled":0})", R"("dark")"}) {
    Reply r = update(bad);
    EXPECT_EQ(r.status, Reply::Status::BridgeError) << bad;
    EXPECT_EQ(r.message.rfind("invalid args `preferences` for command `update_preferences`: ", 0), 0u)
        << r.message;
    EXPECT_EQ(read_text(prefs_file()), before);
    EXPECT_EQ(core_.ctx().prefs.snapshot().theme, Theme::Dark);
    EXPECT_TRUE(core_.ctx().prefs.snapshot().auto_purge_cache_on_stop);
  }
  // A call with no "preferences" key fails the same way, and none of these calls re-applied the
  // shortcuts.
  EXPECT_EQ(core_.call("update_preferences", OJson::object()).status, Reply::Status::BridgeError);
  EXPECT_TRUE(core_.shell.shortcuts().empty());
}

// Each value in applied_after is one re-application with the new switch. Changing only the theme
// applies nothing, turning it off applies false once, a second false applies nothing more, and {}
// resets to the default true and applies it.
TEST_F(PreferenceCommands, ShortcutsReappliedOnlyWhenTheSwitchChanges) {
  struct Step {
    const char* prefs;
    std::vector<bool> applied_after;
  } steps[] = {
      {R"({"theme":"dark"})", {}},
      {R"({"globalShortcutsEnabled":false})", {false}},
      {R"({"globalShortcutsEnabled":false,"language":"en"})", {false}},
      {R"({})", {false, true}},
  };
  for (const auto& s : steps) {
    Reply r = update(s.prefs);
    ASSERT_EQ(r.status, Reply::Status::Ok) << r.body();
    EXPECT_EQ(core_.shell.shortcuts(), s.applied_after) << s.prefs;
  }
}

TEST_F(PreferenceCommands, WriteFailureIsAnIoErrorAndKeepsMemory) {
  fs::remove(prefs_file());
  fs::create_directories(prefs_file() / "inside");  // nothing can be renamed over a full folder
  Reply r = update(R"({"language":"ja","globalShortcutsEnabled":false})");
  // A store failure is CommandFailed carrying an "io error: " string, unlike the BridgeError given
  // for bad arguments.
  EXPECT_EQ(r.status, Reply::Status::CommandFailed);
  EXPECT_EQ(r.value.get<std::string>().rfind("io error: ", 0), 0u) << r.body();
  EXPECT_TRUE(fs::is_directory(prefs_file() / "inside"));
  // The language change is still kept in memory although the file could not be written.
  EXPECT_EQ(core_.ctx().prefs.snapshot().language, Language::Ja);
  EXPECT_TRUE(core_.shell.shortcuts().empty());  // only a stored change re-applies the shortcuts
}

// Defaults read the same whether stored or not; only this tells the two apart.
TEST_F(PreferenceCommands, StoredSaysWhetherTheFileWasEverWritten) {
  auto stored = [&] {
    Reply r = core_.call("preferences_stored", OJson::object());
    EXPECT_EQ(r.status, Reply::Status::Ok) << r.body();
    return r.value;
  };
  // The file is removed, so the check starts from a state that was never written.
  fs::remove(prefs_file());
  EXPECT_EQ(stored(), OJson::parse(R"({"stored":false})"));
  ASSERT_EQ(update(R"({"language":"zh"})").status, Reply::Status::Ok);
  EXPECT_EQ(stored(), OJson::parse(R"({"stored":true})"));
  fs::remove(prefs_file());
  fs::create_directories(prefs_file());  // a folder in its place holds no settings
  EXPECT_EQ(stored(), OJson::parse(R"({"stored":false})"));
}

// A fresh home prints the defaults. Each update_preferences prints the full stored value in the
// fixed key order and replaces all of it.
TEST(PreferencesCli, FreshHomeAndFullReplacement) {
  TempDir dir;
  auto fresh = run_cli({"call", "get_preferences"}, home_env(dir));
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, std::string(kDefaultsCompact) + "\n");

  auto first =
      run_cli({"call", "update_preferences",
               R"({"preferences":{"autoGenerateWrappers":false,"theme":"light","firstRunCompleted":true}})"},
              home_env(dir));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out,
            R"({"theme":"light","autoGenerateWrappers":false,"language":"zh","firstRunCompleted":true,)"
            R"("globalShortcutsEnabled":true,"lastLaunchedProfileId":null,"autoPurgeCacheOnStop":false})"
            "\n");

  // Omitted keys take their defaults, whatever was stored before.
  auto second =
      run_cli({"call", "update_preferences", R"({"preferences":{"theme":"light"}})"}, home_env(dir));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  auto stored = run_cli({"call", "get_preferences"}, home_env(dir));
  EXPECT_EQ(stored.out,
            R"({"theme":"light","autoGenerateWrappers":true,"language":"zh","firstRunCompleted":false,)"
            R"("globalShortcutsEnabled":true,"lastLaunchedProfileId":null,"autoPurgeCacheOnStop":false})"
            "\n");
  // Reading the file directly confirms that the printed value was stored.
  EXPECT_EQ(PreferencesStore::load(prefs_file(dir)).theme, Theme::Light);
}

TEST(PreferencesCli, RefusedThemeLeavesTheFile) {
  TempDir dir;
  ASSERT_EQ(
      run_cli({"call", "update_preferences", R"({"preferences":{"theme":"dark"}})"}, home_env(dir)).exit_code,
      0);
  const std::string before = read_text(prefs_file(dir));
  auto refused =
      run_cli({"call", "update_preferences", R"({"preferences":{"theme":"DARK"}})"}, home_env(dir));
  // Invalid arguments exit with code 2, print nothing on standard output, and write one "lumenary:
  // " line to standard error.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "lumenary: invalid args `preferences` for command `update_preferences`: unknown variant `DARK`, "
            "expected one of `light`, `dark`, `system`\n");
  EXPECT_EQ(read_text(prefs_file(dir)), before);
}

TEST(PreferencesCli, MalformedFileGivesDefaultsSilently) {
  TempDir dir;
  // A malformed file is not an error: get_preferences prints the defaults with an empty standard
  // error.
  write_text(prefs_file(dir), "{\"theme\": \"dark\", oops");
  auto run = run_cli({"call", "get_preferences"}, home_env(dir));
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string(kDefaultsCompact) + "\n");
  EXPECT_EQ(run.err, "");
}

// Preferences holding a value nested too deep read as a damaged file: the defaults, no line
// on standard error, and the file stays as it was until a change is made.
TEST(PreferencesCli, NestingTooDeepGivesDefaultsAndKeepsTheFile) {
  std::string deep;
  // 600 nested objects round a single value, all well-formed; the second text is 4096 opening
  // brackets that are never closed.
  for (int i = 0; i < 600; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 600; ++i) deep += "}";
  for (const std::string& text : {R"({"theme": "dark", "x": )" + deep + "}",
                                  "{\"theme\": \"dark\", \"x\": " + std::string(4096, '[') + "}"}) {
    TempDir dir;
    write_text(prefs_file(dir), text);
    EXPECT_EQ(PreferencesStore::load(prefs_file(dir)).theme, Theme::System);
    // list_profiles between the two reads shows that commands not about preferences leave the file
    // alone too.
    for (const char* command : {"get_preferences", "list_profiles", "get_preferences"}) {
      auto run = run_cli({"call", command}, home_env(dir));
      EXPECT_EQ(run.exit_code, 0) << command << ": " << run.err;
      if (std::string_view(command) == "get_preferences") {
        EXPECT_EQ(run.out, std::string(kDefaultsCompact) + "\n");
      }
      EXPECT_EQ(read_text(prefs_file(dir)), text);
    }
  }
}

// Well-formed text the reader cannot hold (a number beyond a double) is unreadable like any
// other: every command still runs on the defaults, and update_preferences repairs the file.
TEST(PreferencesCli, NumberBeyondADoubleGivesDefaultsAndCanBeRepaired) {
  // The third case puts the huge number in theme itself, not in an unknown key.
  for (const char* text :
       {R"({"theme": "dark", "x": 1e999})", R"({"theme": "dark", "x": [-1e400]})", R"({"theme": 1e999})"}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_text(prefs_file(dir), text);
    auto read = run_cli({"call", "get_preferences"}, home_env(dir));
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, std::string(kDefaultsCompact) + "\n");
    auto listed = run_cli({"call", "list_profiles"}, home_env(dir));
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    auto repaired =
        run_cli({"call", "update_preferences", R"({"preferences":{"theme":"light"}})"}, home_env(dir));
    ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
    EXPECT_EQ(PreferencesStore::load(prefs_file(dir)).theme, Theme::Light);
    // The repaired file no longer holds "1e", so the unreadable value, unknown key included, is
    // dropped rather than carried over.
    EXPECT_EQ(read_text(prefs_file(dir)).find("1e"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumenary
