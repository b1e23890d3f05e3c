// Measuring and removing folder trees without following symbolic links. The walks keep their
// own stack (no recursion) and a bounded number of open descriptors, so very deep or very wide
// trees work alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumenary {

struct Listed {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not tell
};

// Appends every entry of the folder open at `fd` (which stays open) but "." and ".." to `out`;
// the error number when the listing fails, else 0.
int list_entries(int fd, std::vector<Listed>& out);

// The logical size of the entry `name` in the folder `dirfd` (AT_FDCWD and a path work too):
// a file counts its length, a symbolic link 0, a folder the sum of its entries, where an entry
// that cannot be queried or a sub-folder that cannot be listed counts 0. Fails only when the
// entry itself cannot be queried, or is a folder that cannot be listed.
Result<uint64_t> measure_entry(int dirfd, const char* name);

struct RemoveOutcome {
  uint64_t bytes = 0;    // logical size of what was removed (as measure_entry counts it)
  bool removed = false;  // the entry itself is gone
  int error = 0;         // why it is not: the error number of the last attempt on it
};

// Removes the entry `name` in `dirfd`: a symbolic link or file is unlinked, a folder removed
// with everything below it. Links are removed as links, never followed.
RemoveOutcome remove_entry(int dirfd, const char* name);

}  // namespace lumenary
