/*
 * Checks the profile rules and files: how names are cleaned and compared, the exact profiles.json
 * text and its decoding errors, the storage paths for macOS and Linux, home lookup, kind parsing,
 * and the ProfileStore. The store opens its folders and file, hands out a lock whose profiles list
 * is read again from disk, and saves through a ".tmp" file. Each store test checks what is on disk
 * after a save succeeds or fails part way. Failures must leave the last good file untouched and no
 * temporary file behind.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"
#include "store/app_kind.h"
#include "store/profile.h"
#include "store/profile_store.h"
#include "store/storage_paths.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Builds a profile with a fixed colour and creation time so the serialized text can be compared
// exactly; the data folder is derived from the id.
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
  // Text that is empty after trimming and removing control characters is refused with the same
  // message each time.
  for (const char* empty : {"", "   ", " \x01\x02 ", "\t\n\x7F"}) {
    auto r = sanitize_profile_name(empty);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "profile name cannot be empty");
  }
}

// Only ASCII letters compare without regard to case; other letters and any trailing space make
// names differ.
TEST(NameRules, UniquenessFoldsAsciiOnly) {
  EXPECT_TRUE(equal_ascii_fold("Work", "wORK"));
  EXPECT_FALSE(equal_ascii_fold("ö", "Ö"));
  EXPECT_FALSE(equal_ascii_fold("Work", "Work "));
  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::Linux, dir.path());
  auto store = ProfileStore::open(paths);
  ASSERT_TRUE(store.ok());
  auto g = (*store)->lock();
  g.profiles() = {sample(AppKind::Claude, "Work", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"),
                  sample(AppKind::Claude, "ö", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e50")};
  auto own = Uuid::parse("3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  // name_taken checks names within one kind only, and the profile whose id is given as the last
  // argument is left out, so renaming a profile to its own name in another case is allowed.
  EXPECT_TRUE(g.name_taken(AppKind::Claude, "work", std::nullopt));
  EXPECT_FALSE(g.name_taken(AppKind::ClaudeCli, "work", std::nullopt));  // other kind
  EXPECT_FALSE(g.name_taken(AppKind::Claude, "WORK", own));              // the profile itself
  EXPECT_FALSE(g.name_taken(AppKind::Claude, "Ö", std::nullopt));
}

// The file uses two-space indents and a fixed key order, writes an absent generatedAppPath as
// null, and leaves non-ASCII text unescaped. An empty list is just "[]", and there is no trailing
// newline.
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
  // Two identical profiles survive the round trip; the parser does not reject a repeated id.
  auto back = parse_profiles_text(serialize_profiles({p, p}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<Profile>{p, p}));
}

// An uppercase id is accepted and written back in lower case, "claude-desktop" reads as Claude,
// unknown keys such as "extra" are ignored, and absent optional keys stay empty.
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
    // For malformed JSON the reader's own message is not fixed here, so only the presence of a
    // position is checked.
    if (c.error == "serialization error") {
      EXPECT_NE(r.error().display().find("line 1 column"), std::string::npos) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), "serialization error: " + c.error);
    }
  }
}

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
  // A home of "/" gives paths without a doubled slash.
  EXPECT_EQ(StoragePaths::for_home(Flavor::MacOS, "/").app_support_root,
            "/Library/Application Support/Lumenary");

  auto lin = StoragePaths::for_home(Flavor::Linux, "/home/a");
  EXPECT_EQ(lin.app_support_root, "/home/a/.local/share/Lumenary");
  EXPECT_EQ(lin.wrappers_root, "/home/a/.local/share/Lumenary/Wrappers");
  EXPECT_EQ(lin.profiles_config, "/home/a/.local/share/Lumenary/profiles.json");
  EXPECT_EQ(lin.default_data_dir(AppKind::Claude), "/home/a/.config/Claude");
  EXPECT_EQ(lin.default_data_dir(AppKind::Codex), "/home/a/.config/Codex");
  // The third argument is the data home. An absolute one replaces ~/.local/share, and a relative
  // one is ignored.
  EXPECT_EQ(StoragePaths::for_home(Flavor::Linux, "/home/a", "/x/data").app_support_root, "/x/data/Lumenary");
  EXPECT_EQ(StoragePaths::for_home(Flavor::Linux, "/home/a", "rel/data").app_support_root,
            "/home/a/.local/share/Lumenary");

  // The descriptor's keys come in a fixed order, and profileRoot is the profiles folder joined
  // with the kind's id.
  auto d = app_descriptor_json(AppKind::CodexCli, mac);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "flavor", "displayName", "officialName", "downloadUrl",
                                            "installCommand", "defaultDataDir", "profileRoot", "wrapperRoot",
                                            "platformSupport"}));
  EXPECT_EQ(d["profileRoot"], "/Users/a/Library/Application Support/Lumenary/Profiles/codex-cli");
  // The Codex desktop app has no install command, so the key holds null rather than being left
  // out.
  EXPECT_TRUE(app_descriptor_json(AppKind::Codex, mac)["installCommand"].is_null());
  EXPECT_EQ(
      dump_compact(platform_support_json(Flavor::MacOS)),
      R"({"platform":"macos","supportsWrappers":true,"wrapperLabel":".app wrapper",)"
      R"("supportsBundleDiscovery":true,"launchIsolationStrategy":"official app binary + --user-data-dir"})");
}

TEST(StoragePathsTest, HomeResolution) {
  {
    testing::ScopedEnv home("HOME", "/some/home");
    // A HOME that is set and not empty is used as it stands.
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

TEST(Kinds, ParsingAndConstants) {
  // The desktop aliases parse to the base kinds, and kind_id gives back the canonical id, not the
  // alias.
  EXPECT_EQ(*parse_kind("claude-desktop"), AppKind::Claude);
  EXPECT_EQ(*parse_kind("codex-desktop"), AppKind::Codex);
  EXPECT_EQ(kind_id(*parse_kind("claude-desktop")), "claude");
  auto bad = parse_kind("Claude");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().payload(),
            "unknown variant `Claude`, expected one of `claude`, `claude-cli`, `codex`, `codex-cli`, "
            "`claude-desktop`, `codex-desktop`");
  // Claude has no isolation entry, while the other kinds name a subfolder or an environment
  // variable.
  EXPECT_EQ(isolation(AppKind::Codex)->subfolder, "CodexHome");
  EXPECT_EQ(isolation(AppKind::CodexCli)->subfolder, "codex-home");
  EXPECT_EQ(isolation(AppKind::ClaudeCli)->var, "CLAUDE_CONFIG_DIR");
  EXPECT_FALSE(isolation(AppKind::Claude));
}

class StoreFiles : public ::testing::Test {
 protected:
  // Every test gets a fresh store in the Linux layout under its own temporary home; the ASSERT
  // stops the test if the store cannot be opened.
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

// Opening creates all four folders. A save of an empty list writes "[]", and the temporary file is
// gone once a save has finished.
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
  EXPECT_FALSE(fs::exists(paths_.profiles_config.string() + ".tmp"));
}

// The lock reads the file again, so a file deleted after a save is seen as an empty list.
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

// Permission bits do not stop root, so for root a directory is put where the temporary file would
// go, and creating it fails.
TEST_F(StoreFiles, FailedSaveKeepsThePreviousFileIntact) {
  if (::geteuid() == 0) {
    // Root ignores permission bits; make the temp name unusable instead.
    auto g = store_->lock();
    g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
    ASSERT_TRUE(g.save().ok());
    std::string before = read_text(paths_.profiles_config);
    fs::create_directories(paths_.profiles_config.string() + ".tmp/blocker");
    g.profiles().clear();
    auto r = g.save();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind("io error: ", 0), 0u);
    EXPECT_EQ(read_text(paths_.profiles_config), before);
    return;
  }
  auto g = store_->lock();
  g.profiles().push_back(sample(AppKind::Codex, "A", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f"));
  ASSERT_TRUE(g.save().ok());
  std::string before = read_text(paths_.profiles_config);
  ::chmod(paths_.app_support_root.c_str(), 0555);
  g.profiles().clear();
  auto r = g.save();
  ::chmod(paths_.app_support_root.c_str(), 0755);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "io error: Permission denied (os error 13)");
  EXPECT_EQ(read_text(paths_.profiles_config), before);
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
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, going past the limit makes the write fail with an error instead of
  // ending the test process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 64 bytes is less than five serialized profiles take, so the write stops part of the way.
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
  EXPECT_FALSE(fs::exists(paths_.profiles_config.string() + ".tmp"));
}

// Each lock reads the file again, so a store opened earlier still sees what another store saved
// since, and changes from both are kept.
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
  // B was appended after A by the other store, so it is second.
  EXPECT_EQ(g.profiles()[1].name, "B");
}

// Save reads the file again first, and when that fails it stops without writing, so text it cannot
// parse is never replaced.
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
  // find works on the list held from the last good read.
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

// A malformed file at open ends start-up with a serialization error, unlike a missing file, which
// reads as empty.
TEST(StoreOpen, MalformedFileFailsStartUp) {
  TempDir dir;
  auto paths = StoragePaths::for_home(Flavor::MacOS, dir.path());
  write_text(paths.profiles_config, "not json");
  auto r = ProfileStore::open(paths);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u);
}

}  // namespace
}  // namespace lumenary
