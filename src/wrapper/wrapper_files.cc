#include "wrapper/wrapper_files.h"

#include <algorithm>

#include "core/json.h"
#include "core/shell_quote.h"

namespace lumenary {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Lines 3-5 of the desktop launcher and 2-4 of the inner script. "--": a stored folder may begin
// with "-".
std::string isolation_lines(const Profile& profile) {
  std::string s = "mkdir -p -- " + shell_quote(profile.data_dir) + "\n";
  if (auto iso = env_isolation(profile.app_kind, profile.data_dir)) {
    s += "mkdir -p -- " + shell_quote(iso->path) + "\n";
    s += "export " + iso->var + "=" + shell_quote(iso->path) + "\n";
  }
  return s;
}

// Starts the app with its standard error in the launch log (the previous start's kept as .1)
// and watches it for the first seconds: an exit with a failure status in that time is told to
// the user in a desktop notification with the log's last lines, and becomes the launcher's own
// status, which the program that started it reads. An app still running then is left to run.
// 130, 137 and 143 are a stop, restart or login reset. (wait -p needs bash 5.1.)
constexpr std::string_view kWatchFunctions = R"sh(lumenary_gvariant() {
  local text="$1" bs=\\ apos="'" nl=$'\n'
  text="${text//"$bs"/"$bs$bs"}"
  text="${text//"$apos"/"$bs$apos"}"
  text="${text//"$nl"/"${bs}n"}"
  printf "'%s'" "$text"
}
lumenary_notify() {
  if command -v notify-send >/dev/null 2>&1 &&
    notify-send --urgency=critical --app-name=Lumenary "$1" "$2" >/dev/null 2>&1; then
    return 0
  fi
  if command -v gdbus >/dev/null 2>&1; then
    gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
      --method org.freedesktop.Notifications.Notify "'Lumenary'" 'uint32 0' "''" \
      "$(lumenary_gvariant "$1")" "$(lumenary_gvariant "$2")" '@as []' '@a{sv} {}' 'int32 -1' \
      >/dev/null 2>&1 || true
  fi
}
lumenary_watch() {
  local app timer finished="" status lines
  set +e
  mkdir -p -- "${LAUNCH_LOG%/*}"
  if [ -f "$LAUNCH_LOG" ]; then mv -f -- "$LAUNCH_LOG" "$LAUNCH_LOG.1"; fi
  "$@" 2>>"$LAUNCH_LOG" &
  app=$!
  sleep {{seconds}} &
  timer=$!
  wait -n -p finished "$app" "$timer"
  status=$?
  if [ "$finished" != "$app" ]; then
    exit 0
  fi
  kill "$timer" 2>/dev/null
  case "$status" in
    0 | 130 | 137 | 143) exit "$status" ;;
  esac
  lines="$(tail -n 5 -- "$LAUNCH_LOG" 2>/dev/null)"
  lumenary_notify "$PROFILE_NAME did not start" "$APP_NAME exited with status $status.${lines:+$'\n'$lines}"
  exit "$status"
}
)sh";

std::string watch_lines(const Profile& profile, std::string_view launch_log) {
  std::string s = "PROFILE_NAME=" + shell_quote(profile.name) + "\n";
  s += "APP_NAME=" + shell_quote(display_name(profile.app_kind)) + "\n";
  s += "LAUNCH_LOG=" + shell_quote(launch_log) + "\n";
  std::string functions(kWatchFunctions);
  functions.replace(functions.find("{{seconds}}"), 11, std::to_string(kLaunchWatchSeconds));
  return s + functions;
}

constexpr std::string_view kMacCliLauncherTail =
    "/usr/bin/osascript \\\n"
    "  -e 'on run argv' \\\n"
    "  -e '  tell application \"Terminal\"' \\\n"
    "  -e '    set shellCommand to quoted form of (item 1 of argv)' \\\n"
    "  -e '    if (count of argv) is greater than or equal to 3 then' \\\n"
    "  -e '      if (item 3 of argv) is not \"\" then' \\\n"
    "  -e '        set shellCommand to shellCommand & \" \" & quoted form of (item 3 of argv)' \\\n"
    "  -e '      end if' \\\n"
    "  -e '    end if' \\\n"
    "  -e '    set newWindow to do script shellCommand' \\\n"
    "  -e '    set custom title of newWindow to (item 2 of argv)' \\\n"
    "  -e '    activate' \\\n"
    "  -e '  end tell' \\\n"
    "  -e 'end run' \\\n"
    "  -- \"$INNER\" \"$TITLE\" \"$LAUNCH_DIR\"\n";

// The same quoting as shell_quote, done by bash at run time for paths only known then.
constexpr std::string_view kLinuxCliLauncherTail =
    "lumenary_quote() {\n"
    "  local apos=\"'\" escaped=\"'\\\\''\"\n"
    "  printf \"'%s'\" \"${1//\"$apos\"/\"$escaped\"}\"\n"
    "}\n"
    "COMMAND_LINE=\"$(lumenary_quote \"$INNER\")\"\n"
    "if [ -n \"$LAUNCH_DIR\" ]; then\n"
    "  COMMAND_LINE=\"$COMMAND_LINE $(lumenary_quote \"$LAUNCH_DIR\")\"\n"
    "fi\n"
    "COMMAND_LINE=\"$COMMAND_LINE\"{{hold}}\n"
    "lumenary_open_terminal \"$TITLE\" \"$COMMAND_LINE\"\n";

// A failure, of the tool or of the start script before it, stays readable until a key is
// pressed; a normal end and a stop, restart or login reset (SIGINT, SIGKILL, SIGTERM) close the
// window. A program that died may have left focus or paste reporting on, whose sequences would
// read as a key: both are turned off, what is pending is drained, and escape sequences are
// skipped (a lone Escape still counts).
constexpr std::string_view kLinuxSessionHold =
    "; status=$?; case \"$status\" in 0|130|137|143) exit \"$status\" ;; esac; "
    "echo; echo \"Exited with status $status.\"; "
    "printf '\\033[?1004l\\033[?2004l'; "
    "while IFS= read -r -s -n 1 -t 0.1 _; do :; done; "
    "printf 'Press any key to close\u2026'; "
    "while IFS= read -r -s -n 1 key; do "
    "if [ \"$key\" = $'\\033' ] && IFS= read -r -s -n 1 -t 0.05 _; then "
    "while IFS= read -r -s -n 1 -t 0.05 _; do :; done; continue; fi; break; done; "
    "exit \"$status\"";

constexpr std::string_view kMacChooser =
    "  START_DIR=\"$(/usr/bin/osascript \\\n"
    "    -e 'on run argv' \\\n"
    "    -e '  try' \\\n"
    "    -e '    return POSIX path of (choose folder with prompt (item 1 of argv))' \\\n"
    "    -e '  on error number -128' \\\n"
    "    -e '    return \"\"' \\\n"
    "    -e '  end try' \\\n"
    "    -e 'end run' \\\n"
    "    -- \"$PROMPT\")\" || exit 0\n";

// The desktop's own chooser (kdialog first on KDE), else a prompt in the terminal itself.
constexpr std::string_view kLinuxChooser =
    "  if [[ \"${XDG_CURRENT_DESKTOP:-}\" == *KDE* ]] && command -v kdialog >/dev/null 2>&1; then\n"
    "    START_DIR=\"$(kdialog --title \"$PROMPT\" --getexistingdirectory \"$HOME\")\" || exit 0\n"
    "  elif command -v zenity >/dev/null 2>&1; then\n"
    "    START_DIR=\"$(zenity --file-selection --directory --title=\"$PROMPT\")\" || exit 0\n"
    "  elif command -v kdialog >/dev/null 2>&1; then\n"
    "    START_DIR=\"$(kdialog --title \"$PROMPT\" --getexistingdirectory \"$HOME\")\" || exit 0\n"
    "  else\n"
    "    read -r -e -p \"$PROMPT (empty for your home folder): \" START_DIR || exit 0\n"
    "    START_DIR=\"${START_DIR/#\\~/$HOME}\"\n"
    "    if [ -z \"$START_DIR\" ]; then\n"
    "      START_DIR=\"$HOME\"\n"
    "      echo \"Starting in your home folder: $HOME\"\n"
    "    fi\n"
    "  fi\n";

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";  // a bare CR would be read back as a line feed
        break;
      default:
        // XML 1.0 has no way to write other C0 controls, U+FFFE or U+FFFF: they would make the
        // whole property list unreadable, so they become U+FFFD.
        if (u < 0x20 && c != '\t' && c != '\n') {
          out += "\xEF\xBF\xBD";
        } else if (u == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xBE ||
                    static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
          out += "\xEF\xBF\xBD";
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

std::string wrapper_safe_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == ':' || c == '\\') c = '-';
  }
  return out;
}

std::string wrapper_bundle_title(AppKind kind, std::string_view name) {
  return std::string(kind_label(kind)) + " - " + wrapper_safe_name(name);
}

std::string wrapper_bundle_name(AppKind kind, std::string_view name) {
  return wrapper_bundle_title(kind, name) + ".app";
}

std::string wrapper_bundle_file_name(AppKind kind, std::string_view name, std::string_view suffix,
                                     size_t name_max) {
  std::string head = std::string(kind_label(kind)) + " - ";
  std::string safe = wrapper_safe_name(name);
  const size_t fixed = head.size() + suffix.size() + 4;  // ".app"
  if (fixed + safe.size() > name_max) {
    size_t keep = name_max > fixed ? name_max - fixed : 0;
    // Back up to the first byte of a UTF-8 sequence so no character is cut in half.
    while (keep > 0 && (static_cast<unsigned char>(safe[keep]) & 0xC0) == 0x80) --keep;
    safe.resize(keep);
  }
  return head + safe + std::string(suffix) + ".app";
}

fs::path wrapper_bundle_path(const fs::path& wrappers_root, AppKind kind, std::string_view name) {
  return wrappers_root / std::string(kind_id(kind)) / wrapper_bundle_name(kind, name);
}

std::string wrapper_bundle_identifier(AppKind kind, const Uuid& id) {
  std::string id12;
  for (char c : id.to_string()) {
    if (id12.size() == 12) break;
    if (is_ascii_alnum(c)) id12.push_back(c);
  }
  return "com.lumenary.profile." + std::string(kind_id(kind)) + "." + id12;
}

std::optional<EnvIsolation> env_isolation(AppKind kind, std::string_view data_dir) {
  auto spec = isolation(kind);
  if (!spec) return std::nullopt;
  return EnvIsolation{std::string(spec->var),
                      path_text(fs::path(std::string(data_dir)) / std::string(spec->subfolder))};
}

std::string info_plist_text(const Profile& profile) {
  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\">\n";
  s += "<dict>\n";
  s += "    <key>CFBundleDevelopmentRegion</key><string>en</string>\n";
  s += "    <key>CFBundleExecutable</key><string>LumenaryLauncher</string>\n";
  s += "    <key>CFBundleIconFile</key><string>icon</string>\n";
  s += "    <key>CFBundleIdentifier</key><string>" + wrapper_bundle_identifier(profile.app_kind, profile.id) +
       "</string>\n";
  s += "    <key>CFBundleInfoDictionaryVersion</key><string>6.0</string>\n";
  s += "    <key>CFBundleName</key><string>" +
       xml_escape(wrapper_bundle_title(profile.app_kind, profile.name)) + "</string>\n";
  s += "    <key>CFBundleDisplayName</key><string>" + xml_escape(profile.name) + "</string>\n";
  s += "    <key>CFBundlePackageType</key><string>APPL</string>\n";
  s += "    <key>CFBundleShortVersionString</key><string>1.0.0</string>\n";
  s += "    <key>CFBundleVersion</key><string>1</string>\n";
  s += "    <key>LSMinimumSystemVersion</key><string>10.15</string>\n";
  s += "    <key>NSHighResolutionCapable</key><true/>\n";
  s += "    <key>LSUIElement</key><false/>\n";
  s += "</dict>\n";
  s += "</plist>\n";
  return s;
}

Result<std::string> profile_description_text(const Profile& profile, std::string_view executable_path) {
  Json o = Json::object();
  o["appKind"] = kind_id(profile.app_kind);
  o["dataDir"] = profile.data_dir;
  if (auto iso = env_isolation(profile.app_kind, profile.data_dir)) {
    o["envIsolation"] = Json{{"path", iso->path}, {"var", iso->var}};
  } else {
    o["envIsolation"] = nullptr;
  }
  o["executablePath"] = std::string(executable_path);
  o["flavor"] = flavor_id(kind_flavor(profile.app_kind));
  o["profileId"] = profile.id.to_string();
  o["profileName"] = profile.name;
  try {
    return o.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return CommandError::serialization(e.what());
  }
}

std::string wrapper_wm_class(AppKind kind, const Uuid& id) {
  // The identifier's tail, the kind and the id's first twelve letters and digits, joined by "-".
  std::string tail =
      wrapper_bundle_identifier(kind, id).substr(std::string_view("com.lumenary.profile.").size());
  std::replace(tail.begin(), tail.end(), '.', '-');
  return "lumenary-" + tail;
}

std::string desktop_launcher_script(const Profile& profile, std::string_view executable_path,
                                    const std::optional<std::string>& wm_class,
                                    const std::optional<std::string>& launch_log) {
  std::string words = shell_quote(executable_path);
  if (wm_class) words += " --class=" + shell_quote(*wm_class);
  words += " --user-data-dir=" + shell_quote(profile.data_dir) + " \"$@\"\n";
  if (!launch_log) return "#!/bin/bash\nset -e\n" + isolation_lines(profile) + "exec " + words;
  return "#!/bin/bash\nset -e\n" + isolation_lines(profile) + watch_lines(profile, *launch_log) +
         "lumenary_watch " + words;
}

std::vector<std::string> desktop_app_words(const InstalledApp& app, const Profile* profile,
                                           const std::optional<std::string>& wm_class) {
  std::vector<std::string> words;
  if (app.flatpak_id) {
    words = {app.executable_path, "run"};
    words.insert(words.end(), app.flatpak_options.begin(), app.flatpak_options.end());
    if (profile != nullptr) {
      // The sandbox sees none of the home folder unless the app asked for it: the data folder is
      // shared by name, and the variable set inside, where the host's environment does not reach.
      words.push_back("--filesystem=" + profile->data_dir);
      if (auto iso = env_isolation(profile->app_kind, profile->data_dir))
        words.push_back("--env=" + iso->var + "=" + iso->path);
    }
    words.push_back(*app.flatpak_id);
  } else {
    if (!app.exec_env.empty()) {
      words.emplace_back("env");
      words.insert(words.end(), app.exec_env.begin(), app.exec_env.end());
    }
    words.push_back(app.executable_path);
  }
  words.insert(words.end(), app.exec_args.begin(), app.exec_args.end());
  if (profile != nullptr) {
    if (wm_class) words.push_back("--class=" + *wm_class);
    words.push_back("--user-data-dir=" + profile->data_dir);
  }
  return words;
}

std::string desktop_launcher_script_for(const Profile& profile, const InstalledApp& app,
                                        const std::optional<std::string>& wm_class,
                                        const std::optional<std::string>& launch_log) {
  if (!app.flatpak_id && app.exec_env.empty() && app.exec_args.empty())
    return desktop_launcher_script(profile, app.executable_path, wm_class, launch_log);
  std::string words;
  for (const std::string& word : desktop_app_words(app, &profile, wm_class)) words += shell_quote(word) + " ";
  words += "\"$@\"\n";
  if (!launch_log) return "#!/bin/bash\nset -e\n" + isolation_lines(profile) + "exec " + words;
  return "#!/bin/bash\nset -e\n" + isolation_lines(profile) + watch_lines(profile, *launch_log) +
         "lumenary_watch " + words;
}

std::string desktop_watch_command(const Profile& profile, std::string_view launch_log,
                                  const std::vector<std::string>& words) {
  std::string s = "set -e\n" + isolation_lines(profile) + watch_lines(profile, launch_log) + "lumenary_watch";
  for (const std::string& word : words) s += " " + shell_quote(word);
  return s + "\n";
}

std::string cli_launcher_script(Flavor flavor, const Profile& profile, std::string_view terminal_function) {
  std::string s =
      "#!/bin/bash\n"
      "set -e\n"
      "BUNDLE_DIR=\"$(cd \"$(dirname \"$0\")/..\" && pwd)\"\n"
      "INNER=\"$BUNDLE_DIR/Resources/profile-launch.sh\"\n";
  s += "TITLE=" + shell_quote(profile.name) + "\n";
  s += "LAUNCH_DIR=\"${1:-}\"\n";
  if (flavor == Flavor::MacOS) {
    s += kMacCliLauncherTail;
  } else {
    s += terminal_function;
    if (!s.empty() && s.back() != '\n') s.push_back('\n');
    std::string tail(kLinuxCliLauncherTail);
    tail.replace(tail.find("{{hold}}"), 8, shell_quote(kLinuxSessionHold));
    s += tail;
  }
  return s;
}

std::string inner_start_script(Flavor flavor, const Profile& profile, std::string_view executable_path) {
  std::string s = "#!/bin/bash\n" + isolation_lines(profile);
  if (flavor == Flavor::Linux) {
    // Checked before the folder prompt: a tool removed since the launcher was written is one
    // line the user can act on, not bash's own complaint after choosing a folder.
    const std::string exe = shell_quote(executable_path);
    s += "if [ ! -f " + exe + " ] || [ ! -x " + exe + " ]; then\n";
    s += "  echo " +
         shell_quote(std::string(display_name(profile.app_kind)) + " is no longer installed at " +
                     std::string(executable_path)) +
         " >&2\n";
    s += "  exit 127\n";
    s += "fi\n";
  }
  s +=
      "PROMPT=" + shell_quote("Choose a folder to start " + std::string(kind_label(profile.app_kind))) + "\n";
  s += "START_DIR=\"${1:-}\"\n";
  s += "if [ -z \"$START_DIR\" ]; then\n";
  s += flavor == Flavor::MacOS ? kMacChooser : kLinuxChooser;
  s += "fi\n";
  s += "if [ -z \"$START_DIR\" ]; then\n";
  s += "  exit 0\n";
  s += "fi\n";
  s += "if [ ! -d \"$START_DIR\" ]; then\n";
  s += "  echo \"Lumenary: launch directory does not exist: $START_DIR\" >&2\n";
  s += "  exit 1\n";
  s += "fi\n";
  // A folder that exists but cannot be entered must not start the tool somewhere else.
  s += "cd \"$START_DIR\" || exit 1\n";
  s += "exec " + shell_quote(executable_path) + "\n";
  return s;
}

std::string desktop_entry_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  // A leading space would be dropped by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

std::string desktop_exec_quote(std::string_view argument) {
  std::string inner = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') inner.push_back('\\');
    if (c == '%') inner.push_back('%');
    inner.push_back(c);
  }
  inner.push_back('"');
  return desktop_entry_escape(inner);
}

std::string desktop_entry_text(const DesktopEntryFacts& facts) {
  std::string s = "[Desktop Entry]\n";
  s += "Type=Application\n";
  s += "Version=1.0\n";
  s += "Name=" + desktop_entry_escape(facts.title) + "\n";
  s += "Comment=" + desktop_entry_escape(facts.comment) + "\n";
  // GLib looks for the program before it turns "%%" back into "%", so a launcher whose path has
  // a "%" is handed to bash instead, where the doubled sign is only an argument.
  std::string exec = desktop_exec_quote(facts.launcher);
  if (facts.launcher.find('%') != std::string::npos) exec = "/bin/bash " + exec;
  // The launcher takes the start folder as its first argument: a folder dropped on the entry
  // or opened with it.
  if (facts.takes_folder) exec += " %f";
  s += "Exec=" + exec + "\n";
  s += "TryExec=" + desktop_entry_escape(facts.launcher) + "\n";
  if (facts.icon_png) s += "Icon=" + desktop_entry_escape(*facts.icon_png) + "\n";
  s += "Terminal=false\n";
  s += "Categories=Development;\n";
  if (facts.wm_class) s += "StartupWMClass=" + desktop_entry_escape(*facts.wm_class) + "\n";
  s += "X-Lumenary-Profile-Id=" + facts.profile_id + "\n";
  return s;
}

}  // namespace lumenary
