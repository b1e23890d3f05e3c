#include "second_start.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application_id.h"

// The exchange is written out here rather than through GDBus: a second start is a few
// milliseconds, and setting up GDBus's types and threads costs about as much as the rest of it.
// Two messages in one write after the authentication: the bus's hello, then Activate.

namespace lumenary {

namespace {

// Generous for a local bus on a loaded machine, short enough that a wedged bus or window only
// delays the fallback start, which then asks again on its own.
constexpr std::chrono::milliseconds kExchangeLimit{2000};
// A reply larger than this is not one of ours.
constexpr uint32_t kMessageLimit = 1u << 20;

using Clock = std::chrono::steady_clock;

struct Socket {
  int fd = -1;
  Clock::time_point deadline;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }

  bool wait_for(short events) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  bool send_all(std::string_view data) const {
    while (!data.empty()) {
      if (!wait_for(POLLOUT)) return false;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool receive(char* into, size_t size) const {
    while (size > 0) {
      if (!wait_for(POLLIN)) return false;
      ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      into += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  // One line of the authentication exchange, without its "\r\n".
  std::optional<std::string> line() const {
    std::string text;
    char c = 0;
    while (text.size() < 512) {
      if (!receive(&c, 1)) return std::nullopt;
      if (c == '\n') {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        return text;
      }
      text.push_back(c);
    }
    return std::nullopt;
  }
};

// The socket of a "unix:path=..." or "unix:abstract=..." entry of a bus address (the first of
// the ';'-separated entries that is one); empty when there is none.
std::optional<sockaddr_un> unix_address(const std::string& address, socklen_t* length) {
  size_t start = 0;
  while (start <= address.size()) {
    size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    std::string entry = address.substr(start, end - start);
    start = end + 1;
    if (entry.rfind("unix:", 0) != 0) continue;
    std::string path;
    bool abstract = false;
    size_t at = 5;
    while (at < entry.size()) {
      size_t comma = entry.find(',', at);
      if (comma == std::string::npos) comma = entry.size();
      std::string pair = entry.substr(at, comma - at);
      at = comma + 1;
      size_t eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string key = pair.substr(0, eq);
      if (key != "path" && key != "abstract") continue;
      // Values are %-escaped.
      std::string raw = pair.substr(eq + 1);
      path.clear();
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          path.push_back(static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16)));
          i += 2;
        } else {
          path.push_back(raw[i]);
        }
      }
      abstract = key == "abstract";
    }
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof sun.sun_path) continue;
    std::memcpy(sun.sun_path + offset, path.data(), path.size());
    *length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    return sun;
  }
  return std::nullopt;
}

// The session bus's address as GDBus finds it, minus X11 autolaunch: starting a bus daemon here
// would cost more than the start it is meant to save, and the desktop program does it itself.
std::string session_bus_address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given != nullptr) return given;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  return "unix:path=" + socket;
}

// D-Bus messages in little-endian byte order.
class Writer {
 public:
  std::string bytes;

  void align(size_t to) {
    while (bytes.size() % to != 0) bytes.push_back('\0');
  }
  void byte(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void put_u32_at(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  void string(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.append(s);
    bytes.push_back('\0');
  }
  void signature(std::string_view s) {
    byte(static_cast<uint8_t>(s.size()));
    bytes.append(s);
    bytes.push_back('\0');
  }
};

enum : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3 };
enum : uint8_t { kNoAutoStart = 0x2 };
enum : uint8_t { kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldReplySerial = 5 };
enum : uint8_t { kFieldDestination = 6, kFieldSignature = 8 };

std::string method_call(uint32_t serial, uint8_t flags, std::string_view destination, std::string_view path,
                        std::string_view interface, std::string_view member, std::string_view body_signature,
                        const std::string& body) {
  Writer w;
  w.byte('l');
  w.byte(kMethodCall);
  w.byte(flags);
  w.byte(1);
  w.u32(static_cast<uint32_t>(body.size()));
  w.u32(serial);
  size_t fields_length_at = w.bytes.size();
  w.u32(0);
  size_t fields_start = w.bytes.size();
  auto field = [&w](uint8_t code, char type, std::string_view value) {
    w.align(8);
    w.byte(code);
    w.signature(std::string(1, type));
    if (type == 'g')
      w.signature(value);
    else
      w.string(value);
  };
  field(kFieldPath, 'o', path);
  field(kFieldDestination, 's', destination);
  field(kFieldInterface, 's', interface);
  field(kFieldMember, 's', member);
  if (!body_signature.empty()) field(kFieldSignature, 'g', body_signature);
  w.put_u32_at(fields_length_at, static_cast<uint32_t>(w.bytes.size() - fields_start));
  w.align(8);
  return w.bytes + body;
}

// What GApplication sends with a remote activation: the working folder, and the tokens that let
// the window manager give the presented window the focus.
std::string platform_data() {
  Writer w;
  size_t length_at = w.bytes.size();
  w.u32(0);
  w.align(8);
  size_t start = w.bytes.size();
  auto entry = [&w](std::string_view key, std::string_view value, bool bytestring) {
    w.align(8);
    w.string(key);
    if (bytestring) {
      // A byte string carries its closing NUL, as GLib's does.
      w.signature("ay");
      w.u32(static_cast<uint32_t>(value.size() + 1));
      w.bytes.append(value);
      w.bytes.push_back('\0');
    } else {
      w.signature("s");
      w.string(value);
    }
  };
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) entry("cwd", cwd, true);
  for (const auto& [variable, key] : {std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"},
                                      std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"}}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') entry(key, value, false);
  }
  w.put_u32_at(length_at, static_cast<uint32_t>(w.bytes.size() - start));
  return w.bytes;
}

uint32_t read_u32(const char* p, bool little) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t b = static_cast<unsigned char>(p[little ? i : 3 - i]);
    v |= b << (8 * i);
  }
  return v;
}

// Reads messages until the reply to `serial`: true for a return, false for an error or anything
// unreadable. Signals (NameAcquired after the hello) are skipped.
bool await_reply(const Socket& socket, uint32_t serial) {
  for (;;) {
    char fixed[16];
    if (!socket.receive(fixed, sizeof fixed)) return false;
    bool little = fixed[0] == 'l';
    if (!little && fixed[0] != 'B') return false;
    uint32_t body = read_u32(fixed + 4, little);
    uint32_t fields = read_u32(fixed + 12, little);
    if (body > kMessageLimit || fields > kMessageLimit) return false;
    uint32_t padded = (fields + 7u) & ~7u;
    std::string rest(static_cast<size_t>(padded) + body, '\0');
    if (!rest.empty() && !socket.receive(rest.data(), rest.size())) return false;
    auto type = static_cast<uint8_t>(fixed[1]);
    if (type != kMethodReturn && type != kError) continue;
    // Header fields: (code, variant) at 8-byte boundaries, counted from the message's start.
    size_t at = 0;
    std::optional<uint32_t> reply_to;
    while (at + 4 <= fields) {
      size_t absolute = 16 + at;
      if (absolute % 8 != 0) {
        at += 8 - absolute % 8;
        continue;
      }
      auto code = static_cast<uint8_t>(rest[at]);
      size_t sig_length = static_cast<unsigned char>(rest[at + 1]);
      if (at + 2 + sig_length + 1 > fields) return false;
      std::string sig = rest.substr(at + 2, sig_length);
      size_t value = at + 2 + sig_length + 1;
      size_t value_abs = 16 + value;
      auto align4 = [](size_t x) { return (x + 3) & ~size_t{3}; };
      if (sig == "u" || sig == "s" || sig == "o") {
        value = align4(value_abs) - 16;
        if (value + 4 > fields) return false;
        uint32_t n = read_u32(rest.data() + value, little);
        if (sig == "u") {
          if (code == kFieldReplySerial) reply_to = n;
          at = value + 4;
        } else {
          at = value + 4 + n + 1;
        }
      } else if (sig == "g") {
        if (value >= fields) return false;
        at = value + 1 + static_cast<unsigned char>(rest[value]) + 1;
      } else {
        return false;  // no other header field types are defined
      }
    }
    if (reply_to == serial) return type == kMethodReturn;
  }
}

bool exchange(const std::string& address) {
  socklen_t length = 0;
  auto where = unix_address(address, &length);
  if (!where) return false;
  Socket socket;
  socket.deadline = Clock::now() + kExchangeLimit;
  socket.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket.fd < 0) return false;
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&*where), length) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!socket.wait_for(POLLOUT)) return false;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return false;
  }
  // EXTERNAL: the bus knows our user from the socket; we name it in hex-encoded decimal.
  std::string uid = std::to_string(::getuid());
  std::string hex;
  for (char c : uid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0xf]);
  }
  if (!socket.send_all(std::string_view("\0", 1)) || !socket.send_all("AUTH EXTERNAL " + hex + "\r\n"))
    return false;
  auto answer = socket.line();
  if (!answer || answer->rfind("OK ", 0) != 0) return false;
  const std::string hello = method_call(1, 0, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "Hello", "", "");
  // No auto-start: a window that is not running is started by exec, not by the bus.
  const std::string activate =
      method_call(2, kNoAutoStart, kApplicationId, kApplicationObjectPath, "org.freedesktop.Application",
                  "Activate", "a{sv}", platform_data());
  if (!socket.send_all("BEGIN\r\n" + hello + activate)) return false;
  return await_reply(socket, 1) && await_reply(socket, 2);
}

}  // namespace

bool activate_running_desktop() {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  return exchange(address);
}

}  // namespace lumenary
