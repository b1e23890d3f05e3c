/*
 * Places each profile's launch log at launch-logs/<id>/launch.log under app_support_root and reads
 * back its last lines. last_log_lines reads at most the final 64 KiB and splits it on newlines. It
 * strips a trailing carriage return from each line, drops trailing empty lines and keeps the last
 * `count`.
 */
#include "store/launch_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.h"

namespace lumenary {

fs::path launch_log_dir(const StoragePaths& paths, const Uuid& id) {
  return paths.app_support_root / "launch-logs" / id.to_string();
}

fs::path launch_log_file(const StoragePaths& paths, const Uuid& id) {
  return launch_log_dir(paths, id) / "launch.log";
}

std::vector<std::string> last_log_lines(const fs::path& file, size_t count) {
  // Enough for the lines shown; a program that writes megabytes is read from its end only.
  constexpr off_t kTail = 64 * 1024;
  Fd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // A failed open or stat, or a file that is not regular, yields an empty list instead of an
  // error. O_NONBLOCK stops a pipe from blocking the open.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // For a 100000-byte file, start = 100000 - 65536 = 34464.
  off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string text;
  char buf[8192];
  for (off_t at = start;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
    // Stops at kTail bytes even if the file grew during the read.
    if (text.size() >= static_cast<size_t>(kTail)) break;
  }
  // A cut start may fall inside a line: that partial line is dropped.
  if (start > 0) {
    size_t nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(lossy_utf8(line));
    pos = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

}  // namespace lumenary
