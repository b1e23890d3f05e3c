// The process's limit of open descriptors.
#pragma once

#include <cstdint>

namespace lumenary {

// Raises the soft limit of open descriptors to the hard one, so many clients or files cannot
// starve the process at a low default. Returns the soft limit now in force.
uint64_t raise_descriptor_limit();
// Puts back the soft limit raise_descriptor_limit found, for a program this process becomes.
void restore_descriptor_limit();

}  // namespace lumenary
