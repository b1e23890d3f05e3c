// The command line's side of the control socket: a call handed to the window or `lumenary serve`
// that runs on the same home, so its history and its page see it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/fs.h"
#include "core/json.h"

namespace lumenary {

using EventSink = std::function<void(std::string_view event, const OJson& payload)>;

struct ForwardOptions {
  // Default: control_socket_path().
  std::optional<fs::path> socket;
  // The listener must have connected and answered the hello within this long.
  std::chrono::milliseconds answer_within{100};
  // The caller only prints the reply: its body stays the bytes received (Reply::body_text,
  // `value` null) once they read as one JSON value, instead of being parsed into a tree.
  bool body_as_received = false;
};

// Runs the command in the listener on this home and returns its reply, passing each event of the
// call to `on_event` as it comes. nullopt: nothing was sent and the caller runs the command
// itself (LUMENARY_NO_FORWARD=1, a command of the caller's own process, no listener, one that
// does not answer in time, one of another user or another home). A listener that ends before it
// replies gives the command's job_failed error: the command may have run.
std::optional<Reply> try_forward(std::string_view command, const OJson& args, const EventSink& on_event,
                                 const ForwardOptions& options = {});

}  // namespace lumenary
