#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "update/manifest.h"

namespace lumenary {

namespace {

constexpr std::string_view kStagingTag = ".update-";

std::string staging_prefix(const fs::path& root) {
  return root.filename().string() + std::string(kStagingTag);
}

CommandError package_error(const std::string& why) {
  return CommandError::other("update package refused: " + why);
}

// Splits a link target into its segments, keeping "..".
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

// Splits an archive path into its segments, refusing absolute paths and "..".
std::optional<std::vector<std::string>> safe_segments(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out = target_segments(path);
  if (std::find(out.begin(), out.end(), "..") != out.end()) return std::nullopt;
  return out;  // empty for the archive's own top folder (".")
}

// A symbolic link's target stays inside the tree when, read relative to the link's folder, it
// never climbs above the tree's top.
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

std::string join(const std::vector<std::string>& segs) {
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

Status unpack(const fs::path& package, const fs::path& into, const InstallLimits& limits) {
  ReadArchive in(archive_read_new(), archive_read_free);
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return package_error("could not start the archive reader");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Paths are checked above and written below `into` as absolute paths, so the writer's own
  // refusal of absolute paths cannot be used; it still refuses ".." and writing through links.
  if (archive_read_open_filename(in.get(), package.c_str(), 64 * 1024) != ARCHIVE_OK)
    return package_error(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable");
  uint64_t total = 0;
  uint64_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) {
      const char* why = archive_error_string(in.get());
      return package_error(why ? why : "damaged archive");
    }
    if (++entries > limits.max_entries) return package_error("too many entries");
    const char* raw_path = archive_entry_pathname(entry);
    auto segs = safe_segments(raw_path ? raw_path : "");
    if (!segs) return package_error(std::string("unsafe path: ") + (raw_path ? raw_path : ""));
    if (segs->empty()) {
      if (archive_entry_filetype(entry) != AE_IFDIR) return package_error("an entry without a name");
      continue;
    }
    mode_t type = archive_entry_filetype(entry);
    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target = safe_segments(hard);
      if (!target || target->empty()) return package_error(std::string("unsafe hard link: ") + hard);
      archive_entry_set_hardlink(entry, (into / join(*target)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*segs, target))
        return package_error("link leaves the package: " + join(*segs));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return package_error("not a file, folder or link: " + join(*segs));
    }
    total += static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    if (total > limits.max_total_bytes) return package_error("unpacks to more than the size limit");
    // No set-id bits and nothing writable by others, whatever the archive says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_pathname(entry, (into / join(*segs)).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      const char* why = archive_error_string(out.get());
      return package_error(why ? why : "could not write an entry");
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      rc = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) {
        const char* why = archive_error_string(in.get());
        return package_error(why ? why : "damaged archive data");
      }
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        const char* why = archive_error_string(out.get());
        return package_error(why ? why : "could not write data");
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* why = archive_error_string(out.get());
      return package_error(why ? why : "could not finish an entry");
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) return package_error("could not finish unpacking");
  return ok_status();
}

// Whether the link at `link` (segments below `top`) leads to a place inside `top` once every
// link met on the way is followed as well: each link alone may stay inside while a chain of them
// (`d/up -> ..`, `e -> d/up/..`) climbs out.
bool link_resolves_inside(const fs::path& top, const std::vector<std::string>& link) {
  std::vector<std::string> at(link.begin(), link.end() - 1);  // real folders only, never links
  std::error_code ec;
  fs::path target = fs::read_symlink(top / join(link), ec);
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
    fs::path here = top / join(at);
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

// Every link in the unpacked tree, hard links to links included, checked as it will be used.
Status links_stay_inside(const fs::path& tree) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::vector<std::string> segs;
    // Lexical: relative() would follow the very link under test.
    for (const auto& part : it->path().lexically_relative(tree)) segs.push_back(part.string());
    if (segs.empty() || !link_resolves_inside(tree, segs))
      return package_error("link leaves the package: " + join(segs));
  }
  if (ec) return package_error("could not read the unpacked tree: " + os_error_text(ec.value()));
  return ok_status();
}

// The marker's "version" against the manifest's offer and the installed version.
Status check_version(const fs::path& tree, const ExpectedVersion& expected) {
  auto text = read_regular_file(tree / kInstallationMarker, 64 * 1024);
  std::optional<OJson> doc;
  if (text) doc = parse_json(*text, nullptr);
  const OJson* field = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("version");
    if (it != doc->end() && it->is_string()) field = &*it;
  }
  if (!field) return package_error("its installation marker names no version");
  const std::string& held = field->get_ref<const std::string&>();
  auto version = parse_semver(held);
  auto offered = parse_semver(expected.offered);
  if (!version || !offered || compare_semver(*version, *offered) != 0)
    return package_error("it holds version " + held + ", not the offered " + expected.offered);
  auto installed = parse_semver(expected.installed);
  if (!installed || compare_semver(*version, *installed) <= 0)
    return package_error("it holds version " + held + ", not newer than the installed " + expected.installed);
  return ok_status();
}

bool is_executable_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

bool is_regular_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program tree inside the staging folder: its top, or its one top folder.
std::optional<fs::path> tree_in(const fs::path& staging) {
  auto complete = [](const fs::path& t) {
    return is_executable_regular(t / "bin" / "lumenary") && is_regular_no_follow(t / kInstallationMarker);
  };
  if (complete(staging)) return staging;
  std::error_code ec;
  std::vector<fs::path> children;
  for (const auto& e : fs::directory_iterator(staging, ec)) children.push_back(e.path());
  if (ec || children.size() != 1) return std::nullopt;
  struct stat st {};
  if (::lstat(children[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (complete(children[0])) return children[0];
  return std::nullopt;
}

// Exchanges two folders in one step.
int exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
}

void sync_tree(const fs::path& dir) {
#if defined(__linux__)
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
#else
  (void)dir;
  ::sync();
#endif
}

}  // namespace

std::optional<fs::path> installation_root_of(const fs::path& program) {
  std::error_code ec;
  fs::path real = fs::canonical(program, ec);
  if (ec) return std::nullopt;
  fs::path bin = real.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path root = bin.parent_path();
  if (!is_regular_no_follow(root / kInstallationMarker)) return std::nullopt;
  return root;
}

void clean_install_leftovers(const fs::path& root) {
  std::error_code ec;
  std::string prefix = staging_prefix(root);
  for (const auto& e : fs::directory_iterator(root.parent_path(), ec)) {
    std::string name = e.path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      auto removed = lumenary::remove_all(e.path());
      if (!removed) log_line("could not remove an unfinished update: " + removed.error().display());
    }
  }
}

Status install_package(const fs::path& package, const fs::path& root, const InstallLimits& limits,
                       const std::optional<ExpectedVersion>& version) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) return CommandError::other("installation is not a folder: " + path_text(root));
  clean_install_leftovers(root);
  std::string templ = (root.parent_path() / (staging_prefix(root) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return CommandError::io_errno(errno);
  fs::path staging(buf.data());
  ::chmod(staging.c_str(), 0755);
  auto fail = [&](CommandError e) -> Status {
    (void)lumenary::remove_all(staging);
    return e;
  };
  if (auto unpacked = unpack(package, staging, limits); !unpacked) return fail(unpacked.error());
  auto tree = tree_in(staging);
  if (!tree)
    return fail(package_error("it does not hold bin/lumenary and " + std::string(kInstallationMarker)));
  if (auto inside = links_stay_inside(*tree); !inside) return fail(inside.error());
  if (version) {
    if (auto checked = check_version(*tree, *version); !checked) return fail(checked.error());
  }
  ::chmod(tree->c_str(), st.st_mode & 07777);
  sync_tree(*tree);
  if (exchange(*tree, root) != 0) return fail(CommandError::io_errno(errno));
  // The old tree now sits in the staging folder.
  if (auto removed = lumenary::remove_all(staging); !removed)
    log_line("could not remove the previous installation: " + removed.error().display());
  return ok_status();
}

}  // namespace lumenary
