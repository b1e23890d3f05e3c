#include "support/serve_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/text.h"

// The test's environment, copied into the child's by the constructor.
extern char** environ;

namespace lumenary::testing {

namespace {

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
  // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout; the clamp turns a
  // passed deadline into 0, a non-blocking poll, and caps one poll at 60 s.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The body of a "Transfer-Encoding: chunked" answer; nullopt when it is cut short or malformed.
std::optional<std::string> dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  for (;;) {
    // Each chunk is a hex size line, CRLF, the data, CRLF: "5\r\nhello\r\n0\r\n\r\n" appends
    // "hello" with `at` moving from 3 to 10, then the size-0 line returns it.
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return std::nullopt;
    std::string size_text = raw.substr(at, eol - at);
    // Chunk extensions after ';' are dropped.
    size_text = size_text.substr(0, size_text.find(';'));
    char* end = nullptr;
    errno = 0;
    unsigned long long size = std::strtoull(size_text.c_str(), &end, 16);
    // Empty text, no digits consumed or an ERANGE overflow count as malformed.
    if (size_text.empty() || errno != 0 || end == size_text.c_str()) return std::nullopt;
    at = eol + 2;
    // Anything after the last chunk, such as trailers, is not read.
    if (size == 0) return out;
    // The data must be followed by two more bytes, its CRLF, which are skipped without being
    // checked.
    if (raw.size() < at + size + 2) return std::nullopt;
    out.append(raw, at, size);
    at += size + 2;
  }
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // Waiting for POLLOUT first bounds a full socket buffer by the deadline instead of blocking in
    // send.
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, std::chrono::milliseconds limit) {
  HttpReply reply;
  auto deadline = Clock::now() + limit;
  // SOCK_CLOEXEC keeps the socket out of children the test starts meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply.error = std::string("socket: ") + std::strerror(errno);
    return reply;
  }
  // Closer closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port with nothing listening fails here with ECONNREFUSED.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    reply.error = std::string("connect: ") + std::strerror(errno);
    return reply;
  }

  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST always carries a length, "Content-Length: 0" when the body is empty.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n" + body;
  if (!send_all(fd, request, deadline)) {
    reply.error = std::string("send: ") + std::strerror(errno);
    return reply;
  }

  // The server closes the connection after its answer.
  std::string raw;
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      reply.error = "no complete answer within the time limit; got: " + raw;
      return reply;
    }
    // A failed poll goes down the recv error path with poll's errno.
    ssize_t n = ready < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reply.error = std::string("recv: ") + std::strerror(errno);
      return reply;
    }
    // recv returning 0 is the server's close: the whole answer is in.
    if (n == 0) break;
    raw.append(buffer, static_cast<size_t>(n));
  }

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    reply.error = "no end of headers in: " + raw;
    return reply;
  }
  std::string head = raw.substr(0, head_end);
  std::string rest = raw.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, the shortest line with a three-digit code; atoi at offset 9
  // turns "HTTP/1.1 404 Not Found" into 404.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
    reply.error = "not an HTTP status line: " + status_line;
    return reply;
  }
  int status = std::atoi(status_line.c_str() + 9);
  // When the head is only the status line, `at` starts at its end and no header lines are read.
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    size_t eol = head.find("\r\n", at);
    if (eol == std::string::npos) eol = head.size();
    std::string line = head.substr(at, eol - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name(trim_space(std::string_view(line).substr(0, colon)));
      std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
      // Names are trimmed and lower-cased, values trimmed; a repeated header keeps its last value.
      reply.headers[name] = std::string(trim_space(std::string_view(line).substr(colon + 1)));
    }
    at = eol + 2;
  }

  auto encoding = reply.headers.find("transfer-encoding");
  auto length = reply.headers.find("content-length");
  // A chunked encoding takes precedence over Content-Length, as HTTP/1.1 specifies.
  if (encoding != reply.headers.end() && equal_ascii_fold(encoding->second, "chunked")) {
    auto decoded = dechunk(rest);
    if (!decoded) {
      reply.error = "broken chunked body: " + rest;
      return reply;
    }
    reply.body = std::move(*decoded);
  } else if (length != reply.headers.end()) {
    // Text that is not a number parses as 0, giving an empty body.
    size_t want = std::strtoull(length->second.c_str(), nullptr, 10);
    if (rest.size() < want) {
      reply.error = "body shorter than its Content-Length: " + rest;
      return reply;
    }
    // Bytes past the stated length are dropped.
    reply.body = rest.substr(0, want);
  } else {
    // Without either header the body is everything up to the close.
    reply.body = std::move(rest);
  }
  // The status is set only here, so every error path leaves it 0.
  reply.status = status;
  return reply;
}

ServeProcess::ServeProcess(const std::map<std::string, std::string>& env,
                           std::chrono::milliseconds start_limit) {
  const char* cli = std::getenv("LUMENARY_CLI");
  if (!cli) {
    error_ = "LUMENARY_CLI is not set";
    return;
  }
  int fds[2];
  // Both ends are close-on-exec; the child still gets the write end, because the duplicate dup2
  // makes on descriptor 1 does not carry that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> words;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // Names given in `env` are left out here and appended below, so each name appears once with
    // the override's value.
    if (!env.count(name)) words.push_back(std::move(entry));
  }
  for (const auto& [name, value] : env) words.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings in `words`, which outlive the posix_spawn call.
  for (auto& w : words) envp.push_back(w.data());
  envp.push_back(nullptr);
  std::string program = cli;
  std::string verb = "serve";
  char* argv[] = {program.data(), verb.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null, so the child never reads the test's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so the last resort kills whatever it started too; default signal handling
  // whatever the test process blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Group 0 makes the child's pid its group id, which stop() relies on for kill(-pid, ...).
  posix_spawnattr_setpgroup(&attr, 0);
  // Resetting every signal to its default undoes any SIG_IGN the child would inherit, so the
  // SIGTERM from stop() takes effect.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn searches no PATH, so LUMENARY_CLI must be a path; it returns an error number
  // instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error_ = program + ": " + std::strerror(rc);
    return;
  }
  // pid_ is set before the line is read, so every failure below still leaves the child for the
  // destructor to stop.
  pid_ = pid;
  out_fd_ = fds[0];

  std::string line;
  auto deadline = Clock::now() + start_limit;
  // Reads in pieces until a line feed arrives; bytes after it from the same read are dropped by
  // the erase below.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out_fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      error_ = "no address line within the time limit; got: " + line;
      return;
    }
    char buffer[256];
    ssize_t n = ready < 0 ? -1 : ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 from read means the child closed its output, typically by exiting.
    if (n <= 0) {
      error_ = "serve ended before its address line; got: " + line;
      return;
    }
    line.append(buffer, static_cast<size_t>(n));
  }
  line.erase(line.find('\n'));
  const std::string prefix = "http://127.0.0.1:";
  const std::string marker = "/#token=";
  size_t mark = line.find(marker);
  if (line.rfind(prefix, 0) != 0 || mark == std::string::npos) {
    error_ = "unexpected address line: " + line;
    return;
  }
  std::string port_text = line.substr(prefix.size(), mark - prefix.size());
  std::string token = line.substr(mark + marker.size());
  // Comparing the number's text with port_text rejects signs, leading zeros and junk: "08080"
  // gives 8080, whose text "8080" differs.
  int port = std::atoi(port_text.c_str());
  // The token must be exactly 64 lower-case hex digits.
  if (port <= 0 || port > 65535 || std::to_string(port) != port_text || token.size() != 64 ||
      token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error_ = "unexpected address line: " + line;
    return;
  }
  token_ = token;
  // Setting port_ last is what makes ok() true.
  port_ = static_cast<uint16_t>(port);
}

ServeProcess::~ServeProcess() {
  stop();
}

HttpReply ServeProcess::invoke(const std::string& name, const std::string& args) const {
  // http_request() adds the Content-Length for the JSON body.
  return http_request(port_, "POST", "/api/invoke/" + name,
                      {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}}, args);
}

std::optional<int> ServeProcess::stop(std::chrono::milliseconds limit) {
  // Clearing pid_ first makes a second call, or the destructor after stop(), return nullopt
  // without signalling anything.
  if (pid_ <= 0) return std::nullopt;
  pid_t pid = pid_;
  pid_ = 0;
  ::kill(pid, SIGTERM);
  auto deadline = Clock::now() + limit;
  // Noticed without reaping: while the zombie is there, neither its pid nor its group id can
  // be given to another process, so the group kill below hits only what it left behind.
  siginfo_t info{};
  auto ended = [&] {
    // si_pid is zeroed before each call so that a WNOHANG call finding no exited child cannot pass
    // for an exit; WNOWAIT leaves the child a zombie.
    info.si_pid = 0;
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  bool exited = ended();
  while (!exited && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    exited = ended();
  }
  ::kill(-pid, SIGKILL);
  // After the SIGKILL the blocking waitpid reaps the child, freeing its pid and group id.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::optional<int> result;
  // A child that only ended through the group SIGKILL, or that a signal ended, gives nullopt.
  if (exited && WIFEXITED(status)) result = WEXITSTATUS(status);
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  return result;
}

}  // namespace lumenary::testing
