// File-system helpers shared by every module.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace lumenary {

namespace fs = std::filesystem;

// A path as JSON-safe text (invalid UTF-8 replaced).
std::string path_text(const fs::path& p);

// Creates the folder and every missing parent, mode 0777 before the umask. Existing folders are fine.
Status create_dir_all(const fs::path& dir);

Result<std::string> read_file(const fs::path& file);
// Creates or truncates `file` (0666 before the umask) and writes `content`; not crash-safe.
Status write_file(const fs::path& file, std::string_view content);

// Crash-safe replacement of `file`: "<name>.tmp" beside it is created exclusively (a stale one
// left by a crash is removed first), written, flushed to stable storage, renamed over `file`,
// and the folder is synced. On any failure the temp file is removed and `file` is untouched.
// Callers that may race on the same file hold a FileLock around the call.
Status atomic_write_file(const fs::path& file, std::string_view content);

// True when `p` names something once symbolic links are followed (a dangling link: false).
bool exists_following_links(const fs::path& p);

// Deletes a file, a symbolic link (not followed) or a folder tree. A missing path is fine.
Status remove_all(const fs::path& p);

// The first executable regular file named `name` in a folder of `path_env` (a PATH value);
// empty when none. The one-argument form searches this process's PATH.
std::string find_on_path(std::string_view name, const std::string& path_env);
std::string find_on_path(std::string_view name);

// Owns a file descriptor and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes the one held, if any, and takes `fd`.
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close()'s result, so that a late write error (for example on a
  // network file system) is seen.
  int close_checked();

 private:
  int fd_;
};

// Advisory lock on a lock file (flock), held for the object's life. It excludes other
// processes; threads of this process exclude each other with their own mutex first.
class FileLock {
 public:
  static Result<FileLock> acquire(const fs::path& lock_file);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Identity of a file's current content, to notice that another process replaced it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileStamp of(const fs::path& file);
  bool operator==(const FileStamp&) const = default;
};

}  // namespace lumenary
