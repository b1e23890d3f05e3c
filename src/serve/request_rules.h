// The checks every request of the loopback bridge passes, as plain functions of header texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenary {

// The largest accepted request body.
inline constexpr uint64_t kMaxRequestBody = 16u * 1024u * 1024u;

// 64 lowercase hexadecimal digits from the system's random source.
std::string new_access_token();

// True for exactly "127.0.0.1:PORT" and "localhost:PORT": a page on any other name (DNS
// rebinding) gets nothing.
bool host_allowed(std::string_view host, uint16_t port);

// True for exactly "http://127.0.0.1:PORT" and "http://localhost:PORT".
bool origin_allowed(std::string_view origin, uint16_t port);

// The token of an "Authorization: Bearer TOKEN" header; nullopt for any other form.
std::optional<std::string_view> bearer_token(std::string_view authorization);

// Compares in time that depends only on the expected token's length.
bool token_matches(std::string_view given, std::string_view expected);

// True for a Content-Length that means one length: decimal digits only, within 64 bits, and
// when the header came more than once (joined with commas) the same number every time.
bool content_length_valid(std::string_view value);

// The command name of "/api/invoke/NAME"; nullopt for any other path.
std::optional<std::string_view> invoke_command_name(std::string_view path);

}  // namespace lumenary
