/*
 * Checks the move of a legacy data folder to the new root at start-up, run directly through
 * run_legacy_migration and through the CLI's own start-up. legacy_locations derives the legacy
 * root, the new root and the legacy launcher folder from StoragePaths for each flavour. fill puts
 * the real temp paths into the expected JSON. The cases cover a whole move with the profile list
 * rewritten, no merge when both roots exist, lists that are not arrays of objects, and failures
 * that each print a single line on standard error.
 */
#include <gtest/gtest.h>

#include "store/legacy_migration.h"
#include "store/profile_store.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::home_env;
using testing::read_text;
using testing::run_cli;
using testing::TempDir;
using testing::write_text;

// Fills in @H (home), @L (legacy root) and @N (new root).
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  // Placeholders are replaced in the pair order, and each search resumes after the inserted text,
  // so a replacement that holds a placeholder is not expanded again; e.g. "@L/x" with @L set to
  // "/t/Fernwick" gives "/t/Fernwick/x".
  for (const auto& [from, to] : values) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

LegacyLocations linux_locations(const TempDir& dir) {
  // XDG_DATA_HOME is set to dir/data, so both roots stay inside the temp folder.
  return legacy_locations(StoragePaths::for_home(Flavor::Linux, dir.path(), (dir / "data").string()));
}

// Paths are only computed, so "/h" need not exist. On Linux the legacy launchers sit under the new
// root, and an XDG data home moves both roots.
TEST(LegacyMigration, FoldersOfBothFlavours) {
  const fs::path home = "/h";
  auto mac = legacy_locations(StoragePaths::for_home(Flavor::MacOS, home));
  EXPECT_EQ(mac.legacy_root, "/h/Library/Application Support/Fernwick");
  EXPECT_EQ(mac.new_root, "/h/Library/Application Support/Lumenary");
  EXPECT_EQ(mac.legacy_launchers, "/h/Applications/Fernwick");
  auto linux_default = legacy_locations(StoragePaths::for_home(Flavor::Linux, home));
  EXPECT_EQ(linux_default.legacy_root, "/h/.local/share/Fernwick");
  EXPECT_EQ(linux_default.new_root, "/h/.local/share/Lumenary");
  EXPECT_EQ(linux_default.legacy_launchers, "/h/.local/share/Lumenary/Fernwick");
  auto linux_xdg = legacy_locations(StoragePaths::for_home(Flavor::Linux, home, "/x/data"));
  EXPECT_EQ(linux_xdg.legacy_root, "/x/data/Fernwick");
  EXPECT_EQ(linux_xdg.new_root, "/x/data/Lumenary");
}

// Only the legacy folder exists: it moves whole, and its profile list is rewritten as generic
// JSON with sorted keys.
TEST(LegacyMigration, MovesAndRewritesGenerically) {
  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::MacOS, dir.path());
  auto where = legacy_locations(paths);
  const std::vector<std::pair<std::string, std::string>> values = {
      {"@H", dir.path().string()}, {"@L", where.legacy_root.string()}, {"@N", where.new_root.string()}};
  // Only a dataDir equal to the legacy root or under it as a path is rewritten (Work, Root). Ext
  // only contains the root's text and Sibling shares a string prefix without a path separator, so
  // both stay. Elements that are not objects, and a dataDir that is not a string, pass through
  // unchanged.
  write_text(where.legacy_root / "profiles.json", fill(R"([
  {"name": "Work", "id": "11111111-1111-4111-8111-111111111111", "dataDir": "@L/Profiles/claude/1",
   "generatedAppPath": "@H/Applications/Fernwick/Work.app", "zeta": {"b": [1, 2.5], "a": null}},
  {"name": "Ext", "dataDir": "/Volumes/Ext/@L/x", "generatedAppPath": null},
  {"name": "Sibling", "dataDir": "@LBackup/x"},
  {"name": "Root", "dataDir": "@L"},
  {"dataDir": 5},
  7,
  "text",
  []
])",
                                                       values));
  write_text(where.legacy_root / "Profiles" / "claude" / "1" / "Cookies", "session");
  // A launcher bundle in the legacy launcher folder, which must be removed along with that folder.
  write_text(where.legacy_launchers / "Work.app" / "Contents" / "Info.plist", "<plist/>");

  run_legacy_migration(paths);

  EXPECT_FALSE(fs::exists(where.legacy_root));
  EXPECT_FALSE(fs::exists(where.legacy_launchers));
  EXPECT_EQ(read_text(where.new_root / "Profiles" / "claude" / "1" / "Cookies"), "session");
  for (const auto& e : fs::directory_iterator(where.new_root))
    EXPECT_EQ(e.path().filename().native().find(".tmp"), std::string::npos) << e.path();
  // The rewrite sorts keys, indents by two spaces, keeps numbers such as 2.5, and sets
  // generatedAppPath to null in every object, adding it where it was missing.
  EXPECT_EQ(read_text(where.new_root / "profiles.json"), fill(R"([
  {
    "dataDir": "@N/Profiles/claude/1",
    "generatedAppPath": null,
    "id": "11111111-1111-4111-8111-111111111111",
    "name": "Work",
    "zeta": {
      "a": null,
      "b": [
        1,
        2.5
      ]
    }
  },
  {
    "dataDir": "/Volumes/Ext/@L/x",
    "generatedAppPath": null,
    "name": "Ext"
  },
  {
    "dataDir": "@LBackup/x",
    "generatedAppPath": null,
    "name": "Sibling"
  },
  {
    "dataDir": "@N",
    "generatedAppPath": null,
    "name": "Root"
  },
  {
    "dataDir": 5,
    "generatedAppPath": null
  },
  7,
  "text",
  []
])",
                                                              values));
}

// The Linux flavour through the real start-up: the store then opens the rewritten list.
TEST(LegacyMigration, LinuxStartupMovesAndStoreReadsIt) {
  TempDir dir;
  auto where = linux_locations(dir);
  const std::vector<std::pair<std::string, std::string>> values = {{"@L", where.legacy_root.string()}};
  write_text(where.legacy_root / "profiles.json", fill(R"([
  {
    "id": "6f1c9a52-0d1e-4a5b-9c3d-2e4f6a8b0c1d",
    "name": "Work",
    "appKind": "claude-cli",
    "color": "green",
    "dataDir": "@L/Profiles/claude-cli/6f1c9a52-0d1e-4a5b-9c3d-2e4f6a8b0c1d",
    "createdAt": "2025-03-01T08:15:30Z",
    "lastLaunchedAt": null,
    "generatedAppPath": "@L/Wrappers/Work.app"
  }
])",
                                                       values));
  // get_shell_state starts the CLI, which runs the migration first; an empty standard error means
  // it reported no failure.
  auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(where.legacy_root));
  auto profiles = ProfileStore::load(where.new_root / "profiles.json");
  ASSERT_TRUE(profiles.ok()) << profiles.error().display();
  ASSERT_EQ(profiles->size(), 1u);
  // The store reads the rewritten list, with dataDir under the new root and no wrapper path.
  EXPECT_EQ(profiles->front().data_dir,
            (where.new_root / "Profiles" / "claude-cli" / "6f1c9a52-0d1e-4a5b-9c3d-2e4f6a8b0c1d").string());
  EXPECT_EQ(profiles->front().generated_app_path, std::nullopt);
  EXPECT_EQ(profiles->front().name, "Work");
}

// Both folders exist: nothing moves or changes, the legacy launchers still go.
TEST(LegacyMigration, BothFoldersPresentNeverMerge) {
  for (Flavor flavor : {Flavor::MacOS, Flavor::Linux}) {
    TempDir dir;
    auto paths = StoragePaths::for_home(flavor, dir.path(), (dir / "data").string());
    auto where = legacy_locations(paths);
    // The legacy list must stay byte for byte, which shows that it was neither merged nor
    // rewritten.
    const std::string legacy_list = R"([{"dataDir": ")" + where.legacy_root.string() + R"(/x"}])";
    write_text(where.legacy_root / "profiles.json", legacy_list);
    write_text(where.new_root / "profiles.json", "[]");
    write_text(where.legacy_launchers / "Old.app" / "run", "#!/bin/sh");

    // Linux goes through the CLI start-up and macOS calls run_legacy_migration directly; both must
    // leave the two lists alone.
    if (flavor == Flavor::Linux) {
      auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err, "");
    } else {
      run_legacy_migration(paths);
    }
    EXPECT_EQ(read_text(where.legacy_root / "profiles.json"), legacy_list);
    EXPECT_EQ(read_text(where.new_root / "profiles.json"), "[]");
    EXPECT_FALSE(fs::exists(where.legacy_launchers));
  }
}

// A moved list that is not an array of objects stays as it was, "[]" is rewritten as "[]".
TEST(LegacyMigration, MovedFileThatIsNotAList) {
  struct Case {
    std::string before;
    std::string after;
    bool store_opens;
  } cases[] = {
      {"this is not json", "this is not json", false},
      {"[{\"dataDir\": \"x\",", "[{\"dataDir\": \"x\",", false},
      {R"({"dataDir": "/x"})", R"({"dataDir": "/x"})", false},
      {"[]", "[]", true},
      {"  [ ]\n", "[]", true},
      // The reader would stop at the NUL and the rewrite keep only "[]": left whole, and refused.
      {std::string("[]") + '\0' + R"([{"dataDir": "/x"}])",
       std::string("[]") + '\0' + R"([{"dataDir": "/x"}])", false},
  };
  // Each case starts a fresh temp home, moves the legacy folder through list_profiles, and
  // compares the moved list byte for byte.
  for (const auto& c : cases) {
    TempDir dir;
    auto where = linux_locations(dir);
    write_text(where.legacy_root / "profiles.json", c.before);
    auto run = run_cli({"call", "list_profiles"}, home_env(dir));
    EXPECT_FALSE(fs::exists(where.legacy_root)) << c.before;
    EXPECT_EQ(read_text(where.new_root / "profiles.json"), c.after);
    // Even an unparseable list leaves no migration line on standard error; only the store then
    // refuses to open.
    EXPECT_EQ(run.err.find("[lumenary]"), std::string::npos) << run.err;  // silent
    if (!c.store_opens) {
      EXPECT_NE(run.exit_code, 0) << c.before;
      EXPECT_NE(run.err.find("failed to initialize Lumenary profile store"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.find("failed to initialize"), std::string::npos) << run.err;
    }
  }
}

// Every failure is one line on standard error and never stops the start-up's own checks.
TEST(LegacyMigration, FailuresAreReportedOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(const LegacyLocations&)> prepare;
    std::string expected_line;  // @L and @N filled in
    bool moved;
  } cases[] = {
      {"rename refused",
       [](const LegacyLocations& w) {
         write_text(w.legacy_root / "profiles.json", "[]");
         // The dangling link makes the new root look absent, so the move is tried, and renaming a
         // folder onto a link fails with ENOTDIR, errno 20.
         fs::create_symlink(w.new_root.parent_path() / "nowhere", w.new_root);  // dangling: "absent"
       },
       "[lumenary] could not migrate @L -> @N: Not a directory (os error 20)\n", false},
      {"list unreadable",
       [](const LegacyLocations& w) { fs::create_directories(w.legacy_root / "profiles.json"); },
       "[lumenary] could not rewrite legacy profiles.json: @N/profiles.json is not a regular file\n", true},
      {"list not utf-8",
       [](const LegacyLocations& w) {
         // 0xC3 begins a two-byte sequence that 0x28 cannot continue, so the bytes are not valid
         // UTF-8.
         write_text(w.legacy_root / "profiles.json", "[{\"name\": \"\xC3\x28\"}]");
       },
       "[lumenary] could not rewrite legacy profiles.json: stream did not contain valid UTF-8\n", true},
      {"final write fails",
       [](const LegacyLocations& w) {
         // A list kept behind a link is replaced beside its target, whose name leaves no room
         // for the temp file's.
         fs::path target = w.legacy_root.parent_path() / (std::string(240, 'n') + ".json");
         write_text(target, "[{\"generatedAppPath\": \"/old\"}]");
         fs::create_directories(w.legacy_root);
         fs::create_symlink(target, w.legacy_root / "profiles.json");
       },
       "[lumenary] could not rewrite legacy profiles.json: File name too long (os error 36)\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto where = linux_locations(dir);
    c.prepare(where);
    const fs::path list_before = where.legacy_root / "profiles.json";
    // Content is captured only when the list is a regular file; for the folder case it stays empty
    // and the content check below is skipped.
    const std::string content_before = fs::is_regular_file(list_before) ? read_text(list_before) : "";
    auto run = run_cli({"call", "get_shell_state"}, home_env(dir));
    std::string line =
        fill(c.expected_line, {{"@L", where.legacy_root.string()}, {"@N", where.new_root.string()}});
    // Compares the first line of standard error only, through its newline.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), line) << c.name << ": " << run.err;
    EXPECT_EQ(fs::exists(where.legacy_root), !c.moved) << c.name;
    // A moved case looks for the list under the new root; a refused move leaves it under the
    // legacy root.
    const fs::path list_after = (c.moved ? where.new_root : where.legacy_root) / "profiles.json";
    if (!content_before.empty()) {
      EXPECT_EQ(read_text(list_after), content_before) << c.name;
    }
  }
}

}  // namespace
}  // namespace lumenary
