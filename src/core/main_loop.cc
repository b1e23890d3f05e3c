#include "core/main_loop.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <utility>

namespace lumenary {

namespace {

// The queue has its own lock rather than riding on GLib's: GLib's locks are invisible to the
// thread sanitizer, and the hand-over of each function must be a visible happens-before.
std::mutex queue_mutex;
std::deque<std::function<void()>> queued;
bool drain_scheduled = false;

gboolean drain_queue(gpointer) {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex);
    batch.swap(queued);
    drain_scheduled = false;
  }
  for (auto& fn : batch) fn();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main_loop(std::function<void()> fn) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex);
    queued.push_back(std::move(fn));
    schedule = !std::exchange(drain_scheduled, true);
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_queue, nullptr, nullptr);
}

}  // namespace lumenary
