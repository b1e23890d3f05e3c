// `lumenary serve` as a child of the test, and a small blocking HTTP/1.1 client to talk to it
// over the loopback interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumenary::testing {

struct HttpReply {
  // 0 when no answer came: `error` says why.
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

// One request on its own connection ("Connection: close"), to 127.0.0.1:port. Sends Host and,
// with a body, Content-Length; `headers` are added as given. A chunked answer is decoded.
HttpReply http_request(uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {},
                       std::chrono::milliseconds limit = std::chrono::minutes(3));

// The built `lumenary serve` (from $LUMENARY_CLI) with extra environment. The object owns the
// process: when it goes, the process gets SIGTERM and, if it has not ended within the limit,
// its whole group is killed, so a failing test leaves nothing running.
class ServeProcess {
 public:
  explicit ServeProcess(const std::map<std::string, std::string>& env,
                        std::chrono::milliseconds start_limit = std::chrono::minutes(1));
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // True once the address line was read; otherwise `error` says what went wrong.
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }

  // POST /api/invoke/NAME with the token and `args` as the body.
  HttpReply invoke(const std::string& name, const std::string& args) const;

  // SIGTERM, then waits up to `limit`. The exit code when the process exited by itself; nullopt
  // when a signal ended it or it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::minutes(1));

 private:
  pid_t pid_ = 0;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  std::string token_;
  std::string error_;
};

}  // namespace lumenary::testing
