#include "core/main_loop.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace lumenary {

namespace {

// One source for the whole process, made once and never freed, woken through an eventfd. A source
// per call would be allocated on the caller's thread and freed on the loop's, and the queue has its
// own lock: GLib's locks are invisible to the thread sanitizer, so every hand-over must be one it
// can see.
std::mutex queue_mutex;
std::deque<std::function<void()>> queued;
bool drain_scheduled = false;
int wake_fd = -1;

gboolean drain_queue(gint fd, GIOCondition, gpointer) {
  std::uint64_t count = 0;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queued);
    drain_scheduled = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_CONTINUE;
}

// Called with queue_mutex held.
bool ensure_wake_source() {
  if (wake_fd >= 0) return true;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  GSource* source = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_callback(source, G_SOURCE_FUNC(drain_queue), nullptr, nullptr);
  g_source_attach(source, nullptr);
  wake_fd = fd;
  return true;
}

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex);
    if (!ensure_wake_source()) {
      // Out of descriptors: one idle source for this call still gets the work done.
      auto* boxed = new std::function<void()>(std::move(fn));
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
      return;
    }
    queued.push_back(std::move(fn));
    wake = !std::exchange(drain_scheduled, true);
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  }
}

}  // namespace lumenary
