/*
 * Derives every path the program owns from a home folder and a platform flavour, creates the
 * folders beneath them, and describes each app kind as JSON. lookup_home and resolve_home find the
 * home folder, for_home builds a StoragePaths from it, and resolve feeds both the home folder and
 * XDG_DATA_HOME into for_home. ensure_directories has to succeed before anything is written under
 * those paths.
 */
#include "store/storage_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace lumenary {

std::optional<fs::path> lookup_home() {
  const char* env = std::getenv("HOME");
  if (env && *env) return fs::path(env);
  // sysconf returns -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r can return 0 with found still null when the account has no entry; an empty home
  // field also counts as no home.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

fs::path resolve_home() {
  // "/" keeps every derived path absolute even when no home folder can be found.
  return lookup_home().value_or(fs::path("/"));
}

StoragePaths StoragePaths::for_home(Flavor flavor, const fs::path& home, const std::string& xdg_data_home) {
  StoragePaths p;
  p.flavor = flavor;
  p.home = home;
  // On macOS wrappers go to home/Applications/Lumenary, outside app_support_root, while Linux
  // keeps them in app_support_root/Wrappers.
  if (flavor == Flavor::MacOS) {
    p.application_support = home / "Library" / "Application Support";
    p.app_support_root = p.application_support / "Lumenary";
    p.wrappers_root = home / "Applications" / "Lumenary";
    // default_data_dir indexes this array by the AppKind's numeric value, so the entries must stay
    // in the enum's order.
    p.default_data_dirs = {p.application_support / "Claude", home / ".claude",
                           p.application_support / "Codex", home / ".codex"};
  } else {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and is ignored.
    p.application_support = !xdg_data_home.empty() && xdg_data_home.front() == '/'
                                ? fs::path(xdg_data_home)
                                : home / ".local" / "share";
    p.app_support_root = p.application_support / "Lumenary";
    p.wrappers_root = p.app_support_root / "Wrappers";
    p.default_data_dirs = {home / ".config" / "Claude", home / ".claude", home / ".config" / "Codex",
                           home / ".codex"};
  }
  // These are shared by both flavours and always sit under app_support_root.
  p.profiles_root = p.app_support_root / "Profiles";
  p.profiles_config = p.app_support_root / "profiles.json";
  p.backups_root = p.app_support_root / "Profile Backups";
  p.preferences_file = p.app_support_root / "preferences.json";
  return p;
}

StoragePaths StoragePaths::resolve(Flavor flavor) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An unset XDG_DATA_HOME becomes the empty string, which for_home treats as absent.
  return for_home(flavor, resolve_home(), xdg ? std::string(xdg) : std::string());
}

Status StoragePaths::ensure_directories() const {
  // This comes first because profiles_root and backups_root live inside it.
  LUMENARY_TRY(create_private_dir_all(app_support_root));
  // Account data and its backups: no other local user may read them, in folders made by an
  // earlier version too.
  for (const fs::path* dir : {&profiles_root, &backups_root}) {
    LUMENARY_TRY(create_private_dir_all(*dir));
    // This also tightens folders that already existed, which create_private_dir_all alone would
    // leave as they were.
    LUMENARY_TRY(make_private(*dir));
  }
  // Wrappers are created with the default mode, not made private.
  LUMENARY_TRY(create_dir_all(wrappers_root));
  return ok_status();
}

fs::path StoragePaths::data_dir_for(AppKind kind, const std::string& id_text) const {
  // For example, this gives profiles_root/<kind id>/<id_text>, one folder per profile within its
  // kind's folder.
  return profiles_root / std::string(kind_id(kind)) / id_text;
}

OJson platform_support_json(Flavor flavor) {
  OJson o = OJson::object();
  bool mac = flavor == Flavor::MacOS;
  o["platform"] = mac ? "macos" : "linux";
  o["supportsWrappers"] = true;
  o["wrapperLabel"] = mac ? ".app wrapper" : ".desktop launcher";
  o["supportsBundleDiscovery"] = true;
  o["launchIsolationStrategy"] = "official app binary + --user-data-dir";
  return o;
}

OJson app_descriptor_json(AppKind kind, const StoragePaths& paths) {
  OJson o = OJson::object();
  o["kind"] = kind_id(kind);
  o["flavor"] = flavor_id(kind_flavor(kind));
  o["displayName"] = display_name(kind);
  o["officialName"] = official_name(kind);
  o["downloadUrl"] = download_url(kind);
  auto install = install_command(kind);
  // The value is JSON null when the kind has no install command.
  o["installCommand"] = install ? OJson(*install) : OJson(nullptr);
  o["defaultDataDir"] = path_text(paths.default_data_dir(kind));
  o["profileRoot"] = path_text(paths.profiles_root / std::string(kind_id(kind)));
  o["wrapperRoot"] = path_text(paths.wrappers_root);
  o["platformSupport"] = platform_support_json(paths.flavor);
  return o;
}

}  // namespace lumenary
