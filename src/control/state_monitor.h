// Notices changes to profiles.json and preferences.json made by any process (a hand edit, a
// command line that ran by itself, this process's own saves) and tells the page.
#pragma once

#include <memory>

#include "app/app_ctx.h"

namespace lumenary {

// The event the page refreshes on; payload {"files": [...]} naming "profiles" and/or
// "preferences", in that order.
inline constexpr std::string_view kStateChangedEvent = "state-changed";

class StateMonitor {
 public:
  // Changes within this long of the first one are told in one event.
  static constexpr unsigned kCoalesceMillis = 150;

  // Watches the folder of the two files on the default main context's loop. nullptr, with a line
  // on standard error, when the folder cannot be watched.
  static std::unique_ptr<StateMonitor> start(AppCtx& ctx);
  ~StateMonitor();
  StateMonitor(const StateMonitor&) = delete;
  StateMonitor& operator=(const StateMonitor&) = delete;

  struct State;

 private:
  explicit StateMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace lumenary
