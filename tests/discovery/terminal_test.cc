/*
 * Checks how a command line reaches a terminal window on macOS and Linux, and how a folder is
 * picked with the platform's dialog tools. Each test puts scripted launchers into a temporary
 * folder and points Platform tools, PATH or TERMINAL at them. It then compares the words each
 * launcher recorded with expectations written out by hand. The Linux emulator search is checked
 * twice, through linux_terminal_argv and through the generated bash function, and the two must
 * agree word for word. Several scripts run the line with real bash and write to a file, so the
 * tests wait for that file's last line before reading it.
 */
#include "launch/terminal.h"

#include <gtest/gtest.h>

#include "launch/folder_chooser.h"
#include "process/runner.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::read_text;
using testing::recorded_calls;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_file;
using testing::write_script;
using testing::write_text;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Every shell-special character a command line may carry.
const std::string kTricky =
    R"(printf '%s\n' "say \"hi\"" 'it'\''s' '$HOME' "back\\slash" `echo tick` $((1+2)))";
// What real bash prints for kTricky: the backquotes run echo and give "tick", $((1+2)) gives 3,
// and the single-quoted '$HOME' stays literal. Since "3\n" is the last line, waiting for it means
// all the output has been written.
const std::string kTrickyOutput = "say \"hi\"\nit's\n$HOME\nback\\slash\ntick\n3\n";

// Gives each script line its own "-e" word, the form osascript takes for a multi-line script; for
// example {"a", "b"} becomes {"-e", "a", "-e", "b"}.
std::vector<std::string> script_args(std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  for (auto line : lines) {
    out.emplace_back("-e");
    out.emplace_back(line);
  }
  return out;
}

// The command line goes after "--" as a single argument and the AppleScript reads it as item 1 of
// argv, so it reaches Terminal without any quoting by this code.
TEST(Terminal, MacOSHandsTheCommandLineToTerminalAsOneWord) {
  TempDir dir;
  Platform p = Platform::macos();
  p.tools.osascript = fake_tool(dir.path(), "osascript", dir / "calls.log").string();
  ASSERT_TRUE(open_in_terminal(p, kTricky).ok());
  // The launcher may still be running when open_in_terminal returns, so the log is read only once
  // its end marker is there.
  ASSERT_TRUE(wait_for_file(dir / "calls.log", "--end--\n"));
  std::vector<std::string> expected = {"-e", "on run argv",
                                       "-e", "tell application \"Terminal\"",
                                       "-e", "do script (item 1 of argv)",
                                       "-e", "activate",
                                       "-e", "end tell",
                                       "-e", "end run",
                                       "--", kTricky};
  EXPECT_EQ(recorded_calls(dir / "calls.log"), Calls{expected});
}

// A launcher path that does not exist is reported as an Io error, not as a failure of the launched
// command.
TEST(Terminal, MissingLauncherIsAnIoError) {
  TempDir dir;
  Platform p = Platform::macos();
  p.tools.osascript = (dir / "nothing").string();
  auto r = open_in_terminal(p, "true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);

  // On Linux, a TERMINAL that names a program missing from PATH is also an Io error, and its
  // message must name that program.
  ScopedEnv term("TERMINAL", "no-such-terminal-here");
  ScopedEnv path("PATH", (dir / "empty").string());
  r = open_in_terminal(Platform::linux_flavor(), "true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
  EXPECT_NE(r.error().display().find("no-such-terminal-here"), std::string::npos);
}

// The argv each emulator gets, written out by hand from each program's documented options.
struct EmulatorCase {
  // Name of the emulator as searched on PATH; the test wants the found path, not this bare name,
  // as argv[0].
  std::string program;
  std::vector<std::string> with_title;  // after the program, before "bash -c LINE"
  // The words used when the title is empty; for kitty and foot the list is empty, so "bash"
  // follows the program directly.
  std::vector<std::string> without_title;
};

// Listed in the same order as linux_terminal_emulators(), which LinuxArgvForEachEmulator checks
// index by index, so this order is also the order of preference.
const std::vector<EmulatorCase> kEmulatorCases = {
    {"x-terminal-emulator", {"-T", "Hi there", "-e"}, {"-e"}},
    {"gnome-terminal", {"--title", "Hi there", "--"}, {"--"}},
    {"konsole", {"-p", "tabtitle=Hi there", "-e"}, {"-e"}},
    {"xfce4-terminal", {"--title", "Hi there", "-x"}, {"-x"}},
    {"kitty", {"--title", "Hi there"}, {}},
    {"alacritty", {"--title", "Hi there", "-e"}, {"-e"}},
    {"wezterm", {"start", "--"}, {"start", "--"}},
    {"foot", {"--title", "Hi there"}, {}},
    {"xterm", {"-T", "Hi there", "-e"}, {"-e"}},
};

// Appends the command the emulator runs; for example {"-e"} with "true" gives {"-e", "bash", "-c",
// "true"}.
std::vector<std::string> with_command(std::vector<std::string> words, const std::string& line) {
  words.insert(words.end(), {"bash", "-c", line});
  return words;
}

// For index i, only emulator i and the ones after it are installed, so the search must settle on
// i, the first one present in preference order.
TEST(Terminal, LinuxArgvForEachEmulator) {
  ASSERT_EQ(linux_terminal_emulators().size(), kEmulatorCases.size());
  for (size_t i = 0; i < kEmulatorCases.size(); ++i) {
    const EmulatorCase& c = kEmulatorCases[i];
    SCOPED_TRACE(c.program);
    EXPECT_EQ(linux_terminal_emulators()[i].program, c.program);
    TempDir dir;
    // This one and every less preferred one are installed; this one must win.
    for (size_t j = i; j < kEmulatorCases.size(); ++j)
      write_script(dir / kEmulatorCases[j].program, "exit 0\n");
    // A folder that does not exist comes first on this PATH, so the search has to skip it and go
    // on to the real folder.
    std::string path = (dir / "none").string() + ":" + dir.path().string();
    std::string program = (dir / c.program).string();

    // The arguments are the line, the title, the TERMINAL value and the PATH; an empty third
    // argument means TERMINAL is not set.
    auto argv = linux_terminal_argv(kTricky, "Hi there", "", path);
    ASSERT_TRUE(argv.ok());
    std::vector<std::string> expected = {program};
    for (const auto& w : with_command(c.with_title, kTricky)) expected.push_back(w);
    EXPECT_EQ(*argv, expected);

    // An empty title selects the without_title words; for wezterm both lists are the same, so its
    // title is never passed.
    argv = linux_terminal_argv("true", "", "", path);
    ASSERT_TRUE(argv.ok());
    expected = {program};
    for (const auto& w : with_command(c.without_title, "true")) expected.push_back(w);
    EXPECT_EQ(*argv, expected);
  }
}

// When TERMINAL is set it beats xterm on PATH. Its value is used whole as argv[0] ("my-term
// --flag" is not split at the space), and it gets "-e" before bash.
TEST(Terminal, LinuxTerminalVariableWinsAndNoneFoundSaysWhatToDo) {
  TempDir dir;
  write_script(dir / "xterm", "exit 0\n");
  auto argv = linux_terminal_argv("ls -l", "T", "my-term --flag", dir.path().string());
  ASSERT_TRUE(argv.ok());
  EXPECT_EQ(*argv, (std::vector<std::string>{"my-term --flag", "-e", "bash", "-c", "ls -l"}));

  // The kitty file is written as plain text, not as a script, so it is not picked up. The empty
  // PATH entries from "::" still leave no terminal found, and the error text must equal
  // kNoTerminalText and name both ways out.
  write_text(dir / "kitty-not-exec/kitty", "");
  argv = linux_terminal_argv("ls", "T", "", (dir / "kitty-not-exec").string() + "::");
  ASSERT_FALSE(argv.ok());
  EXPECT_EQ(argv.error().display(), std::string(kNoTerminalText));
  EXPECT_NE(argv.error().display().find("set TERMINAL"), std::string::npos);
  EXPECT_NE(argv.error().display().find("install"), std::string::npos);
}

// A fake terminal that records its words and then runs the command line with real bash.
fs::path recording_terminal(const fs::path& file, const fs::path& log) {
  return write_script(file, testing::record_call(log) + "/bin/bash -c \"${@: -1}\"\n");
}

// The line ends with a redirect so the test can read what bash printed. The recorded words show
// that a TERMINAL program gets no title words, even though a title is passed here.
TEST(Terminal, LinuxCommandLineReachesBashUnchanged) {
  TempDir dir;
  fs::path out = dir / "out.txt";
  std::string line = kTricky + " > '" + out.string() + "'";
  ScopedEnv term("TERMINAL", recording_terminal(dir / "term", dir / "calls.log").string());
  ASSERT_TRUE(open_in_terminal(Platform::linux_flavor(), line, "ignored title").ok());
  ASSERT_TRUE(wait_for_file(out, "3\n"));
  EXPECT_EQ(read_text(out), kTrickyOutput);
  EXPECT_EQ(recorded_calls(dir / "calls.log"), (Calls{{"-e", "bash", "-c", line}}));
}

// Each test gets its own temporary folder in dir_ for scripts, logs and output files.
class ShellFunction : public ::testing::Test {
 protected:
  // Runs the generated function in real bash with only `bin` on PATH.
  CapturedOutput call(const fs::path& bin, const std::string& title, const std::string& line,
                      const std::string& terminal = "") {
    // Appends a call to the generated function that passes on the script's positional arguments.
    std::string script = linux_terminal_shell_function() + "lumenary_open_terminal \"$@\"\n";
    SpawnOptions opts;
    opts.env = {{"PATH", bin.string()}, {"TERMINAL", terminal}};
    // "bash" fills $0 for the -c script, so the title and the line become $1 and $2 of the
    // function.
    auto run = run_captured({"/bin/bash", "-c", script, "bash", title, line}, opts);
    EXPECT_TRUE(run.ok());
    // On a start failure an empty CapturedOutput is returned, so the caller's checks fail instead
    // of reading an error as a result.
    return run.ok() ? *run : CapturedOutput{};
  }
  TempDir dir_;
};

TEST_F(ShellFunction, PassesShellcheck) {
  fs::path file = write_script(dir_ / "fn.sh", linux_terminal_shell_function());
  // The check runs only where shellcheck is installed at this path; on other machines the test is
  // skipped, not failed.
  if (!fs::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  auto run = run_captured({"/usr/bin/shellcheck", "-s", "bash", file.string()});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success()) << run->out;
}

// Every emulator is tried both with a title and with an empty title, and the words the shell
// function passes must match what linux_terminal_argv builds for the same PATH.
TEST_F(ShellFunction, PicksTheSameEmulatorAndWordsAsTheProgram) {
  for (size_t i = 0; i < kEmulatorCases.size(); ++i) {
    const EmulatorCase& c = kEmulatorCases[i];
    SCOPED_TRACE(c.program);
    TempDir bin;
    fs::path log = bin / "calls.log";
    for (size_t j = i; j < kEmulatorCases.size(); ++j)
      recording_terminal(bin / kEmulatorCases[j].program, log);
    fs::path out = bin / "out.txt";
    std::string line = kTricky + " > '" + out.string() + "'";
    for (const std::string& title : {std::string("Hi there"), std::string()}) {
      // Both files are removed before each run so the waits below cannot be satisfied by the
      // previous title's run.
      fs::remove(log);
      fs::remove(out);
      auto run = call(bin.path(), title, line);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      ASSERT_TRUE(wait_for_file(out, "3\n"));
      EXPECT_EQ(read_text(out), kTrickyOutput);
      ASSERT_TRUE(wait_for_file(log, "--end--\n"));
      auto program = linux_terminal_argv(line, title, "", bin.path().string());
      ASSERT_TRUE(program.ok());
      // argv[0] is dropped because the recording script logs only the words after its own name.
      std::vector<std::string> words(program->begin() + 1, program->end());
      EXPECT_EQ(recorded_calls(log), Calls{words});
    }
  }
}

// TERMINAL points at my-term outside bin, yet it wins over the xterm that is on PATH, and it gets
// the same "-e bash -c LINE" words as in the C++ search.
TEST_F(ShellFunction, TerminalVariableFirstAndAClearErrorWhenNothingIsInstalled) {
  fs::path log = dir_ / "calls.log";
  recording_terminal(dir_ / "xterm", log);
  fs::path mine = recording_terminal(dir_ / "mine/my-term", log);
  fs::path out = dir_ / "out.txt";
  std::string line = "echo ran > '" + out.string() + "'";
  auto run = call(dir_.path(), "T", line, mine.string());
  EXPECT_EQ(run.exit_code, 0);
  ASSERT_TRUE(wait_for_file(out, "ran\n"));
  ASSERT_TRUE(wait_for_file(log, "--end--\n"));
  EXPECT_EQ(recorded_calls(log), (Calls{{"-e", "bash", "-c", line}}));

  // With no emulator on PATH and TERMINAL empty, the function exits with 1 and tells the user to
  // set TERMINAL.
  run = call(dir_ / "empty", "T", "true");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("set TERMINAL"), std::string::npos) << run.err;
}

// The folder chooser.

TEST(FolderChooser, MacOSScriptAndReplies) {
  // One osascript reply: what it prints, its exit code, and the folder or error that
  // choose_folder_with_tools should return.
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::optional<std::string> chosen;
    std::optional<std::string> error;
  };
  // The first case shows that trailing "\r\n\n" is removed while inner spaces and the final slash
  // stay. The second is the empty answer from the script's error branch, which counts as no
  // choice, not as an error.
  const std::vector<Case> cases = {
      {"chosen, spaces kept", "/Users/a/My Projects/\r\n\n", 0, "/Users/a/My Projects/", std::nullopt},
      {"cancelled", "\n", 0, std::nullopt, std::nullopt},
      {"failed", "", 1, std::nullopt, "folder picker failed: execution error: nope (-1743)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Platform p = Platform::macos();
    fs::path log = dir / "calls.log";
    p.tools.osascript = fake_tool(dir.path(), "osascript", log, c.out, c.exit_code).string();
    // For the error case the script is replaced. The expected error shows that the stderr text is
    // trimmed and gets the "folder picker failed: " prefix.
    if (c.error) {
      // The fake prints its error on standard error, surrounded by white space.
      write_script(p.tools.osascript,
                   testing::record_call(log) + "printf '  execution error: nope (-1743)\\n' >&2; exit 1\n");
    }
    // The prompt holds both kinds of quote, and it must reach osascript as one argument after
    // "--", unchanged.
    auto r = choose_folder_with_tools(p, "Pick 'one' \"now\"");
    auto expected = script_args(choose_folder_script_lines());
    expected.insert(expected.end(), {"--", "Pick 'one' \"now\""});
    EXPECT_EQ(recorded_calls(log), Calls{expected});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CommandError::other(*c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, c.chosen);
    }
  }
  // Fixes the exact AppleScript text: a return with an empty string from the error branch is what
  // makes the cancelled case above read as no choice.
  EXPECT_EQ(script_args(choose_folder_script_lines()),
            (std::vector<std::string>{"-e", "on run argv", "-e", "try", "-e",
                                      "return POSIX path of (choose folder with prompt (item 1 of argv))",
                                      "-e", "on error number -128", "-e", "return \"\"", "-e", "end try",
                                      "-e", "end run"}));
  // A missing osascript is an Io error, kept apart from the "folder picker failed" errors above.
  Platform missing = Platform::macos();
  missing.tools.osascript = "/nonexistent/osascript";
  auto r = choose_folder_with_tools(missing, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
}

TEST(FolderChooser, LinuxUsesZenityThenKdialog) {
  // One Linux setup: which tools are on PATH, what each one does after recording its words, the
  // words expected in the log, and the expected folder or error.
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::string body;  // after recording the words
    std::vector<std::string> words;
    std::optional<std::string> chosen;
    std::optional<std::string> error;
  };
  // zenity is chosen over kdialog when both are present, so only one call is logged. Exit 1 counts
  // as cancel even with stderr noise, exit 255 is an error carrying the trimmed stderr, and a kill
  // by signal is reported by number. kdialog alone is used with its own word order, and with
  // neither tool the error says what to install.
  const std::vector<Case> cases = {
      {"zenity chosen",
       {"zenity", "kdialog"},
       "echo '/home/a/My Work'\n",
       {"--file-selection", "--directory", "--title", "Pick"},
       "/home/a/My Work",
       std::nullopt},
      {"zenity cancelled",
       {"zenity"},
       "exit 1\n",
       {"--file-selection", "--directory", "--title", "Pick"},
       std::nullopt,
       std::nullopt},
      {"zenity cancelled with gtk chatter",
       {"zenity"},
       "echo 'Gtk-Message: mapped without parent' >&2; exit 1\n",
       {"--file-selection", "--directory", "--title", "Pick"},
       std::nullopt,
       std::nullopt},
      {"zenity failed",
       {"zenity"},
       "echo ' cannot open display ' >&2; exit 255\n",
       {"--file-selection", "--directory", "--title", "Pick"},
       std::nullopt,
       "folder picker failed: cannot open display"},
      {"zenity killed",
       {"zenity"},
       "kill -9 $$\n",
       {"--file-selection", "--directory", "--title", "Pick"},
       std::nullopt,
       "folder picker failed: ended by signal 9"},
      {"kdialog chosen",
       {"kdialog"},
       "echo /srv/x\n",
       {"--title", "Pick", "--getexistingdirectory"},
       "/srv/x",
       std::nullopt},
      {"nothing installed",
       {},
       "",
       {},
       std::nullopt,
       "folder picker failed: no folder chooser found; install zenity or kdialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path log = dir / "calls.log";
    for (const std::string& name : c.installed) {
      write_script(dir / name, testing::record_call(log) + c.body);
    }
    ScopedEnv path("PATH", dir.path().string());
    // A display is set so these cases get past the display check tested below.
    ScopedEnv display("DISPLAY", ":99");
    auto r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
    // With no tool installed nothing is run, so the log is never written.
    EXPECT_EQ(recorded_calls(log), c.installed.empty() ? Calls{} : Calls{c.words});
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CommandError::other(*c.error));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, c.chosen);
    }
  }
}

// Without a display, zenity's exit 1 would look the same as a cancel, so the chooser has to fail
// with its own message instead. WAYLAND_DISPLAY set to an empty string counts as unset.
TEST(FolderChooser, LinuxWithoutADisplayFailsInsteadOfLookingCancelled) {
  TempDir dir;
  write_script(dir / "zenity", "exit 1\n");
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv x11("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  auto r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            CommandError::other(
                "folder picker failed: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)"));
  // Once a Wayland display is named, the same exit 1 is read as a plain cancel.
  ScopedEnv wayland_on("WAYLAND_DISPLAY", "wayland-0");
  r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace lumenary
