// A desktop notification service of our own on a private session bus: it records every Notify
// call, so tests can see what a user would have been shown.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lumenary::testing {

struct Notification {
  std::string app_name;
  std::string summary;
  std::string body;
};

// Starts a private dbus-daemon (DBUS_SESSION_BUS_ADDRESS names it for the object's life, so
// children started meanwhile use it) and owns org.freedesktop.Notifications on it. ok() is false,
// with the reason in why(), when dbus-daemon is missing or the service does not come up.
class FakeNotifications {
 public:
  FakeNotifications();
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool ok() const;
  const std::string& why() const;
  std::vector<Notification> received() const;
  // Waits until at least `count` notifications came; false when they did not in time.
  bool wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lumenary::testing
