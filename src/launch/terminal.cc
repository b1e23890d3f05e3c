/*
 * Builds and starts the command that opens a new terminal running a shell command line. On macOS
 * it hands osascript an AppleScript that makes Terminal run the line. On Linux,
 * linux_terminal_argv uses $TERMINAL or else the first emulator from a fixed table that is found
 * on PATH. linux_terminal_shell_function turns the same table, in the same order, into a bash
 * function. open_in_terminal resolves a bare program name on PATH and then spawns the terminal
 * detached.
 */
#include "launch/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/shell_quote.h"
#include "process/runner.h"

namespace lumenary {

namespace {

// The command line is given to the script as item 1 of argv after --, not pasted into the script
// text.
constexpr std::array<std::string_view, 6> kTerminalScript = {
    "on run argv", "tell application \"Terminal\"", "do script (item 1 of argv)", "activate", "end tell",
    "end run",
};

// x-terminal-emulator follows the Debian convention (-T title, -e command...), as xterm does.
const std::vector<TerminalEmulator>& emulators() {
  // Table order is preference order. lead words go before the title and exec words after it; kitty
  // and foot take bash with no separator, and konsole's title is a profile value prefixed
  // tabtitle=.
  static const std::vector<TerminalEmulator> table = {
      {"x-terminal-emulator", {}, "-T", "", {"-e"}},
      {"gnome-terminal", {}, "--title", "", {"--"}},
      {"konsole", {}, "-p", "tabtitle=", {"-e"}},
      {"xfce4-terminal", {}, "--title", "", {"-x"}},
      {"kitty", {}, "--title", "", {}},
      {"alacritty", {}, "--title", "", {"-e"}},
      {"wezterm", {"start"}, "", "", {"--"}},
      {"foot", {}, "--title", "", {}},
      {"xterm", {}, "-T", "", {"-e"}},
  };
  return table;
}

std::string getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const std::string_view kNoTerminalText =
    "no terminal emulator found: install one (for example xterm) or set TERMINAL to a terminal program";

std::span<const std::string_view> terminal_script_lines() {
  return kTerminalScript;
}

std::span<const TerminalEmulator> linux_terminal_emulators() {
  return emulators();
}

Result<std::vector<std::string>> linux_terminal_argv(const std::string& command_line,
                                                     const std::string& title,
                                                     const std::string& terminal_env,
                                                     const std::string& path_env) {
  // $TERMINAL bypasses the table; it always gets -e and never a title.
  if (!terminal_env.empty()) return std::vector<std::string>{terminal_env, "-e", "bash", "-c", command_line};
  for (const TerminalEmulator& emu : emulators()) {
    std::string program = find_on_path(emu.program, path_env);
    if (program.empty()) continue;
    std::vector<std::string> argv{program};
    for (auto w : emu.lead) argv.emplace_back(w);
    // A title is added only when one is given and the emulator has a flag, e.g. konsole with title
    // Work gets -p tabtitle=Work.
    if (!title.empty() && !emu.title_flag.empty()) {
      argv.emplace_back(emu.title_flag);
      argv.push_back(std::string(emu.title_prefix) + title);
    }
    for (auto w : emu.exec) argv.emplace_back(w);
    // E.g. gnome-terminal with title T gives: gnome-terminal --title T -- bash -c LINE.
    argv.insert(argv.end(), {"bash", "-c", command_line});
    return argv;
  }
  return CommandError::other(std::string(kNoTerminalText));
}

std::string linux_terminal_shell_function() {
  std::string s;
  s += "lumenary_open_terminal() {\n";
  s += "  local title=\"$1\" command_line=\"$2\"\n";
  s += "  local -a cmd\n";
  s += "  if [ -n \"${TERMINAL:-}\" ]; then\n";
  s += "    cmd=(\"$TERMINAL\" -e bash -c \"$command_line\")\n";
  for (const TerminalEmulator& emu : emulators()) {
    // Each table entry becomes one elif branch, in table order, tested with command -v. Its words
    // are shell-quoted now, while "$title" and "$command_line" stay quoted expansions evaluated
    // when the function runs.
    s += "  elif command -v " + shell_quote(emu.program) + " >/dev/null 2>&1; then\n";
    s += "    cmd=(" + shell_quote(emu.program);
    for (auto w : emu.lead) s += " " + shell_quote(w);
    s += ")\n";
    if (!emu.title_flag.empty()) {
      s += "    if [ -n \"$title\" ]; then cmd+=(" + shell_quote(emu.title_flag) + " " +
           (emu.title_prefix.empty() ? std::string() : shell_quote(emu.title_prefix)) + "\"$title\"); fi\n";
    }
    s += "    cmd+=(";
    for (auto w : emu.exec) s += shell_quote(w) + " ";
    s += "bash -c \"$command_line\")\n";
  }
  s += "  else\n";
  s += "    printf '%s\\n' " + shell_quote("[lumenary] " + std::string(kNoTerminalText)) + " >&2\n";
  s += "    return 1\n";
  s += "  fi\n";
  // The terminal runs in the background with its standard streams cut off; disown detaches it from
  // the calling shell's jobs, and a failing disown is ignored.
  s += "  \"${cmd[@]}\" </dev/null >/dev/null 2>&1 &\n";
  s += "  disown 2>/dev/null || true\n";
  s += "  return 0\n";
  s += "}\n";
  return s;
}

Status open_in_terminal(const Platform& platform, const std::string& command_line) {
  return open_in_terminal(platform, command_line, "");
}

Status open_in_terminal(const Platform& platform, const std::string& command_line, const std::string& title) {
  std::vector<std::string> argv;
  if (platform.is_macos()) {
    argv.push_back(platform.tools.osascript);
    for (auto line : kTerminalScript) {
      argv.emplace_back("-e");
      argv.emplace_back(line);
    }
    argv.emplace_back("--");
    argv.push_back(command_line);
  } else {
    auto found = linux_terminal_argv(command_line, title, getenv_text("TERMINAL"), getenv_text("PATH"));
    if (!found) return found.error();
    argv = std::move(found.value());
  }
  // $TERMINAL may name a program on PATH; the runner does not search PATH itself.
  if (argv[0].find('/') == std::string::npos) {
    std::string resolved = find_on_path(argv[0], getenv_text("PATH"));
    if (resolved.empty()) return CommandError::io("TERMINAL=" + argv[0] + ": " + os_error_text(ENOENT));
    argv[0] = resolved;
  }
  // Spawns without waiting; a terminal that fails after starting is not reported here.
  auto pid = spawn_detached(argv);
  if (!pid) return pid.error();
  return ok_status();
}

}  // namespace lumenary
