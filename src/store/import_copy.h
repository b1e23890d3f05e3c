// One-time copy of an official app's data folder into a new profile, without caches and locks.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/fs.h"

namespace lumenary {

// Whether an entry named `name` is left out. `top_level`: the entry sits directly in the import
// root. Deeper entries are only checked against the names that are skipped at any depth.
bool import_skips(std::string_view name, bool top_level);

// Copies `source` into `dest` (created with parents). Files are cloned copy-on-write when the
// file system can, else copied in the kernel or through one small buffer. Symbolic links are not
// followed and not copied; sockets, pipes and devices are skipped; a file already at the
// destination is replaced. The first error ends the copy with Io (what was copied stays). A `dest`
// that is a symbolic link is refused, never written through.
Status import_copy(const fs::path& source, const fs::path& dest);

}  // namespace lumenary
