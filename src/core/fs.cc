#include "core/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/json.h"

namespace lumenary {
namespace {

int sync_fd(int fd) {
#if defined(__APPLE__)
  // fsync on macOS does not reach the platters; F_FULLFSYNC does (it can fail on some file systems).
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CommandError::io_errno(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok_status();
}

int64_t ns_of(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::string path_text(const fs::path& p) {
  return lossy_utf8(p.native());
}

Status create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return CommandError::io_errno(ec.value());
  return ok_status();
}

Result<std::string> read_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return CommandError::io_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return CommandError::io_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_file(const fs::path& file, std::string_view content) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return CommandError::io_errno(errno);
  auto written = write_all(fd, content);
  if (!written) {
    ::close(fd);
    return written.error();
  }
  if (::close(fd) != 0) return CommandError::io_errno(errno);
  return ok_status();
}

Status atomic_write_file(const fs::path& file, std::string_view content) {
  fs::path tmp = file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  if (fd < 0) return CommandError::io_errno(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return CommandError::io_errno(err);
  };
  auto written = write_all(fd, content);
  if (!written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written.error();
  }
  if (sync_fd(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return CommandError::io_errno(err);
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return CommandError::io_errno(err);
  }
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The rename is done; a folder that cannot be synced (some file systems refuse) is not a
    // reason to report the save as failed.
    sync_fd(dfd);
    ::close(dfd);
  }
  return ok_status();
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close_checked() {
  return ::close(release());
}

Status remove_all(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return CommandError::io_errno(ec.value());
  return ok_status();
}

Result<FileLock> FileLock::acquire(const fs::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return CommandError::io_errno(errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return CommandError::io_errno(err);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

FileStamp FileStamp::of(const fs::path& file) {
  struct stat st {};
  FileStamp s;
  if (::stat(file.c_str(), &st) != 0) return s;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
#if defined(__APPLE__)
  s.mtime_ns = ns_of(st.st_mtimespec);
  s.ctime_ns = ns_of(st.st_ctimespec);
#else
  s.mtime_ns = ns_of(st.st_mtim);
  s.ctime_ns = ns_of(st.st_ctim);
#endif
  return s;
}

std::string find_on_path(std::string_view name, const std::string& path_env) {
  if (name.empty() || name.find('/') != std::string_view::npos) return {};
  size_t start = 0;
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string::npos) end = path_env.size();
    std::string dir = path_env.substr(start, end - start);
    // An empty entry means the current folder by POSIX rules; a launcher should not pick up
    // whatever happens to sit there, so it is skipped.
    if (!dir.empty()) {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + std::string(name);
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  return path ? find_on_path(name, path) : std::string();
}

}  // namespace lumenary
