// Locks that survive a holder that failed: the program keeps going with the data as it was left.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace lumenary {

class RecoverableMutex {
 public:
  bool damaged() const { return damaged_.load(); }

 private:
  friend class RecoveringGuard;
  std::mutex mutex_;
  std::atomic<bool> damaged_{false};
};

// Holds a RecoverableMutex. A guard released while an exception unwinds through its owner
// marks the mutex damaged; the mark is never cleared.
class [[nodiscard]] RecoveringGuard {
 public:
  explicit RecoveringGuard(RecoverableMutex& m);
  // Takes the lock only if it is free at once; owns_lock() tells whether it did.
  RecoveringGuard(RecoverableMutex& m, std::try_to_lock_t);
  ~RecoveringGuard();
  bool owns_lock() const { return owns_; }
  RecoveringGuard(const RecoveringGuard&) = delete;
  RecoveringGuard& operator=(const RecoveringGuard&) = delete;

 private:
  RecoverableMutex& m_;
  int exceptions_at_entry_;
  bool owns_ = true;
};

// Acquires any of the program's locks; on a damaged one it logs the recovery line and proceeds.
inline RecoveringGuard lock_recovering(RecoverableMutex& m) {
  return RecoveringGuard(m);
}

}  // namespace lumenary
