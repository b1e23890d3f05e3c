/*
 * Replaces an installed program tree with one unpacked from a gzip package. install_package
 * unpacks into a sibling staging folder, locates the tree, and requires bin/lumenary and the
 * marker. It also requires that links stay inside and, when asked, checks the version. It then
 * swaps the tree with the installation in one rename and deletes the old tree left in staging.
 * Staging folders left by interrupted runs are removed before each install. installation_root_of
 * finds the root from the running program's path.
 */
#include "update/install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "archive/unpack.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "update/manifest.h"

namespace lumenary {

namespace {

constexpr std::string_view kStagingTag = ".update-";

// Root /opt/lumenary gives "lumenary.update-". Staging beside the root keeps the exchange on one
// filesystem.
std::string staging_prefix(const fs::path& root) {
  return root.filename().string() + std::string(kStagingTag);
}

CommandError package_error(const std::string& why) {
  return CommandError::other("update package refused: " + why);
}

// The marker's "version" against the manifest's offer and the installed version.
Status check_version(const fs::path& tree, const ExpectedVersion& expected) {
  // The marker is read up to 64 KiB.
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
  // The marker must equal the offer exactly and be newer than the installed version. With 1.4.0
  // offered and 1.3.2 installed, a marker of 1.4.0 passes and a marker of 1.3.2 is refused.
  if (!version || !offered || compare_semver(*version, *offered) != 0)
    return package_error("it holds version " + held + ", not the offered " + expected.offered);
  auto installed = parse_semver(expected.installed);
  if (!installed || compare_semver(*version, *installed) <= 0)
    return package_error("it holds version " + held + ", not newer than the installed " + expected.installed);
  return ok_status();
}

bool is_executable_regular(const fs::path& p) {
  struct stat st {};
  // lstat, so a symbolic link to the binary does not count, and only the owner's execute bit is
  // checked.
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
  // Archives may hold the tree at the top or wrapped in one folder such as name-1.4.0/.
  if (complete(staging)) return staging;
  std::error_code ec;
  std::vector<fs::path> children;
  for (const auto& e : fs::directory_iterator(staging, ec)) children.push_back(e.path());
  // Exactly one entry, which must be a real folder and not a link.
  if (ec || children.size() != 1) return std::nullopt;
  struct stat st {};
  if (::lstat(children[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (complete(children[0])) return children[0];
  return std::nullopt;
}

// Exchanges two folders in one step.
int exchange(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  // Both names stay valid: afterwards the root holds the new tree and the tree's path holds the
  // old one.
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
}

void sync_tree(const fs::path& dir) {
#if defined(__linux__)
  // Flushes the filesystem that holds the tree; other systems flush everything.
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
  // Links are resolved, so a link on PATH leads to the real installation, which is expected to be
  // ROOT/bin/PROGRAM.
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
    // Only names strictly longer than the prefix match, so the root itself never does.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      auto removed = lumenary::remove_all(e.path());
      if (!removed) log_line("could not remove an unfinished update: " + removed.error().display());
    }
  }
}

Status install_package(const fs::path& package, const fs::path& root, const InstallLimits& limits,
                       const std::optional<ExpectedVersion>& version) {
  struct stat st {};
  // lstat, so a root that is a symbolic link is refused as not a folder.
  if (::lstat(root.c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) return CommandError::other("installation is not a folder: " + path_text(root));
  clean_install_leftovers(root);
  std::string templ = (root.parent_path() / (staging_prefix(root) + "XXXXXX")).string();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp replaces XXXXXX and creates the folder with mode 0700, which the chmod widens.
  if (!::mkdtemp(buf.data())) return CommandError::io_errno(errno);
  fs::path staging(buf.data());
  ::chmod(staging.c_str(), 0755);
  // Every failure after this point removes the staging folder.
  auto fail = [&](CommandError e) -> Status {
    (void)lumenary::remove_all(staging);
    return e;
  };
  UnpackRules rules{.refusal_prefix = "update package refused: ",
                    .tree_name = "the package",
                    .filters = {ArchiveFilter::Gzip},
                    .limits = {.max_entries = limits.max_entries, .max_total_bytes = limits.max_total_bytes},
                    .under = {},
                    .first_entry = {},
                    .perm_mask = 0755,
                    .refuse_set_id = false,
                    .progress = {}};
  if (auto unpacked = unpack_archive(package, staging, rules); !unpacked) return fail(unpacked.error());
  auto tree = tree_in(staging);
  if (!tree)
    return fail(package_error("it does not hold bin/lumenary and " + std::string(kInstallationMarker)));
  if (auto inside = links_stay_inside(*tree, "update package refused: ", "the package"); !inside)
    return fail(inside.error());
  if (version) {
    if (auto checked = check_version(*tree, *version); !checked) return fail(checked.error());
  }
  ::chmod(tree->c_str(), st.st_mode & 07777);
  // The new tree first takes the old root's mode bits and is then flushed to disk before the
  // exchange makes it live.
  sync_tree(*tree);
  // When the exchange fails, the installation is left as it was.
  if (exchange(*tree, root) != 0) return fail(CommandError::io_errno(errno));
  // The old tree now sits in the staging folder.
  if (auto removed = lumenary::remove_all(staging); !removed)
    log_line("could not remove the previous installation: " + removed.error().display());
  return ok_status();
}

}  // namespace lumenary
