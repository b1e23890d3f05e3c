/*
 * Guards lock the mutex and log when it was marked damaged. The destructor marks it when more
 * exceptions are in flight than at construction, then unlocks.
 */
#include "core/sync.h"

#include "core/log.h"

namespace lumenary {

RecoveringGuard::RecoveringGuard(RecoverableMutex& m)
    : m_(m), exceptions_at_entry_(std::uncaught_exceptions()) {
  m_.mutex_.lock();
  if (m_.damaged_.load()) {
    log_line("recovered from poisoned mutex (a prior task panicked while holding the lock)");
  }
}

RecoveringGuard::RecoveringGuard(RecoverableMutex& m, std::try_to_lock_t)
    : m_(m), exceptions_at_entry_(std::uncaught_exceptions()), owns_(m_.mutex_.try_lock()) {
  if (owns_ && m_.damaged_.load()) {
    log_line("recovered from poisoned mutex (a prior task panicked while holding the lock)");
  }
}

RecoveringGuard::~RecoveringGuard() {
  if (!owns_) return;
  // Comparing counts avoids a false mark when the guard lives inside a destructor that already
  // runs during unwinding.
  if (std::uncaught_exceptions() > exceptions_at_entry_) m_.damaged_.store(true);
  m_.mutex_.unlock();
}

}  // namespace lumenary
