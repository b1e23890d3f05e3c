// The window's or `lumenary serve`'s side of the control socket. Everything here runs on the
// default GLib main context's loop; commands run on the core's command workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/app_ctx.h"
#include "core/fs.h"

namespace lumenary {

struct ControlLimits {
  // Beyond this many open connections the one that has waited longest for a request is closed,
  // or the new one when every open one is running a command.
  size_t max_connections = 64;
  // A request must be complete this long after the connection opened or its last reply went out.
  int request_seconds = 10;
  // Output the peer does not read for this long ends the connection.
  int write_stall_seconds = 60;
};

class ControlListener {
 public:
  // Takes the socket for this process. nullptr, with a line on standard error, when another
  // process answers there (it holds the lock beside the socket) or the folder cannot be used.
  // A socket file nobody answers on (left by a process that was killed) is replaced.
  static std::unique_ptr<ControlListener> start(AppCtx& ctx, const fs::path& socket,
                                                ControlLimits limits = {});
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Takes no new calls from now on (the socket file goes, so callers run commands themselves)
  // and runs `on_idle` on the loop once no forwarded call is running.
  void stop(std::function<void()> on_idle);

  struct State;

 private:
  explicit ControlListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace lumenary
