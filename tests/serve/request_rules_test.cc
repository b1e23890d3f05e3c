// The header rules of the loopback bridge.
#include <gtest/gtest.h>

#include <set>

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

}  // namespace
}  // namespace lumenary
