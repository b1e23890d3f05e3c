#include "store/legacy_migration.h"

namespace lumenary {

void run_legacy_migration(const StoragePaths& /*paths*/) {}

}  // namespace lumenary
