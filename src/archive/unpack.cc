#include "archive/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace lumenary {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::string why_of(archive* a, const char* fallback) {
  const char* why = archive_error_string(a);
  return why ? why : fallback;
}

// Whether the link at `link` (segments below `top`) leads to a place inside `top` once every
// link met on the way is followed as well: each link alone may stay inside while a chain of them
// (`d/up -> ..`, `e -> d/up/..`) climbs out.
bool link_resolves_inside(const fs::path& top, const std::vector<std::string>& link) {
  std::vector<std::string> at(link.begin(), link.end() - 1);  // real folders only, never links
  std::error_code ec;
  fs::path target = fs::read_symlink(top / join_segments(link), ec);
  if (ec || target.empty() || target.is_absolute()) return false;
  std::vector<std::string> pending = target_segments(target.native());
  std::reverse(pending.begin(), pending.end());
  // The kernel's own limit on links followed in one lookup.
  int hops = 1;
  while (!pending.empty()) {
    std::string seg = std::move(pending.back());
    pending.pop_back();
    if (seg == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(seg);
    fs::path here = top / join_segments(at);
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > 40) return false;
    fs::path next = fs::read_symlink(here, ec);
    if (ec || next.empty() || next.is_absolute()) return false;
    at.pop_back();
    std::vector<std::string> more = target_segments(next.native());
    pending.insert(pending.end(), more.rbegin(), more.rend());
  }
  return true;
}

// A zstd-compressed archive decompressed on a thread of its own, so unpacking the tar and writing
// the files overlaps with decompressing, as `tar --zstd -x` does with its zstd process. The reader
// is handed the tar stream in blocks from a small fixed pool; the frame's content checksum is
// checked by the decompressor.
class ZstdFeed {
 public:
  // Whether the file open at `fd` starts with a zstd frame.
  static bool starts_with_zstd(int fd) {
    unsigned char magic[4] = {};
    if (::pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return false;
    return magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD;
  }

  explicit ZstdFeed(int fd) : fd_(fd), dctx_(ZSTD_createDCtx()) {
    for (auto& b : pool_) {
      b.resize(kBlock);
      free_.push_back(&b);
    }
  }
  ~ZstdFeed() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    ZSTD_freeDCtx(dctx_);
    ::close(fd_);
  }
  ZstdFeed(const ZstdFeed&) = delete;
  ZstdFeed& operator=(const ZstdFeed&) = delete;

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  uint64_t compressed_read() const { return compressed_.load(std::memory_order_relaxed); }

  static la_ssize_t read(archive* a, void* self, const void** out) {
    auto* feed = static_cast<ZstdFeed*>(self);
    std::unique_lock<std::mutex> lock(feed->mu_);
    // The block handed out last time is no longer the reader's.
    if (feed->lent_ != nullptr) {
      feed->free_.push_back(feed->lent_);
      feed->lent_ = nullptr;
      feed->cv_.notify_all();
    }
    feed->cv_.wait(lock, [feed] { return !feed->filled_.empty() || feed->done_; });
    if (!feed->filled_.empty()) {
      auto [block, size] = feed->filled_.front();
      feed->filled_.pop_front();
      feed->cv_.notify_all();
      feed->lent_ = block;
      *out = block->data();
      return static_cast<la_ssize_t>(size);
    }
    if (!feed->error_.empty()) {
      archive_set_error(a, EINVAL, "%s", feed->error_.c_str());
      return ARCHIVE_FATAL;
    }
    return 0;
  }
  static int close(archive*, void*) { return ARCHIVE_OK; }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  static constexpr size_t kBlocks = 4;
  using Block = std::vector<char>;

  void finish(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = std::move(error);
    done_ = true;
    cv_.notify_all();
  }

  // Takes a free block, or nullptr when the reader went away.
  Block* take_free() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return !free_.empty() || stop_; });
    if (stop_) return nullptr;
    Block* b = free_.front();
    free_.pop_front();
    return b;
  }

  void hand_over(Block* b, size_t size) {
    std::lock_guard<std::mutex> lock(mu_);
    filled_.emplace_back(b, size);
    cv_.notify_all();
  }

  void run() {
    std::vector<char> in_buf(ZSTD_DStreamInSize() * 4);
    ZSTD_inBuffer in{in_buf.data(), 0, 0};
    size_t frame_left = 0;  // 0 between frames
    bool eof = false;
    Block* block = take_free();
    size_t used = 0;
    while (block != nullptr) {
      if (in.pos == in.size && !eof) {
        ssize_t got = ::read(fd_, in_buf.data(), in_buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return finish(std::string("could not read the archive: ") + std::strerror(errno));
        compressed_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
        in = {in_buf.data(), static_cast<size_t>(got), 0};
        eof = got == 0;
      }
      if (in.pos == in.size && eof) {
        if (used > 0) hand_over(block, used);
        if (frame_left != 0) return finish("zstd: truncated archive");
        return finish("");
      }
      ZSTD_outBuffer out{block->data(), block->size(), used};
      size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(rc)) return finish(std::string("zstd: ") + ZSTD_getErrorName(rc));
      frame_left = rc;
      used = out.pos;
      if (used == block->size()) {
        hand_over(block, used);
        block = take_free();
        used = 0;
      }
    }
  }

  int fd_;
  ZSTD_DCtx* dctx_;
  std::array<Block, kBlocks> pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Block*> free_;
  std::deque<std::pair<Block*, size_t>> filled_;
  Block* lent_ = nullptr;
  bool done_ = false;
  bool stop_ = false;
  std::string error_;
  std::atomic<uint64_t> compressed_{0};
  std::thread thread_;
};

}  // namespace

std::vector<std::string> target_segments(std::string_view target) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view seg = target.substr(start, end - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> safe_segments(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out = target_segments(path);
  if (std::find(out.begin(), out.end(), "..") != out.end()) return std::nullopt;
  return out;  // empty for the archive's own top folder (".")
}

bool link_stays_inside(const std::vector<std::string>& link_segments, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  long depth = static_cast<long>(link_segments.size()) - 1;  // folders above the link
  for (const std::string& seg : target_segments(target)) {
    if (seg == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

std::string join_segments(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

Status links_stay_inside(const fs::path& tree, const std::string& refusal_prefix,
                         const std::string& tree_name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::vector<std::string> segs;
    // Lexical: relative() would follow the very link under test.
    for (const auto& part : it->path().lexically_relative(tree)) segs.push_back(part.string());
    if (segs.empty() || !link_resolves_inside(tree, segs))
      return CommandError::other(refusal_prefix + "link leaves " + tree_name + ": " + join_segments(segs));
  }
  if (ec)
    return CommandError::other(refusal_prefix +
                               "could not read the unpacked tree: " + os_error_text(ec.value()));
  return ok_status();
}

Status unpack_archive(const fs::path& package, const fs::path& into, const UnpackRules& rules) {
  auto refuse = [&rules](const std::string& why) -> Status {
    return CommandError::other(rules.refusal_prefix + why);
  };
  // Outlives the reader, whose freeing still reads from it.
  std::unique_ptr<ZstdFeed> feed;
  ReadArchive in(archive_read_new(), archive_read_free);
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return refuse("could not start the archive reader");
  bool zstd = false;
  for (ArchiveFilter f : rules.filters) {
    if (f == ArchiveFilter::Gzip) archive_read_support_filter_gzip(in.get());
    if (f == ArchiveFilter::Zstd) {
      archive_read_support_filter_zstd(in.get());
      zstd = true;
    }
  }
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Paths are checked here and written below `into` as absolute paths, so the writer's own
  // refusal of absolute paths cannot be used; it still refuses "..". Writing through a link is
  // refused here too: `into` starts empty, so every link in it came from an entry seen before,
  // and the writer's own check would look at every folder of every path on the disk.
  if (zstd) {
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ZstdFeed::starts_with_zstd(fd)) {
      feed = std::make_unique<ZstdFeed>(fd);
      feed->start();
      if (archive_read_open(in.get(), feed.get(), nullptr, ZstdFeed::read, ZstdFeed::close) != ARCHIVE_OK)
        return refuse(why_of(in.get(), "unreadable"));
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (!feed && archive_read_open_filename(in.get(), package.c_str(), 256 * 1024) != ARCHIVE_OK)
    return refuse(why_of(in.get(), "unreadable"));
  ArchiveProgress progress;
  {
    struct stat st {};
    if (::stat(package.c_str(), &st) == 0) progress.bytes_total = static_cast<uint64_t>(st.st_size);
  }
  auto report = [&]() -> bool {
    if (!rules.progress) return true;
    la_int64_t read =
        feed ? static_cast<la_int64_t>(feed->compressed_read()) : archive_filter_bytes(in.get(), -1);
    progress.bytes_done = read > 0 ? static_cast<uint64_t>(read) : 0;
    return rules.progress(progress);
  };
  const std::string cancelled(kArchiveCancelled);
  uint64_t total = 0;
  uint64_t entries = 0;
  std::unordered_set<std::string> links;  // unpacked symbolic links, by their path below `into`
  auto through_link = [&links](const std::vector<std::string>& segs) {
    std::string prefix;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      if (i > 0) prefix += '/';
      prefix += segs[i];
      if (links.count(prefix)) return true;
    }
    return false;
  };
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning is a name the locale cannot show; names are kept as the bytes they are.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return refuse(why_of(in.get(), "damaged archive"));
    const bool first = entries == 0;
    if (++entries > rules.limits.max_entries) return refuse("too many entries");
    const char* raw_path = archive_entry_pathname(entry);
    auto segs = safe_segments(raw_path ? raw_path : "");
    if (!segs) return refuse(std::string("unsafe path: ") + (raw_path ? raw_path : ""));
    if (!rules.first_entry.empty()) {
      bool is_first = segs->size() == 1 && (*segs)[0] == rules.first_entry;
      if (first != is_first)
        return refuse(first ? "it does not start with its manifest" : "a second manifest");
      if (is_first) continue;
    }
    if (!rules.under.empty()) {
      if (segs->empty() || (*segs)[0] != rules.under)
        return refuse("unexpected entry: " + join_segments(*segs));
      segs->erase(segs->begin());
    }
    if (segs->empty()) {
      if (archive_entry_filetype(entry) != AE_IFDIR) return refuse("an entry without a name");
      continue;
    }
    mode_t type = archive_entry_filetype(entry);
    const std::string rel = join_segments(*segs);
    if (through_link(*segs)) return refuse("writes through a link: " + rel);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = safe_segments(hard);
      if (target && !rules.under.empty()) {
        if (target->empty() || (*target)[0] != rules.under)
          target.reset();
        else
          target->erase(target->begin());
      }
      if (!target || target->empty() || through_link(*target))
        return refuse(std::string("unsafe hard link: ") + hard);
      // A hard link to a link is a link.
      if (links.count(join_segments(*target))) links.insert(rel);
      archive_entry_set_hardlink(entry, (into / join_segments(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*segs, target))
        return refuse("link leaves " + rules.tree_name + ": " + join_segments(*segs));
      links.insert(rel);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("not a file, folder or link: " + join_segments(*segs));
    }
    if (rules.refuse_set_id && (archive_entry_mode(entry) & (S_ISUID | S_ISGID)) != 0)
      return refuse("set-id entry: " + join_segments(*segs));
    total += static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (total > rules.limits.max_total_bytes) return refuse("unpacks to more than the size limit");
    // No set-id bits and nothing wider than the mask, whatever the archive says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & rules.perm_mask & 0777);
    archive_entry_set_pathname(entry, (into / join_segments(*segs)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return refuse(why_of(out.get(), "could not write an entry"));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return refuse(why_of(in.get(), "damaged archive data"));
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return refuse(why_of(out.get(), "could not write data"));
      if (!report()) return CommandError::other(cancelled);
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return refuse(why_of(out.get(), "could not finish an entry"));
    ++progress.files_done;
    if (!report()) return CommandError::other(cancelled);
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return refuse("could not finish unpacking");
  return ok_status();
}

}  // namespace lumenary
