/*
 * Plain string checks behind the bridge's requests: a random access token, exact host and origin
 * matches, Bearer parsing, a token comparison, Content-Length validation and command-path
 * splitting. None keeps any state; each works only on the text it is given.
 */
#include "serve/request_rules.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace lumenary {

namespace {

// Folds ASCII letters only; strings of different lengths never match.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// getrandom may return fewer bytes than asked or be interrupted, hence the loop. Each of the 32
// bytes becomes two hex digits, high nibble first.
std::string new_access_token() {
  std::array<unsigned char, 32> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without a random source there is no safe token: nothing may be served.
    if (n <= 0) throw std::runtime_error("the system random source is unavailable");
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// No case folding and no default port: 'LOCALHOST:8080', or a Host without its port, is refused.
bool host_allowed(std::string_view host, uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool origin_allowed(std::string_view origin, uint16_t port) {
  std::string suffix = ":" + std::to_string(port);
  return origin == "http://127.0.0.1" + suffix || origin == "http://localhost" + suffix;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme matches case-blind, but the token is kept as given, so "Bearer  abc" yields " abc".
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  if (!equals_ascii_nocase(authorization.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  return authorization.substr(kScheme.size());
}

bool token_matches(std::string_view given, std::string_view expected) {
  // Every byte of the expected token is looked at whatever the given one holds, so the time
  // taken tells nothing about how many leading digits were right.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  // An empty expected token matches nothing, not even an empty given one.
  return diff == 0 && !expected.empty();
}

// After trimming, every comma-separated item must be 1 to 18 digits, and once leading zeros are
// dropped, each must equal the first: '10, 010' passes, '10,11' and '10,' do not.
bool content_length_valid(std::string_view value) {
  std::optional<std::string_view> first;
  while (true) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || item.size() > 18) return false;  // 18 digits always fit in 63 bits
    for (char c : item) {
      if (c < '0' || c > '9') return false;
    }
    while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
    if (first && *first != item) return false;
    first = item;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> invoke_command_name(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/invoke/";
  // Only the prefix is checked: an empty name or one with further slashes is returned as it
  // stands.
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  return path.substr(kPrefix.size());
}

}  // namespace lumenary
