/*
 * Keeps a process-wide list of running operations under one mutex, each entry an op name with a
 * shared cancel flag. An OperationScope adds its entry when built and removes it when destroyed,
 * matched by flag pointer because names repeat. cancel_operations sets every flag carrying the
 * name, and the operation sees it through cancelled() or report()'s return value.
 */
#include "maintenance/progress.h"

#include <mutex>
#include <vector>

namespace lumenary {

namespace {

struct Running {
  std::string op;
  std::shared_ptr<std::atomic<bool>> flag;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Running>& registry() {
  static std::vector<Running> r;
  return r;
}

constexpr auto kMinInterval = std::chrono::milliseconds(100);

}  // namespace

OperationScope::OperationScope(ShellPort& shell, std::string op, std::optional<std::string> id)
    : shell_(shell),
      op_(std::move(op)),
      id_(std::move(id)),
      flag_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().push_back({op_, flag_});
}

OperationScope::~OperationScope() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& r = registry();
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it->flag == flag_) {
      r.erase(it);
      break;
    }
  }
}

bool OperationScope::report(const ArchiveProgress& p, bool force) {
  auto now = std::chrono::steady_clock::now();
  // The first report always goes because sent_ is false; later ones go only 100 ms after the last
  // one sent, and dropped ones are not queued.
  if (force || !sent_ || now - last_ >= kMinInterval) {
    OJson payload = OJson::object();
    payload["op"] = op_;
    if (id_) payload["id"] = *id_;
    payload["bytesDone"] = p.bytes_done;
    payload["bytesTotal"] = p.bytes_total;
    payload["filesDone"] = p.files_done;
    payload["filesTotal"] = p.files_total;
    shell_.emit(kProgressEvent, payload);
    last_ = now;
    sent_ = true;
  }
  return !cancelled();
}

ArchiveProgressFn OperationScope::callback() {
  return [this](const ArchiveProgress& p) { return report(p); };
}

size_t cancel_operations(std::string_view op) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  size_t n = 0;
  for (Running& r : registry()) {
    if (r.op == op) {
      // Only the flag is set; each operation decides where it stops.
      r.flag->store(true);
      ++n;
    }
  }
  return n;
}

}  // namespace lumenary
