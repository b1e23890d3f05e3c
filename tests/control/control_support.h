// The listener's side as a window or serve runs it: the default main context's loop on a thread
// of its own, and a core whose shell passes events to a forwarded call's tap as the front doors do.
#pragma once

#include <glib.h>

#include <future>
#include <memory>
#include <thread>

#include "app/app_ctx.h"
#include "core/main_loop.h"
#include "support/core.h"

namespace lumenary::testing {

class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `fn` on the loop and waits for its value.
  template <typename F>
  auto run(F fn) -> decltype(fn()) {
    using T = decltype(fn());
    std::packaged_task<T()> task(std::move(fn));
    auto result = task.get_future();
    post_to_main_loop([&task] { task(); });
    return result.get();
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

class TapShell : public RecordingShell {
 public:
  void emit(std::string_view event, const OJson& payload) override;
};

// A core on a fresh home (HOME and XDG_DATA_HOME set for the test's life) with a TapShell.
class ListenerHome {
 public:
  explicit ListenerHome(size_t command_threads = AppCtx::kCommandThreads);
  ~ListenerHome();
  AppCtx& ctx() { return *ctx_; }
  TestCore& core() { return core_; }
  fs::path socket() const { return core_ / "run/control.sock"; }

  TapShell shell;

 private:
  TestCore core_;
  std::unique_ptr<AppCtx> ctx_;
};

// A connection to `socket` (blocking, with a receive timeout of `seconds`); -1 when refused.
int connect_to(const fs::path& socket, int seconds = 20);
// Everything until the peer closes or the timeout: (bytes, closed by the peer).
std::pair<std::string, bool> read_until_closed(int fd);
// One line from `fd` (without its line feed); nullopt at the end or on the timeout.
std::optional<std::string> read_line(int fd);

}  // namespace lumenary::testing
