// Command-line profiles in a real terminal window (xterm under a private Xvfb).
#include <gtest/gtest.h>
#include <signal.h>

#include "core/fs.h"
#include "support/sandbox.h"
#include "support/x_server.h"
#include "wrapper/wrapper_bundle.h"
#include "wrapper/wrapper_support.h"

namespace lumenary {
namespace {

using testing::make_profile;
using testing::process_ended;
using testing::read_text;
using testing::run;
using testing::TempDir;
using testing::wait_until;
using testing::write_script;
using testing::XServer;

// The session's window until a key is pressed: a failure stays readable, a normal end closes it.
TEST(WrapperTerminal, FailureStaysOpenUntilAKeyAndANormalEndCloses) {
  if (!std::filesystem::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
  TempDir dir;
  XServer x(dir.path());
  if (!x.ok()) GTEST_SKIP() << x.why();
  struct Case {
    std::string label;
    std::string tool;  // body of the tool
    bool folder_exists;
    std::vector<std::string> shown;  // what the window holds before the prompt
  };
  const std::vector<Case> cases = {
      {"tool fails",
       "echo 'Unable to connect to the API'\nexit 3\n",
       true,
       {"Unable to connect to the API", "Exited with status 3."}},
      {"missing start folder",
       "echo should-not-run\n",
       false,
       {"Lumenary: launch directory does not exist: "}},
      {"tool ends well", "echo 'all fine'\nexit 0\n", true, {"all fine"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path root = dir / ("case" + std::to_string(n++));
    fs::path exe = write_script(root / "bin" / "tool", c.tool);
    fs::path start = root / "start it's";
    if (c.folder_exists) fs::create_directories(start);
    // The title is the profile's name: set by the session itself, since a terminal named
    // "my-term" gets no title on its command line.
    std::string name = "Bob's $x " + std::to_string(n);
    Profile p = make_profile(AppKind::ClaudeCli, name, (root / "data").string());
    auto bundle = write_wrapper_bundle_for(
        Platform::linux_flavor(),
        StoragePaths::for_home(Flavor::Linux, root / "home", (root / "share").string()), p,
        InstalledApp{AppKind::ClaudeCli, exe.string(), exe.string(), {}});
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();
    fs::path log = root / "session.log";
    fs::path pid_file = root / "terminal.pid";
    fs::path terminal =
        write_script(root / "term" / "my-term",
                     "echo $$ > '" + pid_file.string() + ".new'\nmv '" + pid_file.string() + ".new' '" +
                         pid_file.string() + "'\nexec /usr/bin/xterm -l -lf '" + log.string() + "' \"$@\"\n");
    SpawnOptions env;
    env.env = {{"DISPLAY", x.display()}, {"TERMINAL", terminal.string()}};
    auto launched = run({(*bundle / "Contents/MacOS/LumenaryLauncher").string(), start.string()}, env);
    ASSERT_TRUE(launched.success()) << launched.err;
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
    pid_t pid = std::stoi(read_text(pid_file));
    bool fails = c.label != "tool ends well";
    if (fails) {
      ASSERT_TRUE(wait_until([&] {
        return read_text(log).find("Press any key to close") != std::string::npos;
      })) << read_text(log);
      std::string text = read_text(log);
      for (const std::string& line : c.shown) EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_EQ(text.find("should-not-run"), std::string::npos) << text;
      EXPECT_FALSE(process_ended(pid)) << "the window closed before anyone could read it";
      EXPECT_TRUE(wait_until([&] { return x.has_window_named(name); })) << x.window_tree();
      if (fs::exists("/usr/bin/xdotool")) {
        SpawnOptions display;
        display.env = {{"DISPLAY", x.display()}};
        auto key = run({"/usr/bin/xdotool", "search", "--name", "^Bob's \\$x " + std::to_string(n) + "$",
                        "windowfocus", "--sync", "key", "space"},
                       display);
        // The window may be gone before the key is released, which xdotool reports as an error.
        EXPECT_TRUE(key.success() || key.err.find("BadWindow") != std::string::npos) << key.err;
        EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << "a key press closes the window";
      }
    } else {
      EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << read_text(log);
      std::string text = read_text(log);
      EXPECT_NE(text.find("all fine"), std::string::npos) << text;
      EXPECT_EQ(text.find("Press any key"), std::string::npos) << text;
    }
    ::kill(pid, SIGKILL);
  }
}

// What a user trusts a session window to do: a stop closes it; a program that died with focus
// reporting on does not close it by a focus change; a folder prompt answered with nothing starts
// in the home folder; a tool removed since the launcher was written is named in one line.
TEST(WrapperTerminal, StopsFocusChangesEmptyAnswersAndRemovedTools) {
  if (!std::filesystem::exists("/usr/bin/xterm")) GTEST_SKIP() << "xterm is not installed";
  if (!std::filesystem::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed";
  TempDir dir;
  XServer x(dir.path());
  if (!x.ok()) GTEST_SKIP() << x.why();
  enum class Ends { Closes, HeldUntilAKey };
  struct Case {
    std::string label;
    std::string tool;
    bool pass_folder;    // else the session asks for one in the terminal (no chooser installed)
    bool remove_tool;    // the tool is gone by the time the session starts
    std::string answer;  // xdotool keys typed once the folder prompt shows
    Ends ends;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases = {
      {"stopped",
       "echo 'about to be stopped'\nkill -TERM $$\n",
       true,
       false,
       "",
       Ends::Closes,
       {"about to be stopped"}},
      {"interrupted", "echo 'interrupted'\nexit 130\n", true, false, "", Ends::Closes, {"interrupted"}},
      {"died with focus reporting on",
       "printf '\\033[?1004h\\033[?2004h'\necho 'crashed'\nexit 3\n",
       true,
       false,
       "",
       Ends::HeldUntilAKey,
       {"crashed", "Exited with status 3."}},
      {"empty folder answer",
       "echo \"ran in $PWD\"\nexit 4\n",
       false,
       false,
       "Return",
       Ends::HeldUntilAKey,
       {"Starting in your home folder: ", "ran in "}},
      {"tool removed",
       "echo should-not-run\n",
       true,
       true,
       "",
       Ends::HeldUntilAKey,
       {"Claude Code (CLI) is no longer installed at ", "Exited with status 127."}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path root = dir / ("case" + std::to_string(n++));
    fs::path exe = write_script(root / "tools" / "tool", c.tool);
    fs::path home = root / "home";
    fs::create_directories(home);
    fs::path start = root / "start";
    fs::create_directories(start);
    // Only what the session needs: no folder chooser, no terminal of the table.
    fs::create_directories(root / "bin");
    for (const char* tool : {"bash", "mkdir", "dirname"})
      fs::create_symlink(fs::path("/bin") / tool, root / "bin" / tool);
    std::string name = "Session " + std::to_string(n);
    Profile p = make_profile(AppKind::ClaudeCli, name, (root / "data").string());
    auto bundle = write_wrapper_bundle_for(
        Platform::linux_flavor(), StoragePaths::for_home(Flavor::Linux, home, (root / "share").string()), p,
        InstalledApp{AppKind::ClaudeCli, exe.string(), exe.string(), {}});
    ASSERT_TRUE(bundle.ok()) << bundle.error().display();
    if (c.remove_tool) fs::remove(exe);
    fs::path log = root / "session.log";
    fs::path pid_file = root / "terminal.pid";
    fs::path terminal =
        write_script(root / "term" / "my-term",
                     "echo $$ > '" + pid_file.string() + ".new'\n/bin/mv '" + pid_file.string() + ".new' '" +
                         pid_file.string() + "'\nexec /usr/bin/xterm -l -lf '" + log.string() + "' \"$@\"\n");
    SpawnOptions env;
    env.env = {{"DISPLAY", x.display()},
               {"TERMINAL", terminal.string()},
               {"PATH", (root / "bin").string()},
               {"HOME", home.string()},
               {"XDG_CURRENT_DESKTOP", ""}};
    std::vector<std::string> argv = {(*bundle / "Contents/MacOS/LumenaryLauncher").string()};
    if (c.pass_folder) argv.push_back(start.string());
    auto launched = run(argv, env);
    ASSERT_TRUE(launched.success()) << launched.err;
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
    pid_t pid = std::stoi(read_text(pid_file));
    SpawnOptions display;
    display.env = {{"DISPLAY", x.display()}};
    auto keys = [&](const std::vector<std::string>& words) {
      std::vector<std::string> cmd = {"/usr/bin/xdotool", "search", "--name", "^" + name + "$"};
      cmd.insert(cmd.end(), words.begin(), words.end());
      auto r = run(cmd, display);
      // The window may be gone before the key is released, which xdotool reports as an error.
      EXPECT_TRUE(r.success() || r.err.find("BadWindow") != std::string::npos) << r.err;
    };
    if (!c.answer.empty()) {
      ASSERT_TRUE(wait_until([&] {
        return read_text(log).find("empty for your home folder") != std::string::npos;
      })) << read_text(log);
      ASSERT_TRUE(wait_until([&] { return x.has_window_named(name); })) << x.window_tree();
      keys({"windowfocus", "--sync", "key", c.answer});
    }
    if (c.ends == Ends::Closes) {
      EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << read_text(log);
      std::string text = read_text(log);
      for (const std::string& line : c.shown) EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_EQ(text.find("Press any key"), std::string::npos) << text;
    } else {
      ASSERT_TRUE(wait_until([&] {
        return read_text(log).find("Press any key to close") != std::string::npos;
      })) << read_text(log);
      std::string text = read_text(log);
      for (const std::string& line : c.shown) EXPECT_NE(text.find(line), std::string::npos) << text;
      EXPECT_EQ(text.find("should-not-run"), std::string::npos) << text;
      EXPECT_EQ(text.find("No such file"), std::string::npos) << text;
      if (c.label == "empty folder answer") {
        EXPECT_NE(text.find("ran in " + home.string()), std::string::npos) << text;
      }
      ASSERT_TRUE(wait_until([&] { return x.has_window_named(name); })) << x.window_tree();
      // Focus moves away and back: with focus reporting left on, each move types an escape
      // sequence into the window, which is no key press.
      keys({"windowfocus", "--sync"});
      auto root_window = run({"/usr/bin/xdotool", "search", "--maxdepth", "0", "--name", ""}, display);
      if (!root_window.out.empty()) {
        run({"/usr/bin/xdotool", "windowfocus", "--sync",
             root_window.out.substr(0, root_window.out.find('\n'))},
            display);
      }
      keys({"windowfocus", "--sync"});
      EXPECT_FALSE(wait_until([&] { return process_ended(pid); }, std::chrono::seconds(2)))
          << "a focus change closed the window";
      keys({"windowfocus", "--sync", "key", "space"});
      EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << "a key press closes the window";
    }
    ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace lumenary
