/*
 * Opens a shell command line in a new terminal window. On macOS this goes through the osascript
 * argv, and on Linux through $TERMINAL or a table of known emulators, each with its own argument
 * shape. The same table and resolve_terminal serve three entry points. linux_terminal_argv builds
 * the argv that open_in_terminal spawns detached, find_linux_terminal only reports the program,
 * and linux_terminal_shell_function renders the same logic as a bash function by filling a
 * template. Titles lose their control characters and are also printed as an OSC 0 escape before
 * the command, so emulators that take no title flag still show them.
 */
#include "system_ui/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <utility>

#include "core/fs.h"
#include "core/log.h"
#include "core/shell_quote.h"
#include "process/runner.h"
#include "system_ui/system_ui_flavors.h"

namespace lumenary {

namespace {

// x-terminal-emulator follows the Debian convention (-T title, -e command...), as xterm does.
const std::vector<TerminalEmulator>& emulators() {
  // Order is preference: resolve_terminal takes the first entry found on PATH. An empty exec
  // (kitty, foot) puts bash directly after the other words. ptyxis and wezterm take no title words
  // and rely only on the escape sequence.
  static const std::vector<TerminalEmulator> table = {
      {"x-terminal-emulator", {}, "-T", "", {"-e"}},
      {"gnome-terminal", {}, "--title", "", {"--"}},
      // GNOME Console and Ptyxis, the terminals of current GNOME desktops.
      {"kgx", {}, "--title", "", {"--"}},
      {"ptyxis", {"--new-window"}, "", "", {"--"}},
      {"konsole", {}, "-p", "tabtitle=", {"-e"}},
      {"xfce4-terminal", {}, "--title", "", {"-x"}},
      {"tilix", {}, "-t", "", {"-e"}},
      {"terminator", {}, "-T", "", {"-x"}},
      {"kitty", {}, "--title", "", {}},
      {"alacritty", {}, "--title", "", {"-e"}},
      {"wezterm", {"start"}, "", "", {"--"}},
      {"ghostty", {}, "", "--title=", {"-e"}},
      {"foot", {}, "--title", "", {}},
      {"xterm", {}, "-T", "", {"-e"}},
  };
  return table;
}

// Control characters would end the title's escape sequence early or start another one.
std::string printable_title(const std::string& title) {
  std::string out;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    // Drops bytes below 0x20 and DEL but keeps bytes from 0x80 up, so UTF-8 titles survive; "a\tb"
    // becomes "ab".
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

// A GVariant text literal of a string.
std::string gvariant_string(std::string_view text) {
  // Backslash and apostrophe get a backslash: it's becomes 'it\'s', and "" becomes ''.
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// A path naming an executable file, or a name found as one on path_env; empty otherwise.
std::string runnable_program(const std::string& name, const std::string& path_env) {
  // A bare name is searched on PATH, while anything with a slash is checked as given, relative to
  // the working folder when not absolute.
  if (name.find('/') == std::string::npos) return find_on_path(name, path_env);
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file counts.
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.c_str(), X_OK) == 0) return name;
  return {};
}

const TerminalEmulator* emulator_named(std::string_view file_name) {
  for (const TerminalEmulator& emu : emulators()) {
    // Matching is by file name only, so /opt/x/kitty gets the kitty entry.
    if (emu.program == file_name) return &emu;
  }
  return nullptr;
}

std::string file_name_of(const std::string& program) {
  size_t slash = program.rfind('/');
  // "/usr/bin/xterm" gives "xterm", and a name with no slash is returned unchanged.
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

// Used both for the Result error and for the shell function's notification text.
const std::string_view kNoTerminalText =
    "no terminal emulator found: install one (for example gnome-console, konsole or xterm) or set TERMINAL "
    "to "
    "a terminal program";

std::span<const TerminalEmulator> linux_terminal_emulators() {
  return emulators();
}

std::string linux_session_command(const std::string& command_line, const std::string& title) {
  std::string shown = printable_title(title);
  // A title that is empty after filtering leaves the command line unchanged.
  if (shown.empty()) return command_line;
  // The title is printf's argument, not its format, so a % in it prints as is. Title "build" with
  // "make" gives printf '\033]0;%s\007' 'build'; make.
  return "printf '\\033]0;%s\\007' " + shell_quote(shown) + "; " + command_line;
}

namespace {

struct FoundTerminal {
  std::string program;
  const TerminalEmulator* emu = nullptr;  // null: not in the table
};

// $TERMINAL wins when it can be run, even when it is not in the table (emu stays null). Only when
// it is empty or unrunnable does the table search run. quiet suppresses the log line for an
// unrunnable $TERMINAL.
FoundTerminal resolve_terminal(const std::string& terminal_env, const std::string& path_env, bool quiet) {
  FoundTerminal found;
  if (!terminal_env.empty()) {
    found.program = runnable_program(terminal_env, path_env);
    if (found.program.empty()) {
      if (!quiet) log_line("TERMINAL=" + terminal_env + " cannot be run; trying the usual terminals");
    } else {
      found.emu = emulator_named(file_name_of(found.program));
    }
  }
  if (found.program.empty()) {
    for (const TerminalEmulator& candidate : emulators()) {
      found.program = find_on_path(candidate.program, path_env);
      if (found.program.empty()) continue;
      found.emu = &candidate;
      break;
    }
  }
  return found;
}

}  // namespace

Result<std::string> find_linux_terminal(const std::string& terminal_env, const std::string& path_env) {
  // Quiet, so a mere lookup logs nothing.
  FoundTerminal found = resolve_terminal(terminal_env, path_env, true);
  if (found.program.empty()) return CommandError::other(std::string(kNoTerminalText));
  return found.program;
}

Result<std::vector<std::string>> linux_terminal_argv(const std::string& command_line,
                                                     const std::string& title,
                                                     const std::string& terminal_env,
                                                     const std::string& path_env) {
  auto [program, emu] = resolve_terminal(terminal_env, path_env, false);
  if (program.empty()) return CommandError::other(std::string(kNoTerminalText));
  std::string shown = printable_title(title);
  std::vector<std::string> argv{program};
  // An emulator outside the table is given xterm's "-e" and no title words, and its title comes
  // only from the escape sequence.
  if (emu == nullptr) {
    argv.emplace_back("-e");
  } else {
    for (auto w : emu->lead) argv.emplace_back(w);
    // A flag gives two words, so gnome-terminal with title T yields --title T -- bash -c LINE. A
    // prefix alone gives one word, so ghostty yields --title=T -e bash -c LINE.
    if (!shown.empty() && !emu->title_flag.empty()) {
      argv.emplace_back(emu->title_flag);
      argv.push_back(std::string(emu->title_prefix) + shown);
    } else if (!shown.empty() && !emu->title_prefix.empty()) {
      argv.push_back(std::string(emu->title_prefix) + shown);
    }
    for (auto w : emu->exec) argv.emplace_back(w);
  }
  // The session command also carries the title, so emulators with a title flag get it set twice.
  argv.insert(argv.end(), {"bash", "-c", linux_session_command(command_line, shown)});
  return argv;
}

namespace {

// lumenary_find_program searches as the program does: PATH folders in order, empty entries
// skipped, executable regular files only (command -v would also accept functions, aliases and
// builtins). lumenary_tell_user exists because, started from a menu or a file manager, standard
// error is seen by nobody. gdbus reads each argument as GVariant text, typed: without a service
// to introspect it cannot tell the types itself.
constexpr std::string_view kShellFunctionTemplate = R"sh(lumenary_find_program() {
  local dir candidate
  local -a dirs
  IFS=: read -r -a dirs <<< "${PATH:-}"
  for dir in "${dirs[@]}"; do
    [ -n "$dir" ] || continue
    candidate="${dir%/}/$1"
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
      printf '%s\n' "$candidate"
      return 0
    fi
  done
  return 1
}
lumenary_runnable() {
  if [[ "$1" == */* ]]; then
    [ -f "$1" ] && [ -x "$1" ] && printf '%s\n' "$1"
  else
    lumenary_find_program "$1"
  fi
}
lumenary_tell_user() {
  local summary={{summary}} text={{text}}
  printf '[lumenary] %s\n' "$text" >&2
  if lumenary_find_program notify-send >/dev/null &&
    notify-send --urgency=critical --app-name=Lumenary "$summary" "$text" >/dev/null 2>&1; then
    return 0
  fi
  if lumenary_find_program gdbus >/dev/null &&
    gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
      --method org.freedesktop.Notifications.Notify {{app_name_variant}} 'uint32 0' {{icon_variant}} \
      {{summary_variant}} {{text_variant}} '@as []' '@a{sv} {}' 'int32 -1' >/dev/null 2>&1; then
    return 0
  fi
  if lumenary_find_program zenity >/dev/null &&
    zenity --error --no-markup --title=Lumenary --text="$summary: $text" >/dev/null 2>&1; then
    return 0
  fi
  if lumenary_find_program kdialog >/dev/null; then
    kdialog --title Lumenary --error "$summary: $text" >/dev/null 2>&1 || true
  fi
  return 0
}
lumenary_open_terminal() {
  local title="$1" command_line="$2" program="" name="" candidate
  local control=$'[\001-\037\177]' apos="'" escaped="'\\''"
  local -a cmd
  title="${title//$control/}"
  if [ -n "$title" ]; then
    local quoted="'${title//"$apos"/"$escaped"}'"
    command_line="printf '\\033]0;%s\\007' $quoted; $command_line"
  fi
  if [ -n "${TERMINAL:-}" ]; then
    program="$(lumenary_runnable "$TERMINAL")" || program=""
    if [ -n "$program" ]; then
      name="${program##*/}"
    else
      printf '[lumenary] TERMINAL=%s cannot be run; trying the usual terminals\n' "$TERMINAL" >&2
    fi
  fi
  if [ -z "$program" ]; then
    for candidate in{{candidates}}; do
      if program="$(lumenary_find_program "$candidate")"; then
        name="$candidate"
        break
      fi
    done
  fi
  if [ -z "$program" ]; then
    lumenary_tell_user
    return 1
  fi
  cmd=("$program")
  case "$name" in
{{case_arms}}    *)
      cmd+=(-e)
      ;;
  esac
  "${cmd[@]}" bash -c "$command_line" </dev/null >/dev/null 2>&1 &
  disown 2>/dev/null || true
  return 0
}
)sh";

// Replaces each {{name}} in `text` by its value.
std::string fill(std::string_view text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  // Copies the text between placeholders and appends the value of every key equal to the name.
  // Unknown names vanish and values are not rescanned: "a{{x}}b" with x="1" gives "a1b".
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    size_t close = text.find("}}", open);
    out.append(text, at, open - at);
    std::string_view name = text.substr(open + 2, close - open - 2);
    for (const auto& [key, value] : values) {
      if (key == name) out += value;
    }
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::string quoted_words(std::span<const std::string_view> words) {
  std::string out;
  // Each word is quoted on its own and joined by single spaces.
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + shell_quote(words[i]);
  return out;
}

// One arm of the case over the terminal's file name: its own argument shape.
std::string case_arm(const TerminalEmulator& emu) {
  // Mirrors linux_terminal_argv in shell form: konsole's arm appends -p and then tabtitle= glued
  // to "$title" as one word. $title has already lost its control characters inside the function.
  std::string s = "    " + shell_quote(emu.program) + ")\n";
  if (!emu.lead.empty()) s += "      cmd+=(" + quoted_words(emu.lead) + ")\n";
  if (!emu.title_flag.empty()) {
    s += "      if [ -n \"$title\" ]; then cmd+=(" + shell_quote(emu.title_flag) + " " +
         (emu.title_prefix.empty() ? std::string() : shell_quote(emu.title_prefix)) + "\"$title\"); fi\n";
  } else if (!emu.title_prefix.empty()) {
    s += "      if [ -n \"$title\" ]; then cmd+=(" + shell_quote(emu.title_prefix) + "\"$title\"); fi\n";
  }
  if (!emu.exec.empty()) s += "      cmd+=(" + quoted_words(emu.exec) + ")\n";
  return s + "      ;;\n";
}

}  // namespace

// Each candidate is preceded by a space because the template writes in{{candidates}}. The arms
// follow table order, and the template's own *) arm gives unknown names -e.
std::string linux_terminal_shell_function() {
  const std::string summary = "Lumenary cannot open a terminal";
  const std::string text(kNoTerminalText);
  std::string candidates, arms;
  for (const TerminalEmulator& emu : emulators()) {
    candidates += " " + shell_quote(emu.program);
    arms += case_arm(emu);
  }
  // The gdbus values are GVariant literals that are then shell-quoted, so gdbus receives text such
  // as 'Lumenary', and the icon receives ''.
  return fill(kShellFunctionTemplate, {{"summary", shell_quote(summary)},
                                       {"text", shell_quote(text)},
                                       {"app_name_variant", shell_quote(gvariant_string("Lumenary"))},
                                       {"icon_variant", shell_quote(gvariant_string(""))},
                                       {"summary_variant", shell_quote(gvariant_string(summary))},
                                       {"text_variant", shell_quote(gvariant_string(text))},
                                       {"candidates", candidates},
                                       {"case_arms", arms}});
}

Status open_in_terminal(const Platform& platform, const std::string& command_line, const std::string& title) {
  // The title is ignored on macOS. That argv cannot fail, so it is wrapped in a Result to match
  // the Linux branch.
  auto argv = platform.is_macos()
                  ? Result<std::vector<std::string>>(on_macos::terminal_argv(platform.tools, command_line))
                  : on_linux::terminal_argv(command_line, title);
  if (!argv) return argv.error();
  // Not waited for: the call returns once the process has started.
  auto pid = spawn_detached(*argv);
  if (!pid) return pid.error();
  return ok_status();
}

}  // namespace lumenary
