#include "system_ui/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/shell_quote.h"
#include "process/runner.h"
#include "system_ui/system_ui_flavors.h"

namespace lumenary {

namespace {

// x-terminal-emulator follows the Debian convention (-T title, -e command...), as xterm does.
const std::vector<TerminalEmulator>& emulators() {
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

// Control characters would end the title's escape sequence early or start another one.
std::string printable_title(const std::string& title) {
  std::string out;
  for (char c : title) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) out.push_back(c);
  }
  return out;
}

// A GVariant text literal of a string.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out + "'";
}

// A path naming an executable file, or a name found as one on path_env; empty otherwise.
std::string runnable_program(const std::string& name, const std::string& path_env) {
  if (name.find('/') == std::string::npos) return find_on_path(name, path_env);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.c_str(), X_OK) == 0) return name;
  return {};
}

const TerminalEmulator* emulator_named(std::string_view file_name) {
  for (const TerminalEmulator& emu : emulators()) {
    if (emu.program == file_name) return &emu;
  }
  return nullptr;
}

std::string file_name_of(const std::string& program) {
  size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

}  // namespace

const std::string_view kNoTerminalText =
    "no terminal emulator found: install one (for example xterm) or set TERMINAL to a terminal program";

std::span<const TerminalEmulator> linux_terminal_emulators() {
  return emulators();
}

std::string linux_session_command(const std::string& command_line, const std::string& title) {
  std::string shown = printable_title(title);
  if (shown.empty()) return command_line;
  return "printf '\\033]0;%s\\007' " + shell_quote(shown) + "; " + command_line;
}

Result<std::vector<std::string>> linux_terminal_argv(const std::string& command_line,
                                                     const std::string& title,
                                                     const std::string& terminal_env,
                                                     const std::string& path_env) {
  std::string program;
  const TerminalEmulator* emu = nullptr;
  if (!terminal_env.empty()) {
    program = runnable_program(terminal_env, path_env);
    if (program.empty()) {
      log_line("TERMINAL=" + terminal_env + " cannot be run; trying the usual terminals");
    } else {
      emu = emulator_named(file_name_of(program));
    }
  }
  if (program.empty()) {
    for (const TerminalEmulator& candidate : emulators()) {
      program = find_on_path(candidate.program, path_env);
      if (program.empty()) continue;
      emu = &candidate;
      break;
    }
  }
  if (program.empty()) return CommandError::other(std::string(kNoTerminalText));
  std::string shown = printable_title(title);
  std::vector<std::string> argv{program};
  if (emu == nullptr) {
    argv.emplace_back("-e");
  } else {
    for (auto w : emu->lead) argv.emplace_back(w);
    if (!shown.empty() && !emu->title_flag.empty()) {
      argv.emplace_back(emu->title_flag);
      argv.push_back(std::string(emu->title_prefix) + shown);
    }
    for (auto w : emu->exec) argv.emplace_back(w);
  }
  argv.insert(argv.end(), {"bash", "-c", linux_session_command(command_line, shown)});
  return argv;
}

std::string linux_terminal_shell_function() {
  std::string s;
  // The same search as the program's: PATH folders in order, empty entries skipped, executable
  // regular files only (command -v would also accept functions, aliases and builtins).
  s += "lumenary_find_program() {\n";
  s += "  local dir candidate\n";
  s += "  local -a dirs\n";
  s += "  IFS=: read -r -a dirs <<< \"${PATH:-}\"\n";
  s += "  for dir in \"${dirs[@]}\"; do\n";
  s += "    [ -n \"$dir\" ] || continue\n";
  s += "    candidate=\"${dir%/}/$1\"\n";
  s += "    if [ -f \"$candidate\" ] && [ -x \"$candidate\" ]; then\n";
  s += "      printf '%s\\n' \"$candidate\"\n";
  s += "      return 0\n";
  s += "    fi\n";
  s += "  done\n";
  s += "  return 1\n";
  s += "}\n";
  s += "lumenary_runnable() {\n";
  s += "  if [[ \"$1\" == */* ]]; then\n";
  s += "    [ -f \"$1\" ] && [ -x \"$1\" ] && printf '%s\\n' \"$1\"\n";
  s += "  else\n";
  s += "    lumenary_find_program \"$1\"\n";
  s += "  fi\n";
  s += "}\n";
  // Started from a menu or a file manager, standard error is seen by nobody.
  const std::string summary = "Lumenary cannot open a terminal";
  const std::string text(kNoTerminalText);
  s += "lumenary_tell_user() {\n";
  s += "  local summary=" + shell_quote(summary) + " text=" + shell_quote(text) + "\n";
  s += "  printf '[lumenary] %s\\n' \"$text\" >&2\n";
  s += "  if lumenary_find_program notify-send >/dev/null &&\n";
  s +=
      "    notify-send --urgency=critical --app-name=Lumenary \"$summary\" \"$text\" >/dev/null 2>&1; then\n";
  s += "    return 0\n";
  s += "  fi\n";
  // gdbus reads each argument as GVariant text, typed: without a service to introspect it cannot
  // tell the types itself.
  s += "  if lumenary_find_program gdbus >/dev/null &&\n";
  s += "    gdbus call --session --dest org.freedesktop.Notifications --object-path "
       "/org/freedesktop/Notifications \\\n";
  s += "      --method org.freedesktop.Notifications.Notify " + shell_quote(gvariant_string("Lumenary")) +
       " 'uint32 0' " + shell_quote(gvariant_string("")) + " \\\n";
  s += "      " + shell_quote(gvariant_string(summary)) + " " + shell_quote(gvariant_string(text)) +
       " '@as []' '@a{sv} {}' 'int32 -1' >/dev/null 2>&1; then\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  if lumenary_find_program zenity >/dev/null &&\n";
  s += "    zenity --error --no-markup --title=Lumenary --text=\"$summary: $text\" >/dev/null 2>&1; then\n";
  s += "    return 0\n";
  s += "  fi\n";
  s += "  if lumenary_find_program kdialog >/dev/null; then\n";
  s += "    kdialog --title Lumenary --error \"$summary: $text\" >/dev/null 2>&1 || true\n";
  s += "  fi\n";
  s += "  return 0\n";
  s += "}\n";
  s += "lumenary_open_terminal() {\n";
  s += "  local title=\"$1\" command_line=\"$2\" program=\"\" name=\"\" candidate\n";
  s += "  local control=$'[\\001-\\037\\177]' apos=\"'\" escaped=\"'\\\\''\"\n";
  s += "  local -a cmd\n";
  s += "  title=\"${title//$control/}\"\n";
  s += "  if [ -n \"$title\" ]; then\n";
  s += "    local quoted=\"'${title//\"$apos\"/\"$escaped\"}'\"\n";
  s += "    command_line=\"printf '\\\\033]0;%s\\\\007' $quoted; $command_line\"\n";
  s += "  fi\n";
  s += "  if [ -n \"${TERMINAL:-}\" ]; then\n";
  s += "    program=\"$(lumenary_runnable \"$TERMINAL\")\" || program=\"\"\n";
  s += "    if [ -n \"$program\" ]; then\n";
  s += "      name=\"${program##*/}\"\n";
  s += "    else\n";
  s += "      printf '[lumenary] TERMINAL=%s cannot be run; trying the usual terminals\\n' \"$TERMINAL\" "
       ">&2\n";
  s += "    fi\n";
  s += "  fi\n";
  s += "  if [ -z \"$program\" ]; then\n";
  s += "    for candidate in";
  for (const TerminalEmulator& emu : emulators()) s += " " + shell_quote(emu.program);
  s += "; do\n";
  s += "      if program=\"$(lumenary_find_program \"$candidate\")\"; then\n";
  s += "        name=\"$candidate\"\n";
  s += "        break\n";
  s += "      fi\n";
  s += "    done\n";
  s += "  fi\n";
  s += "  if [ -z \"$program\" ]; then\n";
  s += "    lumenary_tell_user\n";
  s += "    return 1\n";
  s += "  fi\n";
  s += "  cmd=(\"$program\")\n";
  s += "  case \"$name\" in\n";
  for (const TerminalEmulator& emu : emulators()) {
    s += "    " + shell_quote(emu.program) + ")\n";
    if (!emu.lead.empty()) {
      s += "      cmd+=(";
      for (size_t i = 0; i < emu.lead.size(); ++i) s += (i ? " " : "") + shell_quote(emu.lead[i]);
      s += ")\n";
    }
    if (!emu.title_flag.empty()) {
      s += "      if [ -n \"$title\" ]; then cmd+=(" + shell_quote(emu.title_flag) + " " +
           (emu.title_prefix.empty() ? std::string() : shell_quote(emu.title_prefix)) + "\"$title\"); fi\n";
    }
    if (!emu.exec.empty()) {
      s += "      cmd+=(";
      for (size_t i = 0; i < emu.exec.size(); ++i) s += (i ? " " : "") + shell_quote(emu.exec[i]);
      s += ")\n";
    }
    s += "      ;;\n";
  }
  s += "    *)\n";
  s += "      cmd+=(-e)\n";
  s += "      ;;\n";
  s += "  esac\n";
  s += "  \"${cmd[@]}\" bash -c \"$command_line\" </dev/null >/dev/null 2>&1 &\n";
  s += "  disown 2>/dev/null || true\n";
  s += "  return 0\n";
  s += "}\n";
  return s;
}

Status open_in_terminal(const Platform& platform, const std::string& command_line) {
  return open_in_terminal(platform, command_line, "");
}

Status open_in_terminal(const Platform& platform, const std::string& command_line, const std::string& title) {
  auto argv = platform.is_macos()
                  ? Result<std::vector<std::string>>(on_macos::terminal_argv(platform.tools, command_line))
                  : on_linux::terminal_argv(command_line, title);
  if (!argv) return argv.error();
  auto pid = spawn_detached(*argv);
  if (!pid) return pid.error();
  return ok_status();
}

}  // namespace lumenary
