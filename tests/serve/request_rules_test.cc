// The header rules of the loopback bridge.
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "serve/connections.h"
#include "serve/framing.h"
#include "serve/request_rules.h"

namespace lumenary {
namespace {

TEST(RequestRules, HostAndOrigin) {
  struct Case {
    std::string value;
    bool host_ok;
    bool origin_ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8123", true, false},
      {"localhost:8123", true, false},
      {"http://127.0.0.1:8123", false, true},
      {"http://localhost:8123", false, true},
      {"evil.example:8123", false, false},
      {"http://evil.example:8123", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:81234", false, false},
      {"127.0.0.1:812", false, false},
      {"127.0.0.1:8123.evil.example", false, false},
      {"LOCALHOST:8123", false, false},
      {"[::1]:8123", false, false},
      {"https://127.0.0.1:8123", false, false},
      {"http://127.0.0.1:8123/", false, false},
      {"null", false, false},
      {"", false, false},
      {"127.0.0.1:8123, evil.example:8123", false, false},  // a repeated header, joined
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(host_allowed(c.value, 8123), c.host_ok);
    EXPECT_EQ(origin_allowed(c.value, 8123), c.origin_ok);
  }
}

TEST(RequestRules, BearerTokenAndComparison) {
  const std::string token(64, 'a');
  EXPECT_EQ(bearer_token("Bearer " + token), token);
  EXPECT_EQ(bearer_token("bearer " + token), token);
  EXPECT_FALSE(bearer_token("Basic " + token));
  EXPECT_FALSE(bearer_token("Bearer "));
  EXPECT_FALSE(bearer_token(token));

  EXPECT_TRUE(token_matches(token, token));
  std::string changed = token;
  changed[63] = 'b';
  EXPECT_FALSE(token_matches(changed, token));
  changed = token;
  changed[0] = 'b';
  EXPECT_FALSE(token_matches(changed, token));
  EXPECT_FALSE(token_matches(token.substr(0, 63), token));
  EXPECT_FALSE(token_matches(token + "a", token));
  EXPECT_FALSE(token_matches("", token));
  EXPECT_FALSE(token_matches("", ""));  // an empty expected token opens nothing
}

TEST(RequestRules, TokensAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = new_access_token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RequestRules, InvokePaths) {
  EXPECT_EQ(invoke_command_name("/api/invoke/list_profiles"), "list_profiles");
  EXPECT_EQ(invoke_command_name("/api/invoke/"), "");
  EXPECT_FALSE(invoke_command_name("/api/invoke"));
  EXPECT_FALSE(invoke_command_name("/api/events"));
  EXPECT_FALSE(invoke_command_name("/x/api/invoke/list_profiles"));
}

// One length only: a reader that takes another value (or another header) than libsoup would
// see a different request in the same bytes.
TEST(RequestRules, ContentLengthMeansOneLength) {
  const std::pair<const char*, bool> cases[] = {
      {"0", true},
      {"42", true},
      {"007", true},
      {"999999999999999999", true},
      {"5, 5", true},
      {"5,05", true},
      {"5, 6", false},
      {"5,", false},
      {"", false},
      {" ", false},
      {"-1", false},
      {"+5", false},
      {"0x10", false},
      {"5 5", false},
      {"1e3", false},
      {"9999999999999999999", false},
      {"18446744073709551616", false},
  };
  for (const auto& [value, valid] : cases) {
    EXPECT_EQ(content_length_valid(value), valid) << "\"" << value << "\"";
  }
}

// The chunk sizes libsoup would misread break the framing; well-formed streams of requests,
// fed whole or a byte at a time, never do.
TEST(RequestFramingTest, MalformedChunkSizesBreakIt) {
  const std::string post = "POST /api/invoke/x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::pair<std::string, bool> cases[] = {
      {post + "5\r\nhello\r\n0\r\n\r\n", false},
      {post + "5;name=value\r\nhello\r\n0\r\n\r\n", false},
      {post + "A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", false},
      {post + "0005\r\nhello\r\n0\r\n\r\n", false},
      {post + "5\nhello\n0\n\n", false},
      {"\r\n" + post + "0\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n" + post + "1\r\nx\r\n0\r\n\r\n", false},
      // A fixed body is skipped whatever it holds.
      {"POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\n-1\r\nx\r\n" + post + "0\r\n\r\n", false},
      {post + "-1\r\nhello\r\n0\r\n\r\n", true},
      {post + "+5\r\nhello\r\n0\r\n\r\n", true},
      {post + "1" + std::string(40, '0') + "\r\nhello\r\n0\r\n\r\n", true},
      {post + "ffffffffffffffff\r\nhello\r\n", true},
      {post + "8000000000000000\r\nhello\r\n", true},
      {post + "0x5\r\nhello\r\n", true},
      {post + "\r\nhello\r\n", true},
      {post + "5\r\nhelloXX\r\n0\r\n\r\n", true},
      {post + std::string(2000, '0'), true},
      // The second request on the connection is followed too.
      {post + "0\r\n\r\n" + post + "-1\r\n", true},
  };
  for (const auto& [stream, broken] : cases) {
    RequestFraming whole;
    whole.feed(stream);
    EXPECT_EQ(whole.broken(), broken) << stream;
    RequestFraming bytewise;
    for (char c : stream) bytewise.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytewise.broken(), broken) << stream;
  }
}

TEST(ConnectionCap, LeavesRoomForTheProcessOwnFiles) {
  EXPECT_EQ(connection_cap_for(128), 80u);
  EXPECT_EQ(connection_cap_for(1024), 256u);
  EXPECT_EQ(connection_cap_for(1u << 20), 256u);
  EXPECT_EQ(connection_cap_for(40), 8u);
  EXPECT_EQ(connection_cap_for(0), 8u);
}

}  // namespace
}  // namespace lumenary

namespace lumenary {
namespace {

// A client sending a large body fast must not keep the loop on its connection: with all of it
// waiting, the stream still says "would block" after a bounded share, and every byte comes
// through unchanged and in order.
TEST(FramingStream, YieldsTheLoopDuringALargeBodyAndLosesNothing) {
  const std::string body(768 * 1024, 'x');
  std::string sent =
      "POST /api/invoke/x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  sent += body;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  if (::fcntl(fds[1], F_SETPIPE_SZ, 1024 * 1024) < static_cast<int>(sent.size())) {
    ::close(fds[0]);
    ::close(fds[1]);
    GTEST_SKIP() << "a pipe cannot hold 1 MiB here (fs.pipe-max-size)";
  }
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);

  GInputStream* base = g_unix_input_stream_new(fds[0], TRUE);
  bool broken = false;
  bool closed = false;
  GInputStream* stream = framing_input_stream_new(
      base, [&broken] { broken = true; }, [&closed] { closed = true; });
  g_object_unref(base);
  auto* pollable = reinterpret_cast<GPollableInputStream*>(stream);
  ASSERT_TRUE(g_pollable_input_stream_can_poll(pollable));

  std::string received;
  size_t run = 0;
  size_t longest_run = 0;
  int yields = 0;
  char buffer[8192];
  for (int turns = 0; received.size() < sent.size() && turns < 100000; ++turns) {
    GError* error = nullptr;
    gssize n = g_pollable_input_stream_read_nonblocking(pollable, buffer, sizeof buffer, nullptr, &error);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      run += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK))
        << (error ? error->message : "end");
    g_error_free(error);
    // Everything is in the pipe: any "would block" before the end is a yield, and the stream
    // stays readable for the next turn.
    EXPECT_TRUE(g_pollable_input_stream_is_readable(pollable));
    ++yields;
    longest_run = std::max(longest_run, run);
    run = 0;
  }
  longest_run = std::max(longest_run, run);
  EXPECT_EQ(received, sent);
  EXPECT_GE(yields, 2);
  EXPECT_LE(longest_run, 256u * 1024u);
  EXPECT_FALSE(broken);
  g_input_stream_close(stream, nullptr, nullptr);
  EXPECT_TRUE(closed);
  g_object_unref(stream);
}

}  // namespace
}  // namespace lumenary
