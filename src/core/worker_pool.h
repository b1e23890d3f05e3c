// Blocking worker threads for the file-system work of asynchronous commands and for
// background jobs such as the purge after a stop.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumenary {

class WorkerPool {
 public:
  // Up to `threads` workers, each started when a job finds every started one busy: a process
  // that never submits (most `lumenary call` runs) starts none.
  explicit WorkerPool(size_t threads = 4);
  // Refuses new jobs, runs every job already queued, then joins the threads. Not from a worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` on a worker and waits for it. The variant holds the job's value, or the text of
  // why the job delivered none (it threw, or the pool was shut down before it ran).
  template <typename F>
  auto run_blocking(F job) -> std::variant<decltype(job()), std::string> {
    using T = decltype(job());
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    auto future = task->get_future();
    if (on_worker()) {
      (*task)();
    } else if (!submit([task] { (*task)(); })) {
      return std::string("task was cancelled");
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::string("task was cancelled");
    } catch (const std::exception& e) {
      return std::string("task panicked: ") + e.what();
    } catch (...) {
      return std::string("task panicked");
    }
  }

  // Starts a job without waiting; exceptions it throws are logged and dropped.
  void spawn(std::function<void()> job);
  // The same; false when the pool is shutting down and the job will never run.
  bool try_spawn(std::function<void()> job);
  // True on one of this pool's own threads.
  bool on_worker() const;
  // Blocks until no job is queued or running. Not from a worker: it would wait for itself.
  void wait_idle();

 private:
  bool submit(std::function<void()> job);
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // started workers waiting for a job
  size_t capacity_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  static thread_local const WorkerPool* current_;
};

}  // namespace lumenary
