/*
 * Writes profile archives as pax tar streams compressed with zstd, and reads them back through
 * libarchive. pack walks the data folder twice: list_tree gathers the nodes and counts for the
 * manifest, then each node is reopened relative to its parent's descriptor and written after the
 * manifest. The tar bytes go through ZstdSink, whose own thread compresses blocks from a fixed
 * pool and writes them out. read_manifest reads only the leading manifest, and unpack_profile_data
 * defers to unpack_archive, then checks links across the unpacked tree.
 */
#include "archive/direct_archive_port.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <zstd.h>

#include "archive/unpack.h"

namespace lumenary {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Deeper trees than this are refused rather than holding a descriptor per level.
constexpr size_t kMaxDepth = 512;
constexpr size_t kReadChunk = size_t{1} << 20;

// Turns the writer's last error, which ZstdSink's callbacks also set, into an Other error.
CommandError write_error(archive* a) {
  const char* why = archive_error_string(a);
  return CommandError::other(std::string("could not write the archive: ") + (why ? why : "unknown error"));
}

// One entry of the data folder found by the listing pass, in the order it is stored: a folder
// comes before everything below it.
struct Node {
  size_t parent;  // index in the node list; kRoot for the top level
  std::string name;
  mode_t type;  // S_IFREG, S_IFDIR or S_IFLNK
  std::string rel;
};
constexpr size_t kRoot = static_cast<size_t>(-1);

struct Listing {
  std::vector<Node> nodes;
  PackCounts counts;
};

// The parent is already listed because folders are pushed before their entries: parent "a/b" and
// name "c" give "a/b/c".
std::string rel_of(const std::vector<Node>& nodes, size_t parent, const std::string& name) {
  return parent == kRoot ? name : nodes[parent].rel + "/" + name;
}

std::vector<std::string> segments_of(const std::string& rel) {
  return target_segments(rel);
}

// Lists the tree below `root_fd` depth first, without following links: folders, files and links
// that stay inside; fifos, sockets, devices and links leading out are counted and left out.
Result<Listing> list_tree(int root_fd, const std::function<bool(std::string_view)>& skip_top) {
  Listing out;
  struct Level {
    int fd;
    size_t node;
    DIR* dir;
  };
  std::vector<Level> stack;
  // fdopendir takes over the descriptor and closedir closes it, so the root is duplicated to keep
  // root_fd open for pack.
  int first = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return CommandError::io_errno(errno);
  DIR* top = ::fdopendir(first);
  if (top == nullptr) {
    int err = errno;
    ::close(first);
    return CommandError::io_errno(err);
  }
  stack.push_back({first, kRoot, top});
  auto close_all = [&stack] {
    for (Level& l : stack) ::closedir(l.dir);
    stack.clear();
  };
  while (!stack.empty()) {
    // This reference is not used after a push_back below, which may move the stack's storage.
    Level& level = stack.back();
    // readdir returns null both at the end and on failure; only a non-zero errno tells them apart,
    // so it is cleared first.
    errno = 0;
    struct dirent* e = ::readdir(level.dir);
    if (e == nullptr) {
      int err = errno;
      if (err != 0) {
        close_all();
        return CommandError::io_errno(err);
      }
      ::closedir(level.dir);
      stack.pop_back();
      continue;
    }
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    if (level.node == kRoot && skip_top && skip_top(n)) continue;
    struct stat st {};
    // Without following links, a link is seen as itself, never as its target.
    if (::fstatat(level.fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Node node{level.node, n, 0, rel_of(out.nodes, level.node, n)};
    if (S_ISREG(st.st_mode)) {
      node.type = S_IFREG;
      ++out.counts.files;
      out.counts.bytes += static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      // Sized from the link length plus one, or 256 when lstat reports zero; a read that fills the
      // buffer means a longer target, so st_size 5 gives 6 bytes and a read of 6 is skipped.
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t len = ::readlinkat(level.fd, n, buf.data(), buf.size());
      // Depth starts at the folders above the link and may not fall below zero: a link at a/b/l to
      // ../../x ends at 0 and is kept, ../../../x is skipped, as is any absolute target.
      if (len < 0 || static_cast<size_t>(len) >= buf.size() ||
          !link_stays_inside(segments_of(node.rel), std::string_view(buf.data(), static_cast<size_t>(len)))) {
        ++out.counts.skipped_links;
        continue;
      }
      node.type = S_IFLNK;
      ++out.counts.links;
    } else if (S_ISDIR(st.st_mode)) {
      // The stack holds one open descriptor per level, so depth is capped by refusing the whole
      // export at 512 levels instead of skipping the folder.
      if (stack.size() >= kMaxDepth) {
        close_all();
        return CommandError::other("the data folder is nested too deeply to export: " + node.rel);
      }
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the folder was replaced by a link or a
      // file since fstatat.
      int fd = ::openat(level.fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        close_all();
        return CommandError::io(node.rel + ": " + os_error_text(err));
      }
      DIR* dir = ::fdopendir(fd);
      if (dir == nullptr) {
        int err = errno;
        ::close(fd);
        close_all();
        return CommandError::io_errno(err);
      }
      node.type = S_IFDIR;
      ++out.counts.folders;
      // The folder is listed before anything below it and its level is pushed, so the next readdir
      // descends into it; pack depends on this parent-first order.
      out.nodes.push_back(std::move(node));
      stack.push_back({fd, out.nodes.size() - 1, dir});
      continue;
    } else {
      ++out.counts.skipped_special;
      continue;
    }
    out.nodes.push_back(std::move(node));
  }
  return out;
}

// Copies mode bits including set-id and sticky, the mtime with nanoseconds, and numeric owner and
// group from the second-pass stat.
void fill_from_stat(archive_entry* entry, const struct stat& st) {
  archive_entry_set_perm(entry, st.st_mode & 07777);
  archive_entry_set_mtime(entry, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  archive_entry_set_uid(entry, st.st_uid);
  archive_entry_set_gid(entry, st.st_gid);
}

// The tar stream compressed here rather than by the library's filter: a content checksum, so
// damage anywhere is found on import, and both cores compressing. The stream is handed in blocks
// to a thread of its own that feeds the compressor and writes the archive, so the thread reading
// the files does nothing else, as `tar --zstd -c` leaves compressing to its zstd process.
class ZstdSink {
 public:
  // Level 3 with a content checksum; the four 1 MiB blocks bound how much tar data waits, and the
  // thread starts only once the free list is filled.
  explicit ZstdSink(int fd) : fd_(fd), cctx_(ZSTD_createCCtx()), out_(ZSTD_CStreamOutSize()) {
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    // Without a library built for threads this fails and the stream is compressed inline.
    (void)ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, 2);
    for (Block& b : pool_) {
      b.data.resize(kBlock);
      free_.push_back(&b);
    }
    thread_ = std::thread([this] { run(); });
  }
  // abandoned_ lets run stop when close never ran; blocks already handed over are still
  // compressed, and the thread is joined before the context is freed.
  ~ZstdSink() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ZSTD_freeCCtx(cctx_);
  }
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  // libarchive's write callback: copies bytes into the current block, hands full blocks over and
  // waits for a free one; returns n, or -1 with the archive error set.
  static la_ssize_t write(archive* a, void* self, const void* buf, size_t n) {
    auto* sink = static_cast<ZstdSink*>(self);
    const char* p = static_cast<const char*>(buf);
    size_t left = n;
    while (left > 0) {
      if (sink->current_ == nullptr && !sink->take_free(a)) return -1;
      Block& b = *sink->current_;
      size_t take = std::min(left, b.data.size() - b.used);
      std::memcpy(b.data.data() + b.used, p, take);
      b.used += take;
      p += take;
      left -= take;
      if (b.used == b.data.size() && !sink->hand_over(a, false)) return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  // Hands over the current block, or an empty one if none is open, marked last so the frame is
  // always ended, then waits for the thread and passes on its error.
  static int close(archive* a, void* self) {
    auto* sink = static_cast<ZstdSink*>(self);
    if (sink->current_ == nullptr && !sink->take_free(a)) return ARCHIVE_FATAL;
    if (!sink->hand_over(a, true)) return ARCHIVE_FATAL;
    std::unique_lock<std::mutex> lock(sink->mu_);
    sink->cv_.wait(lock, [sink] { return sink->finished_; });
    if (!sink->error_.empty()) {
      archive_set_error(a, sink->error_code_, "%s", sink->error_.c_str());
      return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kBlocks = 4;
  struct Block {
    std::vector<char> data;
    size_t used = 0;
    bool last = false;
  };

  bool failed(archive* a) {
    if (error_.empty()) return false;
    archive_set_error(a, error_code_, "%s", error_.c_str());
    return true;
  }
  // Waits for a free block or a finished compressor; a stored error, or no block left, fails the
  // write.
  bool take_free(archive* a) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !free_.empty() || finished_; });
    if (failed(a)) return false;
    if (free_.empty()) {
      archive_set_error(a, EIO, "the compressor stopped");
      return false;
    }
    current_ = free_.front();
    free_.pop_front();
    current_->used = 0;
    current_->last = false;
    return true;
  }
  // Clearing current_ makes the next write take a fresh block; a stored error refuses the handover
  // so the writer stops early.
  bool hand_over(archive* a, bool last) {
    std::lock_guard<std::mutex> lock(mu_);
    if (failed(a)) return false;
    current_->last = last;
    filled_.push_back(current_);
    current_ = nullptr;
    cv_.notify_all();
    return true;
  }

  // The compressing thread: takes filled blocks until the last one, or until the writer goes.
  void run() {
    for (;;) {
      Block* b = nullptr;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !filled_.empty() || abandoned_; });
        if (filled_.empty()) break;
        b = filled_.front();
        filled_.pop_front();
      }
      ZSTD_inBuffer in{b->data.data(), b->used, 0};
      // ZSTD_e_continue needs only the block's input consumed; ZSTD_e_end loops until zstd reports
      // nothing left to flush, so the frame and its checksum are complete.
      const ZSTD_EndDirective mode = b->last ? ZSTD_e_end : ZSTD_e_continue;
      bool ok = true;
      for (;;) {
        size_t left = 0;
        ok = step(in, mode, left);
        if (!ok || (mode == ZSTD_e_continue ? in.pos == in.size : left == 0)) break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      // The block returns to the pool even on failure; finished_ then wakes take_free and close.
      free_.push_back(b);
      if (!ok || b->last) {
        finished_ = true;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  // Compresses into out_ and writes all produced bytes, retrying EINTR and short writes; `left` is
  // what zstd still has to flush.
  bool step(ZSTD_inBuffer& in, ZSTD_EndDirective mode, size_t& left) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t rc = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(rc)) return fail(EIO, std::string("zstd: ") + ZSTD_getErrorName(rc));
    left = rc;
    const char* p = out_.data();
    size_t n = out.pos;
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno, std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Records the error under the lock and returns false so callers can return its result directly.
  bool fail(int code, std::string why) {
    std::lock_guard<std::mutex> lock(mu_);
    error_code_ = code;
    error_ = std::move(why);
    return false;
  }

  int fd_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  std::array<Block, kBlocks> pool_;
  Block* current_ = nullptr;  // being filled by the archive writer
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block*> free_;
  std::deque<Block*> filled_;
  bool finished_ = false;   // the compressing thread is done, by the last block or a failure
  bool abandoned_ = false;  // the writer went away without closing
  int error_code_ = 0;
  std::string error_;
  std::thread thread_;
};

class DirectArchivePort : public ArchivePort {
 public:
  Result<PackCounts> pack(int out_fd, const PackRequest& request, const ArchiveProgressFn& progress) override;
  Result<std::string> read_manifest(const fs::path& archive, size_t limit) override;
  Status unpack_profile_data(const fs::path& archive, const fs::path& into, const UnpackLimits& limits,
                             const ArchiveProgressFn& progress) override;
};

Result<PackCounts> DirectArchivePort::pack(int out_fd, const PackRequest& request,
                                           const ArchiveProgressFn& progress) {
  Listing listing;
  if (request.data_fd >= 0) {
    auto listed = list_tree(request.data_fd, request.skip_top);
    if (!listed) return listed.error();
    listing = std::move(listed).value();
  }
  // The manifest is built from the listing pass, so files that vanish before the second pass are
  // still counted in it.
  const std::string manifest = request.manifest(listing.counts);
  // Before the writer: freeing the writer still flushes into it.
  ZstdSink sink(out_fd);
  WriteArchive a(archive_write_new(), archive_write_free);
  if (!a) return CommandError::other("could not start the archive writer");
  if (archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK) return write_error(a.get());
  // Whole blocks are handed to the compressor; no padding to a tape block is needed at the end.
  archive_write_set_bytes_per_block(a.get(), 64 * 1024);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  // The sink is the client data for both callbacks; closing the writer runs ZstdSink::close, which
  // ends the zstd frame.
  if (archive_write_open(a.get(), &sink, nullptr, ZstdSink::write, ZstdSink::close) != ARCHIVE_OK)
    return write_error(a.get());

  Entry entry(archive_entry_new(), archive_entry_free);
  const time_t now = ::time(nullptr);
  // The manifest goes first, 0600, sized from the built text; read_manifest and unpacking both
  // require it as the first entry.
  archive_entry_set_pathname(entry.get(), std::string(kProfileManifestEntry).c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  archive_entry_set_mtime(entry.get(), now, 0);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(manifest.size()));
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return write_error(a.get());
  if (archive_write_data(a.get(), manifest.data(), manifest.size()) !=
      static_cast<la_ssize_t>(manifest.size()))
    return write_error(a.get());

  // Totals come from the listing; the first report, before any data, already lets the caller
  // cancel.
  ArchiveProgress done{0, listing.counts.bytes, 0, listing.counts.files};
  const std::string cancelled(kArchiveCancelled);
  if (progress && !progress(done)) return CommandError::other(cancelled);
  if (request.data_fd >= 0) {
    archive_entry_clear(entry.get());
    archive_entry_set_pathname(entry.get(), std::string(kProfileDataFolder).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    archive_entry_set_perm(entry.get(), 0700);
    archive_entry_set_mtime(entry.get(), now, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) return write_error(a.get());
  }
  // The open folders along the current path: node index and descriptor.
  std::vector<std::pair<size_t, int>> open;
  auto close_open = [&open] {
    for (auto& [node, fd] : open) ::close(fd);
    open.clear();
  };
  std::vector<char> buf(kReadChunk);
  const std::string prefix = std::string(kProfileDataFolder) + "/";
  // Nodes come parent first, so the open stack holds a prefix of the current node's path.
  for (size_t i = 0; i < listing.nodes.size(); ++i) {
    const Node& node = listing.nodes[i];
    // Folders off the current path are closed: after a/b/c is written with folders a and a/b open,
    // a top-level node pops both and uses data_fd.
    while (!open.empty() && open.back().first != node.parent) {
      ::close(open.back().second);
      open.pop_back();
    }
    int dirfd = open.empty() ? request.data_fd : open.back().second;
    // A nested node whose parent is no longer open ends the export as a changed folder.
    if (node.parent != kRoot && open.empty()) {
      close_open();
      return CommandError::io("the data folder changed while it was exported: " + node.rel);
    }
    archive_entry_clear(entry.get());
    archive_entry_copy_pathname(entry.get(), (prefix + node.rel).c_str());
    struct stat st {};
    Fd file;
    if (node.type == S_IFDIR) {
      // Reopened with O_NOFOLLOW: a folder turned into a link since listing fails the export.
      int fd = ::openat(dirfd, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 || ::fstat(fd, &st) != 0) {
        int err = errno;
        if (fd >= 0) ::close(fd);
        close_open();
        return CommandError::io(node.rel + ": " + os_error_text(err));
      }
      open.emplace_back(i, fd);
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (node.type == S_IFLNK) {
      // Targets up to 4096 bytes are read, leaving room for the terminator that copy_symlink
      // needs.
      std::vector<char> target(4097);
      ssize_t len = ::readlinkat(dirfd, node.name.c_str(), target.data(), target.size() - 1);
      if (len < 0 || ::fstatat(dirfd, node.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
      target[static_cast<size_t>(len)] = '\0';
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_copy_symlink(entry.get(), target.data());
    } else {
      // O_NONBLOCK keeps a fifo that took the file's place from hanging the open; the S_ISREG
      // check then skips it.
      file.reset(::openat(dirfd, node.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        continue;  // gone or replaced
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), st.st_size);
    }
    fill_from_stat(entry.get(), st);
    // A warning: a name the locale cannot translate, stored as its bytes.
    if (int rc = archive_write_header(a.get(), entry.get()); rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      close_open();
      return write_error(a.get());
    }
    if (node.type == S_IFREG) {
      // Exactly the size in the header: a file that grew is cut, one that shrank is padded.
      uint64_t left = static_cast<uint64_t>(st.st_size);
      while (left > 0) {
        ssize_t got = ::read(file.get(), buf.data(), std::min<uint64_t>(left, buf.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          int err = errno;
          close_open();
          return CommandError::io(node.rel + ": " + os_error_text(err));
        }
        if (got == 0) break;
        if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(got)) != got) {
          close_open();
          return write_error(a.get());
        }
        left -= static_cast<uint64_t>(got);
        // Progress counts bytes read after each chunk, so a cancel is noticed within 1 MiB.
        done.bytes_done += static_cast<uint64_t>(got);
        if (progress && !progress(done)) {
          close_open();
          return CommandError::other(cancelled);
        }
      }
      ++done.files_done;
      if (progress && !progress(done)) {
        close_open();
        return CommandError::other(cancelled);
      }
    }
  }
  // Folder descriptors are closed before archive_write_close, whose close callback waits for the
  // compressor and turns its failure into a write error.
  close_open();
  if (archive_write_close(a.get()) != ARCHIVE_OK) return write_error(a.get());
  return listing.counts;
}

// Only the first entry is read: it must be the regular manifest file, at most `limit` bytes.
Result<std::string> DirectArchivePort::read_manifest(const fs::path& path, size_t limit) {
  ReadArchive a(archive_read_new(), archive_read_free);
  if (!a) return CommandError::other("could not start the archive reader");
  archive_read_support_filter_zstd(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  const CommandError foreign = CommandError::other("not a Lumenary profile archive: " + path_text(path));
  // Missing, unreadable or folder paths stay I/O errors; any other open failure means the file is
  // not a recognised archive.
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    if (archive_errno(a.get()) == ENOENT || archive_errno(a.get()) == EACCES ||
        archive_errno(a.get()) == EISDIR)
      return CommandError::io_errno(archive_errno(a.get()));
    return foreign;
  }
  archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a.get(), &entry);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return foreign;
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr || std::string_view(name) != kProfileManifestEntry ||
      archive_entry_filetype(entry) != AE_IFREG)
    return foreign;
  // A negative size, unknown to libarchive, or one above `limit` is refused before the string is
  // allocated.
  if (archive_entry_size(entry) < 0 || static_cast<uint64_t>(archive_entry_size(entry)) > limit)
    return foreign;
  std::string text(static_cast<size_t>(archive_entry_size(entry)), '\0');
  size_t have = 0;
  while (have < text.size()) {
    la_ssize_t got = archive_read_data(a.get(), text.data() + have, text.size() - have);
    if (got < 0) {
      const char* why = archive_error_string(a.get());
      return CommandError::other(std::string("archive refused: ") + (why ? why : "damaged archive"));
    }
    if (got == 0) return CommandError::other("archive refused: truncated manifest");
    have += static_cast<size_t>(got);
  }
  return text;
}

Status DirectArchivePort::unpack_profile_data(const fs::path& path, const fs::path& into,
                                              const UnpackLimits& limits, const ArchiveProgressFn& progress) {
  // Entries must follow the manifest and lie under the data folder; permissions are cut to 0777
  // and set-id entries refused.
  UnpackRules rules{.refusal_prefix = "archive refused: ",
                    .tree_name = "the profile folder",
                    .filters = {ArchiveFilter::Zstd, ArchiveFilter::Gzip},
                    .limits = limits,
                    .under = std::string(kProfileDataFolder),
                    .first_entry = std::string(kProfileManifestEntry),
                    .perm_mask = 0777,
                    .refuse_set_id = true,
                    .progress = progress};
  LUMENARY_TRY(unpack_archive(path, into, rules));
  // Per-entry checks see one link at a time; this second walk follows chains of links across the
  // unpacked tree and refuses any that climbs out.
  return links_stay_inside(into, rules.refusal_prefix, rules.tree_name);
}

}  // namespace

std::shared_ptr<ArchivePort> make_direct_archive_port() {
  return std::make_shared<DirectArchivePort>();
}

void install_direct_archive_port() {
  set_archive_port_factory(make_direct_archive_port);
}

}  // namespace lumenary
