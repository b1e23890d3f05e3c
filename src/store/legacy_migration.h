// One-time move of the data left by the product's earlier name.
#pragma once

#include "core/fs.h"
#include "store/storage_paths.h"

namespace lumenary {

// Best effort; never fails, reports only on standard error. Runs before the store opens.
void run_legacy_migration(const StoragePaths& paths);

}  // namespace lumenary
