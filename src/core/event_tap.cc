/*
 * Holds each thread's current tap in a thread-local pointer; scopes swap a tap in and restore the
 * previous one.
 */
#include "core/event_tap.h"

#include <utility>

namespace lumenary {

namespace {
thread_local std::shared_ptr<EventTap> current_tap;
}  // namespace

std::shared_ptr<EventTap> current_event_tap() {
  return current_tap;
}

void tap_event(std::string_view event, const OJson& payload) {
  if (current_tap) current_tap->deliver(event, payload);
}

// Scopes on one thread must end in reverse order of creation to restore correctly.
EventTapScope::EventTapScope(std::shared_ptr<EventTap> tap)
    : previous_(std::exchange(current_tap, std::move(tap))) {}

EventTapScope::~EventTapScope() {
  current_tap = std::move(previous_);
}

}  // namespace lumenary
