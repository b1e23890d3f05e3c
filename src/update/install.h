// Installing an update package over an installed program tree: unpacked beside it, checked,
// then swapped in whole, so a crash at any moment leaves either the old or the new tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace lumenary {

// The file whose presence marks a tree made by `cmake --install` (a build tree has none).
inline constexpr const char* kInstallationMarker = "share/lumenary/installation";

// The installed tree a program belongs to: <root>/bin/<program> with the marker below <root>.
// nullopt for a program run from a build tree.
std::optional<std::filesystem::path> installation_root_of(const std::filesystem::path& program);

struct InstallLimits {
  uint64_t max_total_bytes = uint64_t{2} << 30;
  uint64_t max_entries = 200000;
};

// What a package must say of itself in its marker's "version": the version the manifest offered
// (the manifest is not signed; the package is), newer than the installed one.
struct ExpectedVersion {
  std::string offered;
  std::string installed;
};

// Unpacks `package` (a .tar.gz of an installed tree, at its top or under one top folder) into a
// staging folder beside `root`, refusing absolute paths, "..", device files and links that lead
// out of the tree (followed through the other links it holds), checks that it holds bin/lumenary
// and the marker (and, given `version`, the marker's version), and swaps it with `root` in one
// rename. The old tree is then removed. On failure `root` is untouched.
Status install_package(const std::filesystem::path& package, const std::filesystem::path& root,
                       const InstallLimits& limits = {}, const std::optional<ExpectedVersion>& version = {});

// Removes staging folders that an interrupted install left beside `root`.
void clean_install_leftovers(const std::filesystem::path& root);

}  // namespace lumenary
