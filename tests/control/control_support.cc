/*
 * Helpers for the control socket tests. LoopThread runs a GLib main loop on its own thread.
 * TapShell passes each emitted event to the event tap and then records it. ListenerHome builds an
 * AppCtx over a store opened in the test core's paths. The socket helpers connect to a Unix socket
 * and read replies by line or until the peer closes.
 */
#include "control_support.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/event_tap.h"

namespace lumenary::testing {

LoopThread::LoopThread() : loop_(g_main_loop_new(nullptr, FALSE)) {
  thread_ = std::thread([this] { g_main_loop_run(loop_); });
}

LoopThread::~LoopThread() {
  GMainLoop* loop = loop_;
  post_to_main_loop([loop] { g_main_loop_quit(loop); });
  thread_.join();
  // The loop is unreffed only after the thread running it has joined.
  g_main_loop_unref(loop_);
}

void TapShell::emit(std::string_view event, const OJson& payload) {
  tap_event(event, payload);
  RecordingShell::emit(event, payload);
}

ListenerHome::ListenerHome(size_t command_threads) {
  auto store = ProfileStore::open(core_.paths());
  EXPECT_TRUE(store) << store.error().display();
  ctx_ = std::make_unique<AppCtx>(core_.platform, std::move(store).value(), shell, command_threads);
}

ListenerHome::~ListenerHome() {
  // The destructor body runs before any member is destroyed, so the context goes before the shell
  // and core it uses.
  ctx_.reset();
}

int connect_to(const fs::path& socket, int seconds) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The value-initialized address keeps its last byte zero; longer paths are cut short.
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Every later recv on this socket gives up after `seconds`.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::pair<std::string, bool> read_until_closed(int fd) {
  std::string got;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      got.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // True if the peer closed or reset the connection; false on a timeout or any other error.
    return {got, n == 0 || errno == ECONNRESET};
  }
}

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c = 0;
  // Reads one byte at a time so nothing past the newline is consumed. A close or timeout before a
  // newline drops the partial line.
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

}  // namespace lumenary::testing
