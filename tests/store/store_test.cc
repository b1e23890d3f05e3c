/*
 * Tests for the profile store and the code around it: name cleaning and uniqueness, the exact text
 * of profiles.json and its decoding errors, path layout per platform flavor, and the crash-safe
 * file writer. Most store tests open a ProfileStore on a fresh temporary home and take its lock
 * guard, which hands out the in-memory list through profiles() and writes it back with save().
 * Several tests put a second store or a plain file edit beside the first to check that each new
 * lock starts from what is on disk. Other tests drive the command-line program through run_cli to
 * check start-up failures and exit codes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/text.h"
#include "store/app_kind.h"
#include "store/owned_data.h"
#include "store/preferences.h"
#include "store/profile.h"
#include "store/profile_store.h"
#include "store/storage_paths.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::FileSizeLimit;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a profile with fixed color, data folder "/d/<id>" and creation time, so that two samples
// with the same arguments compare equal. The id text must parse, because the result of Uuid::parse
// is dereferenced without a check.
Profile sample(AppKind kind, const std::string& name, const std::string& id_text) {
  Profile p;
  p.id = *Uuid::parse(id_text);
  p.app_kind = kind;
  p.name = name;
  p.color = ProfileColor::Purple;
  p.data_dir = "/d/" + id_text;
  p.created_at = *Timestamp::parse_rfc3339("2025-03-01T08:15:30.123456Z");
  return p;
}

// Cleaning trims leading and trailing whitespace, including non-ASCII spaces, and then drops
// control characters anywhere in the name; inner runs of plain spaces are kept. A name that is
// empty after cleaning is an error, not an empty success.
TEST(NameRules, CleanUp) {
  struct Case {
    std::string raw;
    std::string cleaned;
  } cases[] = {
      {"  Work  ", "Work"},
      {"A\aB", "AB"},
      {"Work \x01", "Work "},                    // trimmed before the controls go, so the space stays
      {"\xE3\x80\x80Tab\tIn\xC2\x85", "TabIn"},  // ideographic space and NEL trimmed, inner tab removed
      {"Ma\xC2\x9Fx\x7F", "Max"},                // C1 control and DEL removed
      {"  Two  words ", "Two  words"},
  };
  for (const auto& c : cases) {
    auto r = sanitize_profile_name(c.raw);
    ASSERT_TRUE(r.ok()) << c.raw;
    EXPECT_EQ(*r, c.cleaned);
  }
  // Each input here is nothing but whitespace and control characters, so cleaning leaves an empty
  // name.
  for (const char* empty : {"", "   ", " \x01\x02 ", "\t\n\x7F"}) {
    auto r = sanitize_profile_name(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "profile name cannot be empty");
  }
}

// The cap counts characters of the cleaned name, not bytes, and not what cleaning removes.
TEST(NameRules, LengthIsCappedAfterCleaning) {
  // Repeats a unit n times; with a multi-byte unit, the byte length differs from the character
  // count the cap is checked against.
  auto times = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    std::string label;
    std::string raw;
    bool accepted;
  } cases[] = {
      {"1024 ASCII letters", times("n", 1024), true},
      {"1025 ASCII letters", times("n", 1025), false},
      {"1024 two-byte letters", times("\xC3\xA9", 1024), true},
      {"1025 two-byte letters", times("\xC3\xA9", 1025), false},
      {"1025 four-byte characters", times("\xF0\x9F\x92\xA1", 1025), false},
      {"1024 letters inside spaces and controls", "  " + times("n\x01", 1024) + " \t", true},
      {"a megabyte", times("n", 1 << 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = sanitize_profile_name(c.raw);
    if (c.accepted) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // Accepted inputs hold exactly 1024 characters of one or two bytes each, so the cleaned size
      // in bytes is 1024 or 2048. Either way it is a multiple of 1024, which shows that cleaning
      // removed the controls and spaces around the letters.
      EXPECT_EQ(r->size() % 1024, 0u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "name too long (max 1024 characters)");
    }
  }
}

// Only ASCII letters fold when names are compared: "ö" and "Ö" count as different names, and a
// trailing space makes names different.
TEST(NameRules, UniquenessFoldsAsciiOnly) {
  EXPECT_TRUE(equal_ascii_fold("Work", "wORK"));
  EXPECT_FALSE(equal_ascii_fold("ö", "Ö"));
  EXPECT_FALSE(equal_ascii_fold("Work", "Work "));
  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::Linux, dir.path());
  auto store = ProfileStore::open(paths);
  ASSERT_TRUE(store.ok());
  // Assigning directly to the guarded list sets up the names under test without saving; name_taken
  // only looks at the in-memory list.
  auto g = (*store)->lock();
  g.profiles() = {sample(AppKind::Claude, "Work", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"),
                  sample(AppKind::Claude, "ö", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e50")};
  auto own = Uuid::parse("3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  // The check is per app kind, and passing a profile's own id leaves that profile out, so a rename
  // that only changes letter case is allowed.
  EXPECT_TRUE(g.name_taken(AppKind::Claude, "work", std::nullopt));
  EXPECT_FALSE(g.name_taken(AppKind::ClaudeCli, "work", std::nullopt));  // other kind
  EXPECT_FALSE(g.name_taken(AppKind::Claude, "WORK", own));              // the profile itself
  EXPECT_FALSE(g.name_taken(AppKind::Claude, "Ö", std::nullopt));
}

// Pins the serialized form byte for byte: two-space indent, a fixed key order, quotes escaped,
// non-ASCII letters written as they are, and an empty generatedAppPath written as null rather than
// left out. An empty list is "[]" with no newline.
TEST(ProfilesFile, ExactTextFormat) {
  Profile p = sample(AppKind::ClaudeCli, "Wörk \"1\"", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  p.last_launched_at = *Timestamp::parse_rfc3339("2025-03-02T00:00:00Z");
  EXPECT_EQ(serialize_profiles({}), "[]");
  EXPECT_EQ(serialize_profiles({p}),
            "[\n"
            "  {\n"
            "    \"id\": \"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f\",\n"
            "    \"appKind\": \"claude-cli\",\n"
            "    \"name\": \"Wörk \\\"1\\\"\",\n"
            "    \"color\": \"purple\",\n"
            "    \"dataDir\": \"/d/3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f\",\n"
            "    \"generatedAppPath\": null,\n"
            "    \"createdAt\": \"2025-03-01T08:15:30.123456Z\",\n"
            "    \"lastLaunchedAt\": \"2025-03-02T00:00:00Z\"\n"
            "  }\n"
            "]");
  // Two equal profiles round-trip as two, so the parser keeps duplicate ids rather than merging
  // them.
  auto back = parse_profiles_text(serialize_profiles({p, p}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<Profile>{p, p}));
}

// An upper-case id is accepted and written back lower-case, "claude-desktop" is read as
// AppKind::Claude, the two optional keys may be left out, and an unknown key with nested content
// is skipped without error.
TEST(ProfilesFile, OptionalKeysUnknownKeysAndAliases) {
  auto r = parse_profiles_text(R"([{"id":"3F2C9A10-7B4E-4D2A-9C1E-0A1B2C3D4E5F","appKind":"claude-desktop",
    "name":"A","color":"gray","dataDir":"/x","createdAt":"2025-01-01T00:00:00Z","extra":[1,{"a":2}]}])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].app_kind, AppKind::Claude);
  EXPECT_FALSE((*r)[0].generated_app_path);
  EXPECT_FALSE((*r)[0].last_launched_at);
  EXPECT_EQ(profile_to_json((*r)[0])["id"], "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
}

// The folder a command-line profile was last started in: written after the eight keys only when
// there is one, so files of earlier versions load and are written as before; the listing always
// carries it. It is only a hint: a value that is not a folder text is dropped, never fatal.
TEST(ProfilesFile, LastFolderIsOptional) {
  // Adding lastFolder must leave every other byte alone. The expected text is the text without it,
  // cut before the closing "\n  }\n]", followed by the new key and the same closing.
  Profile p = sample(AppKind::CodexCli, "Tool", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  const std::string without = serialize_profiles({p});
  p.last_folder = "/home/a/my \"code\"";
  const std::string with = serialize_profiles({p});
  EXPECT_EQ(with, without.substr(0, without.size() - std::string("\n  }\n]").size()) +
                      ",\n    \"lastFolder\": \"/home/a/my \\\"code\\\"\"\n  }\n]");
  auto back = parse_profiles_text(with);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, std::vector<Profile>{p});

  // The list entry always has ten keys in this order; lastFolder sits before isRunning and is null
  // when unset.
  const OJson entry = profile_list_entry_json(p, true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "appKind", "name", "color", "dataDir", "generatedAppPath",
                                            "createdAt", "lastLaunchedAt", "lastFolder", "isRunning"}));
  p.last_folder.reset();
  EXPECT_TRUE(profile_list_entry_json(p, false)["lastFolder"].is_null());

  const std::string head =
      R"([{"id":"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f","appKind":"codex-cli","name":"A",)"
      R"("color":"gray","dataDir":"/x","createdAt":"2025-01-01T00:00:00Z")";
  struct Case {
    std::string tail;
    std::optional<std::string> want;
  };
  // Only a non-empty string is kept. A missing key, null, an empty string, a number or an array
  // all load as no folder, and none of them makes the load fail.
  const Case cases[] = {
      {"}]", std::nullopt},
      {R"(,"lastFolder":"/w"}])", "/w"},
      {R"(,"lastFolder":null}])", std::nullopt},
      {R"(,"lastFolder":""}])", std::nullopt},
      {R"(,"lastFolder":5}])", std::nullopt},
      {R"(,"lastFolder":["/w"]}])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_profiles_text(head + c.tail);
    ASSERT_TRUE(r.ok()) << c.tail << ": " << r.error().display();
    EXPECT_EQ((*r)[0].last_folder, c.want) << c.tail;
  }
}

TEST(ProfilesFile, DecodingErrorsNameTheFieldWithLineAndColumn) {
  const std::string head = "[\n  {\n    \"id\": \"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f\",\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "    \"appKind\": \"claude\",\n    \"color\": \"blue\",\n    \"dataDir\": \"/x\",\n"
              "    \"createdAt\": \"2025-01-01T00:00:00Z\"\n  }\n]",
       "missing field `name` at line 8 column 3"},
      {head + "    \"appKind\": \"Claude\",\n    \"name\": \"A\",\n    \"color\": \"blue\",\n    "
              "\"dataDir\": \"/x\",\n"
              "    \"createdAt\": \"2025-01-01T00:00:00Z\"\n  }\n]",
       "unknown variant `Claude`, expected one of `claude`, `claude-cli`, `codex`, `codex-cli`, "
       "`claude-desktop`, "
       "`codex-desktop` at line 4 column 23"},
      {head + "    \"appKind\": \"codex\",\n    \"name\": \"A\",\n    \"color\": \"red\",\n    \"dataDir\": "
              "\"/x\",\n"
              "    \"createdAt\": \"2025-01-01T00:00:00Z\"\n  }\n]",
       "unknown variant `red`, expected one of `orange`, `blue`, `green`, `purple`, `gray` at line 6 column "
       "18"},
      {head + "    \"appKind\": \"codex\",\n    \"name\": 7,\n    \"color\": \"blue\",\n    \"dataDir\": "
              "\"/x\",\n"
              "    \"createdAt\": \"2025-01-01T00:00:00Z\"\n  }\n]",
       "invalid type: integer `7`, expected a string at line 5 column 13"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[", "serialization error"},  // malformed JSON: the reader's own message follows
  };
  for (const auto& c : cases) {
    auto r = parse_profiles_text(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // For text that is not JSON, only the presence of a position is checked, because the message
    // text comes from the JSON reader.
    if (c.error == "serialization error") {
      EXPECT_NE(r.error().display().find("line 1 column"), std::string::npos) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), "serialization error: " + c.error);
    }
  }
}

// The macOS layout puts the store under Library/Application Support and wrappers under
// Applications. A home of "/" gives paths without a doubled slash.
TEST(StoragePathsTest, BothFlavours) {
  auto mac = StoragePaths::for_home(Flavor::MacOS, "/Users/a");
  EXPECT_EQ(mac.app_support_root, "/Users/a/Library/Application Support/Lumenary");
  EXPECT_EQ(mac.profiles_root, "/Users/a/Library/Application Support/Lumenary/Profiles");
  EXPECT_EQ(mac.profiles_config, "/Users/a/Library/Application Support/Lumenary/profiles.json");
  EXPECT_EQ(mac.backups_root, "/Users/a/Library/Application Support/Lumenary/Profile Backups");
  EXPECT_EQ(mac.preferences_file, "/Users/a/Library/Application Support/Lumenary/preferences.json");
  EXPECT_EQ(mac.wrappers_root, "/Users/a/Applications/Lumenary");
  EXPECT_EQ(mac.default_data_dir(AppKind::Claude), "/Users/a/Library/Application Support/Claude");
  EXPECT_EQ(mac.default_data_dir(AppKind::ClaudeCli), "/Users/a/.claude");
  EXPECT_EQ(mac.default_data_dir(AppKind::Codex), "/Users/a/Library/Application Support/Codex");
  EXPECT_EQ(mac.default_data_dir(AppKind::CodexCli), "/Users/a/.codex");
  EXPECT_EQ(StoragePaths::for_home(Flavor::MacOS, "/").app_support_root,
            "/Library/Application Support/Lumenary");

  auto lin = StoragePaths::for_home(Flavor::Linux, "/home/a");
  EXPECT_EQ(lin.app_support_root, "/home/a/.local/share/Lumenary");
  EXPECT_EQ(lin.wrappers_root, "/home/a/.local/share/Lumenary/Wrappers");
  EXPECT_EQ(lin.profiles_config, "/home/a/.local/share/Lumenary/profiles.json");
  EXPECT_EQ(lin.default_data_dir(AppKind::Claude), "/home/a/.config/Claude");
  EXPECT_EQ(lin.default_data_dir(AppKind::Codex), "/home/a/.config/Codex");
  // The optional third argument is the data home. An absolute value replaces ~/.local/share, but a
  // relative one is ignored and the default under home is used.
  EXPECT_EQ(StoragePaths::for_home(Flavor::Linux, "/home/a", "/x/data").app_support_root, "/x/data/Lumenary");
  EXPECT_EQ(StoragePaths::for_home(Flavor::Linux, "/home/a", "rel/data").app_support_root,
            "/home/a/.local/share/Lumenary");

  // The descriptor's keys come out in a fixed order, and profileRoot is the profiles root joined
  // with the kind's id. A kind with no install command gets null for it rather than a missing key.
  auto d = app_descriptor_json(AppKind::CodexCli, mac);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "flavor", "displayName", "officialName", "downloadUrl",
                                            "installCommand", "defaultDataDir", "profileRoot", "wrapperRoot",
                                            "platformSupport"}));
  EXPECT_EQ(d["profileRoot"], "/Users/a/Library/Application Support/Lumenary/Profiles/codex-cli");
  EXPECT_TRUE(app_descriptor_json(AppKind::Codex, mac)["installCommand"].is_null());
  EXPECT_EQ(
      dump_compact(platform_support_json(Flavor::MacOS)),
      R"({"platform":"macos","supportsWrappers":true,"wrapperLabel":".app wrapper",)"
      R"("supportsBundleDiscovery":true,"launchIsolationStrategy":"official app binary + --user-data-dir"})");
}

// An unset HOME and an empty HOME both count as absent, and resolve_home falls back to
// lookup_home.
TEST(StoragePathsTest, HomeResolution) {
  {
    testing::ScopedEnv home("HOME", "/some/home");
    EXPECT_EQ(resolve_home(), "/some/home");
  }
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    testing::ScopedEnv home("HOME", value);
    // Falls back to the account database, which always has an entry for the test user here.
    EXPECT_FALSE(resolve_home().empty());
    EXPECT_NE(resolve_home(), "");
    EXPECT_EQ(lookup_home().has_value(), true);
  }
}

// The desktop aliases parse to the plain kinds, and kind_id writes back the short id, so an alias
// never reaches the file. Parse errors name every accepted spelling, aliases included.
TEST(Kinds, ParsingAndConstants) {
  EXPECT_EQ(*parse_kind("claude-desktop"), AppKind::Claude);
  EXPECT_EQ(*parse_kind("codex-desktop"), AppKind::Codex);
  EXPECT_EQ(kind_id(*parse_kind("claude-desktop")), "claude");
  auto bad = parse_kind("Claude");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().payload(),
            "unknown variant `Claude`, expected one of `claude`, `claude-cli`, `codex`, `codex-cli`, "
            "`claude-desktop`, `codex-desktop`");
  // Each of the other three kinds has an isolation setting; for AppKind::Claude, isolation returns
  // nothing.
  EXPECT_EQ(isolation(AppKind::Codex)->subfolder, "CodexHome");
  EXPECT_EQ(isolation(AppKind::CodexCli)->subfolder, "codex-home");
  EXPECT_EQ(isolation(AppKind::ClaudeCli)->var, "CLAUDE_CONFIG_DIR");
  EXPECT_FALSE(isolation(AppKind::Claude));
}

// Names of crash-safe write temps left in a folder.
std::vector<std::string> temps_in(const fs::path& dir) {
  // Matches ".tmp" anywhere in a name, so it also catches temp names that do not follow the
  // writer's own pattern.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().native().find(".tmp") != std::string::npos) out.push_back(e.path().filename());
  }
  return out;
}

// Each test gets a new temporary home with the Linux layout and a store already opened on it.
// SetUp stops the test if open fails.
class StoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = StoragePaths::for_home(Flavor::Linux, dir_.path());
    auto s = ProfileStore::open(paths_);
    ASSERT_TRUE(s.ok()) << s.error().display();
    store_ = std::move(s).value();
  }
  TempDir dir_;
  StoragePaths paths_;
  std::unique_ptr<ProfileStore> store_;
};

// Opening alone creates all four folders but writes no profiles file; the first save writes "[]"
// for an empty list. Comparing with serialize_profiles shows that save writes exactly that text.
TEST_F(StoreFiles, OpenCreatesTheFoldersAndSaveWritesTheFile) {
  for (const auto* d :
       {&paths_.app_support_root, &paths_.profiles_root, &paths_.backups_root, &paths_.wrappers_root})
    EXPECT_TRUE(fs::is_directory(*d)) << *d;
  auto g = store_->lock();
  EXPECT_TRUE(g.profiles().empty());
  ASSERT_TRUE(g.save().ok());
  EXPECT_EQ(read_text(paths_.profiles_config), "[]");
  g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
  ASSERT_TRUE(g.save().ok());
  EXPECT_EQ(read_text(paths_.profiles_config), serialize_profiles(g.profiles()));
  EXPECT_TRUE(temps_in(paths_.app_support_root).empty());
}

// Taking the lock reads the file again; once the file is gone, the list is empty rather than the
// one saved before.
TEST_F(StoreFiles, DeletedFileReloadsAsEmpty) {
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
  }
  fs::remove(paths_.profiles_config);
  auto g = store_->lock();
  EXPECT_TRUE(g.profiles().empty());
}

// On failure, a save must leave both the old file contents and no leftover temp file.
TEST_F(StoreFiles, FailedSaveKeepsThePreviousFileIntact) {
  auto g = store_->lock();
  g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
  ASSERT_TRUE(g.save().ok());
  std::string before = read_text(paths_.profiles_config);
  g.profiles().clear();
  Status r = ok_status();
  // Root ignores permission bits, so for root a 4096-character name runs into a 1024-byte
  // file-size limit instead. Both branches expect the same outcome.
  if (::geteuid() == 0) {
    // Root ignores permission bits; a file-size limit stops the write instead.
    g.profiles().push_back(sample(AppKind::Claude, std::string(4096, 'n'), Uuid::new_v4().to_string()));
    FileSizeLimit limit(1024);
    r = g.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "io error: File too large (os error 27)");
  } else {
    ::chmod(paths_.app_support_root.c_str(), 0555);
    r = g.save();
    ::chmod(paths_.app_support_root.c_str(), 0755);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "io error: Permission denied (os error 13)");
  }
  EXPECT_EQ(read_text(paths_.profiles_config), before);
  EXPECT_TRUE(temps_in(paths_.app_support_root).empty());
}

// The in-memory list of a long-lived process (the window) took a change whose save failed; the
// next command starts from the file again, so a later save cannot write the failed change.
TEST_F(StoreFiles, FailedSaveDoesNotComeBackWithTheNextSave) {
  const std::string a_id = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  {
    auto g = store_->lock();
    g.profiles() = {sample(AppKind::Codex, "A", a_id),
                    sample(AppKind::Codex, "B", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e50")};
    ASSERT_TRUE(g.save().ok());
  }
  {
    auto g = store_->lock();
    g.profiles().erase(g.profiles().begin());  // delete A...
    g.profiles()[0].name = std::string(4096, 'b');
    FileSizeLimit limit(1024);
    ASSERT_FALSE(g.save().ok());  // ...reported as failed
  }
  {
    // A new lock reloads from disk, so the list is back to A and B even though this process
    // removed A before the failed save. Saving B's color change then writes both profiles.
    auto g = store_->lock();
    ASSERT_EQ(g.profiles().size(), 2u);
    EXPECT_EQ(g.profiles()[0].name, "A");
    g.profiles()[1].color = ProfileColor::Green;
    ASSERT_TRUE(g.save().ok());
  }
  // ProfileStore::load reads the file directly without opening a store, so this is what is on
  // disk, not any in-memory list.
  auto stored = ProfileStore::load(paths_.profiles_config);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].id.to_string(), a_id);
  EXPECT_EQ((*stored)[1].name, "B");
  EXPECT_EQ((*stored)[1].color, ProfileColor::Green);
}

TEST_F(StoreFiles, WriteFailureMidwayLeavesNoPartialFile) {
  std::string before;
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
    before = read_text(paths_.profiles_config);
  }
  // A file-size limit makes the write stop part of the way, as a full disk would.
  struct rlimit old {};
  // The old limit is read first so it can be put back after the save, whatever the save returned.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ would end the process when a write passes the limit; ignoring it turns that into a
  // failed write with EFBIG, which save reports as os error 27.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 64 bytes is far less than five serialized profiles, so the write stops partway through the
  // temp file.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status r = ok_status();
  {
    auto g = store_->lock();
    for (int i = 0; i < 5; ++i)
      g.profiles().push_back(sample(AppKind::Claude, "N" + std::to_string(i), Uuid::new_v4().to_string()));
    r = g.save();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error: File too large (os error 27)");
  EXPECT_EQ(read_text(paths_.profiles_config), before);
  EXPECT_TRUE(temps_in(paths_.app_support_root).empty());
}

// The second store opened on an empty file before A was saved, yet its lock sees A. Its save then
// adds B after A, so neither store overwrites the other.
TEST_F(StoreFiles, ChangesFromAnotherProcessAreNotLost) {
  // A second store on the same files stands in for the CLI running beside the window.
  auto other = ProfileStore::open(paths_);
  ASSERT_TRUE(other.ok());
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
  }
  {
    auto g = (*other)->lock();  // sees A although it loaded before A existed
    ASSERT_EQ(g.profiles().size(), 1u);
    g.profiles().push_back(sample(AppKind::Codex, "B", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e50"));
    ASSERT_TRUE(g.save().ok());
  }
  auto g = store_->lock();
  ASSERT_EQ(g.profiles().size(), 2u);
  EXPECT_EQ(g.profiles()[1].name, "B");
}

// The committed list is parsed once and shared while the file stays the same; every write, by
// this process or by another, is seen by the next read.
TEST_F(StoreFiles, CommittedListFollowsEveryWrite) {
  auto other = ProfileStore::open(paths_);
  ASSERT_TRUE(other.ok());
  // Reads the committed names; a failed read is recorded as a test failure and returns an empty
  // list.
  auto names = [this] {
    std::vector<std::string> out;
    auto committed = store_->committed();
    EXPECT_TRUE(committed.ok()) << committed.error().display();
    if (committed.ok()) {
      for (const Profile& p : **committed) out.push_back(p.name);
    }
    return out;
  };
  auto rename_in = [](ProfileStore& store, const std::string& name) {
    auto g = store.lock();
    g.profiles()[0].name = name;
    return g.save().ok();
  };
  EXPECT_TRUE(names().empty());
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "Alpha", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
  }
  EXPECT_EQ(names(), std::vector<std::string>{"Alpha"});
  ASSERT_TRUE(rename_in(**other, "Bravo"));
  EXPECT_EQ(names(), std::vector<std::string>{"Bravo"});

  // An edit in place of the same size right after a read: same inode, same size, and often the
  // same tick of the file system's clock.
  auto edit_in_place = [this](const std::string& from, const std::string& to) {
    std::string text = read_text(paths_.profiles_config);
    text.replace(text.find(from), from.size(), to);
    int fd = ::open(paths_.profiles_config.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  edit_in_place("Bravo", "Delta");
  EXPECT_EQ(names(), std::vector<std::string>{"Delta"});
  // Still young, the file is read again, but the same bytes give the list already parsed.
  {
    // Right after a write, the file is parsed again, but identical bytes still give back the same
    // shared object.
    auto a = store_->committed();
    auto b = store_->committed();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->get(), b->get());
  }

  // Once the file has aged past its clock's tick, an unchanged file gives the list already parsed.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto a = store_->committed();
        auto b = store_->committed();
        EXPECT_TRUE(a.ok() && b.ok());
        return a.ok() && b.ok() && a->get() == b->get();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(names(), std::vector<std::string>{"Delta"});
  edit_in_place("Delta", "Gamma");
  EXPECT_EQ(names(), std::vector<std::string>{"Gamma"});
  ASSERT_TRUE(rename_in(*store_, "Hotel"));
  EXPECT_EQ(names(), std::vector<std::string>{"Hotel"});
  ASSERT_TRUE(rename_in(**other, "India"));
  EXPECT_EQ(names(), std::vector<std::string>{"India"});

  // A damaged file is an error, not the list read before it.
  write_text(paths_.profiles_config, "[{\"broken\": ");
  auto damaged = store_->committed();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().display().rfind("serialization error: ", 0), 0u) << damaged.error().display();
  fs::remove(paths_.profiles_config);
  EXPECT_TRUE(names().empty());
}

// The lock and its earlier list stay usable after the file is damaged, but save and reload both
// refuse. The damaged bytes stay on disk, and the list in memory is unchanged.
TEST_F(StoreFiles, UnreadableChangeIsNeverOverwritten) {
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
  }
  write_text(paths_.profiles_config, "[{\"broken\": ");
  auto g = store_->lock();
  // The list loaded earlier stays usable for reading...
  ASSERT_EQ(g.profiles().size(), 1u);
  EXPECT_TRUE(g.find(g.profiles()[0].id).has_value());
  // ...but a save refuses rather than erase what the other writer put there.
  auto r = g.save();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u) << r.error().display();
  EXPECT_EQ(read_text(paths_.profiles_config), "[{\"broken\": ");
  auto reload = g.reload();
  EXPECT_FALSE(reload.ok());
  EXPECT_EQ(g.profiles().size(), 1u);  // a failed reload leaves the list unchanged
}

// A profiles.json kept elsewhere behind a link (a dotfiles setup) stays a link: its target is
// replaced, crash-safely in the target's own folder.
TEST_F(StoreFiles, LinkedFileKeepsItsLinkAndTheTargetIsUpdated) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& dotfiles)> link_to;  // what the link holds
  } cases[] = {
      {"absolute", [](const fs::path& d) { return d / "profiles.json"; }},
      {"relative", [](const fs::path&) { return fs::path("../dotfiles/profiles.json"); }},
      {"dangling", [](const fs::path& d) { return d / "new" / "profiles.json"; }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto paths = StoragePaths::for_home(Flavor::Linux, dir.path(), (dir / "share").string());
    fs::path dotfiles = dir / "share" / "dotfiles";
    fs::create_directories(dotfiles / "new");
    fs::create_directories(paths.app_support_root);
    // A relative link is resolved from the link's own folder, the store folder under share, so
    // "../dotfiles/profiles.json" points to dotfiles/profiles.json.
    fs::path target = c.link_to(dotfiles).is_absolute() ? c.link_to(dotfiles) : dotfiles / "profiles.json";
    // The dangling case has no target file yet, so the first save creates it through the link, and
    // the link's folder "new" must already exist.
    if (c.name != "dangling") write_text(target, "[]");
    fs::create_symlink(c.link_to(dotfiles), paths.profiles_config);
    auto store = ProfileStore::open(paths);
    ASSERT_TRUE(store.ok()) << c.name;
    {
      auto g = (*store)->lock();
      g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
      ASSERT_TRUE(g.save().ok()) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(paths.profiles_config)) << c.name;
    // The link text is compared as stored, so a relative link must still be relative after the
    // save.
    EXPECT_EQ(fs::read_symlink(paths.profiles_config), c.link_to(dotfiles)) << c.name;
    EXPECT_EQ(read_text(target),
              serialize_profiles({sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f")}))
        << c.name;
    EXPECT_TRUE(temps_in(target.parent_path()).empty()) << c.name;
    EXPECT_TRUE(temps_in(paths.app_support_root).empty()) << c.name;
  }
}

// A store file that is a device, a FIFO, a folder or larger than the limit is refused at once
// with a clear error: never read without bound, never waited on.
TEST(StoreFileKinds, OnlyRegularFilesOfBoundedSizeAreRead) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;  // after "io error: {path} "
  } cases[] = {
      {"device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "is not a regular file"},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "is not a regular file"},
      {"folder", [](const fs::path& f) { fs::create_directories(f / "x"); }, "is not a regular file"},
      {"huge",
       [](const fs::path& f) {
         write_text(f, "[]");
         // Resizing past kStoreFileLimit makes a sparse file, so the size check is tested without
         // writing 64 MiB.
         fs::resize_file(f, kStoreFileLimit + 1);  // sparse: takes no room
       },
       "is larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto paths = StoragePaths::for_home(Flavor::Linux, dir.path(), (dir / "share").string());
    fs::create_directories(paths.app_support_root);
    c.make(paths.profiles_config);
    auto loaded = ProfileStore::load(paths.profiles_config);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().display(), "io error: " + paths.profiles_config.string() + " " + c.error)
        << c.name;

    // Through the program: start-up refuses with that error; a settings file of the same kind
    // reads as the defaults.
    std::map<std::string, std::string> env = {{"HOME", dir.path().string()},
                                              {"XDG_DATA_HOME", (dir / "share").string()}};
    auto listed = testing::run_cli({"call", "list_profiles"}, env);
    EXPECT_NE(listed.exit_code, 0) << c.name;
    EXPECT_NE(listed.err.find(c.error), std::string::npos) << c.name << ": " << listed.err;
    // remove_all is needed because the folder case left a directory with a child in it.
    fs::remove_all(paths.profiles_config);
    // The same kind of bad file as the preferences file is not an error: get_preferences exits 0
    // and prints the default preferences.
    c.make(paths.preferences_file);
    auto prefs = testing::run_cli({"call", "get_preferences"}, env);
    EXPECT_EQ(prefs.exit_code, 0) << c.name << prefs.err;
    EXPECT_EQ(prefs.out, dump_compact(preferences_to_json(Preferences{})) + "\n") << c.name;
  }
}

// Writers that do not share a lock (the legacy migration runs before the store lock exists)
// each use a temp file of their own: every replacement lands whole.
TEST(AtomicWrite, ConcurrentWritersNeverMixTheirTempFiles) {
  TempDir dir;
  fs::path file = dir / "profiles.json";
  // The two contents differ in size and byte, so any read that matches neither in full shows a
  // mixed or truncated file.
  const std::string contents[2] = {std::string(256 << 10, 'a'), std::string(300 << 10, 'b')};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, torn{0};
  // Runs until the writers finish and counts every read that was neither whole content. A missing
  // file or an empty read is not counted.
  std::thread reader([&] {
    while (!stop) {
      std::string now;
      if (fs::exists(file)) now = read_text(file);
      if (!now.empty() && now != contents[0] && now != contents[1]) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 80; ++i) {
        // 80 replacements per writer, with two writers racing on the same file and no shared lock.
        if (!atomic_write_file(file, contents[w])) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(read_text(file) == contents[0] || read_text(file) == contents[1]);
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

// A temp left by a crashed writer goes with the next write; one a live writer holds (locked)
// stays, and so does anything that only looks similar.
TEST(AtomicWrite, StaleTempsAreRemovedLiveOnesKept) {
  TempDir dir;
  fs::path file = dir / "preferences.json";
  write_text(dir / "preferences.json.tmp-123-00000000deadbeef", "crashed");
  write_text(dir / "preferences.json.tmp-456-00000000cafef00d", "live");
  write_text(dir / "preferences.json.tmp", "not ours");
  write_text(dir / "other.json.tmp-1-0000000000000001", "another file's");
  // Holding an exclusive flock on this temp marks it as in use, so the write must skip it while
  // the lock is held.
  int live = ::open((dir / "preferences.json.tmp-456-00000000cafef00d").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  ASSERT_TRUE(atomic_write_file(file, "{}").ok());
  ::close(live);
  EXPECT_EQ(read_text(file), "{}");
  std::vector<std::string> left = temps_in(dir.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.json.tmp-1-0000000000000001", "preferences.json.tmp",
                                            "preferences.json.tmp-456-00000000cafef00d"}));
}

// Content its reader would refuse is never written: the store must open again afterwards.
TEST(AtomicWrite, StoreFileOverTheReadLimitIsNotWritten) {
  TempDir dir;
  fs::path file = dir / "profiles.json";
  write_text(file, "[1]");
  // The limit is inclusive: 17 bytes against a limit of 16 is refused before anything replaces the
  // file, and 16 bytes is written.
  auto refused = atomic_write_store_file(file, std::string(17, 'x'), LinkMode::Follow, 16);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "io error: " + file.string() + " would be larger than 16 bytes; not saved");
  EXPECT_EQ(read_text(file), "[1]");
  EXPECT_TRUE(temps_in(dir.path()).empty());
  ASSERT_TRUE(atomic_write_store_file(file, std::string(16, 'x'), LinkMode::Follow, 16).ok());
  EXPECT_EQ(read_text(file), std::string(16, 'x'));
}

// The whole path of a save: a list whose text would pass the limit is refused with an io error,
// the file and the next start stay as they were.
TEST_F(StoreFiles, SaveOverTheReadLimitIsRefusedAndTheStoreOpensAgain) {
  {
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
  }
  const std::string before = read_text(paths_.profiles_config);
  {
    auto g = store_->lock();
    g.profiles().push_back(
        sample(AppKind::Claude, std::string(kStoreFileLimit, 'n'), Uuid::new_v4().to_string()));
    auto r = g.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "io error: " + paths_.profiles_config.string() + " would be larger than 64 MiB; not saved");
  }
  EXPECT_EQ(read_text(paths_.profiles_config), before);
  EXPECT_TRUE(temps_in(paths_.app_support_root).empty());
  // Reopening proves the refused save left a file the store still reads, with only the first
  // profile in it.
  auto reopened = ProfileStore::open(paths_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  auto g = (*reopened)->lock();
  ASSERT_EQ(g.profiles().size(), 1u);
  EXPECT_EQ(g.profiles()[0].name, "A");
}

// The check alone, on made-up paths (nothing is deleted): what a wipe may reach.
TEST(DataWipe, RefusedAndAllowedFolders) {
  auto paths = StoragePaths::for_home(Flavor::Linux, "/home/u");
  const std::string own_id = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  Profile q = sample(AppKind::ClaudeCli, "Q", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e50");
  q.data_dir = "/mnt/ext/q";
  const std::string kOutside = "outside";
  struct Case {
    std::string data_dir;
    std::string why;  // empty: allowed
  } cases[] = {
      {"/", "it is the root folder"},
      {"/home", "it holds the home folder"},
      {"/home/u/", "it holds the home folder"},
      {"/home/u/.local/share", "it holds Lumenary's own files"},
      {"/home/u/.local/share/applications", "it holds Lumenary's own files"},
      {"/home/u/.local/share/Lumenary/profiles.json", "it holds Lumenary's own files"},
      {"/home/u/.local/share/Lumenary/Profiles/claude", "it holds Lumenary's own files"},
      {"/home/u/.local/share/Lumenary/Wrappers/claude/X.app", "it lies inside Lumenary's own files"},
      {"/home/u/.local/share/Lumenary/Profile Backups/b", "it lies inside Lumenary's own files"},
      {"/mnt", "it holds the data of profile 'Q'"},
      {"/mnt/ext/q/", "it holds the data of profile 'Q'"},
      {"/mnt/ext/q/../q", "it holds the data of profile 'Q'"},
      {"/mnt/ext/q/x", "it lies inside the data of profile 'Q'"},
      {"mnt/ext/p", "not an absolute path"},
      {"", "not an absolute path"},
      {"/mnt/ext/p", kOutside},
      {"/mnt/ext/qq", kOutside},
      {"/home/u/Documents/profile", kOutside},
      {"/home/u/.local/share/Lumenary/Profiles/../Profile Backups2/x", kOutside},
      {"/home/u/.local/share/Lumenary/Profiles/claude/" + own_id, ""},
      {"/home/u/.local/share/Lumenary/Profiles/claude/" + own_id + "/", ""},
  };
  for (const auto& c : cases) {
    Profile p = sample(AppKind::Claude, "P", own_id);
    p.data_dir = c.data_dir;
    // The profile being wiped is passed both in the full list and on its own, so its own folder
    // never counts as another profile's data.
    Status r = check_data_wipe(paths, {p, q}, p);
    if (c.why.empty()) {
      EXPECT_TRUE(r.ok()) << c.data_dir << ": " << r.error().display();
    } else if (c.why == kOutside) {
      ASSERT_FALSE(r.ok()) << c.data_dir;
      EXPECT_EQ(r.error().display(),
                "refusing to wipe a data folder outside /home/u/.local/share/Lumenary/Profiles: delete the "
                "profile without wiping, or remove the folder yourself");
    } else {
      ASSERT_FALSE(r.ok()) << c.data_dir;
      EXPECT_EQ(r.error().display(), "refusing to wipe " + c.data_dir + ": " + c.why);
    }
  }
}

TEST(StoreOpen, MalformedFileFailsStartUp) {
  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::MacOS, dir.path());
  write_text(paths.profiles_config, "not json");
  auto r = ProfileStore::open(paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u);
}

// A profile list that reads well except for a value nested too deep (in a key this version
// does not even use) is damaged like any other: start-up fails naming the depth, and the file
// is left as it was.
TEST(StoreOpen, NestingTooDeepIsADamagedFile) {
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += "[";
  for (int i = 0; i < 600; ++i) deep += "]";
  // A 600-bracket array goes in as the first key of the only profile, under an unused key, so the
  // text is otherwise a valid list.
  std::string good =
      serialize_profiles({sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f")});
  std::string text = good;
  // The line is "  {", so the inserted text starts at column 4 and its first "[" is at column 9.
  // The 511th bracket is then at column 9 + 510 = 519, which is level 513.
  text.insert(text.find('{') + 1, "\"x\": " + deep + ",");
  // The list and the profile are two levels: the 513th is the value's 511th bracket.
  const std::string expected = "serialization error: nesting deeper than 512 levels at line 2 column 519";

  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::MacOS, dir.path());
  write_text(paths.profiles_config, text);
  auto r = ProfileStore::open(paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), expected);
  EXPECT_EQ(read_text(paths.profiles_config), text);

  // The same through the command line: status 3 before any command runs, nothing written.
  TempDir home;
  fs::path file = home / "data" / "Lumenary" / "profiles.json";
  write_text(file, text);
  // Both commands fail with status 3 at start-up, before create_profile can add B, so the file
  // keeps its original bytes.
  for (const char* command : {"list_profiles", "create_profile"}) {
    auto run =
        testing::run_cli({"call", command, R"({"args":{"appKind":"codex-cli","name":"B","color":"blue"}})"},
                         testing::home_env(home));
    EXPECT_EQ(run.exit_code, 3) << command << ": " << run.err;
    EXPECT_NE(run.err.find("nesting deeper than 512 levels"), std::string::npos) << run.err;
    EXPECT_EQ(read_text(file), text);
  }
}

}  // namespace
}  // namespace lumenary
