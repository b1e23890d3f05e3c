// Replacing the running process with the installed program after an update.
#pragma once

#include <filesystem>

namespace lumenary {

// Called first thing in main, so a restart can repeat the same arguments.
void remember_program_arguments(int argc, char** argv);

// Marks `program` to be started in this process's place once the front door has finished.
void schedule_restart(const std::filesystem::path& program);
bool restart_scheduled();

// When a restart is scheduled: replaces this process with the program, with the same
// arguments. Returns only when none is scheduled or the exec failed (logged).
void exec_scheduled_restart();

}  // namespace lumenary
