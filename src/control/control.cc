/*
 * Builds the service that a window or serve process runs. start_control opens the control listener
 * only when a socket path resolves, and logs otherwise; it always starts the state monitor. The
 * service owns both. stop delegates to the listener's drain, or, with no listener, posts on_idle
 * straight to the main loop.
 */
#include "control/control.h"

#include "control/listener.h"
#include "control/socket_path.h"
#include "control/state_monitor.h"
#include "core/log.h"
#include "core/main_loop.h"

namespace lumenary {

ControlService::ControlService(std::unique_ptr<ControlListener> listener,
                               std::unique_ptr<StateMonitor> monitor)
    : listener_(std::move(listener)), monitor_(std::move(monitor)) {}

// The listener goes first: its calls may still emit through the shell the monitor also uses.
ControlService::~ControlService() {
  listener_.reset();
  monitor_.reset();
}

void ControlService::stop(std::function<void()> on_idle) {
  if (listener_) return listener_->stop(std::move(on_idle));
  // With no listener nothing is in flight, so on_idle only waits for the loop's next turn.
  post_to_main_loop(std::move(on_idle));
}

std::unique_ptr<ControlService> start_control(AppCtx& ctx) {
  std::unique_ptr<ControlListener> listener;
  if (auto socket = control_socket_path())
    listener = ControlListener::start(ctx, *socket);
  else
    log_line("no control socket: neither XDG_RUNTIME_DIR nor HOME names a folder");
  return std::make_unique<ControlService>(std::move(listener), StateMonitor::start(ctx));
}

}  // namespace lumenary
