#include "process/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

int wait_for(pid_t pid, CapturedOutput* out) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) {
    if (out) out->exit_code = WEXITSTATUS(status);
    return WEXITSTATUS(status);
  }
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (out) out->term_signal = sig;
  return 128 + sig;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  // Not pipe2: macOS lacks it. Children are spawned with their own dup2 copies only.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return CommandError::io_errno(errno);
  auto pid = spawn(argv, options, out_w.get(), err_w.get(), false);
  if (!pid) return pid.error();
  out_w.reset();
  err_w.reset();

  CapturedOutput result;
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  char buf[65536];
  while (open_streams > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  wait_for(*pid, &result);
  return result;
}

Result<int> run_and_wait(const std::vector<std::string>& argv, ChildOutput output,
                         const SpawnOptions& options) {
  int target = output == ChildOutput::Discard ? -2 : -1;
  auto pid = spawn(argv, options, target, target, false);
  if (!pid) return pid.error();
  return wait_for(*pid, nullptr);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options) {
  auto pid = spawn(argv, options, -2, -2, true);
  if (!pid) return pid.error();
  pid_t child = *pid;
  std::thread([child] { wait_for(child, nullptr); }).detach();
  return child;
}

}  // namespace lumenary
