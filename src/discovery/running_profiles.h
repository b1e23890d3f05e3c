// Whether a profile runs, decided by the rule a stop uses to pick what it signals: a row that
// reads "Running" always has something for Stop to end, and a stopped one has nothing left.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform.h"
#include "process/process_table.h"
#include "store/app_kind.h"

namespace lumenary {

class RunningProfiles {
 public:
  // Over the shared snapshot of the process table, read now or reused.
  explicit RunningProfiles(const Platform& platform);
  RunningProfiles(const Platform& platform, ProcessSnapshot table);

  // The profile's own processes, found as stop_profile_processes finds them.
  ProcessTable processes(std::string_view data_dir, AppKind kind);
  bool running(std::string_view data_dir, AppKind kind) { return !processes(data_dir, kind).empty(); }
  // Processes that hold the data folder without being the app's own; a stop leaves them alone.
  ProcessTable others_using_folder(std::string_view data_dir, AppKind kind);
  // Every process that names a data folder and belongs to one of the official apps or tools, in
  // table order; a browser started with --user-data-dir is not one.
  std::vector<RunningInstance> app_instances();

  // The located app's marks (running_identity), looked up once per kind and only when needed.
  const AppIdentity& identity(AppKind kind);

 private:
  bool folder_held(std::string_view data_dir);

  Platform platform_;
  ProcessSnapshot table_;
  std::optional<std::set<std::string>> held_;
  std::array<std::optional<AppIdentity>, kAllKinds.size()> identities_;
};

}  // namespace lumenary
