#include "core/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lumenary {
namespace {

// Descriptors kept open along the current path of one walker; shallower folders are closed and
// opened again through ".." (checked against their recorded identity) on the way back up.
constexpr size_t kOpenWindow = 32;

enum class Mode { Measure, Remove };

int open_dir_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Frame {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;                  // in the parent folder
  std::vector<std::string> subdirs;  // found by the listing, visited in order
  size_t next = 0;
  uint64_t bytes = 0;
};

}  // namespace

int list_entries(int fd, std::vector<Listed>& out) {
#if defined(__linux__)
  // Read straight from the descriptor into a buffer kept per thread: no duplicate descriptor
  // and no directory stream to set up for each of the many small folders of a walk.
  static thread_local std::vector<char> buf(size_t{64} << 10);
  for (;;) {
    ssize_t got = ::getdents64(fd, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf.data() + at);
      at += e->d_reclen;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      out.push_back({n, e->d_type});
    }
  }
#else
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return errno;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.push_back({n, e->d_type});
  }
  ::closedir(dir);
  return err;
#endif
}

namespace {

// Measures (and in Remove mode unlinks) the entries [from, to) that are not folders; folders go
// to `subdirs`. Returns their bytes.
uint64_t handle_entries(int fd, std::vector<Listed>& entries, size_t from, size_t to, Mode mode,
                        std::vector<std::string>& subdirs) {
  uint64_t bytes = 0;
  for (size_t i = from; i < to; ++i) {
    Listed& e = entries[i];
    if (e.type == DT_DIR) {
      subdirs.push_back(std::move(e.name));
      continue;
    }
    uint64_t size = 0;
    if (e.type != DT_LNK) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (mode == Mode::Measure) continue;
      } else if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(std::move(e.name));
        continue;
      } else if (!S_ISLNK(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
      }
    }
    if (mode == Mode::Remove && ::unlinkat(fd, e.name.c_str(), 0) != 0) {
      // Listed as something else but a folder after all (a type the listing did not give).
      if (errno == EISDIR) subdirs.push_back(std::move(e.name));
      continue;
    }
    bytes += size;
  }
  return bytes;
}

// Entries of one folder above which a second thread takes half of them (a flat cache folder).
constexpr size_t kSplitEntries = 4096;

// Lists the folder of `frame`: measures (and in Remove mode unlinks) everything that is not a
// folder and records the sub-folders. Nothing is removed when the listing fails. Returns the
// error number of a failed listing, else 0.
int list_frame(Frame& frame, Mode mode) {
  std::vector<Listed> entries;
  if (int err = list_entries(frame.fd, entries)) return err;
  const size_t n = entries.size();
  if (n < kSplitEntries || std::thread::hardware_concurrency() < 2) {
    frame.bytes += handle_entries(frame.fd, entries, 0, n, mode, frame.subdirs);
    return 0;
  }
  std::vector<std::string> other_subdirs;
  uint64_t other_bytes = 0;
  std::thread helper([&] { other_bytes = handle_entries(frame.fd, entries, n / 2, n, mode, other_subdirs); });
  frame.bytes += handle_entries(frame.fd, entries, 0, n / 2, mode, frame.subdirs);
  helper.join();
  frame.bytes += other_bytes;
  for (std::string& name : other_subdirs) frame.subdirs.push_back(std::move(name));
  return 0;
}

// Lists the folder; the error number of a failure, else 0.
int enter(Frame& frame, Mode mode) {
  return list_frame(frame, mode);
}

// Records the folder's identity before its descriptor is let go, to know it again when it is
// reopened through "..".
bool remember(Frame& frame) {
  struct stat st {};
  if (::fstat(frame.fd, &st) != 0) return false;
  frame.dev = st.st_dev;
  frame.ino = st.st_ino;
  return true;
}

struct WalkOutcome {
  uint64_t bytes = 0;
  bool listed = false;   // the starting folder could be listed
  int error = 0;         // why it could not
  bool aborted = false;  // the tree moved under the walk; it stopped where it was
};

// Depth-first walk below the folder open at `fd` (owned, closed here), with an explicit stack.
// With `root_subdirs` the starting folder's sub-folders are handed to the caller instead.
WalkOutcome walk(int fd, Mode mode, std::vector<std::string>* root_subdirs = nullptr) {
  WalkOutcome out;
  std::vector<Frame> frames;
  frames.emplace_back();
  frames.back().fd = fd;
  if (int err = enter(frames.back(), mode)) {
    ::close(fd);
    out.error = err;
    return out;
  }
  out.listed = true;
  if (root_subdirs != nullptr) {
    *root_subdirs = std::move(frames.back().subdirs);
    frames.back().subdirs.clear();
  }
  size_t open_from = 0;  // frames[i].fd is open exactly when i >= open_from
  for (;;) {
    Frame& top = frames.back();
    if (top.next < top.subdirs.size()) {
      Frame child;
      child.name = std::move(top.subdirs[top.next++]);
      child.fd = open_dir_at(top.fd, child.name.c_str());
      if (child.fd < 0) continue;  // counts 0; in Remove mode the folder stays and so does its parent
      if (enter(child, mode) != 0) {
        ::close(child.fd);
        continue;
      }
      frames.push_back(std::move(child));
      if (frames.size() - open_from > kOpenWindow) {
        // Unknown identity: any folder met on the way back up counts as moved.
        if (!remember(frames[open_from])) frames[open_from].ino = 0;
        ::close(frames[open_from].fd);
        frames[open_from].fd = -1;
        ++open_from;
      }
      continue;
    }
    Frame done = std::move(frames.back());
    frames.pop_back();
    if (frames.empty()) {
      out.bytes = done.bytes;
      ::close(done.fd);
      return out;
    }
    Frame& parent = frames.back();
    if (parent.fd < 0) {
      parent.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (parent.fd < 0 || ::fstat(parent.fd, &st) != 0 || st.st_dev != parent.dev ||
          st.st_ino != parent.ino) {
        // Something renamed folders while the walk ran: going on could reach outside the tree.
        if (parent.fd >= 0) ::close(parent.fd);
        parent.fd = -1;
        ::close(done.fd);
        for (Frame& f : frames) {
          if (f.fd >= 0) ::close(f.fd);
        }
        out.aborted = true;
        return out;
      }
      open_from = frames.size() - 1;
    }
    ::close(done.fd);
    if (mode == Mode::Remove) ::unlinkat(parent.fd, done.name.c_str(), AT_REMOVEDIR);
    parent.bytes += done.bytes;
  }
}

// Walks `fd` like walk(), handing the starting folder's sub-folders to two walkers when it has
// several, so both cores work on a large tree.
WalkOutcome walk_tree(int fd, Mode mode) {
  std::vector<std::string> subdirs;
  int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return walk(fd, mode);
  WalkOutcome root = walk(fd, mode, &subdirs);
  if (!root.listed || subdirs.empty()) {
    ::close(keep);
    return root;
  }
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> aborted{false};
  auto worker = [&] {
    for (size_t i = next++; i < subdirs.size(); i = next++) {
      int sub = open_dir_at(keep, subdirs[i].c_str());
      if (sub < 0) continue;
      WalkOutcome part = walk(sub, mode);
      if (part.aborted) aborted = true;
      if (!part.listed) continue;
      if (mode == Mode::Remove) ::unlinkat(keep, subdirs[i].c_str(), AT_REMOVEDIR);
      bytes += part.bytes;
    }
  };
  if (subdirs.size() >= 2 && std::thread::hardware_concurrency() > 1) {
    std::thread helper(worker);
    worker();
    helper.join();
  } else {
    worker();
  }
  ::close(keep);
  root.bytes += bytes.load();
  root.aborted = root.aborted || aborted.load();
  return root;
}

}  // namespace

Result<uint64_t> measure_entry(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return CommandError::io_errno(errno);
  if (S_ISLNK(st.st_mode)) return uint64_t{0};
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  int fd = open_dir_at(dirfd, name);
  if (fd < 0) return CommandError::io_errno(errno);
  WalkOutcome walked = walk_tree(fd, Mode::Measure);
  if (!walked.listed) return CommandError::io_errno(walked.error);
  if (walked.aborted) return CommandError::io_errno(ESTALE);
  return walked.bytes;
}

RemoveOutcome remove_entry(int dirfd, const char* name) {
  RemoveOutcome out;
  auto done = [&out](bool ok) {
    out.removed = ok;
    if (!ok) out.error = errno;
    return out;
  };
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return done(false);
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISLNK(st.st_mode)) out.bytes = static_cast<uint64_t>(st.st_size);
    if (::unlinkat(dirfd, name, 0) == 0) return done(true);
    out.bytes = 0;
    return done(false);
  }
  int fd = open_dir_at(dirfd, name);
  if (fd < 0) {
    // Replaced by a link or a file since the query: remove that, never what it points to.
    if (errno == ELOOP || errno == ENOTDIR) return done(::unlinkat(dirfd, name, 0) == 0);
    return done(false);
  }
  WalkOutcome walked = walk_tree(fd, Mode::Remove);
  out.bytes = walked.bytes;
  if (!walked.listed) {
    errno = walked.error;
    return done(false);
  }
  if (walked.aborted) {
    errno = ESTALE;
    return done(false);
  }
  return done(::unlinkat(dirfd, name, AT_REMOVEDIR) == 0);
}

}  // namespace lumenary
