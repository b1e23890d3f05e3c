// Measuring and removing folder trees without following symbolic links. The walks keep their
// own stack (no recursion) and a bounded number of open descriptors, so very deep or very wide
// trees work alike.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace lumenary {

// The logical size of the entry `name` in the folder `dirfd` (AT_FDCWD and a path work too):
// a file counts its length, a symbolic link 0, a folder the sum of its entries, where an entry
// that cannot be queried or a sub-folder that cannot be listed counts 0. Fails only when the
// entry itself cannot be queried, or is a folder that cannot be listed.
Result<uint64_t> measure_entry(int dirfd, const char* name);

struct RemoveOutcome {
  uint64_t bytes = 0;    // logical size of what was removed (as measure_entry counts it)
  bool removed = false;  // the entry itself is gone
};

// Removes the entry `name` in `dirfd`: a symbolic link or file is unlinked, a folder removed
// with everything below it. Links are removed as links, never followed.
RemoveOutcome remove_entry(int dirfd, const char* name);

}  // namespace lumenary
