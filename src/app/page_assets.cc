/*
 * Serves the built page's files from disk. page_root finds the folder. read_page_file splits a
 * request path into checked segments and walks them with openat from a root descriptor without
 * following symbolic links. It then reads a size-bounded regular file and tags it with a media
 * type chosen by extension.
 */
#include "app/page_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "core/fs.h"

#ifndef LUMENARY_BUILD_PAGE_DIR
// When the build defines no page folder, the empty path makes page_root_for skip the build-tree
// fallback.
#define LUMENARY_BUILD_PAGE_DIR ""
#endif

namespace lumenary {

namespace {

// Large enough for any bundle the page build makes; a bigger file is not a page file.
constexpr off_t kMaxPageFile = 32 * 1024 * 1024;

bool has_index(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

// Cuts the query and fragment first, then splits on slashes; any refused segment sets ok false.
// Example: "/a/b.js?v=2" gives ["a", "b.js"].
std::vector<std::string> request_segments(std::string_view path, bool& ok) {
  std::vector<std::string> out;
  ok = true;
  size_t query = path.find_first_of("?#");
  if (query != std::string_view::npos) path = path.substr(0, query);
  if (path.empty() || path == "/") return {"index.html"};
  if (path.front() != '/') {
    ok = false;
    return {};
  }
  size_t start = 1;
  // The <= makes a trailing slash yield a final empty segment, which is refused, so "/a/" fails.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == ".." ||
        seg.find_first_of(std::string_view("\\%\0", 3)) != std::string_view::npos) {
      ok = false;
      return {};
    }
    out.emplace_back(seg);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string page_content_security_policy(std::string_view update_origin) {
  std::string connect = "connect-src 'self'";
  if (!update_origin.empty()) connect += " " + std::string(update_origin);
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
         "blob:; "
         "font-src 'self' data:; " +
         connect + "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

std::optional<fs::path> page_root_for(const fs::path& program, const fs::path& build_tree_page) {
  if (!program.empty()) {
    fs::path installed = program.parent_path().parent_path() / "share" / "lumenary" / "page";
    if (has_index(installed)) return installed;
  }
  if (!build_tree_page.empty() && has_index(build_tree_page)) return build_tree_page;
  return std::nullopt;
}

std::optional<fs::path> page_root() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  // When the program's path cannot be read, only the build-tree page is tried.
  if (ec) program.clear();
  return page_root_for(program, LUMENARY_BUILD_PAGE_DIR);
}

std::string_view page_media_type(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive, so "app.JS" gets application/octet-stream.
  std::string ext = file.extension().string();
  for (const auto& [suffix, type] : kTypes)
    if (ext == suffix) return type;
  return "application/octet-stream";
}

std::optional<PageFile> read_page_file(const fs::path& root, std::string_view request_path) {
  bool ok = false;
  std::vector<std::string> segments = request_segments(request_path, ok);
  if (!ok || segments.empty()) return std::nullopt;
  // Every later open is relative to a descriptor, and each folder descriptor is closed as soon as
  // the next one is opened.
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    // O_NOFOLLOW with O_DIRECTORY refuses a symbolic link or a non-folder at every inner segment.
    int next = ::openat(dir, segments[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return std::nullopt;
    dir = next;
  }
  // O_NONBLOCK keeps the open of a fifo from waiting; the S_ISREG check then refuses it.
  int fd = ::openat(dir, segments.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Anything but a regular file, or a file over 32 MiB, is refused before its size is allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPageFile) {
    ::close(fd);
    return std::nullopt;
  }
  PageFile out;
  out.body.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.body.size()) {
    ssize_t n = ::read(fd, out.body.data() + got, out.body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error stops early, and the body is cut to the bytes actually read.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.body.resize(got);
  // The view points into a static table or literal, so it outlives segments.
  out.media_type = page_media_type(segments.back());
  return out;
}

}  // namespace lumenary
