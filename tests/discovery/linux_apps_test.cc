// Desktop apps as Linux installs them: desktop entries read with GLib, AppImages, the marks of
// their processes, and a whole round through the program: found, started, running, stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>

#include "discovery/discovery.h"
#include "discovery/linux_apps.h"
#include "process/process_table.h"
#include "process/runner.h"
#include "process/signals.h"
#include "process/stop.h"
#include "store/profile.h"
#include "support/core.h"
#include "support/sandbox.h"
#include "wrapper/wrapper_files.h"

namespace lumenary {
namespace {

using testing::pid_in;
using testing::read_text;
using testing::run_cli;
using testing::Started;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::write_text;
namespace fs = std::filesystem;

std::string entry(const std::string& name, const std::string& exec, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n" + extra;
}

// XDG folders, a home and a PATH of the test's own, so nothing installed here is seen.
class LinuxApps : public ::testing::Test {
 protected:
  SearchLocations where() const {
    SearchLocations w;
    w.system_tool_dirs = {};
    w.system_applications = dir_ / "no-Applications";
    w.home = home();
    w.data_dirs = std::vector<fs::path>{user_data(), system_data()};
    return w;
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path user_data() const { return dir_ / "home" / ".local" / "share"; }
  fs::path system_data() const { return dir_ / "usr-share"; }
  fs::path user_apps() const { return user_data() / "applications"; }
  fs::path system_apps() const { return system_data() / "applications"; }
  std::optional<InstalledApp> locate(AppKind kind) const {
    return locate_installed_app(Platform::linux_flavor(), kind, where());
  }

  TempDir dir_;
  testing::ScopedEnv path_{"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"};
};

TEST_F(LinuxApps, DesktopEntriesAreReadWithTheirRulesAndOrder) {
  const fs::path program = write_script(dir_ / "opt" / "Claude" / "claude", "exit 0\n");
  const fs::path on_path = write_script(dir_ / "bin" / "claude-desktop", "exit 0\n");
  const std::string exec = program.string() + " %U";

  // Skipped, though each would match by name or id and sorts first: hidden from menus, hidden,
  // a TryExec that is missing, a program that is missing, a terminal program, and Lumenary's own
  // profile entry (a real one, as the wrapper writer makes it).
  write_text(user_apps() / "a-nodisplay.desktop", entry("Claude", exec, "NoDisplay=true\n"));
  write_text(user_apps() / "b-hidden.desktop", entry("Claude", exec, "Hidden=true\n"));
  write_text(user_apps() / "c-tryexec.desktop", entry("Claude", exec, "TryExec=/nonexistent/claude\n"));
  write_text(user_apps() / "d-noprogram.desktop", entry("Claude", "/nonexistent/claude %U"));
  write_text(user_apps() / "e-terminal.desktop", entry("Claude", exec, "Terminal=true\n"));
  DesktopEntryFacts own;
  own.title = "Claude";
  own.launcher = program.string();
  own.profile_id = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  own.wm_class = "lumenary-claude-3f2c9a107b4e";
  write_text(user_apps() / "claude.desktop", desktop_entry_text(own));
  EXPECT_FALSE(locate(AppKind::Claude).has_value());

  // In a sub-folder the id is vendor-claude-desktop.desktop, not a known one, and the Name differs.
  write_text(system_apps() / "vendor" / "claude-desktop.desktop", entry("Claude for Linux", exec));
  EXPECT_FALSE(locate(AppKind::Claude).has_value());

  // The usual package: launcher on PATH, known id, another name, a version key.
  write_text(system_apps() / "claude-desktop.desktop",
             entry("Claude (unofficial)", "claude-desktop %U", "X-AppImage-Version=0.14.10\n"));
  auto found = locate(AppKind::Claude);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(installed_app_json(*found).dump(),
            OJson({{"kind", "claude"},
                   {"appPath", (system_apps() / "claude-desktop.desktop").string()},
                   {"executablePath", on_path.string()},
                   {"version", "0.14.10"}})
                .dump());

  // The user's folder comes first; a match by Name, without a version.
  write_text(user_apps() / "zz-mine.desktop", entry("Claude", exec));
  found = locate(AppKind::Claude);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_path, (user_apps() / "zz-mine.desktop").string());
  EXPECT_EQ(found->executable_path, program.string());
  EXPECT_EQ(found->version, std::nullopt);

  // The user's hidden copy of a system entry hides it (same desktop-file id).
  write_text(user_apps() / "claude-desktop.desktop", entry("Claude", exec, "Hidden=true\n"));
  fs::remove(user_apps() / "zz-mine.desktop");
  EXPECT_FALSE(locate(AppKind::Claude).has_value());

  // Claude's entries are not Codex's.
  EXPECT_FALSE(locate(AppKind::Codex).has_value());
  write_text(system_apps() / "com.openai.Codex.desktop", entry("Codex Desktop", exec));
  found = locate(AppKind::Codex);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->app_path, (system_apps() / "com.openai.Codex.desktop").string());
}

TEST_F(LinuxApps, AppImagesNewestFirstAfterEntriesBeforeBundles) {
  struct Case {
    std::string name;
    std::optional<std::string> version;
  };
  const Case versions[] = {
      {"Claude-0.14.10-x86_64.AppImage", "0.14.10"},
      {"claude_v1.2_amd64.appimage", "1.2"},
      {"Claude_x86_64.AppImage", std::nullopt},  // "64" is not a dotted version
      {"Claude.AppImage", std::nullopt},
      {"Claude-2.AppImage", std::nullopt},
      {"Claude-1.0.AppImage.zs", std::nullopt},
      {"1.0-Claude.AppImage", std::nullopt},  // the name comes first
  };
  for (const Case& c : versions) EXPECT_EQ(appimage_file_version(c.name), c.version) << c.name;

  const fs::path apps = home() / "Applications";
  // An entry made for an AppImage without its version key: the version comes from the file name.
  const fs::path integrated = write_script(dir_ / "images" / "Claude-0.13.1-x86_64.AppImage", "exit 0\n");
  write_text(system_apps() / "appimagekit_0a1b-Claude.desktop", entry("Claude", integrated.string() + " %U"));
  auto from_entry = locate(AppKind::Claude);
  ASSERT_TRUE(from_entry.has_value());
  EXPECT_EQ(from_entry->executable_path, integrated.string());
  EXPECT_EQ(from_entry->version, "0.13.1");
  fs::remove(system_apps() / "appimagekit_0a1b-Claude.desktop");

  write_script(apps / "Claude.AppImage", "exit 0\n");
  write_script(home() / ".local" / "bin" / "claude-0.9.2-x86_64.AppImage", "exit 0\n");
  write_script(home() / "AppImages" / "Claude-0.10.0-x86_64.AppImage", "exit 0\n");
  write_text(apps / "Claude-9.9.9-x86_64.AppImage", "not executable");
  write_script(apps / "Codex-1.0.0.AppImage", "exit 0\n");
  write_script(apps / "Claude-7.0.0.txt", "exit 0\n");
  auto found = locate(AppKind::Claude);
  ASSERT_TRUE(found.has_value());
  const std::string newest = (home() / "AppImages" / "Claude-0.10.0-x86_64.AppImage").string();
  EXPECT_EQ(found->app_path, newest);
  EXPECT_EQ(found->executable_path, newest);
  EXPECT_EQ(found->version, "0.10.0");
  ASSERT_TRUE(locate(AppKind::Codex).has_value());
  EXPECT_EQ(locate(AppKind::Codex)->version, "1.0.0");

  // An unpacked bundle in ~/Applications comes after the AppImages; a desktop entry before them.
  write_text(apps / "Claude.app" / "Contents" / "Info.plist", "<plist><dict/></plist>");
  write_script(apps / "Claude.app" / "Contents" / "MacOS" / "Claude", "exit 0\n");
  EXPECT_EQ(locate(AppKind::Claude)->app_path, newest);
  const fs::path program = write_script(dir_ / "opt" / "Claude" / "claude", "exit 0\n");
  write_text(user_apps() / "claude.desktop", entry("Claude", program.string()));
  EXPECT_EQ(locate(AppKind::Claude)->app_path, (user_apps() / "claude.desktop").string());
}

TEST_F(LinuxApps, IdentityIsTheInstallFolderUnlessTheFolderIsShared) {
  const fs::path lib = dir_ / "usr-lib" / "claude-desktop";
  const fs::path real = fs::canonical(write_script(lib / "claude-desktop", "exit 0\n"));
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(real, dir_ / "bin" / "claude-desktop");
  const fs::path script = write_script(dir_ / "bin" / "codex-desktop", "exit 0\n");
  const fs::path image = write_script(home() / "Applications" / "Claude-0.14.10-x86_64.AppImage", "exit 0\n");
  const fs::path in_home = write_script(home() / "claude", "exit 0\n");
  const std::string path_env = (dir_ / "bin").string() + ":/usr/bin";

  struct Case {
    std::string name;
    fs::path exe;
    AppIdentity want;
  };
  const Case cases[] = {
      // A link on PATH to the real program: its folder is the install folder.
      {"linked",
       dir_ / "bin" / "claude-desktop",
       {{real.parent_path().string() + "/"},
        {(dir_ / "bin" / "claude-desktop").string(), real.string()},
        {}}},
      // A program that lives in a folder on PATH: only the program itself.
      {"script on PATH", script, {{}, {script.string()}, {}}},
      {"home folder", in_home, {{}, {in_home.string()}, {}}},
      {"AppImage", image, {{}, {image.string()}, {"/.mount_Claude"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledApp app{AppKind::Claude, c.exe.string(), c.exe.string(), std::nullopt};
    EXPECT_EQ(app_identity(app, home(), path_env), c.want);
  }
  // Nothing to add on macOS or for the command-line kinds.
  EXPECT_TRUE(running_identity(Platform::macos(), AppKind::Claude, where()).empty());
  EXPECT_TRUE(running_identity(Platform::linux_flavor(), AppKind::ClaudeCli, where()).empty());
}

// Entries that start the app through env or flatpak run are read into their parts, field codes
// left out; an env line naming a program that is missing is no app.
TEST_F(LinuxApps, EnvAndFlatpakExecLinesAreReadIntoTheirParts) {
  const fs::path program = write_script(dir_ / "opt" / "Claude" / "claude", "exit 0\n");
  write_script(dir_ / "bin" / "flatpak", "exit 0\n");
  struct Case {
    std::string label;
    std::string exec;
    std::optional<InstalledApp> found;
  };
  const std::string entry_path = (user_apps() / "claude-desktop.desktop").string();
  InstalledApp env_app{AppKind::Claude, entry_path, program.string(), std::nullopt};
  env_app.exec_env = {"A=1", "B=it's two"};
  env_app.exec_args = {"--no-sandbox"};
  InstalledApp flatpak{AppKind::Claude, entry_path, (dir_ / "bin" / "flatpak").string(), std::nullopt};
  flatpak.flatpak_id = "com.anthropic.Claude";
  flatpak.flatpak_options = {"--branch=stable", "--command=claude"};
  flatpak.exec_args = {"--x"};
  const std::vector<Case> cases = {
      {"env", "env A=1 \"B=it's two\" " + program.string() + " --no-sandbox %U", env_app},
      {"flatpak", "flatpak run --branch=stable --command=claude com.anthropic.Claude --x @@u %U @@", flatpak},
      {"env with a missing program", "env A=1 /nonexistent/claude %U", std::nullopt},
      {"plain", program.string() + " %U",
       InstalledApp{AppKind::Claude, entry_path, program.string(), std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    write_text(user_apps() / "claude-desktop.desktop", entry("Claude", c.exec));
    EXPECT_EQ(find_desktop_entry_app(AppKind::Claude, {user_data()}), c.found);
  }
}

// A Snap's confinement may keep it out of the profile folders: it is said, in Diagnostics and
// at each launch.
TEST(SnapApps, AreRecognisedAndTheirLimitStated) {
  const InstalledApp snap{AppKind::Claude, "/var/lib/snapd/desktop/applications/claude_claude.desktop",
                          "/snap/bin/claude", std::nullopt};
  const InstalledApp snap_program{AppKind::Codex, "/x/codex.desktop", "/snap/codex/12/codex", std::nullopt};
  const InstalledApp package{AppKind::Claude, "/usr/share/applications/claude.desktop", "/usr/bin/claude",
                             std::nullopt};
  EXPECT_TRUE(is_snap(snap));
  EXPECT_TRUE(is_snap(snap_program));
  EXPECT_FALSE(is_snap(package));
  EXPECT_EQ(
      snap_note(snap, "/h/.local/share/Lumenary/Profiles"),
      "Claude Desktop is installed as a Snap: its confinement may keep it from the profile data folders "
      "in /h/.local/share/Lumenary/Profiles, so a profile may not keep its own login; installing the app "
      "as a package, an AppImage or a Flatpak avoids this");
}

// --- The whole round through the program ---

// Orphans are reaped by whatever runs as init here, which may never do it.
bool alive(uint32_t pid) {
  return process_exists(Platform::linux_flavor(), pid);
}

std::set<uint32_t> pids_of(const ProcessTable& table) {
  std::set<uint32_t> pids;
  for (const auto& e : table) pids.insert(e.pid);
  return pids;
}

// An Electron-shaped fake: the main process starts a zygote (which starts a renderer) and a GPU
// process, all from the same program with --type=, and a plain shell whose environment names
// the install folder (it is not the app's).
constexpr const char* kFakeApp =
    "case \"${1:-}\" in\n"
    "  --type=zygote) \"$0\" --type=renderer & echo $! > \"$MARK/renderer.pid\"; sleep 1000 & wait; exit ;;\n"
    "  --type=*) sleep 1000 & wait; exit ;;\n"
    "esac\n"
    "echo \"$@\" > \"$MARK/args\"\n"
    "echo $$ > \"$MARK/main.pid\"\n"
    "\"$0\" --type=zygote & echo $! > \"$MARK/zygote.pid\"\n"
    "\"$0\" --type=gpu-process & echo $! > \"$MARK/gpu.pid\"\n"
    "OLDPWD=\"${0%/*}\" PATH=\"${0%/*}:$PATH\" /bin/bash -c 'sleep 1000 & wait' & echo $! > "
    "\"$MARK/shell.pid\"\n"
    "sleep 1000 & wait\n";

TEST(LinuxDesktopApp, FoundStartedRunningAndStoppedThroughTheProgram) {
  if (Platform::host().is_macos()) GTEST_SKIP() << "the Linux flavour's round";
  TempDir dir;
  const fs::path install = dir / "opt" / "Claude";
  const fs::path program = write_script(install / "claude", kFakeApp);
  const fs::path xdg = dir / "xdg";
  write_text(xdg / "applications" / "claude-desktop.desktop", entry("Claude", program.string() + " %U"));
  const std::string data = (xdg / "Lumenary" / "Profiles" / "work").string();
  const Profile p =
      testing::write_one_profile(xdg / "Lumenary" / "profiles.json", AppKind::Claude, "Work", data);
  const std::string id_args = OJson{{"id", p.id.to_string()}}.dump();
  const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                  {"XDG_DATA_HOME", xdg.string()},
                                                  {"XDG_DATA_DIRS", (dir / "no-system").string()},
                                                  {"PATH", "/usr/bin:/bin"}};

  auto run = run_cli({"call", "locate_app", R"({"kind":"claude"})"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OJson::parse(run.out),
            (OJson{{"kind", "claude"},
                   {"appPath", (xdg / "applications" / "claude-desktop.desktop").string()},
                   {"executablePath", program.string()},
                   {"version", nullptr}}));

  // Started the way the profile's own launcher starts it.
  run = run_cli({"call", "generate_wrapper", id_args}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
  const fs::path launcher =
      fs::path(OJson::parse(run.out).get<std::string>()) / "Contents/MacOS/LumenaryLauncher";
  auto spawned = spawn_detached({launcher.string()}, {{{"MARK", dir.path().string()}}, ""});
  ASSERT_TRUE(spawned.ok());
  Started app(*spawned);
  // The launcher watches the app's first seconds, so the app is its child.
  const uint32_t main_pid = pid_in(dir / "main.pid");
  const uint32_t zygote = pid_in(dir / "zygote.pid"), gpu = pid_in(dir / "gpu.pid");
  const uint32_t renderer = pid_in(dir / "renderer.pid"), shell = pid_in(dir / "shell.pid");
  EXPECT_EQ(read_text(dir / "args"),
            "--class=" + wrapper_wm_class(AppKind::Claude, p.id) + " --user-data-dir=" + data + "\n");

  // The data folder is the last argument, so the environment follows it directly in the text.
  const std::set<uint32_t> family = {main_pid, zygote, gpu, renderer};
  SearchLocations where;
  where.home = dir / "home";
  where.data_dirs = std::vector<fs::path>{xdg};
  const AppIdentity identity = running_identity(Platform::linux_flavor(), AppKind::Claude, where);
  EXPECT_EQ(identity.install_dirs, std::vector<std::string>{fs::canonical(install).string() + "/"});
  // Until every fork has executed its own program, one may still carry its parent's command line.
  ASSERT_TRUE(wait_until([&] {
    ProcessTable table = read_proc_table();
    return pids_of(find_profile_processes(table, data, AppKind::Claude, identity)) == family;
  })) << "the main process, the zygote, the renderer and the GPU process";
  // The bundle rules alone know none of them.
  EXPECT_TRUE(find_profile_processes(read_proc_table(), data, AppKind::Claude).empty());

  run = run_cli({"call", "list_profiles"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  OJson list = OJson::parse(run.out);
  ASSERT_EQ(list.size(), 1u) << run.out;
  EXPECT_EQ(list[0]["isRunning"], true) << run.out;

  run = run_cli({"call", "stop_profile", id_args}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "4\n");
  EXPECT_TRUE(wait_until(
      [&] { return std::none_of(family.begin(), family.end(), [](uint32_t pid) { return alive(pid); }); }));
  EXPECT_TRUE(alive(shell)) << "a shell is not the app's because its environment names the folder";

  run = run_cli({"call", "list_profiles"}, env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OJson::parse(run.out)[0]["isRunning"], false) << run.out;
}

// Desktop entries that start the app through `env NAME=VALUE …` or `flatpak run … APP-ID`: the
// profile's launch keeps the entry's words and adds its isolation where that program takes it;
// the started process is found running and stopped.
TEST(LinuxDesktopApp, EnvAndFlatpakEntriesStartIsolatedAndAreFoundAndStopped) {
  if (Platform::host().is_macos()) GTEST_SKIP() << "the Linux flavour's round";
  struct Case {
    std::string label;
    std::string exec;  // the entry's Exec, with APP for the stand-in app's path
    std::string file;  // the entry's file name
    std::function<std::vector<std::string>(const std::string& data, const std::string& wm)> flatpak_words;
    std::string app_args;  // what the app gets, with DATA and WM for the profile's
    std::string marked;    // the variable the entry or flatpak sets
  };
  const std::vector<Case> cases = {
      {"env", "env ELECTRON_MARK=it\\'s APP --no-sandbox %U", "claude-desktop.desktop", nullptr,
       "--no-sandbox --class=WM --user-data-dir=DATA", "ELECTRON_MARK=it's"},
      {"flatpak", "flatpak run --branch=stable --arch=x86_64 --command=claude com.anthropic.Claude @@u %U @@",
       "com.anthropic.Claude.desktop",
       [](const std::string& data, const std::string& wm) {
         return std::vector<std::string>{"run",
                                         "--branch=stable",
                                         "--arch=x86_64",
                                         "--command=claude",
                                         "--filesystem=" + data,
                                         "com.anthropic.Claude",
                                         "--class=" + wm,
                                         "--user-data-dir=" + data};
       },
       "--class=WM --user-data-dir=DATA", "FLATPAK_ID=com.anthropic.Claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path app = write_script(dir / "app" / "claude",
                                      "printf '%s\\n' \"$*\" \"ELECTRON_MARK=${ELECTRON_MARK:-}\" "
                                      "\"FLATPAK_ID=${FLATPAK_ID:-}\" > \"$MARK/args.new\"\n"
                                      "echo $$ > \"$MARK/main.pid\"\nmv \"$MARK/args.new\" \"$MARK/args\"\n"
                                      // One process, blocked on a pipe nobody writes: a
                                      // child would carry FLATPAK_ID too and count as the app's.
                                      "mkfifo \"$MARK/hold\" && read -r _ <> \"$MARK/hold\"\n");
    // Records its words, then runs the app as flatpak would, marked with the app's id.
    write_script(dir / "bin" / "flatpak",
                 "printf '%s\\n' \"$@\" > \"$MARK/flatpak.words\"\nshift\n"
                 "while [[ \"$1\" == -* ]]; do shift; done\n"
                 "FLATPAK_ID=\"$1\" exec '" +
                     app.string() + "' \"${@:2}\"\n");
    std::string exec = c.exec;
    if (size_t at = exec.find("APP"); at != std::string::npos) exec.replace(at, 3, app.string());
    const fs::path xdg = dir / "xdg";
    write_text(xdg / "applications" / c.file, entry("Claude", exec));
    const std::string data = (xdg / "Lumenary" / "Profiles" / "work").string();
    const Profile p =
        testing::write_one_profile(xdg / "Lumenary" / "profiles.json", AppKind::Claude, "Work", data);
    const std::string wm = wrapper_wm_class(AppKind::Claude, p.id);
    const std::string id_args = OJson{{"id", p.id.to_string()}, {"workingDirectory", nullptr}}.dump();
    const std::map<std::string, std::string> env = {{"HOME", (dir / "home").string()},
                                                    {"XDG_DATA_HOME", xdg.string()},
                                                    {"XDG_DATA_DIRS", (dir / "no-system").string()},
                                                    {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"},
                                                    {"MARK", dir.path().string()}};

    auto run = run_cli({"call", "launch_profile", id_args}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    ASSERT_TRUE(testing::wait_for_file(dir / "args"));
    std::string args = c.app_args;
    args.replace(args.find("WM"), 2, wm);
    args.replace(args.find("DATA"), 4, data);
    const std::string recorded = read_text(dir / "args");
    EXPECT_EQ(recorded.substr(0, recorded.find('\n')), args);
    EXPECT_NE(recorded.find(c.marked + "\n"), std::string::npos) << recorded;
    if (c.flatpak_words) {
      std::vector<std::string> words;
      std::istringstream in(read_text(dir / "flatpak.words"));
      for (std::string line; std::getline(in, line);) words.push_back(line);
      EXPECT_EQ(words, c.flatpak_words(data, wm));
    }
    const uint32_t main_pid = pid_in(dir / "main.pid");

    run = run_cli({"call", "list_profiles"}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(OJson::parse(run.out)[0]["isRunning"], true) << run.out;
    run = run_cli({"call", "stop_profile", id_args}, env);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "1\n");
    EXPECT_TRUE(wait_until([&] { return !alive(main_pid); }));
    run = run_cli({"call", "list_profiles"}, env);
    EXPECT_EQ(OJson::parse(run.out)[0]["isRunning"], false) << run.out;
    testing::kill_processes_mentioning(dir.path().string());
  }
}

}  // namespace
}  // namespace lumenary
