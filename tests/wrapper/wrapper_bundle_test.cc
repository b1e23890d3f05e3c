/*
 * Exercises how per-profile wrapper bundles are written, rewritten and removed for both the macOS
 * and Linux flavours, and runs the generated launchers and scripts for real. Each test builds a
 * Sandbox whose storage paths sit below one temporary folder and calls write_wrapper_bundle_for,
 * write_wrapper_bundle or remove_wrapper_bundle. It then compares the files on disk with
 * text-building helpers such as info_plist_text and cli_launcher_script, so the bundle writer and
 * those helpers must stay in step. Fake tools, scripts and environment overrides stand in for
 * touch, iconutil, the terminal, zenity and notify-send, and recording_tool writes what the
 * launched program saw to a record file that the assertions read back. Several tests call system
 * programs: bash, gio, desktop-file-validate, and python3 with PIL.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "support/sandbox.h"
#include "system_ui/terminal.h"
#include "wrapper/wrapper_bundle.h"
#include "wrapper/wrapper_files.h"
#include "wrapper/wrapper_support.h"

namespace lumenary {
namespace {

using testing::make_profile;
using testing::read_text;
using testing::record_lines;
using testing::recording_tool;
using testing::run;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// Returns only the permission bits of the file, including the setuid, setgid and sticky bits,
// hence the 07777 mask. A failed stat gives 0, which no expected mode equals, so a missing file
// fails the comparison instead of crashing.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777u;
}

// Computes the mode a plainly created file gets under the process umask. The umask can only be
// read by setting it, so it is set to 0 and then put straight back. With the common umask 022,
// 0666 & ~022 gives 0644.
unsigned created_file_mode() {
  // Setting a mask returns the old one. The next call restores it, so later file creation in the
  // test is unaffected.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~static_cast<unsigned>(mask);
}

// Matches whole lines only, so a line that merely starts with the wanted text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A sandbox with both flavours' storage paths below one temporary folder.
struct Sandbox {
  // TempDir comes first so it is built before the two path sets that derive from it, because
  // members are initialised in declaration order.
  TempDir dir;
  StoragePaths mac = StoragePaths::for_home(Flavor::MacOS, dir / "home");
  // The Linux paths also take the share folder, which the desktop-entry test expects as the parent
  // of the applications folder.
  StoragePaths linux_paths = StoragePaths::for_home(Flavor::Linux, dir / "home", (dir / "share").string());
};

// With iconutil missing the macOS bundle is complete but for the icon, which is the fallback
// copy when one exists.
TEST(WrapperBundle, MacBundleWithoutIconutilUsesFallbackIcon) {
  // Each case lists fallback icons placed under the resources folder and the one expected to be
  // copied. Blue is chosen over icon.icns in the first case, orange is passed over for
  // AppIcon.icns in the second, and icon.icns beats AppIcon.icns in the third.
  struct Case {
    std::vector<std::string> fallback_files;  // below the resources folder
    std::optional<std::string> copied;        // which one ends up as icon.icns
  } cases[] = {
      {{"wrapper-icons/blue.icns", "icon.icns", "AppIcon.icns"}, "wrapper-icons/blue.icns"},
      {{"wrapper-icons/orange.icns", "AppIcon.icns"}, "AppIcon.icns"},
      {{"icon.icns", "AppIcon.icns"}, "icon.icns"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    fs::path resources = sb.dir / "Resources";
    fs::create_directories(resources);
    for (const auto& f : c.fallback_files) write_text(resources / f, "fallback " + f);
    Platform mac = Platform::macos();
    // Pointing iconutil at a path that does not exist makes the letter-icon step fail, so the
    // fallback path is exercised.
    mac.tools.iconutil = (sb.dir / "no-such-iconutil").string();
    // The fake touch logs its arguments, so the test can check that touch was called once, with
    // the bundle path.
    mac.tools.touch = testing::fake_tool(sb.dir.path(), "touch", sb.dir / "touch.log").string();
    // The name holds '&', '<' and '>'. These appear unchanged in the bundle folder name and must
    // be handled by whatever info_plist_text produces.
    Profile p = make_profile(AppKind::ClaudeCli, "R&D <1>", (sb.dir / "data").string());
    InstalledApp app{AppKind::ClaudeCli, "/usr/local/bin/claude", "/usr/local/bin/claude", "1.0"};

    ::testing::internal::CaptureStderr();
    // Stderr is captured because the failed icon step reports its fallback there.
    auto bundle = write_wrapper_bundle_for(mac, sb.mac, p, app, resources);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();

    fs::path want = sb.mac.wrappers_root / "claude-cli" / "Claude CLI - R&D <1>.app";
    EXPECT_EQ(*bundle, want);
    EXPECT_NE(err.find("[lumenary] letter icon failed, falling back: "), std::string::npos) << err;
    // Each file is compared with the helper that builds its text, so a change to either side must
    // keep both in step.
    EXPECT_EQ(read_text(want / "Contents/Info.plist"), info_plist_text(p));
    EXPECT_EQ(read_text(want / "Contents/Resources/profile.json"),
              *profile_description_text(p, app.executable_path));
    EXPECT_EQ(read_text(want / "Contents/MacOS/LumenaryLauncher"), cli_launcher_script(Flavor::MacOS, p, ""));
    EXPECT_EQ(read_text(want / "Contents/Resources/profile-launch.sh"),
              inner_start_script(Flavor::MacOS, p, app.executable_path));
    // Only the two scripts are made executable; the data files keep the default mode that the
    // umask gives.
    EXPECT_EQ(mode_of(want / "Contents/MacOS/LumenaryLauncher"), 0755u);
    EXPECT_EQ(mode_of(want / "Contents/Resources/profile-launch.sh"), 0755u);
    EXPECT_EQ(mode_of(want / "Contents/Info.plist"), created_file_mode());
    EXPECT_EQ(mode_of(want / "Contents/Resources/profile.json"), created_file_mode());
    EXPECT_EQ(testing::recorded_calls(sb.dir / "touch.log"),
              std::vector<std::vector<std::string>>{{want.string()}});
    // The macOS flavour writes no Linux extras.
    EXPECT_FALSE(fs::exists(want / "Contents/Resources/icon.png"));
    EXPECT_FALSE(fs::exists(sb.mac.application_support / "applications"));
    // With no fallback file at all, the bundle has no icon.icns, yet the write still succeeds.
    if (c.copied) {
      EXPECT_EQ(read_text(want / "Contents/Resources/icon.icns"), "fallback " + *c.copied);
    } else {
      EXPECT_FALSE(fs::exists(want / "Contents/Resources/icon.icns"));
    }
  }
}

// A desktop-kind app gets the desktop launcher and no inner start script. A touch that cannot run
// does not fail the write, and with no resources folder there is no icon.
TEST(WrapperBundle, MacDesktopBundleHasNoInnerScriptAndTouchMayFail) {
  Sandbox sb;
  Platform mac = Platform::macos();
  mac.tools.iconutil = (sb.dir / "none").string();
  mac.tools.touch = (sb.dir / "no-touch").string();
  Profile p = make_profile(AppKind::Codex, "Work", (sb.dir / "data").string());
  InstalledApp app{
      AppKind::Codex, "/Applications/Codex.app", "/Applications/Codex.app/Contents/MacOS/Codex", {}};
  ::testing::internal::CaptureStderr();
  // The resources folder does not exist, so no fallback icon can be found.
  auto bundle = write_wrapper_bundle_for(mac, sb.mac, p, app, sb.dir / "no-resources");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bundle.ok()) << bundle.error().display();
  EXPECT_EQ(read_text(*bundle / "Contents/MacOS/LumenaryLauncher"),
            desktop_launcher_script(p, app.executable_path));
  EXPECT_FALSE(fs::exists(*bundle / "Contents/Resources/profile-launch.sh"));
  EXPECT_FALSE(fs::exists(*bundle / "Contents/Resources/icon.icns"));
}

// Rewriting the same profile replaces the bundle folder as a whole, so stray files vanish. A
// dangling symlink standing where the bundle belongs is replaced by a real folder rather than
// followed.
TEST(WrapperBundle, RewriteReplacesTheWholeOldBundleAndDanglingLinks) {
  Sandbox sb;
  Platform lin = Platform::linux_flavor();
  Profile p = make_profile(AppKind::Claude, "Work", (sb.dir / "data").string());
  InstalledApp app{AppKind::Claude, "/x/Claude.app", "/x/Claude", {}};
  auto first = write_wrapper_bundle_for(lin, sb.linux_paths, p, app);
  ASSERT_TRUE(first.ok()) << first.error().display();
  // This file is not produced by the writer, so its absence after the rewrite shows the old folder
  // was not merely overwritten file by file.
  write_text(*first / "Contents/Resources/stray.txt", "old");
  auto second = write_wrapper_bundle_for(lin, sb.linux_paths, p, app);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(fs::exists(*second / "Contents/Resources/stray.txt"));
  EXPECT_TRUE(fs::exists(*second / "Contents/Info.plist"));

  fs::remove_all(*second);
  // The link target does not exist. The final check that 'gone' is still absent shows the writer
  // did not create a folder through the link.
  fs::create_directory_symlink(sb.dir / "gone", *second);
  auto third = write_wrapper_bundle_for(lin, sb.linux_paths, p, app);
  ASSERT_TRUE(third.ok()) << third.error().display();
  EXPECT_FALSE(fs::is_symlink(*third));
  EXPECT_TRUE(fs::exists(*third / "Contents/MacOS/LumenaryLauncher"));
  EXPECT_FALSE(fs::exists(sb.dir / "gone"));
}

// Maps each regular file's path, relative to dir, to its content. Two snapshots of a bundle
// therefore compare equal only when both names and bytes match; folders and links are left out.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_text(e.path());
  }
  return out;
}

// A rewrite that fails part of the way (here a file-size limit stops the launcher, as a full
// disk would) leaves the old bundle whole; a build that a crash left behind is cleared away.
TEST(WrapperBundle, InterruptedRewriteLeavesTheOldBundleWhole) {
  Sandbox sb;
  Platform lin = Platform::linux_flavor();
  Profile p = make_profile(AppKind::ClaudeCli, "Work", (sb.dir / "data").string());
  InstalledApp app{AppKind::ClaudeCli, "/usr/local/bin/claude", "/usr/local/bin/claude", "1.0"};
  ::testing::internal::CaptureStderr();
  auto first = write_wrapper_bundle_for(lin, sb.linux_paths, p, app, sb.dir / "none");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok()) << first.error().display();
  // Snapshot of the good bundle, to compare against after the failed rewrite.
  const auto before = files_below(*first);
  const fs::path kind_dir = first->parent_path();
  // Finds the largest of the three small files. The launcher must be bigger than that plus one, so
  // a limit of small+1 lets the small files through and stops only the launcher.
  size_t small = 0;
  for (const char* f :
       {"Contents/Info.plist", "Contents/Resources/profile.json", "Contents/Resources/profile-launch.sh"})
    small = std::max<size_t>(small, fs::file_size(*first / f));
  // Guards the setup: if the launcher were not larger, the limit would not cut the write where
  // intended.
  ASSERT_GT(fs::file_size(*first / "Contents/MacOS/LumenaryLauncher"), small + 1);

  // A new data folder makes the rewritten bundle differ from the old one, so a partial overwrite
  // would be detectable.
  p.data_dir = (sb.dir / "data2").string();
  {
    // The limit is scoped so it is lifted before the later writes. The failing write surfaces as
    // errno 27, EFBIG.
    testing::FileSizeLimit limit(small + 1);
    ::testing::internal::CaptureStderr();
    auto failed = write_wrapper_bundle_for(lin, sb.linux_paths, p, app, sb.dir / "none");
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "io error: File too large (os error 27)");
  }
  // The old bundle is byte-for-byte the same, and the kind folder holds only it, so the failed
  // attempt left no staging folder behind.
  EXPECT_EQ(files_below(*first), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kind_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{first->filename().string()});

  // Plants a leftover staging folder, as a crash would leave; the next write must clear it.
  write_text(kind_dir / ".lumenary-staging-0123456789abcdef/Contents/Info.plist", "half");
  ::testing::internal::CaptureStderr();
  auto again = write_wrapper_bundle_for(lin, sb.linux_paths, p, app, sb.dir / "none");
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again.ok()) << again.error().display();
  // Same path as before but new content, since the data folder changed.
  EXPECT_EQ(*again, *first);
  EXPECT_NE(files_below(*again), before);
  names.clear();
  for (const auto& e : fs::directory_iterator(kind_dir)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{first->filename().string()});
}

// With no official app installed, the write fails with OfficialAppMissing. The bundle already
// there keeps its file, and the profile's data folder is not created.
TEST(WrapperBundle, MissingOfficialAppLeavesExistingBundleUntouched) {
  Sandbox sb;
  testing::ScopedEnv home("HOME", (sb.dir / "home").string());
  Platform lin = Platform::linux_flavor();
  Profile p = make_profile(AppKind::Claude, "Work", (sb.dir / "data").string());
  fs::path bundle = wrapper_bundle_path(sb.linux_paths.wrappers_root, p.app_kind, p.name);
  write_text(bundle / "Contents/keep.txt", "mine");
  // No app is passed, so the writer has to find one itself, and none is installed here.
  auto r = write_wrapper_bundle(lin, sb.linux_paths, p, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::OfficialAppMissing);
  EXPECT_EQ(read_text(bundle / "Contents/keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(sb.dir / "data"));
}

// The desktop launcher, run for real, hands the fake app --user-data-dir and (codex) CODEX_HOME;
// names and paths with an apostrophe, a dollar sign and a backslash survive the quoting.
TEST(WrapperBundle, DesktopLauncherRunsTheAppIsolated) {
  for (AppKind kind : {AppKind::Claude, AppKind::Codex}) {
    Sandbox sb;
    // The folder name carries an apostrophe, a dollar sign and a backslash, each of which breaks
    // naive shell quoting.
    fs::path odd = sb.dir / "Bob's $HOME \\n dir";
    fs::path record = sb.dir / "record";
    fs::path exe = recording_tool(odd / "bin" / "App", record);
    std::string data = (odd / "data").string();
    Profile p = make_profile(kind, "Bob's $x \\ y", data);
    InstalledApp app{kind, (odd / "bin").string(), exe.string(), {}};
    auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), sb.linux_paths, p, app);
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();

    // Two extra arguments, one with a space and one with an apostrophe, must reach the app unsplit
    // and in order, after the launcher's own flags.
    auto out =
        run({"/bin/bash", (*bundle / "Contents/MacOS/LumenaryLauncher").string(), "two words", "it's"});
    ASSERT_TRUE(out.success()) << out.err;
    auto lines = record_lines(record);
    // The Claude desktop app gets no CODEX_HOME, which the recorder reports as unset; Codex gets
    // one below its data folder.
    std::string codex_home = kind == AppKind::Codex ? data + "/CodexHome" : "unset";
    std::vector<std::string> want_prefix = {"arg=--class=" + wrapper_wm_class(kind, p.id),
                                            "arg=--user-data-dir=" + data, "arg=two words", "arg=it's"};
    ASSERT_GE(lines.size(), 4u);
    // The first four recorded arguments are the window class, the data folder, and then the user's
    // arguments in order.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), want_prefix);
    EXPECT_TRUE(has_line(lines, "CODEX_HOME=" + codex_home)) << kind_id(kind);
    EXPECT_TRUE(has_line(lines, "CLAUDE_CONFIG_DIR=unset"));
    EXPECT_TRUE(fs::is_directory(data));
    // The launcher creates the data folder, and creates CodexHome below it only for Codex.
    EXPECT_EQ(fs::is_directory(data + "/CodexHome"), kind == AppKind::Codex);
  }
}

// Linux: the desktop entry is valid, and launching it through GIO (an independent reader of
// Exec) runs the bundle's launcher.
TEST(WrapperBundle, LinuxDesktopEntryIsValidAndLaunches) {
  Sandbox sb;
  fs::path record = sb.dir / "record";
  fs::path exe = recording_tool(sb.dir / "it's $x" / "App", record);
  std::string data = (sb.dir / "data").string();
  // The name mixes quotes, a percent sign, '$', a backslash and '&', '<', '>', all of which the
  // desktop entry has to carry.
  Profile p = make_profile(AppKind::Claude, "Bob's \"50%\" $x \\ R&D <1>", data, ProfileColor::Green);
  InstalledApp app{AppKind::Claude, exe.parent_path().string(), exe.string(), {}};
  auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), sb.linux_paths, p, app);
  ASSERT_TRUE(bundle.ok()) << bundle.error().display();

  fs::path entry = wrapper_desktop_entry_path(sb.linux_paths, *bundle);
  // The entry goes into the applications folder under the share path given to the Linux
  // StoragePaths.
  EXPECT_EQ(entry.parent_path(), sb.dir / "share" / "applications");
  ASSERT_TRUE(fs::exists(entry));
  // desktop-file-validate prints nothing for a valid entry, so any output at all fails the check.
  auto check = run({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_TRUE(check.success() && check.out.empty()) << check.out << check.err;
  std::string text = read_text(entry);
  // In the Name line the backslash has become '-', while the quotes, '%', '$', '&' and '<>'
  // remain.
  EXPECT_NE(text.find("\nName=Claude - Bob's \"50%\" $x - R&D <1>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + (*bundle / "Contents/Resources/icon.png").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nX-Lumenary-Profile-Id=3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f\n"), std::string::npos);

  // PIL reports the icon's size and mode, which checks that a real 256x256 RGBA PNG was drawn.
  auto png = run({"/usr/bin/python3", "-c",
                  "import sys; from PIL import Image; im=Image.open(sys.argv[1]); print(im.size, im.mode)",
                  (*bundle / "Contents/Resources/icon.png").string()});
  EXPECT_EQ(png.out, "(256, 256) RGBA\n") << png.err;
  // Linux bundles also get an .icns next to the PNG.
  EXPECT_TRUE(fs::exists(*bundle / "Contents/Resources/icon.icns"));

  // gio parses Exec independently of this code, so a quoting error would show up as a failed or
  // wrong launch.
  auto launched = run({"/usr/bin/gio", "launch", entry.string()});
  ASSERT_TRUE(launched.success()) << launched.err;
  // The test waits for the record file rather than reading it straight after gio returns.
  ASSERT_TRUE(testing::wait_for_file(record));
  auto lines = record_lines(record);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "arg=--class=" + wrapper_wm_class(p.app_kind, p.id));
  EXPECT_EQ(lines[1], "arg=--user-data-dir=" + data);
  EXPECT_NE(text.find("\nStartupWMClass=" + wrapper_wm_class(p.app_kind, p.id) + "\n"), std::string::npos);
}

// Linux command-line launcher: the terminal (a fake $TERMINAL that runs its command) starts the
// inner script, which runs the tool isolated in the start folder given as first argument.
TEST(WrapperBundle, LinuxCliLauncherOpensTerminalThatRunsTheTool) {
  for (AppKind kind : {AppKind::ClaudeCli, AppKind::CodexCli}) {
    Sandbox sb;
    fs::path record = sb.dir / "record";
    fs::path exe = recording_tool(sb.dir / "bin" / "tool", record);
    fs::path term_log = sb.dir / "terminal.log";
    // The fake terminal logs its arguments, drops a leading -e and execs the rest, running its
    // command as a terminal would.
    fs::path terminal = write_script(sb.dir / "term", "printf '%s\\n' \"$@\" > '" + term_log.string() +
                                                          "'\n[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
    std::string data = (sb.dir / "Bob's $data").string();
    fs::path start = sb.dir / "start it's $HOME \\ here";
    fs::create_directories(start);
    Profile p = make_profile(kind, "Bob's $x \\ y", data);
    InstalledApp app{kind, exe.string(), exe.string(), {}};
    auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), sb.linux_paths, p, app);
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();

    SpawnOptions env;
    env.env = {{"TERMINAL", terminal.string()}};
    // The start folder is the launcher's first argument, and TERMINAL selects the fake terminal.
    auto out = run({(*bundle / "Contents/MacOS/LumenaryLauncher").string(), start.string()}, env);
    ASSERT_TRUE(out.success()) << out.err;
    ASSERT_TRUE(testing::wait_for_file(record)) << kind_id(kind);
    auto lines = record_lines(record);
    // Claude CLI is isolated through CLAUDE_CONFIG_DIR and Codex CLI through CODEX_HOME, each
    // pointing at its own folder below the data folder.
    std::string var = kind == AppKind::ClaudeCli ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
    std::string sub = kind == AppKind::ClaudeCli ? "/claude-home" : "/codex-home";
    EXPECT_TRUE(has_line(lines, "pwd=" + start.string())) << read_text(record);
    EXPECT_TRUE(has_line(lines, var + "=" + data + sub)) << read_text(record);
    // The recorder's first line must not be an argument, which shows the CLI tool is started
    // without any.
    EXPECT_EQ(lines.front().rfind("arg=", 0), std::string::npos) << "the tool gets no arguments";
    EXPECT_TRUE(fs::is_directory(data + sub));
    auto term_words = record_lines(term_log);
    // The terminal gets exactly four words, the first two being -e and bash.
    ASSERT_EQ(term_words.size(), 4u);
    EXPECT_EQ(term_words[0], "-e");
    EXPECT_EQ(term_words[1], "bash");
  }
}

// The command-line entry takes a folder (%f): opened with a folder, the tool starts there. With no
// terminal to open, a launch from the entry tells the user through a notification and the launcher
// fails.
TEST(WrapperBundle, LinuxCliEntryTakesAFolderAndSaysWhenNoTerminalCanOpen) {
  Sandbox sb;
  fs::path record = sb.dir / "record";
  fs::path exe = recording_tool(sb.dir / "bin" / "tool", record);
  fs::path start = sb.dir / "dropped it's $HOME";
  fs::create_directories(start);
  Profile p = make_profile(AppKind::CodexCli, "Bob's $x", (sb.dir / "data").string());
  InstalledApp app{AppKind::CodexCli, exe.string(), exe.string(), {}};
  auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), sb.linux_paths, p, app);
  ASSERT_TRUE(bundle.ok()) << bundle.error().display();
  fs::path launcher = *bundle / "Contents/MacOS/LumenaryLauncher";
  fs::path entry = wrapper_desktop_entry_path(sb.linux_paths, *bundle);
  std::string text = read_text(entry);
  // Exec ends in %f, so the desktop passes one dropped folder to the launcher as its first
  // argument.
  EXPECT_NE(text.find("\nExec=" + desktop_exec_quote(launcher.string()) + " %f\n"), std::string::npos)
      << text;
  auto check = run({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_TRUE(check.success() && check.out.empty()) << check.out << check.err;

  fs::path terminal = write_script(sb.dir / "term", "[ \"$1\" = -e ] && shift\nexec \"$@\"\n");
  SpawnOptions env;
  env.env = {{"TERMINAL", terminal.string()}};
  // The folder given after the entry fills %f, and the tool starts with it as its working folder.
  auto launched = run({"/usr/bin/gio", "launch", entry.string(), start.string()}, env);
  ASSERT_TRUE(launched.success()) << launched.err;
  ASSERT_TRUE(testing::wait_for_file(record));
  EXPECT_TRUE(has_line(record_lines(record), "pwd=" + start.string())) << read_text(record);

  // Only what the launcher needs besides a terminal, and a notifier that records its words.
  fs::path fakebin = sb.dir / "fakebin";
  // A PATH holding only dirname and the fake notify-send leaves the launcher no terminal to find
  // besides TERMINAL.
  fs::create_directories(fakebin);
  fs::create_symlink("/usr/bin/dirname", fakebin / "dirname");
  fs::path notes = sb.dir / "notes";
  // The fake notifier writes its words to a temporary file and then moves it into place, so
  // wait_for_file never sees a half-written notes file.
  write_script(fakebin / "notify-send", "printf '%s\\n' \"$@\" > '" + notes.string() +
                                            ".new'\nexec /bin/mv '" + notes.string() + ".new' '" +
                                            notes.string() + "'\n");
  env.env = {{"TERMINAL", "/nonexistent"}, {"PATH", fakebin.string()}};
  launched = run({"/usr/bin/gio", "launch", entry.string()}, env);
  ASSERT_TRUE(launched.success()) << launched.err;
  ASSERT_TRUE(testing::wait_for_file(notes));
  EXPECT_EQ(record_lines(notes),
            (std::vector<std::string>{"--urgency=critical", "--app-name=Lumenary",
                                      "Lumenary cannot open a terminal", std::string(kNoTerminalText)}));
  // Removed so that the direct run below must create it again for the final check to pass.
  fs::remove(notes);
  auto direct = run({launcher.string(), start.string()}, env);
  // Run directly, the launcher exits 1, names the bad TERMINAL on stderr and still sends the
  // notification.
  EXPECT_EQ(direct.exit_code, 1);
  EXPECT_NE(direct.err.find("TERMINAL=/nonexistent cannot be run"), std::string::npos) << direct.err;
  EXPECT_NE(direct.err.find(std::string(kNoTerminalText)), std::string::npos) << direct.err;
  EXPECT_TRUE(fs::exists(notes));
}

// Linux inner script: the start folder comes from the first argument, else from the desktop's
// chooser; a cancel or an empty answer ends quietly without starting the tool.
TEST(WrapperBundle, LinuxInnerScriptAsksForTheFolder) {
  // zenity holds the body of a fake chooser, pass_folder decides whether the folder is given as an
  // argument, and the last two fields are the expected outcome.
  struct Case {
    std::string label;
    std::string zenity;  // body of a fake zenity; empty: no chooser installed
    bool pass_folder;
    int exit_code;
    bool tool_runs;
  } cases[] = {
      {"argument", "echo should-not-run >&2; exit 3", true, 0, true},
      {"zenity answers", "printf '%s\\n' \"$START\"", false, 0, true},
      {"zenity cancel", "exit 1", false, 0, false},
      {"no chooser, no terminal input", "", false, 0, false},
      {"missing folder", "printf '%s\\n' /no/such/folder", false, 1, false},
  };
  // An argument wins over the chooser: in that case the fake zenity would exit 3 and print to
  // stderr if it were ever called.
  for (const auto& c : cases) {
    Sandbox sb;
    fs::path record = sb.dir / "record";
    fs::path exe = recording_tool(sb.dir / "bin" / "tool", record);
    fs::path fakebin = sb.dir / "fakebin";
    fs::create_directories(fakebin);
    // Only mkdir and mv are linked in, next to the optional fake zenity, so the script finds no
    // other chooser and no terminal.
    for (const char* tool : {"mkdir", "mv"}) fs::create_symlink(fs::path("/bin") / tool, fakebin / tool);
    if (!c.zenity.empty()) write_script(fakebin / "zenity", c.zenity + "\n");
    fs::path start = sb.dir / "chosen it's";
    fs::create_directories(start);
    Profile p = make_profile(AppKind::ClaudeCli, "n", (sb.dir / "data").string());
    fs::path inner = sb.dir / "profile-launch.sh";
    write_text(inner, inner_start_script(Flavor::Linux, p, exe.string()));
    SpawnOptions env;
    // START tells the answering fake zenity which folder to print.
    env.env = {{"PATH", fakebin.string()}, {"START", start.string()}, {"XDG_CURRENT_DESKTOP", "GNOME"}};
    std::vector<std::string> argv = {"/bin/bash", inner.string()};
    if (c.pass_folder) argv.push_back(start.string());
    auto out = run(argv, env);
    // A cancel or a missing chooser ends with 0 and no tool run; a folder that does not exist ends
    // with 1 and a single message.
    EXPECT_EQ(out.exit_code, c.exit_code) << c.label << ": " << out.err;
    EXPECT_EQ(fs::exists(record), c.tool_runs) << c.label;
    if (c.tool_runs) {
      EXPECT_TRUE(has_line(record_lines(record), "pwd=" + start.string())) << c.label;
    }
    if (c.exit_code == 1) {
      EXPECT_EQ(out.err, "Lumenary: launch directory does not exist: /no/such/folder\n");
    }
  }

  // A tool removed since the script was written: one line naming it, before any folder prompt.
  Sandbox sb;
  const fs::path gone = sb.dir / "it's gone" / "claude";
  Profile p = make_profile(AppKind::ClaudeCli, "n", (sb.dir / "data").string());
  fs::path inner = sb.dir / "profile-launch.sh";
  write_text(inner, inner_start_script(Flavor::Linux, p, gone.string()));
  fs::path fakebin = sb.dir / "fakebin";
  write_script(fakebin / "zenity", "echo asked >&2\n");
  fs::create_symlink("/bin/mkdir", fakebin / "mkdir");
  SpawnOptions env;
  env.env = {{"PATH", fakebin.string()}};
  auto out = run({"/bin/bash", inner.string()}, env);
  EXPECT_EQ(out.exit_code, 127);
  EXPECT_EQ(out.err, "Claude Code (CLI) is no longer installed at " + gone.string() + "\n");
}

TEST(WrapperBundle, RemoveDeletesBundleAndEntryButNothingOutsideTheRoot) {
  Sandbox sb;
  Profile p = make_profile(AppKind::Codex, "Work", (sb.dir / "data").string());
  InstalledApp app{AppKind::Codex, "/x", "/x/Codex", {}};
  auto bundle = write_wrapper_bundle_for(Platform::linux_flavor(), sb.linux_paths, p, app);
  ASSERT_TRUE(bundle.ok());
  fs::path entry = wrapper_desktop_entry_path(sb.linux_paths, *bundle);
  ASSERT_TRUE(fs::exists(entry));
  // Another profile's bundle (its profile.json says so) is refused, the owner's is removed.
  auto foreign = remove_wrapper_bundle(sb.linux_paths, bundle->string(), Uuid::new_v4());
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().display(),
            "refusing to delete a wrapper of another profile: " + bundle->string());
  EXPECT_TRUE(fs::exists(entry));
  ASSERT_TRUE(remove_wrapper_bundle(sb.linux_paths, bundle->string(), p.id).ok());
  EXPECT_FALSE(fs::exists(*bundle));
  EXPECT_FALSE(fs::exists(entry));
  // Removing a bundle that no longer exists still succeeds.
  EXPECT_TRUE(remove_wrapper_bundle(sb.linux_paths, bundle->string(), p.id).ok()) << "already gone is fine";

  write_text(sb.dir / "precious/file", "keep");
  fs::create_directories(sb.linux_paths.wrappers_root / "codex");
  // A link inside the root points at the precious folder outside it.
  fs::create_directory_symlink(sb.dir / "precious", sb.linux_paths.wrappers_root / "codex" / "link");
  // Each path either lies outside the root or is the root itself: an outside folder, one that
  // climbs with '..', one through the link, the root, and a relative path. All must fail with
  // Kind::Other.
  for (fs::path outside :
       {sb.dir / "precious", sb.linux_paths.wrappers_root / "codex" / ".." / ".." / ".." / "precious",
        sb.linux_paths.wrappers_root / "codex" / "link" / "file", sb.linux_paths.wrappers_root,
        fs::path("precious")}) {
    auto r = remove_wrapper_bundle(sb.linux_paths, outside.string(), p.id);
    ASSERT_FALSE(r.ok()) << outside;
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Other);
  }
  EXPECT_EQ(read_text(sb.dir / "precious/file"), "keep");
}

}  // namespace
}  // namespace lumenary

namespace lumenary {
namespace {

// The fallback folder is the Resources folder two levels above the running program.
TEST(FallbackIcon, FoundBesideTheRunningProgram) {
  // Path of the running test binary; the fallback icon is placed in the Resources folder two
  // levels above it.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path icon = exe.parent_path().parent_path() / "Resources" / "wrapper-icons" / "gray.icns";
  testing::write_text(icon, "gray");
  auto found = find_fallback_icon(ProfileColor::Gray);
  std::error_code ec;
  // Clean-up happens before the assertions, so a failure does not leave the folder behind. The
  // error_code overload keeps removal from throwing.
  fs::remove_all(icon.parent_path().parent_path(), ec);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, icon);
}

}  // namespace
}  // namespace lumenary
