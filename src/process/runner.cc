#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fs.h"

extern char** environ;

namespace lumenary {
namespace {

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class Attr {
 public:
  Attr() { posix_spawnattr_init(&attr_); }
  ~Attr() { posix_spawnattr_destroy(&attr_); }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::vector<std::string> merged_environment(const SpawnOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : options.env) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
          entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// stdout_fd / stderr_fd: -1 keeps the parent's stream, -2 sends it to /dev/null.
Result<pid_t> spawn(const std::vector<std::string>& argv, const SpawnOptions& options, int stdout_fd,
                    int stderr_fd, bool new_group) {
  if (argv.empty()) return CommandError::io_errno(EINVAL);
  FileActions fa;
  Attr attr;
  posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  auto route = [&](int target, int source) {
    if (source == -2) {
      posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
    } else if (source >= 0) {
      posix_spawn_file_actions_adddup2(fa.get(), source, target);
    } else {
#if defined(__APPLE__)
      posix_spawn_file_actions_addinherit_np(fa.get(), target);
#endif
    }
  };
  route(1, stdout_fd);
  route(2, stderr_fd);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(fa.get(), options.cwd.c_str());

  short flags = 0;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  // The child starts with default signal dispositions and an empty mask, whatever this
  // process blocked or ignored.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  // macOS has no pipe2: a pipe made on another thread is close-on-exec only a moment later, so
  // the child gets exactly the descriptors named above and nothing else.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = 0;
  // glibc and macOS report exec failures (missing file, no permission, bad format) as the result.
  int rc = posix_spawn(&pid, args[0].c_str(), fa.get(), attr.get(), argp.data(), envp.data());
  if (rc != 0) return CommandError::io_errno(rc);
  return pid;
}

using Clock = std::chrono::steady_clock;

// The moment a waited-for child's time is up; none: it may take as long as it likes.
class Deadline {
 public:
  explicit Deadline(const std::optional<std::chrono::milliseconds>& limit) {
    if (limit) at_ = Clock::now() + *limit;
  }
  bool passed() const { return at_ && Clock::now() >= *at_; }
  // For poll: -1 without a limit, else the milliseconds left rounded up (0 once passed).
  int poll_timeout() const {
    if (!at_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
  Clock::duration left() const {
    return at_ ? std::max(*at_ - Clock::now(), Clock::duration::zero()) : Clock::duration::max();
  }

 private:
  std::optional<Clock::time_point> at_;
};

void record_status(int status, CapturedOutput* out, int* code) {
  if (WIFEXITED(status)) {
    if (out) out->exit_code = WEXITSTATUS(status);
    *code = WEXITSTATUS(status);
    return;
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (out) out->term_signal = sig;
  *code = 128 + sig;
}

int wait_blocking(pid_t pid, CapturedOutput* out) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  int code = 0;
  record_status(status, out, &code);
  return code;
}

// Ends a child whose time is up. The child has not been reaped, so its pid (and the group it
// leads) cannot have been reused by anything else.
void kill_child(pid_t pid, bool own_group) {
  if (own_group) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits for the child until the deadline; then kills it (and its group) and reaps it.
int wait_for(pid_t pid, const Deadline& deadline, bool own_group, CapturedOutput* out) {
  if (deadline.poll_timeout() < 0) return wait_blocking(pid, out);
  // No portable way to poll for a child's end: check often at first, then every 50 ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      int code = 0;
      record_status(status, out, &code);
      return code;
    }
    if (got < 0 && errno != EINTR) return -1;
    if (got == 0 && deadline.passed()) {
      kill_child(pid, own_group);
      if (out) out->cut_off = true;
      return wait_blocking(pid, out);
    }
    if (got == 0) {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline.left()));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__APPLE__)
  // The gap before FD_CLOEXEC is closed on the spawn side (POSIX_SPAWN_CLOEXEC_DEFAULT).
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  // Atomically: a child started on another thread meanwhile must not inherit the write end,
  // or the capture would wait for that child's end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return CommandError::io_errno(errno);
  // Its own group: at the time limit the helpers it started (that may hold the pipes) go too.
  auto pid = spawn(argv, options, out_w.get(), err_w.get(), true);
  if (!pid) return pid.error();
  out_w.reset();
  err_w.reset();
  Deadline deadline(options.time_limit);

  CapturedOutput result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[65536];
  bool runaway = false;
  // Time is checked before each read too: a child that never stops writing keeps poll busy.
  while (open_streams > 0 && !runaway && !deadline.passed()) {
    int n = ::poll(fds, 2, deadline.poll_timeout());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // time is up; wait_for kills the group
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        if (sinks[i]->size() > kOutputLimit) runaway = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Streams still open at the time limit: the child, or a helper of it, is holding them.
  if (runaway || open_streams > 0) {
    kill_child(*pid, true);
    result.cut_off = true;
  }
  wait_for(*pid, deadline, true, &result);
  return result;
}

Result<int> run_and_wait(const std::vector<std::string>& argv, ChildOutput output,
                         const SpawnOptions& options) {
  bool discard = output == ChildOutput::Discard;
  auto pid = spawn(argv, options, discard ? -2 : -1, discard ? -2 : -1, discard);
  if (!pid) return pid.error();
  return wait_for(*pid, Deadline(options.time_limit), discard, nullptr);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto pid = spawn(argv, options, -2, -2, true);
  if (!pid) return pid.error();
  pid_t child = *pid;
  std::thread([child] { wait_blocking(child, nullptr); }).detach();
  return child;
}

Result<pid_t> spawn_watched(const std::vector<std::string>& argv, const SpawnOptions& options,
                            std::function<void(int)> on_exit) {
  auto pid = spawn(argv, options, -2, -2, true);
  if (!pid) return pid.error();
  pid_t child = *pid;
  std::thread([child, on_exit = std::move(on_exit)] {
    int code = wait_blocking(child, nullptr);
    if (code >= 0 && on_exit) on_exit(code);
  }).detach();
  return child;
}

std::string_view signal_abbreviation(int sig) {
  // Spelled out because the C library's name table is not portable (sigabbrev_np is glibc's).
  switch (sig) {
#define LUMENARY_SIGNAL(name) \
  case SIG##name:             \
    return #name;
    LUMENARY_SIGNAL(HUP)
    LUMENARY_SIGNAL(INT)
    LUMENARY_SIGNAL(QUIT)
    LUMENARY_SIGNAL(ILL)
    LUMENARY_SIGNAL(TRAP)
    LUMENARY_SIGNAL(ABRT)
    LUMENARY_SIGNAL(BUS)
    LUMENARY_SIGNAL(FPE)
    LUMENARY_SIGNAL(KILL)
    LUMENARY_SIGNAL(USR1)
    LUMENARY_SIGNAL(SEGV)
    LUMENARY_SIGNAL(USR2)
    LUMENARY_SIGNAL(PIPE)
    LUMENARY_SIGNAL(ALRM)
    LUMENARY_SIGNAL(TERM)
    LUMENARY_SIGNAL(CHLD)
    LUMENARY_SIGNAL(CONT)
    LUMENARY_SIGNAL(STOP)
    LUMENARY_SIGNAL(TSTP)
    LUMENARY_SIGNAL(TTIN)
    LUMENARY_SIGNAL(TTOU)
    LUMENARY_SIGNAL(URG)
    LUMENARY_SIGNAL(XCPU)
    LUMENARY_SIGNAL(XFSZ)
    LUMENARY_SIGNAL(VTALRM)
    LUMENARY_SIGNAL(PROF)
    LUMENARY_SIGNAL(WINCH)
#if defined(SIGPOLL) && SIGPOLL == SIGIO
    LUMENARY_SIGNAL(POLL)  // the C library's name where the two are one
#else
    LUMENARY_SIGNAL(IO)
#endif
    LUMENARY_SIGNAL(SYS)
#if defined(SIGSTKFLT)
    LUMENARY_SIGNAL(STKFLT)
#endif
#if defined(SIGPWR)
    LUMENARY_SIGNAL(PWR)
#endif
#if defined(SIGEMT)
    LUMENARY_SIGNAL(EMT)
#endif
#if defined(SIGINFO) && SIGINFO != SIGPWR
    LUMENARY_SIGNAL(INFO)
#endif
#undef LUMENARY_SIGNAL
    default:
      return {};
  }
}

}  // namespace lumenary
