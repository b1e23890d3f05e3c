#include "control/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "control/protocol.h"
#include "control/socket_path.h"
#include "store/storage_paths.h"

namespace lumenary {

namespace {

using Clock = std::chrono::steady_clock;

bool forwarding_disabled() {
  const char* value = std::getenv("LUMENARY_NO_FORWARD");
  return value != nullptr && std::string_view(value) == "1";
}

// Milliseconds left until `deadline` for poll; -1 waits without end.
int millis_left(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool wait_for(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millis_left(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, std::optional<Clock::time_point> deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

// The next whole line, or nullopt at the end of the connection or past the deadline.
std::optional<std::string> next_line(int fd, FrameBuffer& buffer, std::optional<Clock::time_point> deadline) {
  char chunk[65536];
  for (;;) {
    if (auto line = buffer.next()) return line;
    if (buffer.over_cap()) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN, deadline)) continue;
    return std::nullopt;
  }
}

// The next frame, or nullopt at the end of the connection, past the deadline or on a frame that
// does not read.
std::optional<OJson> next_frame(int fd, FrameBuffer& buffer, std::optional<Clock::time_point> deadline) {
  auto line = next_line(fd, buffer, deadline);
  if (!line) return std::nullopt;
  std::string error;
  return read_frame(*line, &error);
}

bool same_home(const std::string& theirs) {
  fs::path ours = StoragePaths::resolve().profiles_config;
  std::error_code a;
  std::error_code b;
  fs::path mine = fs::weakly_canonical(ours, a);
  fs::path other = fs::weakly_canonical(fs::path(theirs), b);
  if (a || b) return ours == fs::path(theirs);
  return mine == other;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
}

// Connects and greets within the deadline; -1 when no listener of this user and this home answers.
int connect_and_greet(const fs::path& path, Clock::time_point deadline, FrameBuffer& buffer) {
  if (!fits_socket_address(path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  // A unix socket connects at once or not at all (EAGAIN: its backlog is full, it is not answering).
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            peer_is_this_user(fd) && send_all(fd, hello_frame(), deadline);
  if (ok) {
    auto answer = next_frame(fd, buffer, deadline);
    auto home = answer ? hello_answer_home(*answer) : std::nullopt;
    ok = home && same_home(*home);
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Reply ended_early(std::string_view command) {
  Reply reply;
  reply.status = Reply::Status::CommandFailed;
  reply.value =
      CommandError::job_failed(std::string(command), "the running Lumenary ended before it answered")
          .display();
  return reply;
}

}  // namespace

std::optional<Reply> try_forward(std::string_view command, const OJson& args, const EventSink& on_event,
                                 const ForwardOptions& options) {
  if (forwarding_disabled()) return std::nullopt;
  if (const CommandSpec* spec = command_table().find(command);
      spec && spec->place == CommandPlace::CallerProcess)
    return std::nullopt;
  std::string request = request_frame(command, args);
  if (request.size() > kMaxRequestFrame) return std::nullopt;
  std::optional<fs::path> path = options.socket ? options.socket : control_socket_path();
  if (!path) return std::nullopt;

  FrameBuffer buffer(kMaxReplyFrame);
  Fd fd(connect_and_greet(*path, Clock::now() + options.answer_within, buffer));
  if (fd.get() < 0) return std::nullopt;
  // A request that did not get through in full never runs there.
  if (!send_all(fd.get(), request, std::nullopt)) return std::nullopt;
  // From here the listener has the call: it may take as long as the command does.
  for (;;) {
    auto line = next_line(fd.get(), buffer, std::nullopt);
    if (!line) return ended_early(command);
    if (options.body_as_received)
      if (auto reply = reply_as_received(*line)) return reply;
    std::string error;
    auto frame = read_frame(*line, &error);
    if (!frame) return ended_early(command);
    if (auto reply = reply_of_frame(*frame)) return reply;
    // Shutting down, it ran nothing: the command runs here after all.
    if (is_gone(*frame)) return std::nullopt;
    auto event = frame->find("event");
    auto payload = frame->find("payload");
    if (event != frame->end() && event->is_string() && payload != frame->end() && on_event)
      on_event(event->get_ref<const std::string&>(), *payload);
  }
}

}  // namespace lumenary
