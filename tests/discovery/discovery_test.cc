/*
 * Tests discovery of installed apps inside a temporary folder: SearchLocations points every system
 * and home folder there, and Platform points mdfind and which at missing or fake tools. Desktop
 * kinds are found as bundles, read from XML or binary Info.plist, in the order mdfind result, the
 * applications folder, the home applications folder. CLI kinds are found through which, PATH on
 * Linux, then a fixed list of folders, with the version taken from a "--version" probe. It also
 * covers how probe failures become a null version and which error text require_installed_app gives
 * per kind and platform.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <functional>

#include "process/runner.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::recorded_calls;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;
using testing::write_text;
namespace fs = std::filesystem;

std::string xml_plist(const std::string& body) {
  // Wraps a plist body in the XML header and plist element.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Writes a binary property list with Python's own writer, an independent producer.
void write_binary_plist(const fs::path& file, const std::string& python_literal) {
  // python3's plistlib writes the binary file from the given Python literal, and the check on the
  // first eight bytes confirms a binary plist came out.
  fs::create_directories(file.parent_path());
  auto run = run_captured({"/usr/bin/python3", "-c",
                           "import plistlib, sys\n"
                           "with open(sys.argv[1], 'wb') as f:\n"
                           "    plistlib.dump(eval(sys.argv[2]), f, fmt=plistlib.FMT_BINARY)\n",
                           file.string(), python_literal});
  ASSERT_TRUE(run.ok() && run->success()) << (run.ok() ? run->err : run.error().display());
  ASSERT_EQ(testing::read_text(file).substr(0, 8), "bplist00");
}

void touch_exe(const fs::path& file) {
  // Any runnable file will do; bundle lookup only needs an executable at the expected path.
  write_script(file, "exit 0\n");
}

// A sandbox with a fake HOME, a stand-in for /Applications and stand-ins for the system tool
// folders, so nothing installed on this machine is seen.
class Discovery : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  fs::path apps() const { return dir_ / "Applications"; }
  SearchLocations where() const {
    SearchLocations w;
    // Every folder sits inside the temp folder, and an empty data_dirs list means no desktop
    // entries are read.
    w.system_tool_dirs = {dir_ / "opt-homebrew-bin", dir_ / "usr-local-bin", dir_ / "usr-bin"};
    w.system_applications = apps();
    w.home = home();
    w.data_dirs = std::vector<fs::path>{};  // no desktop entries of this machine
    return w;
  }
  Platform mac() const {
    Platform p = Platform::macos();
    // Both tools point at files that do not exist, so their lookups fail unless a test installs a
    // fake tool.
    p.tools.mdfind = (dir_ / "no-mdfind").string();
    p.tools.which = (dir_ / "no-which").string();
    return p;
  }

  TempDir dir_;
  fs::path log_ = dir_ / "calls.log";
};

// One bundle layout: make builds it at the given path, executable is the expected path below the
// bundle (nullopt meaning nothing is found), and version is the expected version.
struct BundleCase {
  std::string name;
  std::function<void(const fs::path& bundle)> make;
  std::optional<std::string> executable;  // below the bundle; nullopt: not found
  std::optional<std::string> version;
};

// Rules the cases pin down: a missing or non-string CFBundleExecutable falls back to the default
// name, while a named executable that is absent is not replaced by it. A folder in place of the
// executable, a damaged plist or no plist means not found, and a non-string version or one holding
// a NUL gives a null version while the app is still found.
TEST_F(Discovery, BundleInfoPlistVariants) {
  const std::vector<BundleCase> cases = {
      {"xml with executable and version",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist",
                    xml_plist("<dict><key>CFBundleExecutable</key><string>Claude Helper</string>"
                              "<key>CFBundleShortVersionString</key><string>0.9.3</string></dict>"));
         touch_exe(b / "Contents/MacOS/Claude Helper");
       },
       "Contents/MacOS/Claude Helper", "0.9.3"},
      {"binary plist",
       [](const fs::path& b) {
         write_binary_plist(b / "Contents/Info.plist",
                            "{'CFBundleExecutable': 'Claude', 'CFBundleShortVersionString': '1.2.3'}");
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", "1.2.3"},
      {"no CFBundleExecutable uses the default name",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist",
                    xml_plist("<dict><key>CFBundleShortVersionString</key><string>2</string></dict>"));
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", "2"},
      {"numeric version is null",
       [](const fs::path& b) {
         write_binary_plist(b / "Contents/Info.plist", "{'CFBundleShortVersionString': 3}");
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", std::nullopt},
      {"executable not a string, top level an array",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist", xml_plist("<array><string>x</string></array>"));
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", std::nullopt},
      {"named executable missing",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist",
                    xml_plist("<dict><key>CFBundleExecutable</key><string>Gone</string></dict>"));
         touch_exe(b / "Contents/MacOS/Claude");
       },
       std::nullopt, std::nullopt},
      {"executable is a folder",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist", xml_plist("<dict/>"));
         fs::create_directories(b / "Contents/MacOS/Claude");
       },
       std::nullopt, std::nullopt},
      {"damaged plist",
       [](const fs::path& b) {
         write_text(b / "Contents/Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>Cut");
         touch_exe(b / "Contents/MacOS/Claude");
       },
       std::nullopt, std::nullopt},
      {"no plist", [](const fs::path& b) { touch_exe(b / "Contents/MacOS/Claude"); }, std::nullopt,
       std::nullopt},
      // Strings holding a NUL made the plist library abort the program; they are no strings.
      // (Only UTF-16 strings keep theirs: the library cuts ASCII ones at the NUL.)
      {"binary plist whose executable name holds a NUL",
       [](const fs::path& b) {
         static const char bytes[] =
             "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c"
             "\x65"
             "\x45\x78\x65\x63\x75\x74\x61\x62\x6c\x65\x5f\x10\x1a\x43\x46\x42\x75\x6e\x64\x6c\x53\x65\x68"
             "\x6f"
             "\x72\x74\x56\x65\x72\x73\x6d\x00\x00\x00\x74\x72\x69\x6e\x67\x56\x43\x6c\x61\x75\x64\x65\x10"
             "\x03"
             "\x08\x0d\x22\x2e\x46\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00"
             "\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x48";
         // sizeof minus one drops only the literal's closing NUL and keeps the embedded ones,
         // which construction from a plain char pointer would cut at.
         write_text(b / "Contents/Info.plist", std::string(bytes, sizeof bytes - 1));
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", std::nullopt},
      {"version holding a NUL is no version",
       [](const fs::path& b) {
         write_binary_plist(
             b / "Contents/Info.plist",
             "{'CFBundleExecutable': 'Claude', 'CFBundleShortVersionString': '1.2\\x00.3\\u00e9'}");
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", std::nullopt},
      {"executable name holding a NUL falls back to the default name",
       [](const fs::path& b) {
         write_binary_plist(
             b / "Contents/Info.plist",
             "{'CFBundleExecutable': 'Claude\\x00 Helper\\u00e9', 'CFBundleShortVersionString': '4'}");
         touch_exe(b / "Contents/MacOS/Claude");
       },
       "Contents/MacOS/Claude", "4"},
  };
  for (const BundleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty applications folder, so no earlier bundle is found instead.
    fs::remove_all(apps());
    fs::path bundle = apps() / "Claude.app";
    c.make(bundle);
    auto found = locate_installed_app(mac(), AppKind::Claude, where());
    if (!c.executable) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    // Fields are kind, bundle path, executable path and version.
    EXPECT_EQ(*found,
              (InstalledApp{AppKind::Claude, bundle.string(), (bundle / *c.executable).string(), c.version}));
  }
}

TEST_F(Discovery, SpotlightSkipsBlankAndStaleLinesAndAsksForTheBundleIdentifier) {
  // The bundle's folder name does not matter; the identifier query finds it.
  fs::path bundle = dir_ / "elsewhere/Codex Beta.app";
  write_text(bundle / "Contents/Info.plist", xml_plist("<dict/>"));
  touch_exe(bundle / "Contents/MacOS/Codex");
  // A good copy in /Applications as well: Spotlight's answer comes first.
  write_text(apps() / "Codex.app/Contents/Info.plist", xml_plist("<dict/>"));
  touch_exe(apps() / "Codex.app/Contents/MacOS/Codex");

  Platform p = mac();
  // The first line is blank with a CRLF ending and the second names a path that does not exist;
  // both are skipped, and the CR after the real path is trimmed.
  p.tools.mdfind =
      fake_tool(dir_.path(), "mdfind", log_, "\r\n/no/such/Codex.app\n" + bundle.string() + "\r\n").string();
  auto found = locate_installed_app(p, AppKind::Codex, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_path, bundle.string());
  EXPECT_EQ(found->executable_path, (bundle / "Contents/MacOS/Codex").string());
  // mdfind is called once, with the bundle identifier query as its only argument.
  EXPECT_EQ(recorded_calls(log_),
            (std::vector<std::vector<std::string>>{{"kMDItemCFBundleIdentifier == 'com.openai.codex'"}}));
}

TEST_F(Discovery, DamagedCandidatesFallThroughToTheHomeApplicationsFolder) {
  // Spotlight names a bundle with a damaged plist, /Applications has one without an executable.
  fs::path spotlit = dir_ / "spot/Claude.app";
  // Starts with the binary magic but holds no valid plist, so this candidate is dropped.
  write_text(spotlit / "Contents/Info.plist", "bplist00 garbage");
  touch_exe(spotlit / "Contents/MacOS/Claude");
  // Has a plist but no executable, so it is dropped too.
  write_text(apps() / "Claude.app/Contents/Info.plist", xml_plist("<dict/>"));
  fs::path good = home() / "Applications/Claude.app";
  write_text(good / "Contents/Info.plist",
             xml_plist("<dict><key>CFBundleShortVersionString</key><string>5.0</string></dict>"));
  touch_exe(good / "Contents/MacOS/Claude");

  Platform p = mac();
  p.tools.mdfind = fake_tool(dir_.path(), "mdfind", log_, spotlit.string() + "\n").string();
  auto found = locate_installed_app(p, AppKind::Claude, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_path, good.string());
  EXPECT_EQ(found->version, "5.0");
}

TEST_F(Discovery, SpotlightFailuresOnlyMeanNoSpotlightCandidate) {
  write_text(apps() / "Claude.app/Contents/Info.plist", xml_plist("<dict/>"));
  touch_exe(apps() / "Claude.app/Contents/MacOS/Claude");
  fs::path other = dir_ / "other/Claude.app";
  write_text(other / "Contents/Info.plist", xml_plist("<dict/>"));
  touch_exe(other / "Contents/MacOS/Claude");

  struct Case {
    std::string name;
    std::string out;
    int exit_code;
  };
  // A nonzero exit discards valid output, and invalid UTF-8 anywhere discards the whole answer,
  // even the good first line; each case ends at the applications folder copy.
  for (const Case& c : std::vector<Case>{{"exit 1", other.string() + "\n", 1},
                                         {"invalid utf-8", other.string() + "\n\xff\xfe\n", 0},
                                         {"empty", "", 0}}) {
    SCOPED_TRACE(c.name);
    Platform p = mac();
    p.tools.mdfind = fake_tool(dir_.path(), "mdfind", log_, c.out, c.exit_code).string();
    auto found = locate_installed_app(p, AppKind::Claude, where());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->app_path, (apps() / "Claude.app").string());
  }
  // mdfind missing altogether.
  auto found = locate_installed_app(mac(), AppKind::Claude, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_path, (apps() / "Claude.app").string());
}

TEST_F(Discovery, LinuxDesktopKindsUseTheApplicationsFoldersWithoutSpotlight) {
  write_text(home() / "Applications/Codex.app/Contents/Info.plist",
             xml_plist("<dict><key>CFBundleExecutable</key><string>codex-bin</string></dict>"));
  touch_exe(home() / "Applications/Codex.app/Contents/MacOS/codex-bin");
  Platform p = Platform::linux_flavor();
  // The fake mdfind would log any call; the missing log file proves Linux never runs it.
  p.tools.mdfind = fake_tool(dir_.path(), "mdfind", log_, "").string();
  auto found = locate_installed_app(p, AppKind::Codex, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->executable_path, (home() / "Applications/Codex.app/Contents/MacOS/codex-bin").string());
  EXPECT_FALSE(fs::exists(log_));
  // No bundle for the other desktop kind exists in any folder, so nothing is found.
  EXPECT_FALSE(locate_installed_app(p, AppKind::Claude, where()).has_value());
}

TEST_F(Discovery, WhichOutputIsTrimmedAndTheVersionIsTheFirstLine) {
  fs::path tool = write_script(dir_ / "bin/claude", "printf ' 2.0.1 (Claude Code) \\nsecond line\\n'\n");
  Platform p = mac();
  // Surrounding spaces and the trailing blank lines are trimmed from which's answer.
  p.tools.which = fake_tool(dir_.path(), "which", log_, "  " + tool.string() + "  \n\n   \n").string();
  auto found = locate_installed_app(p, AppKind::ClaudeCli, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (InstalledApp{AppKind::ClaudeCli, tool.string(), tool.string(), "2.0.1 (Claude Code)"}));
  // which gets the bare tool name as its only argument.
  EXPECT_EQ(recorded_calls(log_), (std::vector<std::vector<std::string>>{{"claude"}}));
  // For a CLI kind the app path and executable path are both the tool path; the JSON keys come in
  // this order.
  EXPECT_EQ(installed_app_json(*found).dump(), R"({"kind":"claude-cli","appPath":")" + tool.string() +
                                                   R"(","executablePath":")" + tool.string() +
                                                   "\",\"version\":\"2.0.1 (Claude Code)\"}");
}

TEST_F(Discovery, VersionProbeFailuresGiveNull) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> version;
  };
  // A nonzero exit gives null even with output, and a blank first line gives null even when a
  // later line holds a version. The tool must get "--version" as its only argument, and an invalid
  // byte becomes U+FFFD (EF BF BD in UTF-8).
  const std::vector<Case> cases = {
      {"exit 1", "echo 1.0; exit 1\n", std::nullopt},
      {"no output", "exit 0\n", std::nullopt},
      {"blank first line", "printf '   \\n1.0\\n'\n", std::nullopt},
      {"killed", "kill -9 $$\n", std::nullopt},
      {"argument is --version", "[ \"$1\" = --version ] && [ $# = 1 ] && echo ok\n", "ok"},
      {"invalid utf-8 replaced", "printf 'v\\xff1\\n'\n",
       "v\xEF\xBF\xBD"
       "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same script path.
    fs::path tool = write_script(dir_ / "tool", c.body);
    EXPECT_EQ(probe_version(tool.string()), c.version);
  }
  // Not executable at all.
  write_text(dir_ / "plain", "1.0\n");
  // A file that cannot run gives null rather than an error.
  EXPECT_EQ(probe_version((dir_ / "plain").string()), std::nullopt);
}

TEST_F(Discovery, FixedFoldersAreTriedInOrderWhenWhichFails) {
  SearchLocations w = where();
  // The three system folders come first, then five folders below the home folder.
  std::vector<fs::path> expected = {
      dir_ / "opt-homebrew-bin/codex",  dir_ / "usr-local-bin/codex",
      dir_ / "usr-bin/codex",           home() / ".bun/bin/codex",
      home() / ".npm-global/bin/codex", home() / ".local/share/npm/bin/codex",
      home() / ".local/bin/codex",      home() / ".volta/bin/codex",
  };
  EXPECT_EQ(tool_search_paths(w, "codex"), expected);
  // An empty home drops every home folder and keeps the system ones.
  w.home = fs::path();
  EXPECT_EQ(tool_search_paths(w, "codex"), std::vector<fs::path>(expected.begin(), expected.begin() + 3));
  // Default locations use the real system folders, starting with the Homebrew bin folder.
  EXPECT_EQ(tool_search_paths(SearchLocations{}, "codex").front(), fs::path("/opt/homebrew/bin/codex"));

  Platform p = mac();
  // Two ways for which to fail: exit 1 with no output, or exit 0 naming a missing file; both fall
  // back to the fixed folders.
  for (const std::string& which_out : {std::string(), (dir_ / "missing").string() + "\n"}) {
    p.tools.which = fake_tool(dir_.path(), "which", log_, which_out, which_out.empty() ? 1 : 0).string();
    // Later folders only count when the earlier ones hold nothing; a folder entry is not a file.
    fs::create_directories(home() / ".bun/bin/codex");
    write_script(home() / ".volta/bin/codex", "echo volta\n");
    auto found = locate_installed_app(p, AppKind::CodexCli, where());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->app_path, (home() / ".volta/bin/codex").string());
    // This folder comes before volta, so once it holds the tool it wins, and the probe reports its
    // output.
    write_script(home() / ".npm-global/bin/codex", "echo npm\n");
    found = locate_installed_app(p, AppKind::CodexCli, where());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->version, "npm");
    // Clears the home folder so the next iteration, and the final check, start with none of these
    // files.
    fs::remove_all(home());
  }
  // The system folders in the sandbox were never created, so nothing is left to find.
  EXPECT_FALSE(locate_installed_app(p, AppKind::CodexCli, where()).has_value());
}

TEST_F(Discovery, LinuxSearchesPathItself) {
  fs::path bin = dir_ / "path-bin";
  write_script(bin / "claude", "echo 7.7.7\n");
  write_text(bin / "codex", "not executable\n");
  // PATH holds a missing folder and an empty element; both are passed over.
  ScopedEnv path("PATH", (dir_ / "empty").string() + "::" + bin.string());
  Platform p = Platform::linux_flavor();
  p.tools.which = fake_tool(dir_.path(), "which", log_, "/bin/false\n").string();
  auto found = locate_installed_app(p, AppKind::ClaudeCli, where());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (InstalledApp{AppKind::ClaudeCli, (bin / "claude").string(), (bin / "claude").string(),
                                  "7.7.7"}));
  // Linux searches PATH itself, so the fake which is never run.
  EXPECT_FALSE(fs::exists(log_));
  // A file on PATH that cannot run is not a command; the fixed folders still apply.
  EXPECT_FALSE(locate_installed_app(p, AppKind::CodexCli, where()).has_value());
  // Written without being made runnable, like the PATH file, yet found: in the fixed folders a
  // regular file is enough.
  write_text(home() / ".local/bin/codex", "");
  ASSERT_TRUE(locate_installed_app(p, AppKind::CodexCli, where()).has_value());
}

TEST_F(Discovery, RequireReportsTheMissingKind) {
  // An empty PATH folder keeps the Linux PATH search from finding anything on this machine.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  struct Case {
    AppKind kind;
    CommandError mac_error;
    CommandError linux_error;
  };
  // Linux has no LaunchServices, so its missing-app text says nothing of indexing.
  const std::vector<Case> cases = {
      {AppKind::Claude, CommandError::official_app_missing("Claude Desktop"),
       CommandError::official_app_missing("Claude Desktop", false)},
      {AppKind::Codex, CommandError::official_app_missing("Codex"),
       CommandError::official_app_missing("Codex", false)},
      {AppKind::ClaudeCli,
       CommandError::cli_binary_missing("claude", "npm install -g @anthropic-ai/claude-code"),
       CommandError::cli_binary_missing("claude", "npm install -g @anthropic-ai/claude-code")},
      {AppKind::CodexCli, CommandError::cli_binary_missing("codex", "npm install -g @openai/codex"),
       CommandError::cli_binary_missing("codex", "npm install -g @openai/codex")},
  };
  for (const Case& c : cases) {
    auto on_mac = require_installed_app(mac(), c.kind, where());
    ASSERT_FALSE(on_mac.ok());
    EXPECT_EQ(on_mac.error(), c.mac_error);
    auto on_linux = require_installed_app(Platform::linux_flavor(), c.kind, where());
    ASSERT_FALSE(on_linux.ok());
    EXPECT_EQ(on_linux.error(), c.linux_error);
  }
  // A tool in the sandbox's last system folder is found through the fixed folders on macOS, with
  // its probed version.
  write_script(dir_ / "usr-bin/codex", "echo 0.1\n");
  auto r = require_installed_app(mac(), AppKind::CodexCli, where());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->version, "0.1");
}

}  // namespace
}  // namespace lumenary
