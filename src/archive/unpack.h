// Unpacking an archive from outside into a fresh folder without letting it reach anything else:
// the one unpack the updater and the profile import share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/archive_port.h"
#include "core/error.h"
#include "core/fs.h"

namespace lumenary {

enum class ArchiveFilter { Gzip, Zstd };

struct UnpackRules {
  // Starts every refusal, e.g. "update package refused: ".
  std::string refusal_prefix;
  // Names what a link must not leave, e.g. "the package".
  std::string tree_name;
  std::vector<ArchiveFilter> filters;
  UnpackLimits limits;
  // When set, only entries below this top folder are unpacked, with the folder taken off.
  std::string under;
  // When set, the archive's first entry must have this name; it is read past, not unpacked.
  std::string first_entry;
  // Permission bits kept from the archive.
  mode_t perm_mask = 0755;
  // Refuse set-user-id and set-group-id entries instead of dropping the bits.
  bool refuse_set_id = false;
  // Told of the compressed bytes read (of the archive's size) and the entries done.
  ArchiveProgressFn progress;
};

// Unpacks `archive` into the existing folder `into`, refusing absolute paths, "..", entries other
// than files, folders and links, links that lead out of the tree (each alone, and at the end
// every link as a chain through the others), writing through a link, and more entries or bytes
// than the limits. On failure what was written stays in `into`; the caller removes it.
Status unpack_archive(const fs::path& archive, const fs::path& into, const UnpackRules& rules);

// Splits an archive path into its segments, refusing absolute paths and "..".
std::optional<std::vector<std::string>> safe_segments(std::string_view path);
// Splits a link target into its segments, keeping "..".
std::vector<std::string> target_segments(std::string_view target);
// A link's target stays inside the tree when it is relative and, read from the link's folder
// (`link_segments` lead from the tree's top to the link), never climbs above the top.
bool link_stays_inside(const std::vector<std::string>& link_segments, std::string_view target);
std::string join_segments(const std::vector<std::string>& segs);

// Every link below `tree`, followed through the other links it meets, leads to a place inside.
// The refusal reads "{prefix}link leaves {tree_name}: {path}".
Status links_stay_inside(const fs::path& tree, const std::string& refusal_prefix,
                         const std::string& tree_name);

}  // namespace lumenary
