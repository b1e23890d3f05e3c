/*
 * Opens web addresses and shows files in the desktop's file manager. On macOS both go through the
 * platform's open tool. On Linux, open_external checks the address and hands it to xdg-open.
 * reveal_path asks the file manager over D-Bus through gdbus, in the background, to select the
 * item. If that call fails, or gdbus is absent, it opens the nearest folder with xdg-open.
 * file_uri and show_items_argv build the D-Bus argument, and check_web_address limits what may be
 * opened to http, https and mailto.
 */
#include "launch/desktop_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "process/runner.h"

namespace lumenary {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string xdg_open_tool(const Platform& platform) {
  if (!platform.tools.xdg_open.empty()) return platform.tools.xdg_open;
  return find_on_path("xdg-open");
}

// The folder to open when the file manager cannot select the item: the closest existing
// ancestor that is a folder, so xdg-open never receives a file it might run.
fs::path nearest_folder(fs::path p) {
  std::error_code ec;
  p = p.parent_path();
  while (!p.empty()) {
    if (fs::is_directory(p, ec)) return p;
    // Stops at the root, whose parent is itself, so the loop cannot spin there.
    if (p == p.root_path()) break;
    p = p.parent_path();
  }
  return "/";
}

Status spawn_status(const std::vector<std::string>& argv) {
  auto started = spawn_detached(argv);
  if (!started) return started.error();
  return ok_status();
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (char ch : absolute.native()) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || c == '/') {
      uri += ch;
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

std::vector<std::string> show_items_argv(const std::string& gdbus, const fs::path& absolute) {
  // The URI is percent-encoded, so it cannot break out of the quoted GVariant string.
  return {gdbus,
          "call",
          "--session",
          "--timeout",
          "20",
          "--dest",
          "org.freedesktop.FileManager1",
          "--object-path",
          "/org/freedesktop/FileManager1",
          "--method",
          "org.freedesktop.FileManager1.ShowItems",
          "['" + file_uri(absolute) + "']",
          "''"};
}

Status check_web_address(std::string_view url) {
  // The scheme is everything before the first colon, lowercased; with no colon it stays empty and
  // the address is refused.
  size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string_view::npos) {
    for (char c : url.substr(0, colon)) scheme += ascii_lower(c);
  }
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    std::string_view rest = url.substr(colon + 1);
    ok = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
  } else if (scheme == "mailto") {
    // mailto only needs something after the colon.
    ok = url.size() > colon + 1;
  }
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Control characters, DEL and spaces are refused in every scheme, e.g. an embedded newline.
    if (u < 0x20 || u == 0x7f || c == ' ') ok = false;
  }
  if (!ok) {
    return CommandError::other("refusing to open \"" + std::string(url) +
                               "\": only web addresses (http, https, mailto) can be opened");
  }
  return ok_status();
}

Status open_external(const Platform& platform, const std::string& url) {
  LUMENARY_TRY(check_web_address(url));
  if (platform.is_macos()) return spawn_status({platform.tools.open, url});
  std::string tool = xdg_open_tool(platform);
  if (tool.empty()) return CommandError::io("xdg-open not found on PATH");
  return spawn_status({tool, url});
}

Status reveal_path(const Platform& platform, const std::string& path, const BackgroundRunner& background) {
  if (platform.is_macos()) {
    // A leading dash would be read as an option of open.
    std::string arg = (!path.empty() && path[0] == '-') ? "./" + path : path;
    return spawn_status({platform.tools.open, "-R", arg});
  }
  std::error_code ec;
  // An empty path means the current folder.
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return CommandError::io_errno(ec.value());
  // Removes . and .. so the URI and the fallback folder are built from a plain path.
  absolute = absolute.lexically_normal();
  std::string xdg_open = xdg_open_tool(platform);
  // Built even when xdg-open is missing; the background task then sees an empty program and opens
  // nothing.
  std::vector<std::string> fallback = {xdg_open, path_text(nearest_folder(absolute))};
  std::string gdbus = find_on_path("gdbus");
  if (gdbus.empty()) {
    if (xdg_open.empty()) return CommandError::io("neither gdbus nor xdg-open found on PATH");
    return spawn_status(fallback);
  }
  // The file manager may take a while to start and answer; nobody waits for it.
  background([argv = show_items_argv(gdbus, absolute), fallback] {
    auto run = run_captured(argv);
    // Success means gdbus started and exited zero; a start failure or non-zero exit turns to the
    // folder fallback.
    if (run && run->success()) return;
    log_line("file manager did not show the item, opening its folder instead: " +
             (run ? run->err : run.error().display()));
    if (fallback[0].empty()) return;
    if (auto started = spawn_detached(fallback); !started) log_line(started.error().display());
  });
  return ok_status();
}

}  // namespace lumenary
