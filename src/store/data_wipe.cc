/*
 * Decides whether a profile's data folder may be deleted. It compares the folder, both as written
 * and with links resolved, against the root, the home folder, the program's own paths and each
 * other profile's data folder. Comparison is by path components only, and any form of one side
 * containing any form of the other counts. The first failing check returns its reason.
 */
#include "store/data_wipe.h"

namespace lumenary {
namespace {

// The written form and the form with every link resolved.
std::vector<fs::path> forms_of(const fs::path& p) {
  fs::path lexical = p.lexically_normal();
  // "/a/b/" keeps an empty filename after normalising, so it becomes "/a/b" and compares like the
  // spelling without the slash. "/" has no relative path and stays as it is.
  if (!lexical.has_filename() && lexical.has_relative_path()) lexical = lexical.parent_path();
  std::vector<fs::path> out{lexical};
  std::error_code ec;
  // On error only the written form is used. Parts that do not exist are kept as written.
  fs::path resolved = fs::weakly_canonical(lexical, ec);
  if (!ec && resolved != lexical) out.push_back(resolved);
  return out;
}

// True when `outer` is `inner` or one of its ancestors.
bool holds(const fs::path& outer, const fs::path& inner) {
  fs::path rel = inner.lexically_relative(outer);
  // With outer "/a": inner "/a/b" gives "b" (held), "/a" gives "." (held), and "/ab" gives "../ab"
  // (not held). An empty result, as between relative and absolute paths, counts as not held.
  return !rel.empty() && *rel.begin() != "..";
}

bool any_holds(const std::vector<fs::path>& outer, const std::vector<fs::path>& inner) {
  for (const auto& o : outer) {
    for (const auto& i : inner) {
      if (holds(o, i)) return true;
    }
  }
  return false;
}

}  // namespace

Status check_data_wipe(const StoragePaths& paths, const std::vector<Profile>& profiles,
                       const Profile& profile) {
  const std::string& dir = profile.data_dir;
  auto refuse = [&dir](const std::string& why) {
    return CommandError::other("refusing to wipe " + dir + ": " + why);
  };
  if (dir.empty() || fs::path(dir).is_relative()) return refuse("not an absolute path");
  const std::vector<fs::path> target = forms_of(dir);

  // Only "/" itself holds "/", so this refuses exactly a target that is, or resolves to, the root.
  if (any_holds(target, {fs::path("/")})) return refuse("it is the root folder");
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
  // This is the reverse direction: the target sits inside wrappers or backups, not the other way
  // round.
  for (const fs::path& p : {paths.wrappers_root, paths.backups_root}) {
    if (any_holds(forms_of(p), target)) return refuse("it lies inside Lumenary's own files");
  }
  for (const Profile& other : profiles) {
    // Profiles whose folder is empty or relative are skipped, because they cannot be compared
    // meaningfully.
    if (other.id == profile.id || other.data_dir.empty() || fs::path(other.data_dir).is_relative()) continue;
    const std::vector<fs::path> theirs = forms_of(other.data_dir);
    if (any_holds(target, theirs)) return refuse("it holds the data of profile '" + other.name + "'");
    if (any_holds(theirs, target)) return refuse("it lies inside the data of profile '" + other.name + "'");
  }
  return ok_status();
}

}  // namespace lumenary
