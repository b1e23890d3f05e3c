// A second destination for the events of one call, beside the front door's own listeners: the
// caller that forwarded the call over the control socket. The tap travels with the work the call
// starts on a WorkerPool, so it lives exactly as long as the call and its background jobs.
#pragma once

#include <memory>
#include <string_view>

#include "core/json.h"

namespace lumenary {

class EventTap {
 public:
  virtual ~EventTap() = default;
  // Any thread; must not wait.
  virtual void deliver(std::string_view event, const OJson& payload) = 0;
};

// The tap of the call running on this thread, or null.
std::shared_ptr<EventTap> current_event_tap();

// Hands the event to this thread's tap, if any. A front door's ShellPort::emit calls it.
void tap_event(std::string_view event, const OJson& payload);

// Makes `tap` this thread's tap until the scope ends.
class EventTapScope {
 public:
  explicit EventTapScope(std::shared_ptr<EventTap> tap);
  ~EventTapScope();
  EventTapScope(const EventTapScope&) = delete;
  EventTapScope& operator=(const EventTapScope&) = delete;

 private:
  std::shared_ptr<EventTap> previous_;
};

}  // namespace lumenary
