// What a window or `lumenary serve` runs beside its own front door: the control socket (unless
// another process on this home holds it) and the watch on the store's files.
#pragma once

#include <functional>
#include <memory>

#include "app/app_ctx.h"

namespace lumenary {

class ControlListener;
class StateMonitor;

class ControlService {
 public:
  ControlService(std::unique_ptr<ControlListener> listener, std::unique_ptr<StateMonitor> monitor);
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // No new forwarded calls; `on_idle` runs on the loop once the running ones have answered.
  void stop(std::function<void()> on_idle);
  bool listening() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<ControlListener> listener_;
  std::unique_ptr<StateMonitor> monitor_;
};

// On the default main context's loop thread, after the core has started. Never fails: what
// cannot be had is said on standard error and the front door runs without it.
std::unique_ptr<ControlService> start_control(AppCtx& ctx);

}  // namespace lumenary
