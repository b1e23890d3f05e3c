#include "core/worker_pool.h"

#include <system_error>

#include "core/event_tap.h"
#include "core/log.h"

namespace lumenary {

WorkerPool::WorkerPool(size_t threads) : capacity_(threads) {
  threads_.reserve(threads);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::submit(std::function<void()> job) {
  // Work started by a forwarded call keeps its caller's tap, so the caller hears its events
  // and its reply waits for that work as an in-process call waits for the pool.
  if (auto tap = current_event_tap()) {
    job = [tap = std::move(tap), inner = std::move(job)] {
      EventTapScope scope(tap);
      inner();
    };
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // Each waiting worker takes one queued job; a job beyond them gets a worker of its own, as
    // it would with every worker started up front. The threads are joined only after
    // stopping_, which no submit passes.
    if (queue_.size() > waiting_ && threads_.size() < capacity_) {
      try {
        threads_.emplace_back([this] { worker_loop(); });
      } catch (const std::system_error&) {
        // The workers already started take the job; with none, it is refused.
        if (threads_.empty()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  wake_.notify_one();
  return true;
}

thread_local const WorkerPool* WorkerPool::current_ = nullptr;

bool WorkerPool::on_worker() const {
  return current_ == this;
}

void WorkerPool::spawn(std::function<void()> job) {
  try_spawn(std::move(job));
}

bool WorkerPool::try_spawn(std::function<void()> job) {
  return submit([job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      log_line(std::string("background job failed: ") + e.what());
    } catch (...) {
      log_line("background job failed");
    }
  });
}

void WorkerPool::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::worker_loop() {
  current_ = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --waiting_;
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    job();
    // What the job holds (a caller's tap) goes before the pool counts as idle.
    job = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace lumenary
