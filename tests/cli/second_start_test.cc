// `lumenary` with no arguments while the desktop program runs: it activates the running program
// over the session bus and ends, and starts the desktop program whenever that cannot be done.
// A private dbus-daemon per case, a stand-in owning the application id, and a recording
// stand-in for bin/lumenary-desktop beside a copy of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Escaped: the bus in a folder whose name needs escaping in an address.
enum class Bus { None, Address, Escaped, RuntimeDir, Dead };
enum class Window { None, Answers, Refuses };

struct Case {
  std::string name;
  Bus bus;
  Window window;
  std::vector<std::string> words;
  std::optional<std::string> startup_id;
  std::optional<std::string> token;
  // What the stand-in window recorded ("" when it got no call), with CWD for the folder.
  std::string activation;
  // What the desktop stand-in recorded ("" when it did not run).
  std::string desktop;
};

constexpr int kDesktopExit = 7;

TEST(SecondStart, ActivatesTheRunningWindowOrStartsTheDesktopProgram) {
  std::optional<fs::path> daemon = on_path("dbus-daemon");
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  const char* cli = std::getenv("LUMENARY_CLI");
  ASSERT_NE(cli, nullptr);

  // A copy of the program with a desktop program beside it that records how it was started.
  TempDir tree;
  fs::create_directories(tree / "bin");
  fs::copy_file(cli, tree / "bin" / "lumenary");
  const fs::path desktop_log = tree / "desktop.log";
  testing::write_script(tree / "bin" / "lumenary-desktop",
                        "printf '%s\\n' \"args:$*\" \"startup:${DESKTOP_STARTUP_ID-unset}\" "
                        "\"token:${XDG_ACTIVATION_TOKEN-unset}\" >>'" +
                            desktop_log.string() + "'\nexit " + std::to_string(kDesktopExit) + "\n");
  testing::ScopedEnv program("LUMENARY_CLI", (tree / "bin" / "lumenary").string());
  const std::string cwd = fs::current_path().string();

  const Case cases[] = {
      {"a running window is activated with both tokens",
       Bus::Address,
       Window::Answers,
       {},
       "id-1",
       "tok-1",
       "activate\ncwd CWD\ndesktop-startup-id id-1\nactivation-token tok-1\n--end--\n",
       ""},
      {"without tokens only the folder goes along",
       Bus::Address,
       Window::Answers,
       {},
       std::nullopt,
       std::nullopt,
       "activate\ncwd CWD\n--end--\n",
       ""},
      {"an escaped address",
       Bus::Escaped,
       Window::Answers,
       {},
       std::nullopt,
       "tok-5",
       "activate\ncwd CWD\nactivation-token tok-5\n--end--\n",
       ""},
      {"the bus is found in the runtime folder",
       Bus::RuntimeDir,
       Window::Answers,
       {},
       std::nullopt,
       "tok-2",
       "activate\ncwd CWD\nactivation-token tok-2\n--end--\n",
       ""},
      {"--automation always starts the desktop program",
       Bus::Address,
       Window::Answers,
       {"--automation"},
       std::nullopt,
       std::nullopt,
       "",
       "args:--automation\nstartup:unset\ntoken:unset\n"},
      {"no owner: the desktop program starts with the tokens",
       Bus::Address,
       Window::None,
       {},
       "id-3",
       "tok-3",
       "",
       "args:\nstartup:id-3\ntoken:tok-3\n"},
      {"a window that refuses: the desktop program starts",
       Bus::Address,
       Window::Refuses,
       {},
       "id-4",
       std::nullopt,
       "activate\ncwd CWD\ndesktop-startup-id id-4\n--end--\n",
       "args:\nstartup:id-4\ntoken:unset\n"},
      {"no session bus",
       Bus::None,
       Window::None,
       {},
       std::nullopt,
       std::nullopt,
       "",
       "args:\nstartup:unset\ntoken:unset\n"},
      {"a bus address nobody listens on",
       Bus::Dead,
       Window::None,
       {},
       std::nullopt,
       std::nullopt,
       "",
       "args:\nstartup:unset\ntoken:unset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(desktop_log);
    TempDir runtime;
    fs::path socket = runtime / "bus";
    std::string address = "unix:path=" + socket.string();
    if (c.bus == Bus::Escaped) {
      fs::create_directories(runtime / "a b,c");
      socket = runtime / "a b,c" / "bus";
      address = "unix:path=" + (runtime / "a%20b%2cc" / "bus").string();
    }
    std::optional<testing::Started> bus;
    if (c.bus != Bus::None && c.bus != Bus::Dead) {
      bus.emplace(testing::start(*daemon, {"--session", "--nofork", "--address=" + address}));
      ASSERT_TRUE(testing::wait_for_file(socket)) << "the bus did not start";
    }
    const fs::path record = runtime / "activations";
    std::optional<testing::Started> window;
    if (c.window != Window::None) {
      SpawnOptions options;
      options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
      std::vector<std::string> args = {record.string()};
      if (c.window == Window::Refuses) args.push_back("--refuse");
      window.emplace(testing::start(FAKE_APPLICATION, args, options));
      ASSERT_TRUE(testing::wait_for_file(record.string() + ".ready")) << "the stand-in window did not start";
    }
    std::optional<std::string> bus_variable;
    if (c.bus == Bus::Address || c.bus == Bus::Escaped) bus_variable = address;
    if (c.bus == Bus::Dead) bus_variable = "unix:path=" + (runtime / "nobody").string();
    testing::ScopedEnv given_bus("DBUS_SESSION_BUS_ADDRESS", bus_variable);
    // Where GDBus looks without an address; an empty folder unless the case puts the bus there.
    testing::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().string());
    testing::ScopedEnv startup_id("DESKTOP_STARTUP_ID", c.startup_id);
    testing::ScopedEnv token("XDG_ACTIVATION_TOKEN", c.token);

    TempDir home;
    auto run = testing::run_cli(c.words, testing::home_env(home));
    EXPECT_EQ(run.exit_code, c.desktop.empty() ? 0 : kDesktopExit) << run.err;
    std::string activation = c.activation;
    if (size_t at = activation.find("CWD"); at != std::string::npos) activation.replace(at, 3, cwd);
    EXPECT_EQ(fs::exists(record) ? testing::read_text(record) : "", activation);
    EXPECT_EQ(fs::exists(desktop_log) ? testing::read_text(desktop_log) : "", c.desktop);
  }
}

}  // namespace
}  // namespace lumenary
