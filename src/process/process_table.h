// The process table and the rules that tie a process to a profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/platform.h"
#include "store/app_kind.h"

namespace lumenary {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  // The command line followed by the environment as `ps eww` prints it; may be empty.
  std::string command;

  bool operator==(const ProcessEntry&) const = default;
};
using ProcessTable = std::vector<ProcessEntry>;

struct RunningInstance {
  uint32_t pid = 0;
  std::string data_dir;
};
OJson running_instance_json(const RunningInstance& instance);

// Reads the table now (macOS: /bin/ps; Linux: /proc). Never fails: failures give an empty table.
ProcessTable read_process_table(const Platform& platform);
// The table, reused when the last read is younger than 250 ms.
ProcessTable process_snapshot(const Platform& platform);
void invalidate_process_snapshot();
// The clock the snapshot's age is measured with; an empty function restores the steady clock.
// Lets tests decide the age instead of depending on how fast the machine is.
using SnapshotClock = std::function<std::chrono::steady_clock::time_point()>;
void set_process_snapshot_clock(SnapshotClock clock);

// The two readers behind read_process_table, usable on any host.
ProcessTable read_ps_table(const std::string& ps_path);
ProcessTable read_proc_table();
// Parses the output of `ps eww -axo pid=,ppid=,command=`; lines of another shape are skipped.
ProcessTable parse_ps_output(std::string_view text);

std::optional<std::string> extract_data_dir(std::string_view command);
std::set<std::string> running_data_dirs(const Platform& platform);
// Every process of the snapshot whose command yields a data folder, in table order.
std::vector<RunningInstance> list_running_instances(const Platform& platform);
bool is_app_process(std::string_view command, AppKind kind);
std::vector<std::string> data_dir_aliases(std::string_view data_dir);
ProcessTable find_profile_processes(const ProcessTable& table, std::string_view data_dir, AppKind kind);
int kill_order_rank(std::string_view command);

}  // namespace lumenary
