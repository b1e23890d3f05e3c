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
// Returns at once; only a failure to start the process is an error.
Status open_in_terminal(const Platform& platform, const std::string& command_line);
// The same with a window title where the terminal can set one (Linux only; Terminal on macOS
// names its windows itself). An empty title sets none.
Status open_in_terminal(const Platform& platform, const std::string& command_line, const std::string& title);

// The AppleScript lines handed to osascript, one "-e" word each.
std::span<const std::string_view> terminal_script_lines();

// One Linux terminal emulator and how it runs `bash -c COMMAND_LINE`. Its argv is:
// program, lead..., [title_flag, title_prefix + TITLE], exec..., "bash", "-c", COMMAND_LINE.
struct TerminalEmulator {
  std::string_view program;
  std::vector<std::string_view> lead;
  std::string_view title_flag;  // empty: the emulator cannot set a title from its command line
  std::string_view title_prefix;
  std::vector<std::string_view> exec;
};

// The emulators tried when TERMINAL is not set, in order of preference.
std::span<const TerminalEmulator> linux_terminal_emulators();

// The argv that opens a terminal running command_line. `terminal_env` is $TERMINAL (used as
// "$TERMINAL -e bash -c COMMAND_LINE" when not empty); otherwise the first emulator found as an
// executable file in a folder of `path_env` (a PATH value). Fails with Other when none is found.
Result<std::vector<std::string>> linux_terminal_argv(const std::string& command_line,
                                                     const std::string& title,
                                                     const std::string& terminal_env,
                                                     const std::string& path_env);

// The text of the bash function `lumenary_open_terminal TITLE COMMAND_LINE`, made from the same
// table: $TERMINAL first, then the first installed emulator. It starts the terminal in the
// background and returns 0, or prints an error on standard error and returns 1 when none is found.
std::string linux_terminal_shell_function();

// The error text when no terminal emulator can be found.
extern const std::string_view kNoTerminalText;

}  // namespace lumenary
