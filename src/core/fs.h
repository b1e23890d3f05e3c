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

// Largest store file (profiles.json, preferences.json) the program reads.
inline constexpr size_t kStoreFileLimit = size_t{64} << 20;
// Reads a file that must be a regular file (after following links) of at most `limit` bytes.
// A FIFO, device or folder is refused at once, never read or waited on.
Result<std::string> read_regular_file(const fs::path& file, size_t limit = kStoreFileLimit);
// Creates or truncates `file` (0666 before the umask) and writes `content`; not crash-safe.
Status write_file(const fs::path& file, std::string_view content);

// What atomic_write_file does when `file` is a symbolic link.
enum class LinkMode {
  Replace,  // the link itself is replaced by a regular file
  Follow,   // the file the link leads to is replaced, in its own folder (a dotfiles setup)
};

// Crash-safe replacement of `file`: a temp file with a name of its own ("<name>.tmp-<unique>")
// is created beside it, written, flushed to stable storage, renamed over `file`, and the folder is
// synced. On any failure the temp file is removed and `file` is untouched. Writers that do not
// share a lock never touch each other's temp file; temps left by a crashed writer are removed.
// Callers that may race on the same file still hold a FileLock, or the last rename wins.
Status atomic_write_file(const fs::path& file, std::string_view content, LinkMode links = LinkMode::Replace);
// atomic_write_file for a store file: content over `limit` (what read_regular_file would refuse)
// is not written and `file` keeps its old content, so the store always opens again.
Status atomic_write_store_file(const fs::path& file, std::string_view content, LinkMode links,
                               size_t limit = kStoreFileLimit);
// Where a Follow write of `file` lands: the end of its chain of links (`file` itself when it is
// not a link).
fs::path link_destination(const fs::path& file);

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
// processes; threads of this process exclude each other with their own mutex first. On a
// read-only file system an existing lock file is opened for reading (flock does not need more).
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

// Private folders (account data): like create_dir_all, but every folder it makes gets mode 0700.
// Folders that exist keep their mode.
Status create_private_dir_all(const fs::path& dir);

// Takes group and other access away from a folder this user owns (not following a link); for
// folders made before they were created private.
Status make_private(const fs::path& dir);

}  // namespace lumenary
