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

}  // namespace
}  // namespace lumenary
