// Signalling one process and asking whether it is still there, in each flavour's own way.
#pragma once

#include <cstdint>

#include "core/platform.h"

namespace lumenary {

// Pid 0 and values beyond pid_t would address a whole process group, never one process; such
// pids are never signalled and never exist.
void send_signal(const Platform& platform, uint32_t pid, int sig);
bool process_exists(const Platform& platform, uint32_t pid);

// macOS goes through kill(1), which the tests replace with a recording fake.
namespace on_macos {
void send_signal(const ToolPaths& tools, uint32_t pid, int sig);
bool process_exists(const ToolPaths& tools, uint32_t pid);
}  // namespace on_macos

namespace on_linux {
void send_signal(uint32_t pid, int sig);
// Exists and is not a zombie: one that has exited cannot be signalled any further, however long
// its parent takes to reap it.
bool process_exists(uint32_t pid);
}  // namespace on_linux

}  // namespace lumenary
