// The one way the command line runs a command: `lumenary call` and every verb come through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell_port.h"
#include "commands/dispatcher.h"
#include "core/json.h"

namespace lumenary {

struct CommandRun {
  // Set when the core could not start: the message to print; nothing ran.
  std::optional<std::string> startup_failure;
  Reply reply;
};

// Runs `name` with `args` to completion, events going to `events`, and waits for the background
// work it started before returning. `printed_only`: the caller prints the reply's body and never
// reads its value, so a forwarded reply may keep its body as received.
CommandRun run_command(std::string_view name, const OJson& args, ShellPort& events,
                       bool printed_only = false);

}  // namespace lumenary
