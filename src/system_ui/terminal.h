// Running a shell command line in a new terminal window.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/platform.h"

namespace lumenary {

// macOS: Terminal through osascript. Linux: $TERMINAL or the first installed emulator.
// Returns at once; only a failure to start the process is an error. The title names the window
// where the terminal can set one (Linux only; Terminal on macOS names its windows itself); an
// empty title sets none.
Status open_in_terminal(const Platform& platform, const std::string& command_line,
                        const std::string& title = "");

// The AppleScript lines handed to osascript, one "-e" word each.
std::span<const std::string_view> terminal_script_lines();

// One Linux terminal emulator and how it runs `bash -c COMMAND_LINE`. Its argv is:
// program, lead..., [title_flag, title_prefix + TITLE], exec..., "bash", "-c", COMMAND_LINE;
// with no title_flag but a prefix the title is the one word title_prefix + TITLE ("--title=T").
struct TerminalEmulator {
  std::string_view program;
  std::vector<std::string_view> lead;
  std::string_view title_flag;  // empty: the emulator cannot set a title from its command line
  std::string_view title_prefix;
  std::vector<std::string_view> exec;
};

// The emulators tried when TERMINAL is not set, in order of preference.
std::span<const TerminalEmulator> linux_terminal_emulators();

// The command line a terminal session runs: command_line, preceded by the escape sequence that
// sets the window title (OSC 0) when the title is not empty, so terminals that got no title on
// their own command line show it too. Control characters are dropped from the title.
std::string linux_session_command(const std::string& command_line, const std::string& title);

// The argv that opens a terminal running linux_session_command(command_line, title).
// `terminal_env` is $TERMINAL: used when it names an executable file (a path, or a name found in
// `path_env`), with the table's words when its file name is one of the table's programs and
// "-e bash -c LINE" otherwise. When it is empty or cannot be run, the first emulator of the table
// found as an executable file in a folder of `path_env` (a PATH value). Fails with Other when none
// is found.
Result<std::vector<std::string>> linux_terminal_argv(const std::string& command_line,
                                                     const std::string& title,
                                                     const std::string& terminal_env,
                                                     const std::string& path_env);

// The text of the bash function `lumenary_open_terminal TITLE COMMAND_LINE`, made from the same
// table and rules as linux_terminal_argv. It starts the terminal in the background and returns 0.
// When no terminal can be run it tells the user where they look (a desktop notification, else an
// error box of zenity or kdialog, and standard error) and returns 1.
std::string linux_terminal_shell_function();

// The terminal a session would open in now ($TERMINAL, else the table's first on PATH): its
// program path, or the error naming what to install. Nothing is started.
Result<std::string> find_linux_terminal(const std::string& terminal_env, const std::string& path_env);

// The error text when no terminal emulator can be found.
extern const std::string_view kNoTerminalText;

}  // namespace lumenary
