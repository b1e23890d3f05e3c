// The Linux reader of the process table: /proc, where arguments and environment come apart.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/ioctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/text.h"
#include "process/process_table.h"

namespace lumenary {

// ThreadSanitizer follows descriptors through close() alone: a number closed by close_range and
// handed to another thread's open looks to it like one descriptor used by two threads at once.
#if defined(__SANITIZE_THREAD__)
#define LUMENARY_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LUMENARY_THREAD_SANITIZER 1
#endif
#endif

namespace {

// The files of one refill go back together: a run of consecutive descriptors that are all this
// refill's is returned with one close_range call instead of a close each.
class FdBatch {
 public:
  FdBatch() = default;
  FdBatch(const FdBatch&) = delete;
  FdBatch& operator=(const FdBatch&) = delete;
  ~FdBatch() { flush(); }

  bool empty() const { return count_ == 0; }

  void add(int fd) {
    if (count_ == fds_.size()) flush();
    fds_[count_++] = fd;
  }

  void flush() {
    // Mostly ascending already; another thread's close can hand out a lower number in between.
    std::sort(fds_.begin(), fds_.begin() + static_cast<std::ptrdiff_t>(count_));
    for (size_t i = 0; i < count_;) {
      size_t end = i + 1;
      while (end < count_ && fds_[end] == fds_[end - 1] + 1) ++end;
      close_run(fds_[i], fds_[end - 1]);
      i = end;
    }
    count_ = 0;
  }

 private:
  static void close_run(int low, int high) {
#if defined(SYS_close_range) && !defined(LUMENARY_THREAD_SANITIZER)
    if (low < high &&
        ::syscall(SYS_close_range, static_cast<unsigned>(low), static_cast<unsigned>(high), 0U) == 0)
      return;
#endif
    for (int fd = low; fd <= high; ++fd) ::close(fd);
  }

  // Few enough held at once that the program's other descriptors keep low numbers.
  std::array<int, 64> fds_{};
  size_t count_ = 0;
};

// An open that gives way to the batch when the descriptor limit is reached.
int open_in_batch(int dir_fd, const char* path, int flags, FdBatch& batch) {
  int fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  if (fd < 0 && errno == EMFILE && !batch.empty()) {
    batch.flush();
    fd = ::openat(dir_fd, path, flags | O_CLOEXEC);
  }
  if (fd >= 0) batch.add(fd);
  return fd;
}

// Reads a whole /proc file into buf, which only ever grows; none when it cannot be opened or read
// (process gone or hidden). A short read of these files is their end, which saves a read call.
std::optional<std::string_view> read_proc_file(int dir_fd, const char* path, std::string& buf,
                                               FdBatch& batch) {
  int fd = open_in_batch(dir_fd, path, O_RDONLY, batch);
  if (fd < 0) return std::nullopt;
  if (buf.size() < 65536) buf.resize(65536);
  size_t used = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    used += static_cast<size_t>(n);
    if (n == 0 || used < buf.size()) break;
    buf.resize(buf.size() * 2);
  }
  return std::string_view(buf.data(), used);
}

// What a process's stat file says: "pid (comm) state ppid ...".
struct StatLine {
  std::string_view name;
  char state = 0;
  uint32_t ppid = 0;
};

std::optional<StatLine> parse_stat(std::string_view stat) {
  // comm may hold spaces and parentheses, so look for the last ')'.
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 > stat.size())
    return std::nullopt;
  std::string_view after = stat.substr(close + 2);  // "S ppid ..."
  StatLine line;
  line.name = stat.substr(open + 1, close - open - 1);
  line.state = after[0];
  after = after.substr(2);
  auto ppid = parse_u32(after.substr(0, after.find(' ')));
  if (!ppid) return std::nullopt;
  line.ppid = *ppid;
  return line;
}

#if defined(__linux__) && defined(SYS_pidfd_open)
// The first version of the kernel's struct pidfd_info (Linux 6.13), which older C headers lack.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid;
  uint32_t tgid;
  uint32_t ppid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t euid;
  uint32_t egid;
  uint32_t suid;
  uint32_t sgid;
  uint32_t fsuid;
  uint32_t fsgid;
  int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr uint64_t kPidfdInfoPid = 1;

enum class Parent { Found, Gone, Unknown };

// The parent through a pidfd: no path to walk and no line of fifty fields to print, which makes it
// the cheapest of the per-process reads.
Parent parent_by_pidfd(uint32_t pid, FdBatch& batch, uint32_t& ppid) {
  // Out of descriptors too (EMFILE): the stat file is read instead, with room made for it.
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U);
  if (fd < 0) return errno == ESRCH ? Parent::Gone : Parent::Unknown;
  batch.add(static_cast<int>(fd));
  PidfdInfo info{};
  info.mask = kPidfdInfoPid;
  if (::ioctl(static_cast<int>(fd), kPidfdGetInfo, &info) != 0)
    return errno == ESRCH ? Parent::Gone : Parent::Unknown;
  ppid = info.ppid;
  return Parent::Found;
}

// Whether the kernel answers PIDFD_GET_INFO and /proc numbers processes as this process does: a
// /proc of another pid namespace would name other processes than the pidfds.
bool pidfd_parents_usable() {
  static const bool usable = [] {
    char link[32] = {};
    ssize_t n = ::readlink("/proc/self", link, sizeof(link) - 1);
    if (n <= 0 ||
        parse_u32(std::string_view(link, static_cast<size_t>(n))) != static_cast<uint32_t>(::getpid()))
      return false;
    FdBatch batch;
    uint32_t ppid = 0;
    return parent_by_pidfd(static_cast<uint32_t>(::getpid()), batch, ppid) == Parent::Found &&
           ppid == static_cast<uint32_t>(::getppid());
  }();
  return usable;
}
#endif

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

void read_proc_table_into(ProcessTable& table, const std::string& root) {
  size_t used = 0;
  // Entries past `used` keep their strings for the next refill; the end trims them.
  auto next_entry = [&]() -> ProcessEntry& {
    if (used == table.size()) table.emplace_back();
    return table[used++];
  };
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) {
    table.clear();
    return;
  }
  int proc_fd = ::dirfd(dir);
#if defined(__linux__) && defined(SYS_pidfd_open)
  const bool by_pidfd = root == "/proc" && pidfd_parents_usable();
#endif
  FdBatch batch;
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
    // The command line first: only where it is empty (kernel threads, zombies) is the name in
    // the stat file needed, and elsewhere the parent can come from a pidfd.
    auto read_cmdline = read_proc_file(proc_fd, file("/cmdline"), cmdline_buf, batch);
    if (!read_cmdline) continue;
    const std::string_view cmdline = without_trailing_nuls(*read_cmdline);
    std::optional<StatLine> stat;
    bool have_parent = false;
#if defined(__linux__) && defined(SYS_pidfd_open)
    if (by_pidfd && !cmdline.empty()) {
      stat.emplace();
      Parent parent = parent_by_pidfd(*pid, batch, stat->ppid);
      if (parent == Parent::Gone) continue;
      have_parent = parent == Parent::Found;
    }
#endif
    if (!have_parent) {
      auto stat_text = read_proc_file(proc_fd, file("/stat"), stat_buf, batch);
      if (!stat_text) continue;
      stat = parse_stat(*stat_text);
      if (!stat) continue;
    }
    std::string_view env_words;
    if (!cmdline.empty()) {
      // Another user's environment is not readable; `ps` then shows the command line alone too.
      auto environ = read_proc_file(proc_fd, file("/environ"), environ_buf, batch);
      if (environ && !environ->empty() && environ->front() != '\0')
        env_words = without_trailing_nuls(*environ);
      if (!environment_matters(cmdline, env_words)) env_words = {};
    }

    ProcessEntry& entry = next_entry();
    entry.pid = *pid;
    entry.ppid = stat->ppid;
    entry.args.clear();
    entry.env.clear();
    entry.command.clear();
    if (cmdline.empty()) {
      // Kernel threads and zombies have no command line; `ps` shows their name in brackets.
      entry.command.append("[").append(stat->name).append("]");
      if (stat->state == 'Z') entry.command.append(" <defunct>");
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
  batch.flush();
  ::closedir(dir);
  table.resize(used);
}

}  // namespace lumenary
