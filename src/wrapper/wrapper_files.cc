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
    // A failure, of the tool or of the start script before it, stays readable until a key is
    // pressed; a normal end closes the window.
    "COMMAND_LINE=\"$COMMAND_LINE\"'; status=$?; if [ \"$status\" -ne 0 ]; then echo; "
    "echo \"Exited with status $status.\"; read -n 1 -s -r -p '\\''Press any key to close\u2026'\\''; fi; "
    "exit \"$status\"'\n"
    "lumenary_open_terminal \"$TITLE\" \"$COMMAND_LINE\"\n";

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
    "    read -r -e -p \"$PROMPT: \" START_DIR || exit 0\n"
    "    START_DIR=\"${START_DIR/#\\~/$HOME}\"\n"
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
                                    const std::optional<std::string>& wm_class) {
  std::string exec = "exec " + shell_quote(executable_path);
  if (wm_class) exec += " --class=" + shell_quote(*wm_class);
  return "#!/bin/bash\nset -e\n" + isolation_lines(profile) + exec +
         " --user-data-dir=" + shell_quote(profile.data_dir) + " \"$@\"\n";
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
    s += kLinuxCliLauncherTail;
  }
  return s;
}

std::string inner_start_script(Flavor flavor, const Profile& profile, std::string_view executable_path) {
  std::string s = "#!/bin/bash\n" + isolation_lines(profile);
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
