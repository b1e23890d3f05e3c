/*
 * Holds one process-wide update port factory behind a mutex: the setter replaces it, and
 * make_update_port calls it or returns null when none is set.
 */
#include "app/update_port.h"

#include <mutex>

namespace lumenary {

namespace {

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
UpdatePortFactory& factory() {
  static UpdatePortFactory f;
  return f;
}

}  // namespace

void set_update_port_factory(UpdatePortFactory f) {
  std::lock_guard<std::mutex> lock(factory_mutex());
  factory() = std::move(f);
}

std::shared_ptr<UpdatePort> make_update_port() {
  std::lock_guard<std::mutex> lock(factory_mutex());
  return factory() ? factory()() : nullptr;
}

}  // namespace lumenary
