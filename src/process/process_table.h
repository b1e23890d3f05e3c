// The process table and the rules that tie a process to a profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/platform.h"
#include "store/app_kind.h"

namespace lumenary {

struct ProcessEntry {
  ProcessEntry() = default;
  ProcessEntry(uint32_t pid_value, uint32_t ppid_value, std::string command_text)
      : pid(pid_value), ppid(ppid_value), command(std::move(command_text)) {}

  uint32_t pid = 0;
  uint32_t ppid = 0;
  // The command line followed by the environment as `ps eww` prints it; may be empty.
  std::string command;
  // Where the reader has them apart (Linux): the argument words and the environment words, each
  // followed by a NUL. Empty when only the text above is known (the `ps` reader). The text alone
  // cannot tell where an argument ends and the environment begins. The Linux reader keeps the
  // environment (here and in the text) only where the rules may use it: see environment_matters.
  std::string args;
  std::string env;

  bool has_words() const { return !args.empty(); }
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
// The table, reused when the last read is younger than 250 ms; shared between its readers. While
// one reader refills it, the others take a table younger than a second instead of waiting.
using ProcessSnapshot = std::shared_ptr<const ProcessTable>;
ProcessSnapshot process_snapshot(const Platform& platform);
void invalidate_process_snapshot();
// The clock the snapshot's age is measured with; an empty function restores the steady clock.
// Lets tests decide the age instead of depending on how fast the machine is.
using SnapshotClock = std::function<std::chrono::steady_clock::time_point()>;
void set_process_snapshot_clock(SnapshotClock clock);

// The two readers behind read_process_table, usable on any host.
ProcessTable read_ps_table(const std::string& ps_path);
ProcessTable read_proc_table();
// Refills `table` from /proc, reusing the capacity of its entries' strings. `root`: another folder
// laid out like /proc, read through its files alone.
void read_proc_table_into(ProcessTable& table, const std::string& root = "/proc");
// Whether a process's environment can change what the rules make of it: its arguments (NUL-
// separated) name one of the apps or tools or a data folder flag, or the environment holds an
// isolation variable. Elsewhere the environment only costs copies.
bool environment_matters(std::string_view args, std::string_view env);
// Parses the output of `ps eww -axo pid=,ppid=,command=`; lines of another shape are skipped.
ProcessTable parse_ps_output(std::string_view text);

// What marks a process as one of a located desktop app besides the bundle rules: on Linux its
// install folder, its program (where the folder is shared with other programs) or its AppImage
// mount. Empty: the bundle rules alone.
struct AppIdentity {
  std::vector<std::string> install_dirs;   // each ending in "/"
  std::vector<std::string> programs;       // exact program paths
  std::vector<std::string> mount_markers;  // "/.mount_" + the AppImage runtime's name prefix
  // FLATPAK_ID in the environment of a Flatpak app's processes.
  std::vector<std::string> flatpak_ids = {};

  bool empty() const {
    return install_dirs.empty() && programs.empty() && mount_markers.empty() && flatpak_ids.empty();
  }
  bool operator==(const AppIdentity&) const = default;
};

// The data folder of a process: from its words where they are known, else from the text form.
std::optional<std::string> extract_data_dir(const ProcessEntry& entry);
// The text form. An unquoted --user-data-dir= value ends before " --" or before the first word
// shaped like NAME=, which is where `ps` starts the environment.
std::optional<std::string> extract_data_dir(std::string_view command);
std::set<std::string> running_data_dirs(const Platform& platform);
// Every process of the snapshot whose command yields a data folder, in table order.
std::vector<RunningInstance> list_running_instances(const Platform& platform);
bool is_app_process(std::string_view command, AppKind kind);
// Tested on the arguments alone where they are known: a shell whose environment happens to name
// the tool (OLDPWD=~/src/claude) is not one of its processes.
bool is_app_process(const ProcessEntry& entry, AppKind kind, const AppIdentity& identity);
std::vector<std::string> data_dir_aliases(std::string_view data_dir);
// The processes of the kind whose data folder is the profile's (or its alias), and their
// descendants of the same kind: what a stop signals, and so what makes the profile count as
// running.
ProcessTable find_profile_processes(const ProcessTable& table, std::string_view data_dir, AppKind kind,
                                    const AppIdentity& identity = {});
// The processes that hold the profile's data folder (or its alias) without being among
// find_profile_processes: a shell opened with the profile's variables, a helper a tool left
// behind. Never signalled.
ProcessTable find_other_folder_users(const ProcessTable& table, std::string_view data_dir, AppKind kind,
                                     const AppIdentity& identity = {});
// The command line without the environment, which may hold secrets: the argument words where
// they are known, else the text up to the first word shaped like NAME=.
std::string command_without_environment(const ProcessEntry& entry);
int kill_order_rank(std::string_view command);

}  // namespace lumenary
