// Progress events and cancellation of the long maintenance operations (export, import, storage
// report).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/archive_port.h"
#include "app/shell_port.h"

namespace lumenary {

// The event every long operation reports through.
inline constexpr std::string_view kProgressEvent = "progress";

// One running operation: registered for cancel_operations() while it lives, and the sender of
// its progress events, at most ten a second (the first and the last always go).
class OperationScope {
 public:
  OperationScope(ShellPort& shell, std::string op, std::optional<std::string> id);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

  bool cancelled() const { return flag_->load(); }
  // Sends {op, id?, bytesDone, bytesTotal, filesDone, filesTotal} when the last one went at
  // least 100 ms ago, or always with `force`. False once the operation is cancelled.
  bool report(const ArchiveProgress& progress, bool force = false);
  // For the archive port.
  ArchiveProgressFn callback();

 private:
  ShellPort& shell_;
  std::string op_;
  std::optional<std::string> id_;
  std::shared_ptr<std::atomic<bool>> flag_;
  std::chrono::steady_clock::time_point last_{};
  bool sent_ = false;
};

// Asks every running operation named `op` ("export", "import", "storage") to stop; returns how
// many were asked.
size_t cancel_operations(std::string_view op);

}  // namespace lumenary
