#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "process/signals.h"

namespace lumenary::on_linux {

void send_signal(uint32_t pid, int sig) {
  (void)::kill(static_cast<pid_t>(pid), sig);
}

bool process_exists(uint32_t pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no /proc to ask: the signal test decides
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  // "pid (comm) S ...": the state follows the last ')', as comm may hold parentheses.
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace lumenary::on_linux
