/*
 * Tests the code that writes wrapper files: shell and XML escaping, bundle names and identifiers,
 * Info.plist, the profile description JSON, launcher scripts, desktop entries and window classes.
 * Most tests first compare exact text and then hand that text to a separate reader (bash, xmllint,
 * python plistlib, shellcheck, desktop-file-validate, or Chromium under Xvfb). This checks that
 * the output is both the expected text and accepted where it is used. Every profile comes from
 * make_profile with the same fixed id, so identifiers such as 3f2c9a107b4e are constant in the
 * expectations. The window-class test skips when its tools are absent.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string_view>

#include "core/shell_quote.h"
#include "support/sandbox.h"
#include "system_ui/terminal.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_support.h"

namespace lumenary {
namespace {

using testing::make_profile;
using testing::run;
using testing::TempDir;

TEST(ShellQuote, WrapsAndEscapesApostrophesAndBashReadsItBack) {
  // Every apostrophe becomes '\'' (close the quote, an escaped apostrophe, reopen), so "Bob's"
  // gives 'Bob'\''s'. Two apostrophes give that pattern twice between an opening and a closing
  // quote. Nothing else is escaped, because single quotes keep $, backticks, backslashes and
  // newlines literal.
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"Bob's", "'Bob'\\''s'"},
      {"''", "''\\'''\\'''"},
      {"$HOME `id` \\n \"x\" * ; & |", "'$HOME `id` \\n \"x\" * ; & |'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.text), c.quoted);
    // printf '%s' prints its argument without adding a newline, so the captured output must equal
    // the original text byte for byte, which proves bash reads the quoting back.
    auto out = run({"/bin/bash", "-c", "printf '%s' " + shell_quote(c.text)});
    EXPECT_EQ(out.out, c.text) << c.quoted;
  }
}

// Besides &, < and >, the expectation shows a carriage return written as &#13; because XML readers
// turn a literal one into a line feed. A tab passes through unchanged, and \x01 and the two
// three-byte sequences after a and b are each replaced by one shared three-byte sequence.
TEST(XmlEscape, OnlyAmpersandAndAngleBrackets) {
  EXPECT_EQ(xml_escape("R&D <1>"), "R&amp;D &lt;1&gt;");
  // Text that already looks like an entity is escaped again, so "&lt;" reads back as four
  // characters rather than as "<".
  EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
  // Quotes and apostrophes are left as they are, since the values are only ever element text.
  EXPECT_EQ(xml_escape("\"Bob's\""), "\"Bob's\"");
  // What XML 1.0 cannot carry would make the whole Info.plist unreadable.
  EXPECT_EQ(xml_escape("a\xEF\xBF\xBE"
                       "b\xEF\xBF\xBF"
                       "c\x01\rd\te\xEF\xBF\xBD"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD&#13;d\te\xEF\xBF\xBD");
}

// A bundle name is "<kind label> - <safe name>.app". The safe name turns ':', '\' and '/' into
// '-', but keeps &, < and spaces, including leading and trailing ones.
TEST(BundleNaming, LabelsSafeNamesAndIdentifiers) {
  struct Case {
    AppKind kind;
    std::string name, bundle;
  } cases[] = {
      {AppKind::Claude, "Work", "Claude - Work.app"},
      {AppKind::ClaudeCli, "R&D <1>", "Claude CLI - R&D <1>.app"},
      {AppKind::Codex, "a:b\\c", "Codex - a-b-c.app"},
      {AppKind::CodexCli, "Work/Personal", "Codex CLI - Work-Personal.app"},
      {AppKind::CodexCli, " Mixed Case ", "Codex CLI -  Mixed Case .app"},
  };
  for (const auto& c : cases) {
    // The title is the same text without ".app", so the two functions must agree for each case.
    EXPECT_EQ(wrapper_bundle_name(c.kind, c.name), c.bundle);
    EXPECT_EQ(wrapper_bundle_title(c.kind, c.name) + ".app", c.bundle);
  }
  // The path puts the bundle in a subfolder named after the kind's id, here "codex-cli", under the
  // given root.
  EXPECT_EQ(wrapper_bundle_path("/w", AppKind::CodexCli, "Work/Personal"),
            fs::path("/w/codex-cli/Codex CLI - Work-Personal.app"));
  // The identifier ends with the first 12 hex digits of the id with its dash dropped:
  // "3f2c9a10-7b4e…" gives "3f2c9a107b4e".
  Uuid id = *Uuid::parse("3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f");
  EXPECT_EQ(wrapper_bundle_identifier(AppKind::Claude, id), "com.lumenary.profile.claude.3f2c9a107b4e");
  EXPECT_EQ(wrapper_bundle_identifier(AppKind::CodexCli, id), "com.lumenary.profile.codex-cli.3f2c9a107b4e");
}

// Too long for a file name: the name part is cut, never inside a character, to leave room for
// the suffix and ".app"; a name that fits is unchanged.
TEST(BundleNaming, FileNamesFitTheLimitAtACharacterBoundary) {
  struct Case {
    std::string name, suffix;
    size_t limit;
    std::string file;
  } cases[] = {
      {"Work", "", 255, "Codex - Work.app"},
      {"Work", " (3f2c9a10)", 255, "Codex - Work (3f2c9a10).app"},
      {"abcdef", "", 14, "Codex - ab.app"},
      {"abcdef", " (1)", 18, "Codex - ab (1).app"},
      {"\xC3\xA9\xC3\xA9", "", 14, "Codex - \xC3\xA9.app"},              // é é: room for 2.5 bytes
      {"\xE6\x97\xA5\xE6\x97\xA5", "", 16, "Codex - \xE6\x97\xA5.app"},  // 日日: room for 4 bytes
      {"a/b", "", 13, "Codex - a.app"},
  };
  // "Codex - " takes 8 bytes and ".app" takes 4, so a limit of 14 leaves 2 bytes and "abcdef"
  // becomes "ab". With the 4-byte suffix " (1)", a limit of 18 again leaves 2. For the three-byte
  // characters, 16 - 12 = 4 bytes fit one, and the second is dropped whole. "a/b" at limit 13 has
  // 1 byte of room, so only "a" remains.
  for (const auto& c : cases) {
    EXPECT_EQ(wrapper_bundle_file_name(AppKind::Codex, c.name, c.suffix, c.limit), c.file) << c.name;
  }
}

TEST(InfoPlist, ExactTextThatPlistlibAndXmllintRead) {
  TempDir dir;
  // CFBundleName carries the whole bundle title while CFBundleDisplayName carries only the profile
  // name; both are escaped.
  Profile p = make_profile(AppKind::ClaudeCli, "R&D <1>", "/data");
  std::string text = info_plist_text(p);
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>CFBundleDevelopmentRegion</key><string>en</string>\n"
            "    <key>CFBundleExecutable</key><string>LumenaryLauncher</string>\n"
            "    <key>CFBundleIconFile</key><string>icon</string>\n"
            "    <key>CFBundleIdentifier</key><string>com.lumenary.profile.claude-cli.3f2c9a107b4e</string>\n"
            "    <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n"
            "    <key>CFBundleName</key><string>Claude CLI - R&amp;D &lt;1&gt;</string>\n"
            "    <key>CFBundleDisplayName</key><string>R&amp;D &lt;1&gt;</string>\n"
            "    <key>CFBundlePackageType</key><string>APPL</string>\n"
            "    <key>CFBundleShortVersionString</key><string>1.0.0</string>\n"
            "    <key>CFBundleVersion</key><string>1</string>\n"
            "    <key>LSMinimumSystemVersion</key><string>10.15</string>\n"
            "    <key>NSHighResolutionCapable</key><true/>\n"
            "    <key>LSUIElement</key><false/>\n"
            "</dict>\n"
            "</plist>\n");

  // Names that stress the escaping: each must come back unchanged from an independent reader.
  for (std::string name : {"R&D <1>", "Bob's \"quoted\" & <b>", "a/b:c\\d", "日本語 ✓"}) {
    // The kind here is Codex, so the identifier uses the codex kind id. CFBundleName is predicted
    // through wrapper_safe_name because '/', ':' and '\' are replaced in the title but kept in the
    // display name.
    Profile q = make_profile(AppKind::Codex, name, "/data");
    // The same file is overwritten for each name.
    fs::path file = dir / "Info.plist";
    testing::write_text(file, info_plist_text(q));
    // --nonet keeps xmllint from fetching the DOCTYPE's DTD; only well-formedness is checked.
    auto lint = run({"/usr/bin/xmllint", "--noout", "--nonet", file.string()});
    EXPECT_TRUE(lint.success()) << lint.err;
    // json.dumps with sort_keys prints the loaded dictionary as JSON, so it can be compared as a
    // value; <true/> and <false/> come back as JSON booleans.
    auto py = run({"/usr/bin/python3", "-c",
                   "import plistlib,sys,json\n"
                   "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                   "print(json.dumps(d,sort_keys=True))",
                   file.string()});
    ASSERT_TRUE(py.success()) << py.err;
    Json got = Json::parse(py.out);
    Json want = {{"CFBundleDevelopmentRegion", "en"},
                 {"CFBundleExecutable", "LumenaryLauncher"},
                 {"CFBundleIconFile", "icon"},
                 {"CFBundleIdentifier", "com.lumenary.profile.codex.3f2c9a107b4e"},
                 {"CFBundleInfoDictionaryVersion", "6.0"},
                 {"CFBundleName", "Codex - " + wrapper_safe_name(name)},
                 {"CFBundleDisplayName", name},
                 {"CFBundlePackageType", "APPL"},
                 {"CFBundleShortVersionString", "1.0.0"},
                 {"CFBundleVersion", "1"},
                 {"LSMinimumSystemVersion", "10.15"},
                 {"NSHighResolutionCapable", true},
                 {"LSUIElement", false}};
    EXPECT_EQ(got, want) << name;
  }
}

// The description is printed with a two-space indent and sorted keys at every level ("path" before
// "var"). For CodexCli with data folder /d, the isolation is CODEX_HOME set to /d/codex-home.
TEST(ProfileDescription, SortedKeysAndIsolationPerKind) {
  Profile cli = make_profile(AppKind::CodexCli, "Work/Personal", "/d");
  auto text = profile_description_text(cli, "/usr/local/bin/codex");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"appKind\": \"codex-cli\",\n"
            "  \"dataDir\": \"/d\",\n"
            "  \"envIsolation\": {\n"
            "    \"path\": \"/d/codex-home\",\n"
            "    \"var\": \"CODEX_HOME\"\n"
            "  },\n"
            "  \"executablePath\": \"/usr/local/bin/codex\",\n"
            "  \"flavor\": \"cli\",\n"
            "  \"profileId\": \"3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f\",\n"
            "  \"profileName\": \"Work/Personal\"\n"
            "}");

  // Claude has no isolation (null). ClaudeCli uses CLAUDE_CONFIG_DIR in claude-home. Codex desktop
  // uses CODEX_HOME but in a folder named CodexHome, unlike the "codex-home" of the CLI kind.
  struct Case {
    AppKind kind;
    Json isolation;
    std::string flavor;
  } cases[] = {
      {AppKind::Claude, nullptr, "desktop"},
      {AppKind::ClaudeCli, {{"path", "/d/claude-home"}, {"var", "CLAUDE_CONFIG_DIR"}}, "cli"},
      {AppKind::Codex, {{"path", "/d/CodexHome"}, {"var", "CODEX_HOME"}}, "desktop"},
  };
  for (const auto& c : cases) {
    auto t = profile_description_text(make_profile(c.kind, "n", "/d"), "/x");
    ASSERT_TRUE(t.ok());
    Json j = Json::parse(*t);
    EXPECT_EQ(j["envIsolation"], c.isolation);
    EXPECT_EQ(j["flavor"], c.flavor);
  }

  // A name holding byte 0xff is not valid UTF-8, so no text is produced and the error has the
  // Serialization kind.
  auto bad = profile_description_text(make_profile(AppKind::Claude, std::string("bad \xff"), "/d"), "/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), CommandError::Kind::Serialization);
}

// Every path goes through shell_quote. mkdir -p -- creates the data folder, with "--" keeping a
// leading dash from being read as an option, and set -e stops the script if it fails. exec
// replaces the shell with the app and passes every launcher argument through "$@". Claude only
// gets --user-data-dir, while Codex also makes and exports CODEX_HOME under CodexHome.
TEST(Scripts, MacDesktopLaunchersLineByLine) {
  EXPECT_EQ(
      desktop_launcher_script(make_profile(AppKind::Claude, "n", "/d/Bob's"), "/Apps/Claude.app/C/Claude"),
      "#!/bin/bash\n"
      "set -e\n"
      "mkdir -p -- '/d/Bob'\\''s'\n"
      "exec '/Apps/Claude.app/C/Claude' --user-data-dir='/d/Bob'\\''s' \"$@\"\n");
  EXPECT_EQ(desktop_launcher_script(make_profile(AppKind::Codex, "n", "/d"), "/A/Codex"),
            "#!/bin/bash\n"
            "set -e\n"
            "mkdir -p -- '/d'\n"
            "mkdir -p -- '/d/CodexHome'\n"
            "export CODEX_HOME='/d/CodexHome'\n"
            "exec '/A/Codex' --user-data-dir='/d' \"$@\"\n");
}

// The window class is "lumenary-<kind id>-" plus the same 12 hex digits as the bundle identifier.
// When a class is given, the launcher adds --class= before --user-data-dir, which stays last
// before "$@".
TEST(Scripts, LinuxDesktopLauncherPassesTheProfilesWindowClass) {
  const Profile p = make_profile(AppKind::Codex, "n", "/d/Bob's");
  const std::string wm_class = wrapper_wm_class(AppKind::Codex, p.id);
  EXPECT_EQ(wm_class, "lumenary-codex-3f2c9a107b4e");
  EXPECT_EQ(wrapper_wm_class(AppKind::Claude, p.id), "lumenary-claude-3f2c9a107b4e");
  // The data folder stays the last argument of its own, before what the launcher is given.
  EXPECT_EQ(desktop_launcher_script(p, "/opt/Codex/codex", wm_class),
            "#!/bin/bash\n"
            "set -e\n"
            "mkdir -p -- '/d/Bob'\\''s'\n"
            "mkdir -p -- '/d/Bob'\\''s/CodexHome'\n"
            "export CODEX_HOME='/d/Bob'\\''s/CodexHome'\n"
            "exec '/opt/Codex/codex' --class='lumenary-codex-3f2c9a107b4e' --user-data-dir='/d/Bob'\\''s' "
            "\"$@\"\n");
}

// The macOS CLI launcher ignores its third argument and finds the bundle from its own path.
// Terminal is told through osascript to run the inner script. Title, script path and folder travel
// as argv after "--", never inside the AppleScript source. Item 3, the folder, is added to the
// command only when present and non-empty.
TEST(Scripts, MacCliLauncherAndInnerScriptLineByLine) {
  Profile p = make_profile(AppKind::ClaudeCli, "R&D <1>", "/d");
  EXPECT_EQ(cli_launcher_script(Flavor::MacOS, p, "ignored"),
            "#!/bin/bash\n"
            "set -e\n"
            "BUNDLE_DIR=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
            "INNER=\"$BUNDLE_DIR/Resources/profile-launch.sh\"\n"
            "TITLE='R&D <1>'\n"
            "LAUNCH_DIR=\"${1:-}\"\n"
            "/usr/bin/osascript \\\n"
            "  -e 'on run argv' \\\n"
            "  -e '  tell application \"Terminal\"' \\\n"
            "  -e '    set shellCommand to quoted form of (item 1 of argv)' \\\n"
            "  -e '    if (count of argv) is greater than or equal to 3 then' \\\n"
            "  -e '      if (item 3 of argv) is not \"\" then' \\\n"
            "  -e '        set shellCommand to shellCommand & \" \" & quoted form of (item 3 of argv)' \\\n"
            "  -e '      end if' \\\n"
            "  -e '    end if' \\\n"
            "  -e '    set newWindow to do script shellCommand' \\\n"
            "  -e '    set custom title of newWindow to (item 2 of argv)' \\\n"
            "  -e '    activate' \\\n"
            "  -e '  end tell' \\\n"
            "  -e 'end run' \\\n"
            "  -- \"$INNER\" \"$TITLE\" \"$LAUNCH_DIR\"\n");
  // The inner script makes the folders and exports the isolation variable, then takes the start
  // folder from $1. If that is empty, it opens a folder chooser, and cancelling it (error -128)
  // returns "". An empty answer exits 0 without starting the tool. A folder that does not exist
  // exits 1 with a message, and the tool is exec'd only after cd succeeds.
  EXPECT_EQ(inner_start_script(Flavor::MacOS, p, "/usr/local/bin/claude"),
            "#!/bin/bash\n"
            "mkdir -p -- '/d'\n"
            "mkdir -p -- '/d/claude-home'\n"
            "export CLAUDE_CONFIG_DIR='/d/claude-home'\n"
            "PROMPT='Choose a folder to start Claude CLI'\n"
            "START_DIR=\"${1:-}\"\n"
            "if [ -z \"$START_DIR\" ]; then\n"
            "  START_DIR=\"$(/usr/bin/osascript \\\n"
            "    -e 'on run argv' \\\n"
            "    -e '  try' \\\n"
            "    -e '    return POSIX path of (choose folder with prompt (item 1 of argv))' \\\n"
            "    -e '  on error number -128' \\\n"
            "    -e '    return \"\"' \\\n"
            "    -e '  end try' \\\n"
            "    -e 'end run' \\\n"
            "    -- \"$PROMPT\")\" || exit 0\n"
            "fi\n"
            "if [ -z \"$START_DIR\" ]; then\n"
            "  exit 0\n"
            "fi\n"
            "if [ ! -d \"$START_DIR\" ]; then\n"
            "  echo \"Lumenary: launch directory does not exist: $START_DIR\" >&2\n"
            "  exit 1\n"
            "fi\n"
            "cd \"$START_DIR\" || exit 1\n"
            "exec '/usr/local/bin/claude'\n");
  // The prompt names the kind's label, here Codex CLI.
  EXPECT_NE(inner_start_script(Flavor::MacOS, make_profile(AppKind::CodexCli, "n", "/d"), "/c")
                .find("PROMPT='Choose a folder to start Codex CLI'\nSTART_DIR"),
            std::string::npos);
}

// The inner script run by bash, for both flavours: a stored data folder beginning with "-" is
// made rather than read as an option, and a start folder that exists but cannot be
// entered ends the script instead of starting the tool elsewhere. `cd -` with no OLDPWD is such
// a folder for any user, root included.
TEST(Scripts, InnerScriptMakesDashFoldersAndStopsWhenCdFails) {
  for (Flavor flavor : {Flavor::MacOS, Flavor::Linux}) {
    std::string label = flavor == Flavor::MacOS ? "macos" : "linux";
    TempDir dir;
    fs::path record = dir / "record";
    // The tool writes its record only when it is started, so a missing record means the tool never
    // ran.
    fs::path exe = testing::recording_tool(dir / "tool", record);
    fs::create_directories(dir / "work" / "-");
    // A relative data folder starting with "-" is created inside the working folder, so finding
    // work/-data/claude-home shows mkdir took it as a path.
    Profile p = make_profile(AppKind::ClaudeCli, "n", "-data");
    fs::path inner = dir / "profile-launch.sh";
    testing::write_text(inner, inner_start_script(flavor, p, exe.string()));
    SpawnOptions options;
    options.cwd = (dir / "work").string();
    // Inside bash -c, $0 is the inner script's path, so the script gets "-" as its start folder.
    // work/- exists, so the existence test passes, but `cd -` fails because OLDPWD is unset.
    auto failed = run({"/bin/bash", "-c", "unset OLDPWD; exec /bin/bash \"$0\" -", inner.string()}, options);
    // Exit status 1 comes from the `cd … || exit 1` line, before the tool could start.
    EXPECT_EQ(failed.exit_code, 1) << label << ": " << failed.err;
    EXPECT_FALSE(fs::exists(record)) << label << ": the tool started in the wrong folder";
    EXPECT_TRUE(fs::is_directory(dir / "work" / "-data" / "claude-home")) << label << ": " << failed.err;

    fs::create_directories(dir / "start");
    // The second run uses a folder that can be entered. The script exits 0 because the exec'd tool
    // exits 0, and the record shows that folder as pwd.
    auto started = run({"/bin/bash", inner.string(), (dir / "start").string()}, options);
    EXPECT_EQ(started.exit_code, 0) << label << ": " << started.err;
    EXPECT_TRUE(testing::wait_for_file(record)) << label;
    EXPECT_NE(testing::read_text(record).find("pwd=" + (dir / "start").string() + "\n"), std::string::npos);
  }
}

// Every generated script of both flavours, with a hostile name and paths, passes bash -n and
// shellcheck.
TEST(Scripts, BashAndShellcheckAcceptEveryScript) {
  // Name, data folder and executable hold apostrophes, $, backticks and backslashes, so any
  // unquoted value would appear as a syntax error or a shellcheck finding.
  TempDir dir;
  const std::string name = "Bob's $HOME `x` \\ \"q\" R&D <1>";
  const std::string data = "/data/Bob's $dir \\ x";
  const std::string exe = "/opt/it's $x/tool";
  // n gives every script of every flavour and kind its own file name.
  int n = 0;
  for (Flavor flavor : {Flavor::MacOS, Flavor::Linux}) {
    for (AppKind kind : kAllKinds) {
      Profile p = make_profile(kind, name, data);
      std::vector<std::pair<std::string, std::string>> scripts;
      // Desktop kinds get a launcher. On Linux they also get launchers with a class and a launch
      // log, with extra environment and arguments from the installed app, through flatpak, and the
      // bare watch command. CLI kinds get the terminal-opening launcher and the inner script.
      if (kind_flavor(kind) == AppFlavor::Desktop) {
        scripts.emplace_back(
            "launcher",
            desktop_launcher_script(
                p, exe,
                flavor == Flavor::Linux ? std::optional(wrapper_wm_class(kind, p.id)) : std::nullopt));
        if (flavor == Flavor::Linux) {
          const std::string log = "/logs/it's $x/launch.log";
          const std::optional<std::string> wm = wrapper_wm_class(kind, p.id);
          scripts.emplace_back("watching launcher", desktop_launcher_script(p, exe, wm, log));
          InstalledApp env_app{kind, "/e/app.desktop", exe, {}};
          env_app.exec_env = {"ELECTRON_OZONE=it's $x"};
          env_app.exec_args = {"--no-sandbox"};
          scripts.emplace_back("env launcher", desktop_launcher_script_for(p, env_app, wm, log));
          InstalledApp flatpak{kind, "/e/app.desktop", "/usr/bin/flatpak", {}};
          flatpak.flatpak_id = "com.example.App";
          flatpak.flatpak_options = {"--branch=stable", "--command=it's"};
          scripts.emplace_back("flatpak launcher", desktop_launcher_script_for(p, flatpak, wm, log));
          // desktop_watch_command returns only command lines, so a shebang is put in front before
          // checking.
          scripts.emplace_back("direct watch", "#!/bin/bash\n" + desktop_watch_command(p, log, {exe, "--x"}));
        }
      } else {
        // The Linux terminal function is passed for both flavours; the macOS launcher does not use
        // its third argument, as the earlier test shows.
        scripts.emplace_back("launcher", cli_launcher_script(flavor, p, linux_terminal_shell_function()));
        scripts.emplace_back("inner", inner_start_script(flavor, p, exe));
      }
      for (const auto& [what, text] : scripts) {
        fs::path file = dir / ("s" + std::to_string(n++) + ".sh");
        testing::write_text(file, text);
        std::string label = std::string(flavor == Flavor::MacOS ? "macos " : "linux ") +
                            std::string(kind_id(kind)) + " " + what;
        // bash -n parses the script without running it.
        auto syntax = run({"/bin/bash", "-n", file.string()});
        EXPECT_TRUE(syntax.success()) << label << ": " << syntax.err;
        // SC2016 notes a "$" kept literal by single quotes: exactly what the quoting is for.
        std::vector<std::string> argv = {"/usr/bin/shellcheck", "--shell=bash", "--exclude=SC2016"};
        argv.push_back(file.string());
        auto check = run(argv);
        // On failure both shellcheck's report and the whole script are printed.
        EXPECT_TRUE(check.success()) << label << ":\n" << check.out << text;
      }
    }
  }
}

// Value escaping doubles backslashes and writes newline, tab and a leading space as \n, \t and \s.
// In the Exec quoting below, "$x" becomes "\$x" and then "\\$x", and a lone backslash ends as
// four. Spaces and apostrophes stay inside the double quotes, and "%" is doubled because Exec
// reads it as the start of a field code.
TEST(DesktopEntry, EscapesValuesAndQuotesExec) {
  EXPECT_EQ(desktop_entry_escape("a\\b\nc\td"), "a\\\\b\\nc\\td");
  EXPECT_EQ(desktop_entry_escape(" lead"), "\\slead");
  // Inside the quotes `"`, "`", "$", "\" get a backslash, then the string level doubles backslashes.
  EXPECT_EQ(desktop_exec_quote("/a b/it's $x \"q\" `c` \\ 50%"),
            "\"/a b/it's \\\\$x \\\\\"q\\\\\" \\\\`c\\\\` \\\\\\\\ 50%%\"");
}

// A launcher path without '%' is the quoted Exec command on its own. A path containing '%' is run
// by /bin/bash instead, with the percent written as "%%". takes_folder appends the %f field code
// in both forms.
TEST(DesktopEntry, ExecRunsTheLauncherDirectlyUnlessItsPathHasAPercentSign) {
  DesktopEntryFacts facts;
  facts.title = "t";
  facts.launcher = "/a b/L";
  EXPECT_NE(desktop_entry_text(facts).find("\nExec=\"/a b/L\"\n"), std::string::npos);
  facts.launcher = "/50% b/L";
  EXPECT_NE(desktop_entry_text(facts).find("\nExec=/bin/bash \"/50%% b/L\"\n"), std::string::npos);
  // A command-line profile's entry passes one dropped or opened folder as the first argument.
  facts.takes_folder = true;
  EXPECT_NE(desktop_entry_text(facts).find("\nExec=/bin/bash \"/50%% b/L\" %f\n"), std::string::npos);
  facts.launcher = "/a b/L";
  EXPECT_NE(desktop_entry_text(facts).find("\nExec=\"/a b/L\" %f\n"), std::string::npos);
}

// The validator must succeed and print nothing, so any warning about the hostile values also fails
// the test.
TEST(DesktopEntry, ValidatorAcceptsEntryWithHostileValues) {
  TempDir dir;
  DesktopEntryFacts facts;
  facts.title = "Claude CLI - Bob's $x \\ R&D <1>";
  facts.comment = "Lumenary profile Bob's (Claude Code (CLI))";
  facts.launcher = "/home/u/it's $x/Claude CLI - Bob's.app/Contents/MacOS/LumenaryLauncher";
  facts.icon_png = "/home/u/it's/icon.png";
  facts.wm_class = "lumenary-x";
  facts.takes_folder = true;
  facts.profile_id = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  fs::path file = dir / "lumenary-wrapper-test.desktop";
  testing::write_text(file, desktop_entry_text(facts));
  auto check = run({"/usr/bin/desktop-file-validate", file.string()});
  EXPECT_TRUE(check.success()) << check.out << check.err;
  EXPECT_EQ(check.out, "");
}

// A profile's windows must group under the profile's own launcher: the launcher passes the class
// that the profile's entry names as StartupWMClass. Checked with a real Chromium on a virtual
// X display, reading the window's WM_CLASS with xprop.
TEST(WindowClass, ChromiumWindowOfAProfileLauncherCarriesTheEntrysClass) {
  // Each tool is checked up front, and the test skips if any is missing rather than failing part
  // way.
  const std::vector<std::string> needed = {"/usr/bin/chromium", "/usr/bin/Xvfb", "/usr/bin/xprop",
                                           "/usr/bin/xwininfo"};
  for (const std::string& tool : needed) {
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is missing (Debian packages chromium, xvfb, x11-utils)";
  }
  TempDir dir;
  const Profile p = make_profile(AppKind::Claude, "Work", (dir / "data").string());
  const std::string wm_class = wrapper_wm_class(p.app_kind, p.id);
  DesktopEntryFacts facts;
  facts.title = "Claude - Work";
  facts.launcher = (dir / "LumenaryLauncher").string();
  facts.wm_class = wm_class;
  facts.profile_id = p.id.to_string();
  // The entry's StartupWMClass is the very class the launcher passes to the app.
  EXPECT_NE(desktop_entry_text(facts).find("\nStartupWMClass=" + wm_class + "\n"), std::string::npos);
  // The generated launcher, with its first line removed, becomes the body given to write_script,
  // with Chromium standing in for the app.
  testing::write_script(dir / "LumenaryLauncher", desktop_launcher_script(p, "/usr/bin/chromium", wm_class)
                                                      .substr(std::string_view("#!/bin/bash\n").size()));

  // Xvfb picks a free display itself and writes its number.
  auto xvfb = spawn_detached({"/bin/bash", "-c", "exec /usr/bin/Xvfb -displayfd 3 -nolisten tcp 3>\"$1\"",
                              "xvfb", (dir / "display").string()});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().display();
  testing::Started xvfb_group{*xvfb};
  std::string display;
  // The display file counts as complete only once it ends with a newline. Its number, without that
  // newline, becomes ":N".
  ASSERT_TRUE(testing::wait_until([&] {
    std::string text = testing::read_text(dir / "display");
    if (text.empty() || text.back() != '\n') return false;
    display = ":" + text.substr(0, text.size() - 1);
    return true;
  })) << "Xvfb did not start";

  // Every process started below gets the private DISPLAY and a HOME inside the temporary folder.
  const SpawnOptions env{{{"DISPLAY", display}, {"HOME", dir.path().string()}}, ""};
  // As root Chromium refuses its sandbox; the rest keeps a first start quiet.
  auto browser =
      spawn_detached({(dir / "LumenaryLauncher").string(), "--no-sandbox", "--no-first-run",
                      "--no-default-browser-check", "--disable-gpu", "--password-store=basic", "about:blank"},
                     env);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  testing::Started browser_group{*browser};

  // Top-level windows as xwininfo lists them: "     0x600001 "title": ("name" "class")  ...".
  std::string found;
  // Polls for up to 90 seconds for a top-level window whose class field matches. The window id is
  // the first word of that xwininfo line after its leading spaces, and xprop then reads that
  // window's WM_CLASS.
  const bool shown = testing::wait_until(
      [&] {
        auto tree = run({"/usr/bin/xwininfo", "-root", "-tree"}, env);
        size_t at = tree.out.find("\"" + wm_class + "\")");
        if (at == std::string::npos) return false;
        // The search goes back from the class match to the start of its line, or to the start of
        // the output for the first line.
        size_t line = tree.out.rfind('\n', at);
        std::string_view rest = std::string_view(tree.out).substr(line == std::string::npos ? 0 : line + 1);
        rest.remove_prefix(rest.find_first_not_of(' '));
        std::string id(rest.substr(0, rest.find(' ')));
        found = run({"/usr/bin/xprop", "-id", id, "WM_CLASS"}, env).out;
        return true;
      },
      std::chrono::seconds(90));
  ASSERT_TRUE(shown) << "no window of class " << wm_class;
  RecordProperty("wm_class", found);
  // WM_CLASS(STRING) = "instance", "class": the class is what StartupWMClass is matched with.
  EXPECT_TRUE(found.starts_with("WM_CLASS(STRING) = ")) << found;
  // The class is the second of the two strings, so only the end of the xprop line is matched.
  EXPECT_TRUE(found.ends_with(", \"" + wm_class + "\"\n")) << found;
}

}  // namespace
}  // namespace lumenary
