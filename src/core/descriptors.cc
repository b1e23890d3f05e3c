/*
 * Raises the process's soft limit of open descriptors to its hard limit, and remembers the limit
 * it first found so it can be put back.
 */
#include "core/descriptors.h"

#include <sys/resource.h>

namespace lumenary {

namespace {

// The limit before the first raise; set once, at start-up.
struct rlimit found_limit {};
bool found = false;

}  // namespace

uint64_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Recorded on the first successful call only, so a later call cannot replace the original with a
  // raised limit.
  if (!found) {
    found_limit = limit;
    found = true;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When setrlimit fails, the soft limit already in force is reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit is reported as UINT64_MAX; a failed getrlimit returns 0.
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

void restore_descriptor_limit() {
  // Does nothing when raise_descriptor_limit never got the limit.
  if (found) (void)::setrlimit(RLIMIT_NOFILE, &found_limit);
}

}  // namespace lumenary
