/*
 * Decides whether a profile's data folder may be acted on, then reaches it without passing through
 * a link. check_own_data_folder compares the path, as written and with links resolved, against
 * "/", the home folder, the program's own folders and the other profiles' folders.
 * open_own_data_folder then opens the words below the profiles root one at a time with O_NOFOLLOW.
 * It hands the descriptor of the folder holding the target to an OwnedDataFolder, which closes it
 * when destroyed or overwritten.
 */
#include "store/owned_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lumenary {
namespace {

// The written form and the form with every link resolved.
std::vector<fs::path> forms_of(const fs::path& p) {
  fs::path lexical = p.lexically_normal();
  // After normalizing, a trailing separator leaves an empty filename: "/p/x/" becomes "/p/x" so it
  // compares equal to "/p/x"; "/" has no relative path and stays as it is.
  if (!lexical.has_filename() && lexical.has_relative_path()) lexical = lexical.parent_path();
  std::vector<fs::path> out{lexical};
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(lexical, ec);
  if (!ec && resolved != lexical) out.push_back(resolved);
  return out;
}

// True when `outer` is `inner` or one of its ancestors.
bool holds(const fs::path& outer, const fs::path& inner) {
  fs::path rel = inner.lexically_relative(outer);
  // Equal paths give "." and count as held; "/a" holds "/a/b" (relative "b") but not "/ab"
  // (relative "../ab"), and paths with no common root give an empty result.
  return !rel.empty() && *rel.begin() != "..";
}

// True when any form of `outer` holds any form of `inner`, so a link on either side cannot hide
// that one folder lies in the other.
bool any_holds(const std::vector<fs::path>& outer, const std::vector<fs::path>& inner) {
  for (const auto& o : outer) {
    for (const auto& i : inner) {
      if (holds(o, i)) return true;
    }
  }
  return false;
}

const char* verb(DataUse use) {
  switch (use) {
    case DataUse::Measure:
      return "measure";
    case DataUse::Purge:
      return "purge";
    case DataUse::Move:
      return "move";
    case DataUse::Wipe:
      return "wipe";
  }
  return "change";
}

CommandError outside(const StoragePaths& paths, const std::string& data_dir, DataUse use) {
  std::string head = std::string("refusing to ") + verb(use) + " a data folder outside " +
                     path_text(paths.profiles_root) + ": ";
  if (use == DataUse::Wipe)
    return CommandError::other(head + "delete the profile without wiping, or remove the folder yourself");
  return CommandError::other(head + data_dir);
}

bool is_link_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_below(int dirfd, const std::string& name) {
  // O_NOFOLLOW makes the open fail when `name` is a link, and O_DIRECTORY when it is not a folder,
  // so the walk never goes through either.
  return ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

OwnedDataFolder::OwnedDataFolder(OwnedDataFolder&& other) noexcept
    : parent_(other.parent_), name_(std::move(other.name_)) {
  // Only one object may close the descriptor, so the source is left holding none.
  other.parent_ = -1;
}

OwnedDataFolder& OwnedDataFolder::operator=(OwnedDataFolder&& other) noexcept {
  if (this != &other) {
    if (parent_ >= 0) ::close(parent_);
    parent_ = other.parent_;
    name_ = std::move(other.name_);
    other.parent_ = -1;
  }
  return *this;
}

OwnedDataFolder::~OwnedDataFolder() {
  if (parent_ >= 0) ::close(parent_);
}

Status check_own_data_folder(const StoragePaths& paths, const std::vector<Profile>& profiles, const Uuid& id,
                             const std::string& data_dir, DataUse use) {
  auto refuse = [&](const std::string& why) {
    return CommandError::other(std::string("refusing to ") + verb(use) + " " + data_dir + ": " + why);
  };
  if (data_dir.empty() || fs::path(data_dir).is_relative()) return refuse("not an absolute path");
  const std::vector<fs::path> target = forms_of(data_dir);

  if (any_holds(target, {fs::path("/")})) return refuse("it is the root folder");
  // Refuses the home folder and each of its ancestors, in either form.
  if (any_holds(target, forms_of(paths.home))) return refuse("it holds the home folder");

  std::vector<fs::path> own = {paths.app_support_root,
                               paths.profiles_root,
                               paths.profiles_config,
                               paths.preferences_file,
                               paths.wrappers_root,
                               paths.backups_root,
                               paths.application_support / "applications"};
  for (AppKind kind : kAllKinds) own.push_back(paths.profiles_root / std::string(kind_id(kind)));
  for (const fs::path& p : own) {
    if (any_holds(target, forms_of(p))) return refuse("it holds Lumenary's own files");
  }
  // Lying inside is refused only for these two; the other own folders are refused only when the
  // target holds them.
  for (const fs::path& p : {paths.wrappers_root, paths.backups_root}) {
    if (any_holds(forms_of(p), target)) return refuse("it lies inside Lumenary's own files");
  }
  for (const Profile& other : profiles) {
    if (other.id == id || other.data_dir.empty() || fs::path(other.data_dir).is_relative()) continue;
    const std::vector<fs::path> theirs = forms_of(other.data_dir);
    if (any_holds(target, theirs)) return refuse("it holds the data of profile '" + other.name + "'");
    if (any_holds(theirs, target)) return refuse("it lies inside the data of profile '" + other.name + "'");
  }
  // As written; what it really is shows when it is opened one folder at a time.
  fs::path root = paths.profiles_root.lexically_normal();
  // Judged on the written form only: with root "/p", "/p/x" passes while "/p" and "/q/x" are
  // refused; links are judged by the walk.
  if (!holds(root, target.front()) || target.front() == root) return outside(paths, data_dir, use);
  return ok_status();
}

Result<OwnedDataFolder> open_own_data_folder(const StoragePaths& paths, const std::vector<Profile>& profiles,
                                             const Uuid& id, const std::string& data_dir, DataUse use,
                                             bool make_parents) {
  LUMENARY_TRY(check_own_data_folder(paths, profiles, id, data_dir, use));

  // The words of the path as the system reads them: "." changes nothing, except that a
  // trailing one (or a trailing "/") makes the last word a folder to pass through.
  std::vector<std::string> words;
  bool through = false;
  // Iterating "/p/x/" gives "p", "x" and an empty word; a later real word resets `through`, so
  // only a trailing "/" or "." sets it.
  for (const fs::path& part : fs::path(data_dir).relative_path()) {
    const std::string& word = part.native();
    if (word.empty() || word == ".") {
      through = true;
      continue;
    }
    // "name/.." is where a link named "name" leads back from, not where its text does.
    if (word == "..") return outside(paths, data_dir, use);
    words.push_back(word);
    through = false;
  }
  std::vector<std::string> root_words;
  for (const fs::path& part : paths.profiles_root.lexically_normal().relative_path()) {
    if (!part.empty()) root_words.push_back(part.native());
  }
  // At least one word past the root's is needed: with root "/p", "/p/x" gives [p, x] and passes,
  // while "/p/." gives [p] and is refused.
  if (words.size() <= root_words.size() || !std::equal(root_words.begin(), root_words.end(), words.begin())) {
    return outside(paths, data_dir, use);
  }

  // The profiles root is opened the usual way and may itself be reached through a link; only the
  // words below it are opened with O_NOFOLLOW.
  Fd at(::open(paths.profiles_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0 && errno == ENOENT && make_parents) {
    LUMENARY_TRY(create_private_dir_all(paths.profiles_root));
    at.reset(::open(paths.profiles_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (at.get() < 0) {
    // A missing profiles root without make_parents leaves nothing to act on: an unreachable
    // result, not an error.
    if (errno == ENOENT) return OwnedDataFolder{};
    return CommandError::io_errno(errno);
  }
  const size_t last = words.size() - 1;
  for (size_t i = root_words.size(); i < last; ++i) {
    const std::string& word = words[i];
    int next = open_below(at.get(), word);
    if (next < 0 && errno == ENOENT && make_parents) {
      // EEXIST is accepted for a folder that appeared in between; the reopen below decides whether
      // it is a real folder.
      if (::mkdirat(at.get(), word.c_str(), 0700) != 0 && errno != EEXIST)
        return CommandError::io_errno(errno);
      next = open_below(at.get(), word);
    }
    if (next < 0) {
      int err = errno;
      if (err == ENOENT) return OwnedDataFolder{};
      if (err == ELOOP || is_link_at(at.get(), word)) return outside(paths, data_dir, use);
      return CommandError::io_errno(err);
    }
    at.reset(next);
  }
  // With a trailing "/" or "." the data folder itself would be passed through, so it may not be a
  // link either; otherwise a link there is returned to be acted on as the link.
  if (through && is_link_at(at.get(), words[last])) return outside(paths, data_dir, use);
  return OwnedDataFolder(at.release(), words[last]);
}

Status check_data_wipe(const StoragePaths& paths, const std::vector<Profile>& profiles,
                       const Profile& profile) {
  // Whether the folder is reachable does not matter: only a refusal or an I/O error stops the
  // wipe, and the descriptor closes when `opened` goes away.
  auto opened = open_own_data_folder(paths, profiles, profile.id, profile.data_dir, DataUse::Wipe);
  if (!opened) return opened.error();
  return ok_status();
}

}  // namespace lumenary
