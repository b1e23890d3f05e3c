/*
 * Tests launching a command line in a terminal and choosing a folder through desktop tools. On
 * macOS open_in_terminal drives osascript. On Linux linux_terminal_argv picks $TERMINAL or the
 * first installed program of linux_terminal_emulators(), and wraps the line with
 * linux_session_command, which sets the window title. linux_terminal_shell_function emits a bash
 * function that must pick the same program and words as the C++ code. The folder chooser uses
 * osascript on macOS and zenity, then kdialog, on Linux. Fake tools record their words with
 * record_call and end each record with "--end--", which the waits look for.
 */
#include "system_ui/terminal.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "process/runner.h"
#include "support/sandbox.h"
#include "support/x_server.h"
#include "system_ui/folder_chooser.h"

namespace lumenary {
namespace {

using testing::fake_tool;
using testing::read_text;
using testing::recorded_calls;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_for_file;
using testing::wait_until;
using testing::write_script;
using testing::write_text;
using testing::XServer;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Every shell-special character a command line may carry.
const std::string kTricky =
    R"(printf '%s\n' "say \"hi\"" 'it'\''s' '$HOME' "back\\slash" `echo tick` $((1+2)))";
// What bash prints for kTricky. The escaped quotes, the '\'' idiom, the literal $HOME in single
// quotes, the backslash collapsed inside double quotes, the backtick substitution and the
// arithmetic give "3" as the last line.
const std::string kTrickyOutput = "say \"hi\"\nit's\n$HOME\nback\\slash\ntick\n3\n";

// Puts "-e" before each line, the form osascript takes a multi-line script in; {"a", "b"} becomes
// {"-e", "a", "-e", "b"}.
std::vector<std::string> script_args(std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  for (auto line : lines) {
    out.emplace_back("-e");
    out.emplace_back(line);
  }
  return out;
}

TEST(Terminal, MacOSHandsTheCommandLineToTerminalAsOneWord) {
  TempDir dir;
  Platform p = Platform::macos();
  p.tools.osascript = fake_tool(dir.path(), "osascript", dir / "calls.log").string();
  // The script takes the command from argv after "--", so kTricky travels as one word and needs no
  // AppleScript quoting.
  ASSERT_TRUE(open_in_terminal(p, kTricky).ok());
  // The fake writes "--end--" after the words, and waiting for it means the log is complete before
  // it is parsed.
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

TEST(Terminal, MissingLauncherIsAnIoError) {
  TempDir dir;
  Platform p = Platform::macos();
  p.tools.osascript = (dir / "nothing").string();
  auto r = open_in_terminal(p, "true");
  ASSERT_FALSE(r.ok());
  // A launcher path that does not exist is reported as the Io kind, not as some other failure.
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
}

TEST(Terminal, SessionSetsTheTitleWithAnEscapeSequence) {
  // The title goes to printf as one single-quoted word: its ' becomes '\'' while the double
  // quotes, & and $x stay literal. An empty title leaves the line untouched.
  EXPECT_EQ(linux_session_command("exec 'x'", "Bob's \"R&D\" $x"),
            "printf '\\033]0;%s\\007' 'Bob'\\''s \"R&D\" $x'; exec 'x'");
  EXPECT_EQ(linux_session_command("ls", ""), "ls");
  // Control characters could end the sequence early or start another one.
  EXPECT_EQ(linux_session_command("ls", "\x1b]0;x\x07\n\x7f"), "printf '\\033]0;%s\\007' ']0;x'; ls");
  EXPECT_EQ(linux_session_command("ls", "\x1b\n"), "ls");
  // What bash prints is exactly OSC 0, the title, BEL.
  auto run = run_captured({"/bin/bash", "-c", linux_session_command("echo done", "it's $HOME \\ ok")});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->out,
            "\x1b]0;it's $HOME \\ ok\a"
            "done\n");
}

// The argv each emulator gets, written out by hand from each program's documented options.
struct EmulatorCase {
  // The list index must match linux_terminal_emulators() entry by entry, as checked below. ptyxis
  // and wezterm carry no title word in either list.
  std::string program;
  std::vector<std::string> with_title;  // after the program, before "bash -c LINE"
  std::vector<std::string> without_title;
};

// Order is preference: the test installs each entry together with all later ones and expects that
// entry to be chosen.
const std::vector<EmulatorCase> kEmulatorCases = {
    {"x-terminal-emulator", {"-T", "Hi there", "-e"}, {"-e"}},
    {"gnome-terminal", {"--title", "Hi there", "--"}, {"--"}},
    {"kgx", {"--title", "Hi there", "--"}, {"--"}},
    {"ptyxis", {"--new-window", "--"}, {"--new-window", "--"}},
    {"konsole", {"-p", "tabtitle=Hi there", "-e"}, {"-e"}},
    {"xfce4-terminal", {"--title", "Hi there", "-x"}, {"-x"}},
    {"tilix", {"-t", "Hi there", "-e"}, {"-e"}},
    {"terminator", {"-T", "Hi there", "-x"}, {"-x"}},
    {"kitty", {"--title", "Hi there"}, {}},
    {"alacritty", {"--title", "Hi there", "-e"}, {"-e"}},
    {"wezterm", {"start", "--"}, {"start", "--"}},
    // Ghostty takes its options only as one --key=value word.
    {"ghostty", {"--title=Hi there", "-e"}, {"-e"}},
    {"foot", {"--title", "Hi there"}, {}},
    {"xterm", {"-T", "Hi there", "-e"}, {"-e"}},
};

// Appends the words every emulator ends with: bash -c and the title-setting session line.
std::vector<std::string> with_command(std::vector<std::string> words, const std::string& line,
                                      const std::string& title) {
  words.insert(words.end(), {"bash", "-c", linux_session_command(line, title)});
  return words;
}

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
    // The PATH starts with a folder that does not exist, so the lookup must carry on to later
    // entries.
    std::string path = (dir / "none").string() + ":" + dir.path().string();
    std::string program = (dir / c.program).string();

    auto argv = linux_terminal_argv(kTricky, "Hi there", "", path);
    ASSERT_TRUE(argv.ok());
    std::vector<std::string> expected = {program};
    for (const auto& w : with_command(c.with_title, kTricky, "Hi there")) expected.push_back(w);
    EXPECT_EQ(*argv, expected);

    argv = linux_terminal_argv("true", "", "", path);
    ASSERT_TRUE(argv.ok());
    expected = {program};
    for (const auto& w : with_command(c.without_title, "true", "")) expected.push_back(w);

    // $TERMINAL naming one of the table's programs gets that program's words.
    TempDir own;
    // The fake lives outside PATH and is named by full path. Because its file name matches a table
    // entry, it gets that entry's title words.
    fs::path mine = write_script(own / c.program, "exit 0\n");
    argv = linux_terminal_argv(kTricky, "Hi there", mine.string(), path);
    ASSERT_TRUE(argv.ok());
    expected = {mine.string()};
    for (const auto& w : with_command(c.with_title, kTricky, "Hi there")) expected.push_back(w);
    EXPECT_EQ(*argv, expected);
    EXPECT_EQ(*argv, expected);
  }
}

// A runnable $TERMINAL wins over xterm on PATH whether it is given as a path or as a bare name
// found on PATH. A program outside the table gets only the generic "-e" with no title option.
TEST(Terminal, LinuxTerminalVariableWinsWhenItCanRun) {
  TempDir dir;
  write_script(dir / "xterm", "exit 0\n");
  fs::path mine = write_script(dir / "mine/my-term", "exit 0\n");
  std::string path = dir.path().string() + ":" + (dir / "mine").string();
  const std::vector<std::string> session = {"-e", "bash", "-c", linux_session_command("ls -l", "T")};
  for (const std::string& terminal : {mine.string(), std::string("my-term")}) {
    SCOPED_TRACE(terminal);
    auto argv = linux_terminal_argv("ls -l", "T", terminal, path);
    ASSERT_TRUE(argv.ok());
    std::vector<std::string> expected = {mine.string()};
    expected.insert(expected.end(), session.begin(), session.end());
    EXPECT_EQ(*argv, expected);
  }
}

// A $TERMINAL that cannot run is passed over for the table; with nothing installed the error says
// what to do.
TEST(Terminal, LinuxTerminalVariableThatCannotRunFallsBackToTheList) {
  TempDir dir;
  fs::path xterm = write_script(dir / "bin/xterm", "exit 0\n");
  write_text(dir / "bin/not-exec", "");
  fs::create_directories(dir / "bin/a-folder");
  // None of these values can run: a missing path, a name not on PATH, a non-executable file and a
  // folder (each by path and by name), and a value with a space, which is not split into a command
  // and arguments.
  const std::vector<std::string> terminals = {
      "/nonexistent",  "no-such-terminal-here",         (dir / "bin/not-exec").string(),
      "not-exec",      (dir / "bin/a-folder").string(), "a-folder",
      "my-term --flag"};
  for (const std::string& terminal : terminals) {
    SCOPED_TRACE(terminal);
    auto argv = linux_terminal_argv("ls", "T", terminal, (dir / "bin").string());
    ASSERT_TRUE(argv.ok());
    EXPECT_EQ(*argv, (std::vector<std::string>{xterm.string(), "-T", "T", "-e", "bash", "-c",
                                               linux_session_command("ls", "T")}));
    // Here PATH holds only a folder with no terminals plus empty entries, and the result is the
    // fixed kNoTerminalText error.
    auto none = linux_terminal_argv("ls", "T", terminal, (dir / "bin/a-folder").string() + "::");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().display(), std::string(kNoTerminalText));
    // The check a launch makes before it starts anything agrees with the terminal it would use.
    auto found = find_linux_terminal(terminal, (dir / "bin").string());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, xterm.string());
    auto missing = find_linux_terminal(terminal, (dir / "bin/a-folder").string() + "::");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), CommandError::other(std::string(kNoTerminalText)));
  }
  EXPECT_NE(std::string(kNoTerminalText).find("set TERMINAL"), std::string::npos);
  EXPECT_NE(std::string(kNoTerminalText).find("install"), std::string::npos);

  // open_in_terminal reads TERMINAL and PATH from the environment and returns the same error,
  // without starting anything.
  ScopedEnv term("TERMINAL", "/nonexistent");
  ScopedEnv path("PATH", (dir / "empty").string());
  auto r = open_in_terminal(Platform::linux_flavor(), "true");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::other(std::string(kNoTerminalText)));
}

// A fake terminal that records its words and then runs the command line with real bash.
fs::path recording_terminal(const fs::path& file, const fs::path& log) {
  // "${@: -1}" is bash's slice for the last argument, the session line after bash -c, so the fake
  // records its words and then really runs the line.
  return write_script(file, testing::record_call(log) + "/bin/bash -c \"${@: -1}\"\n");
}

// End to end, the line's output must equal kTrickyOutput, so no quoting layer changed it. "term"
// is not a table name, so the log shows the generic "-e" form.
TEST(Terminal, LinuxCommandLineReachesBashUnchanged) {
  TempDir dir;
  fs::path out = dir / "out.txt";
  std::string line = kTricky + " > '" + out.string() + "'";
  ScopedEnv term("TERMINAL", recording_terminal(dir / "term", dir / "calls.log").string());
  ASSERT_TRUE(open_in_terminal(Platform::linux_flavor(), line, "a title").ok());
  // "3\n" is the last line of kTrickyOutput, so the file is only read once it is complete.
  ASSERT_TRUE(wait_for_file(out, "3\n"));
  EXPECT_EQ(read_text(out), kTrickyOutput);
  ASSERT_TRUE(wait_for_file(dir / "calls.log", "--end--\n"));
  EXPECT_EQ(recorded_calls(dir / "calls.log"),
            (Calls{{"-e", "bash", "-c", linux_session_command(line, "a title")}}));
}

// Real terminals of the table in a private Xvfb: the command line arrives unchanged and the window
// carries the title. Each terminal that is not installed, or cannot run without a GPU or a
// session bus here, is skipped with the reason.
TEST(Terminal, RealTerminalsRunTheLineAndShowTheTitle) {
  TempDir dir;
  XServer x(dir.path());
  if (!x.ok()) GTEST_SKIP() << x.why();
  const std::string title = "Bob's \"R&D\" $x \\ 50%";
  std::vector<std::string> skipped;
  int tested = 0;
  for (const char* program : {"xterm", "xfce4-terminal", "alacritty", "kitty"}) {
    SCOPED_TRACE(program);
    fs::path installed = fs::path("/usr/bin") / program;
    if (!fs::exists(installed)) {
      skipped.push_back(std::string(program) + " (not installed)");
      continue;
    }
    fs::path root = dir / program;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    // XDG_RUNTIME_DIR must be owned by the user with mode 0700, so the permissions are replaced
    // outright.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A symlink in a private bin makes the installed terminal the only one the lookup can find.
    fs::create_symlink(installed, root / "bin" / program);
    fs::path out = root / "out.txt";
    // The window stays until the check is done; the output appears at once, whole.
    fs::path done = root / "done";
    // The output is written to .new and renamed so it appears whole. The loop then keeps the
    // shell, and so the window, alive until the done file exists.
    std::string line = kTricky + " > '" + out.string() + ".new'; mv '" + out.string() + ".new' '" +
                       out.string() + "'; until [ -e '" + done.string() + "' ]; do sleep 0.1; done";
    auto argv = linux_terminal_argv(line, title, "", (root / "bin").string());
    ASSERT_TRUE(argv.ok());
    ASSERT_EQ(argv->front(), (root / "bin" / program).string());
    fs::path err = root / "stderr.txt";
    // bash sends stderr to the file named by $0 and execs the terminal's argv, so the pid is the
    // terminal's and any startup complaint is kept for the skip reason.
    std::vector<std::string> words = {"/bin/bash", "-c", "exec \"$@\" 2>\"$0\"", err.string()};
    words.insert(words.end(), argv->begin(), argv->end());
    SpawnOptions opts;
    // This gives a private home, config and runtime folder, no session bus and software GL, so the
    // terminal does not touch the user's session.
    opts.env = {{"DISPLAY", x.display()},
                {"HOME", (root / "home").string()},
                {"XDG_CONFIG_HOME", (root / "home/.config").string()},
                {"XDG_RUNTIME_DIR", (root / "run").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                {"LIBGL_ALWAYS_SOFTWARE", "1"}};
    auto pid = spawn_detached(words, opts);
    ASSERT_TRUE(pid.ok());
    testing::Started terminal(*pid);
    // The wait ends on output or on the process ending. If the process ended without output, the
    // first 300 bytes of stderr become the skip reason; otherwise the reason is a timeout.
    bool ran = wait_until([&] { return fs::exists(out) || testing::process_ended(*pid); });
    if (!fs::exists(out)) {
      std::string why = read_text(err);
      skipped.push_back(std::string(program) + " (cannot run here: " +
                        (ran ? why.substr(0, 300) : std::string("no output in time")) + ")");
      continue;
    }
    EXPECT_EQ(read_text(out), kTrickyOutput);
    EXPECT_TRUE(wait_until([&] { return x.has_window_named(title); })) << x.window_tree();
    // Creating the done file ends the loop, and the terminal is then expected to exit along with
    // its shell.
    write_text(done, "");
    EXPECT_TRUE(wait_until([&] { return testing::process_ended(*pid); }))
        << "the window closes with its shell";
    ++tested;
  }
  for (const std::string& s : skipped) std::cout << "[ SKIPPED  ] " << s << "\n";
  // The test counts as skipped only when none of the four terminals could run.
  if (tested == 0) GTEST_SKIP() << "no terminal could run here";
}

class ShellFunction : public ::testing::Test {
 protected:
  // Runs the generated function in real bash with only `bin` on PATH.
  CapturedOutput call(const fs::path& bin, const std::string& title, const std::string& line,
                      const std::string& terminal = "") {
    // bash -c takes "bash" as $0, then title and line as $1 and $2, which the appended call passes
    // on to lumenary_open_terminal.
    std::string script = linux_terminal_shell_function() + "lumenary_open_terminal \"$@\"\n";
    SpawnOptions opts;
    opts.env = {{"PATH", bin.string()}, {"TERMINAL", terminal}};
    auto run = run_captured({"/bin/bash", "-c", script, "bash", title, line}, opts);
    EXPECT_TRUE(run.ok());
    // On failure the EXPECT has already marked the test failed, and an empty CapturedOutput is
    // returned so the caller can go on.
    return run.ok() ? *run : CapturedOutput{};
  }
  TempDir dir_;
};

TEST_F(ShellFunction, PassesShellcheck) {
  // The script is written before the skip check, so writing it is exercised even without
  // shellcheck.
  fs::path file = write_script(dir_ / "fn.sh", linux_terminal_shell_function());
  if (!fs::exists("/usr/bin/shellcheck")) GTEST_SKIP() << "shellcheck is not installed";
  auto run = run_captured({"/usr/bin/shellcheck", "-s", "bash", file.string()});
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success()) << run->out;
}

// For each table position, with and without a title, the shell function must run the same program
// with the same words that linux_terminal_argv gives for that PATH and an empty TERMINAL.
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
      fs::remove(log);
      fs::remove(out);
      auto run = call(bin.path(), title, line);
      EXPECT_EQ(run.exit_code, 0) << run.err;
      ASSERT_TRUE(wait_for_file(out, "3\n"));
      EXPECT_EQ(read_text(out), kTrickyOutput);
      ASSERT_TRUE(wait_for_file(log, "--end--\n"));
      auto program = linux_terminal_argv(line, title, "", bin.path().string());
      ASSERT_TRUE(program.ok());
      // The first argv word, the program path, is dropped because a fake records only its
      // arguments.
      std::vector<std::string> words(program->begin() + 1, program->end());
      EXPECT_EQ(recorded_calls(log), Calls{words});
    }
  }
}

TEST_F(ShellFunction, TerminalVariableFirstAndTheListWhenItCannotRun) {
  fs::path log = dir_ / "calls.log";
  fs::path xterm = recording_terminal(dir_ / "xterm", log);
  fs::path mine = recording_terminal(dir_ / "mine/my-term", log);
  fs::path out = dir_ / "out.txt";
  std::string line = "echo ran > '" + out.string() + "'";
  struct Case {
    std::string terminal;
    std::vector<std::string> words;
    bool complains;
  };
  // my-term lives in mine/, which is not on PATH, so by name it cannot run. The failing cases fall
  // back to xterm's title words and warn.
  const std::vector<Case> cases = {
      {mine.string(), {"-e", "bash", "-c", linux_session_command(line, "T")}, false},
      {"/nonexistent", {"-T", "T", "-e", "bash", "-c", linux_session_command(line, "T")}, true},
      {"my-term", {"-T", "T", "-e", "bash", "-c", linux_session_command(line, "T")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.terminal);
    fs::remove(log);
    fs::remove(out);
    auto run = call(dir_.path(), "T", line, c.terminal);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_TRUE(wait_for_file(out, "ran\n"));
    ASSERT_TRUE(wait_for_file(log, "--end--\n"));
    EXPECT_EQ(recorded_calls(log), Calls{c.words});
    // The "cannot be run" warning must appear on stderr only when TERMINAL was passed over.
    EXPECT_EQ(run.err.find("TERMINAL=" + c.terminal + " cannot be run") != std::string::npos, c.complains)
        << run.err;
  }
}

// With no terminal at all the user is told where they look: a notification, else an error box;
// standard error gets the text too and the function fails.
TEST_F(ShellFunction, NothingToOpenTellsTheUser) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> installed;  // fake tools and their exit codes
    std::vector<std::string> called;
  };
  const std::string summary = "Lumenary cannot open a terminal";
  const std::string text(kNoTerminalText);
  const std::vector<Case> cases = {
      {"notify-send", {{"notify-send", 0}, {"zenity", 0}}, {"notify-send"}},
      {"no notification daemon, zenity",
       {{"notify-send", 1}, {"zenity", 0}, {"kdialog", 0}},
       {"notify-send", "zenity"}},
      {"gdbus", {{"gdbus", 0}, {"kdialog", 0}}, {"gdbus"}},
      {"kdialog", {{"kdialog", 0}}, {"kdialog"}},
      {"nothing", {}, {}},
  };
  const std::map<std::string, std::vector<std::string>> words = {
      {"notify-send", {"--urgency=critical", "--app-name=Lumenary", summary, text}},
      {"gdbus",
       {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
        "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify", "'Lumenary'",
        "uint32 0", "''", "'" + summary + "'", "'" + text + "'", "@as []", "@a{sv} {}", "int32 -1"}},
      {"zenity", {"--error", "--no-markup", "--title=Lumenary", "--text=" + summary + ": " + text}},
      {"kdialog", {"--title", "Lumenary", "--error", summary + ": " + text}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir bin;
    fs::path records = bin / "records";
    fs::create_directories(records);
    // One file per call, written at once, so nothing interleaves.
    for (const auto& [tool, code] : c.installed) {
      // Each fake writes its name and arguments, one per line, to records/NAME.PID in a single
      // redirect.
      write_script(bin / "tools" / tool, "printf '%s\\n' \"${0##*/}\" \"$@\" > '" + records.string() +
                                             "'/\"${0##*/}.$$\"\nexit " + std::to_string(code) + "\n");
    }
    // The tools folder must exist even when nothing is installed, since it is the only PATH entry.
    fs::create_directories(bin / "tools");
    // With TERMINAL at a missing path and no terminal on PATH, the function must exit 1 and print
    // the text prefixed "[lumenary] ".
    auto run = call(bin / "tools", "T", "true", "/nonexistent");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("[lumenary] " + text), std::string::npos) << run.err;
    std::vector<std::vector<std::string>> got;
    for (const auto& entry : fs::directory_iterator(records)) {
      std::vector<std::string> lines;
      std::istringstream in(read_text(entry.path()));
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      got.push_back(lines);
    }
    // Directory iteration order is unspecified, so both lists are sorted before comparing.
    std::sort(got.begin(), got.end());
    std::vector<std::vector<std::string>> expected;
    for (const std::string& tool : c.called) {
      std::vector<std::string> w = {tool};
      w.insert(w.end(), words.at(tool).begin(), words.at(tool).end());
      expected.push_back(w);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// The folder chooser.

TEST(FolderChooser, MacOSScriptAndReplies) {
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::optional<std::string> chosen;
    std::optional<std::string> error;
  };
  // Trailing CR, LF and blank lines are trimmed but the path's own trailing slash is kept. A lone
  // newline means cancelled; exit 1 is a failure.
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
    if (c.error) {
      // The fake prints its error on standard error, surrounded by white space.
      write_script(p.tools.osascript,
                   testing::record_call(log) + "printf '  execution error: nope (-1743)\\n' >&2; exit 1\n");
    }
    // The prompt travels after "--" as argv item 1, so its quotes need no escaping in the script.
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
  // -128 is AppleScript's user-cancelled error number. The script returns "" for it, which is the
  // cancelled reply above.
  EXPECT_EQ(script_args(choose_folder_script_lines()),
            (std::vector<std::string>{"-e", "on run argv", "-e", "try", "-e",
                                      "return POSIX path of (choose folder with prompt (item 1 of argv))",
                                      "-e", "on error number -128", "-e", "return \"\"", "-e", "end try",
                                      "-e", "end run"}));
  // A missing osascript is an Io error, not a cancel.
  Platform missing = Platform::macos();
  missing.tools.osascript = "/nonexistent/osascript";
  auto r = choose_folder_with_tools(missing, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Io);
}

TEST(FolderChooser, LinuxUsesZenityThenKdialog) {
  struct Case {
    std::string name;
    std::vector<std::string> installed;
    std::string body;  // after recording the words
    std::vector<std::string> words;
    std::optional<std::string> chosen;
    std::optional<std::string> error;
  };
  // Exit 1, with or without GTK chatter on stderr, means cancelled. Exit 255 fails with the
  // trimmed stderr, a kill by signal 9 is reported as such, and kdialog is used only when zenity
  // is absent.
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
      {"nothing installed", {}, "", {}, std::nullopt, "no folder chooser available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path log = dir / "calls.log";
    for (const std::string& name : c.installed) {
      write_script(dir / name, testing::record_call(log) + c.body);
    }
    ScopedEnv path("PATH", dir.path().string());
    ScopedEnv display("DISPLAY", ":99");
    auto r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
    // At most one recorded call: when zenity is installed, kdialog is never run.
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

// The chooser opens in the folder it is given: zenity takes it as a file name, so it ends in "/";
// kdialog as its start folder. No folder: the tool's own choice.
TEST(FolderChooser, LinuxOpensInTheInitialFolder) {
  struct Case {
    std::string tool;
    std::string initial;
    std::vector<std::string> words;
  };
  // zenity gets --filename with "/" appended unless it is already there, and kdialog gets the
  // folder after --getexistingdirectory. An empty folder adds no word.
  const Case cases[] = {
      {"zenity",
       "/srv/my work",
       {"--file-selection", "--directory", "--title", "Pick", "--filename=/srv/my work/"}},
      {"zenity", "/srv/w/", {"--file-selection", "--directory", "--title", "Pick", "--filename=/srv/w/"}},
      {"zenity", "", {"--file-selection", "--directory", "--title", "Pick"}},
      {"kdialog", "/srv/my work", {"--title", "Pick", "--getexistingdirectory", "/srv/my work"}},
      {"kdialog", "", {"--title", "Pick", "--getexistingdirectory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.initial);
    TempDir dir;
    fs::path log = dir / "calls.log";
    write_script(dir / c.tool, testing::record_call(log) + "echo /srv/chosen\n");
    ScopedEnv path("PATH", dir.path().string());
    ScopedEnv display("DISPLAY", ":99");
    auto r = choose_folder_with_tools(Platform::linux_flavor(), "Pick", c.initial);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, "/srv/chosen");
    EXPECT_EQ(recorded_calls(log), Calls{c.words});
  }
}

// Without DISPLAY and with an empty WAYLAND_DISPLAY, zenity's exit 1 is not read as a cancel. Once
// WAYLAND_DISPLAY is set, the same exit 1 is a cancel.
TEST(FolderChooser, LinuxWithoutADisplayFailsInsteadOfLookingCancelled) {
  TempDir dir;
  write_script(dir / "zenity", "exit 1\n");
  ScopedEnv path("PATH", dir.path().string());
  ScopedEnv x11("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  auto r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
  ASSERT_FALSE(r.ok());
  // The same text as without any chooser: either way the page asks for the folder itself.
  EXPECT_EQ(r.error(), CommandError::other("no folder chooser available"));
  // The display text is the shared kNoFolderChooser constant.
  EXPECT_EQ(r.error().display(), kNoFolderChooser);
  ScopedEnv wayland_on("WAYLAND_DISPLAY", "wayland-0");
  r = choose_folder_with_tools(Platform::linux_flavor(), "Pick");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
}

}  // namespace
}  // namespace lumenary
