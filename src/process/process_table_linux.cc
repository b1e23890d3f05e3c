// The Linux reader of the process table: /proc, where arguments and environment come apart.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.h"
#include "process/process_table.h"

namespace lumenary {

namespace {

// Reads a whole /proc file into buf, which only ever grows; none when it cannot be opened or read
// (process gone or hidden). A short read of these files is their end, which saves a read call.
std::optional<std::string_view> read_proc_file(int dir_fd, const char* path, std::string& buf) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (buf.size() < 65536) buf.resize(65536);
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    used += static_cast<size_t>(n);
    if (n == 0 || used < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  ::close(fd);
  return std::string_view(buf.data(), used);
}

// NUL-separated words as `ps` shows them: separated by spaces, trailing NULs dropped.
void append_words(std::string& out, std::string_view nul_separated) {
  while (!nul_separated.empty() && nul_separated.back() == '\0') nul_separated.remove_suffix(1);
  size_t start = out.size();
  out.append(nul_separated);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\0', ' ');
}

std::string_view without_trailing_nuls(std::string_view words) {
  while (!words.empty() && words.back() == '\0') words.remove_suffix(1);
  return words;
}

}  // namespace

ProcessTable read_proc_table() {
  ProcessTable table;
  read_proc_table_into(table);
  return table;
}

void read_proc_table_into(ProcessTable& table) {
  size_t used = 0;
  // Entries past `used` keep their strings for the next refill; the end trims them.
  auto next_entry = [&]() -> ProcessEntry& {
    if (used == table.size()) table.emplace_back();
    return table[used++];
  };
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    table.clear();
    return;
  }
  int proc_fd = ::dirfd(dir);
  // One set of buffers per thread: they only grow, so a refill rarely allocates for reading.
  thread_local std::string stat_buf, cmdline_buf, environ_buf;
  char path[sizeof(dirent::d_name) + 16];
  while (dirent* ent = ::readdir(dir)) {
    auto pid = parse_u32(ent->d_name);
    if (!pid || ent->d_name[0] == '+') continue;
    const size_t name_len = std::strlen(ent->d_name);
    std::memcpy(path, ent->d_name, name_len);
    auto file = [&](std::string_view leaf) {
      std::memcpy(path + name_len, leaf.data(), leaf.size());
      path[name_len + leaf.size()] = '\0';
      return path;
    };
    auto stat = read_proc_file(proc_fd, file("/stat"), stat_buf);
    if (!stat) continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so look for the last ')'.
    size_t open = stat->find('('), close = stat->rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        close + 4 > stat->size())
      continue;
    std::string_view after = stat->substr(close + 2);  // "S ppid ..."
    char state = after[0];
    after = after.substr(2);
    auto ppid = parse_u32(after.substr(0, after.find(' ')));
    if (!ppid) continue;
    auto read_cmdline = read_proc_file(proc_fd, file("/cmdline"), cmdline_buf);
    if (!read_cmdline) continue;
    const std::string_view cmdline = without_trailing_nuls(*read_cmdline);
    std::string_view env_words;
    if (!cmdline.empty()) {
      // Another user's environment is not readable; `ps` then shows the command line alone too.
      auto environ = read_proc_file(proc_fd, file("/environ"), environ_buf);
      if (environ && !environ->empty() && environ->front() != '\0')
        env_words = without_trailing_nuls(*environ);
      if (!environment_matters(cmdline, env_words)) env_words = {};
    }

    ProcessEntry& entry = next_entry();
    entry.pid = *pid;
    entry.ppid = *ppid;
    entry.args.clear();
    entry.env.clear();
    entry.command.clear();
    if (cmdline.empty()) {
      // Kernel threads and zombies have no command line; `ps` shows their name in brackets.
      entry.command.append("[").append(stat->substr(open + 1, close - open - 1)).append("]");
      if (state == 'Z') entry.command.append(" <defunct>");
    } else {
      entry.args.assign(cmdline).push_back('\0');
      if (!env_words.empty()) entry.env.assign(env_words).push_back('\0');
      entry.command.reserve(cmdline.size() + 1 + env_words.size());
      append_words(entry.command, cmdline);
      if (!env_words.empty()) {
        entry.command.push_back(' ');
        append_words(entry.command, env_words);
      }
    }
    if (!is_valid_utf8(entry.command)) entry.command = lossy_utf8(entry.command);
  }
  ::closedir(dir);
  table.resize(used);
}

}  // namespace lumenary
