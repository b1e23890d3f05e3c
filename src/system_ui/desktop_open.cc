/*
 * Builds file URIs and gdbus argument lists, checks web addresses, and hands opening and revealing
 * to the macOS or Linux code chosen from the platform. open_external refuses an address before any
 * tool is started; reveal_path passes the background runner only to the Linux code.
 */
#include "system_ui/desktop_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "process/runner.h"
#include "system_ui/system_ui_flavors.h"

namespace lumenary {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
  // Each reserved byte becomes '%' and two upper-case hex digits: a space (0x20) gives %20, and
  // the byte 0xC3 gives %C3.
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
  size_t colon = url.find(':');
  std::string scheme;
  // Without a colon the scheme stays empty and the address is refused.
  if (colon != std::string_view::npos) {
    for (char c : url.substr(0, colon)) scheme += ascii_lower(c);
  }
  bool ok = false;
  if (scheme == "http" || scheme == "https") {
    std::string_view rest = url.substr(colon + 1);
    ok = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
  } else if (scheme == "mailto") {
    // mailto needs at least one character after the colon.
    ok = url.size() > colon + 1;
  }
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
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
  return platform.is_macos() ? on_macos::open_external(platform.tools, url)
                             : on_linux::open_external(platform.tools, url);
}

Status reveal_path(const Platform& platform, const std::string& path, const BackgroundRunner& background) {
  return platform.is_macos() ? on_macos::reveal_path(platform.tools, path)
                             : on_linux::reveal_path(platform.tools, path, background);
}

Status spawn_status(const std::vector<std::string>& argv) {
  // Only a failure to start the child is reported; its exit status is never seen.
  auto started = spawn_detached(argv);
  if (!started) return started.error();
  return ok_status();
}

}  // namespace lumenary
