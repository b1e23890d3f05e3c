// Running a shell command line in a new terminal window.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/platform.h"

namespace lumenary {

// macOS: Terminal through osascript. Linux: $TERMINAL or the first installed emulator.
// Returns at once; only a failure to start the process is an error.
Status open_in_terminal(const Platform& platform, const std::string& command_line);

}  // namespace lumenary
