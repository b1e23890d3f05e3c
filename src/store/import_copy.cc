#include "store/import_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if defined(__APPLE__)
#include <sys/clonefile.h>
#endif

namespace lumenary {
namespace {

// Rebuildable caches, crash reports, logs: compared whole, ASCII case folded.
constexpr std::array<std::string_view, 13> kTopLevelNames = {
    "Cache",    "Code Cache",    "Crashpad",    "DawnGraphiteCache", "DawnWebGPUCache",
    "GPUCache", "GrShaderCache", "ShaderCache", "VideoDecodeStats",  "blob_storage",
    "sentry",   "logs",          "Logs"};
// Lock files and sockets of a running instance: exact bytes.
constexpr std::array<std::string_view, 3> kTopLevelPrefixes = {"Singleton", "lockfile", "Lockfile"};
constexpr std::array<std::string_view, 2> kAnyDepthNames = {"CacheStorage", "ScriptCache"};

constexpr size_t kBufferSize = 256 * 1024;

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

bool fallback_worthy(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF ||
         err == ENOTSUP;
}

class Copier {
 public:
  Status copy_dir(int src_dir, int dst_dir, bool top_level) {
    int dup_fd = ::fcntl(src_dir, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return fail(errno);
    DIR* raw = ::fdopendir(dup_fd);
    if (!raw) {
      int err = errno;
      ::close(dup_fd);
      return fail(err);
    }
    Dir dir(raw);
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return fail(errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (import_skips(name, top_level)) continue;

      size_t rel_size = rel_.size();
      if (!rel_.empty()) rel_ += '/';
      rel_ += name;
      Status st = copy_entry(src_dir, dst_dir, entry->d_name, entry->d_type);
      if (!st) return st;
      rel_.resize(rel_size);
    }
    return ok_status();
  }

 private:
  Status copy_entry(int src_dir, int dst_dir, const char* name, unsigned char d_type) {
    if (d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(src_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
      if (S_ISDIR(st.st_mode))
        d_type = DT_DIR;
      else if (S_ISREG(st.st_mode))
        d_type = DT_REG;
      else
        return ok_status();
    }
    if (d_type == DT_DIR) return copy_subdir(src_dir, dst_dir, name);
    if (d_type == DT_REG) return copy_file(src_dir, dst_dir, name);
    return ok_status();  // symbolic links, sockets, pipes, devices
  }

  Status copy_subdir(int src_dir, int dst_dir, const char* name) {
    Fd src(::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return ok_status();  // replaced by a link meanwhile
      return fail(errno);
    }
    struct stat src_st {};
    if (::fstat(src.get(), &src_st) != 0) return fail(errno);
    // Private while it fills; then the source's own mode, which a data folder never widens.
    if (::mkdirat(dst_dir, name, 0700) != 0 && errno != EEXIST) return fail(errno);
    // A link planted at the destination is not followed either.
    Fd dst(::openat(dst_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dst.get() < 0) return fail(errno);
    LUMENARY_TRY(copy_dir(src.get(), dst.get(), false));
    if (::fchmod(dst.get(), src_st.st_mode & 0777) != 0) return fail(errno);
    return ok_status();
  }

  Status copy_file(int src_dir, int dst_dir, const char* name) {
    // O_NONBLOCK: an entry swapped for a pipe must not hang the open.
    Fd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
      if (errno == ELOOP) return ok_status();
      return fail(errno);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return ok_status();

    (void)::unlinkat(dst_dir, name, 0);  // a failure shows up as the create's error
    auto mode = static_cast<mode_t>(st.st_mode & 0777);
#if defined(__APPLE__)
    if (::fclonefileat(in.get(), dst_dir, name, CLONE_NOFOLLOW) == 0) return ok_status();
#endif
    Fd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return fail(errno);
#if defined(__linux__)
    bool cloned = ::ioctl(out.get(), FICLONE, in.get()) == 0;
#else
    bool cloned = false;
#endif
    if (!cloned) {
      Status copied = may_have_holes(st) ? copy_sparse(in.get(), out.get(), st.st_size)
                                         : copy_bytes(in.get(), out.get(), st.st_size);
      if (!copied) return copied;
    }
    if (out.close_checked() != 0) return fail(errno);
    return ok_status();
  }

  Status copy_bytes(int in, int out, off_t size) {
#if defined(__linux__)
    // In-kernel copy first; it keeps no user-space buffer at all.
    bool kernel = size > 0;
    while (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0);
      if (n > 0) continue;
      if (n == 0) return ok_status();
      if (errno == EINTR) continue;
      if (!fallback_worthy(errno)) return fail(errno);
      kernel = false;  // the file offsets stay where the kernel left them
    }
#else
    (void)size;
#endif
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    for (;;) {
      ssize_t n = ::read(in, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errno);
      }
      if (n == 0) return ok_status();
      const char* p = buffer_.data();
      auto left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
  }

  // Fewer blocks than the size needs: some of it is holes.
  static bool may_have_holes(const struct stat& st) {
    return st.st_size > 0 && static_cast<off_t>(st.st_blocks) * 512 < st.st_size;
  }

  // Copies only the data segments and leaves the holes between them, as cp does: a sparse
  // disk image or database would otherwise take its full size on disk.
  Status copy_sparse(int in, int out, off_t size) {
#if defined(SEEK_DATA) && defined(SEEK_HOLE)
    off_t pos = 0;
    while (pos < size) {
      off_t data = ::lseek(in, pos, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) break;  // nothing but a hole up to the end
        if (pos == 0 && fallback_worthy(errno)) return copy_bytes(in, out, size);
        return fail(errno);
      }
      if (data >= size) break;
      off_t hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) return fail(errno);
      hole = std::min(hole, size);
      LUMENARY_TRY(copy_range(in, out, data, hole - data));
      pos = hole;
    }
    // The trailing hole, if any.
    if (::ftruncate(out, size) != 0) return fail(errno);
    return ok_status();
#else
    return copy_bytes(in, out, size);
#endif
  }

  // Copies `length` bytes at `offset` to the same offset of `out`.
  Status copy_range(int in, int out, off_t offset, off_t length) {
#if defined(__linux__)
    loff_t in_off = offset, out_off = offset;
    while (length > 0) {
      ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, static_cast<size_t>(length), 0);
      if (n > 0) {
        length -= n;
        continue;
      }
      if (n == 0) return ok_status();  // the file shrank meanwhile
      if (errno == EINTR) continue;
      if (!fallback_worthy(errno)) return fail(errno);
      offset = in_off;
      break;
    }
    if (length == 0) return ok_status();
#endif
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    while (length > 0) {
      size_t want = std::min(buffer_.size(), static_cast<size_t>(length));
      ssize_t n = ::pread(in, buffer_.data(), want, offset);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(errno);
      }
      if (n == 0) return ok_status();
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::pwrite(out, buffer_.data() + done, static_cast<size_t>(n - done), offset + done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno);
        }
        done += w;
      }
      offset += n;
      length -= n;
    }
    return ok_status();
  }

  CommandError fail(int err) {
    log_line("import stopped at \"" + rel_ + "\": " + os_error_text(err));
    return CommandError::io_errno(err);
  }

  std::vector<char> buffer_;  // allocated only when a byte copy is needed
  std::string rel_;           // the entry being copied, relative to the import root
};

}  // namespace

bool import_skips(std::string_view name, bool top_level) {
  for (std::string_view n : kAnyDepthNames) {
    if (equal_ascii_fold(name, n)) return true;
  }
  if (!top_level) return false;
  for (std::string_view n : kTopLevelNames) {
    if (equal_ascii_fold(name, n)) return true;
  }
  for (std::string_view p : kTopLevelPrefixes) {
    if (name.substr(0, p.size()) == p) return true;
  }
  return false;
}

Status import_copy(const fs::path& source, const fs::path& dest) {
  LUMENARY_TRY(create_private_dir_all(dest));
  Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return CommandError::io_errno(errno);
  // The new profile's folder: should it have turned into a link meanwhile, nothing is written
  // through it. (The source may well be a link, as in a dotfiles setup.)
  Fd dst(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.get() < 0) return CommandError::io_errno(errno);
  Copier copier;
  return copier.copy_dir(src.get(), dst.get(), true);
}

}  // namespace lumenary
