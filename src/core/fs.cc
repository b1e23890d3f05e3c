#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>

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

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

CommandError too_large(const fs::path& file, size_t limit) {
  return CommandError::io(path_text(file) + " is larger than " + size_text(limit));
}

CommandError not_regular(const fs::path& file) {
  return CommandError::io(path_text(file) + " is not a regular file");
}

constexpr std::string_view kTempInfix = ".tmp-";

// Process id plus 64 random bits: unique among writers on one machine and across machines
// that share the folder.
std::string unique_temp_suffix() {
  static thread_local std::random_device rd;
  uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%ld-%016" PRIx64, static_cast<long>(::getpid()), r);
  return buf;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A writer holds an exclusive flock on its temp file from creation to rename. A temp of `base`
// whose lock can be taken belongs to a writer that is gone (a crash, a power cut): remove it.
void remove_stale_temps(const fs::path& dir, const std::string& base) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = base + std::string(kTempInfix);
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

// Creates a temp file for `target` beside it and locks it; the lock tells cleaners it is live.
Result<std::pair<int, fs::path>> create_locked_temp(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base = target.filename().native();
  remove_stale_temps(dir, base);
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = dir / (base + std::string(kTempInfix) + unique_temp_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return CommandError::io_errno(errno);
    }
    // A cleaner may have taken the name between the open and the lock: then it also removed it.
    struct stat held {
    }, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && ::lstat(tmp.c_str(), &named) == 0 &&
        same_file(held, named)) {
      return std::pair<int, fs::path>(fd, tmp);
    }
    last_error = errno == 0 ? EAGAIN : errno;
    ::close(fd);
  }
  return CommandError::io_errno(last_error);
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

Result<std::string> read_regular_file(const fs::path& file, size_t limit) {
  // Checked before opening: opening a device can have effects of its own.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_regular(file);
  // O_NONBLOCK: should the name turn into a FIFO in between, the open does not wait for a writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return CommandError::io_errno(errno);
  auto fail = [fd](CommandError e) {
    ::close(fd);
    return e;
  };
  if (::fstat(fd, &st) != 0) return fail(CommandError::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular(file));
  if (static_cast<uint64_t>(st.st_size) > limit) return fail(too_large(file, limit));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(CommandError::io_errno(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) return fail(too_large(file, limit));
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

fs::path link_destination(const fs::path& file) {
  fs::path p = file;
  // The kernel's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) return p;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

Status atomic_write_file(const fs::path& file, std::string_view content, LinkMode links) {
  const fs::path target = links == LinkMode::Follow ? link_destination(file) : file;
  auto created = create_locked_temp(target);
  if (!created) return created.error();
  auto [fd, tmp] = *created;
  auto fail = [&, fd = fd, tmp = tmp](int err) {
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
  // A second descriptor keeps the lock until the rename, so no cleaner takes the temp for a
  // crashed writer's; the first is closed now because close reports late write errors.
  int holder = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (holder < 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::close(holder);
    ::unlink(tmp.c_str());
    return CommandError::io_errno(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::close(holder);
    ::unlink(tmp.c_str());
    return CommandError::io_errno(err);
  }
  ::close(holder);
  fs::path dir = target.parent_path();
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

Status atomic_write_store_file(const fs::path& file, std::string_view content, LinkMode links, size_t limit) {
  if (content.size() > limit)
    return CommandError::io(path_text(file) + " would be larger than " + size_text(limit) + "; not saved");
  return atomic_write_file(file, content, links);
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
  if (fd < 0 && (errno == EROFS || errno == EACCES)) {
    int err = errno;
    fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CommandError::io_errno(err);
  }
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

Status create_private_dir_all(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return CommandError::io_errno(ENOTDIR);
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) LUMENARY_TRY(create_private_dir_all(parent));
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return CommandError::io_errno(err);
  }
  return ok_status();
}

Status make_private(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return ok_status();
  if (::chmod(dir.c_str(), st.st_mode & 07700) != 0) return CommandError::io_errno(errno);
  return ok_status();
}

}  // namespace lumenary
