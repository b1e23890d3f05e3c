/*
 * Keeps one process-wide archive port factory behind a mutex that both setting and calling it
 * take. With no factory set, make_archive_port returns null.
 */
#include "app/archive_port.h"

#include <mutex>

namespace lumenary {

namespace {

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
ArchivePortFactory& factory() {
  static ArchivePortFactory f;
  return f;
}

}  // namespace

void set_archive_port_factory(ArchivePortFactory f) {
  std::lock_guard<std::mutex> lock(factory_mutex());
  factory() = std::move(f);
}

std::shared_ptr<ArchivePort> make_archive_port() {
  std::lock_guard<std::mutex> lock(factory_mutex());
  return factory() ? factory()() : nullptr;
}

}  // namespace lumenary
