/*
 * Resolves the storage paths for the platform's flavor, runs the legacy migration before the
 * profile store opens, and returns the app context or a fatal message.
 */
#include "app/startup.h"

#include "store/legacy_migration.h"

namespace lumenary {

std::variant<std::unique_ptr<AppCtx>, std::string> start_core(Platform platform, ShellPort& shell) {
  StoragePaths paths = StoragePaths::resolve(platform.flavor);
  run_legacy_migration(paths);
  auto store = ProfileStore::open(paths);
  if (!store) return "failed to initialize Lumenary profile store: " + store.error().display();
  return std::make_unique<AppCtx>(std::move(platform), std::move(store).value(), shell);
}

}  // namespace lumenary
