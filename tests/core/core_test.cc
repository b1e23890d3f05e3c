/*
 * Checks the core helpers on their own. They are the display text of each CommandError, RFC 3339
 * timestamps with nanosecond fractions, version 4 UUIDs and lossy UTF-8 conversion. They also
 * include the JSON nesting limit that parse_json applies before parsing, and the RecoverableMutex
 * that notes a holder leaving by exception. Each test builds its own inputs and needs no home,
 * loop or listener.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/sync.h"
#include "core/time.h"
#include "core/uuid.h"

namespace lumenary {
namespace {

TEST(ErrorText, EveryVariantHasItsExactText) {
  struct Case {
    CommandError error;
    std::string text;
  } cases[] = {
      {CommandError::profile_not_found(), "profile not found"},
      {CommandError::duplicate_name("Work"), "a profile named 'Work' already exists"},
      {CommandError::empty_name(), "profile name cannot be empty"},
      {CommandError::official_app_missing("Claude Desktop"),
       "could not locate Claude Desktop on this system. install the official app, or open it once so macOS "
       "LaunchServices indexes it."},
      {CommandError::official_app_missing("Codex", false),
       "could not locate Codex on this system. install the official app."},
      {CommandError::cli_binary_missing("codex", "npm install -g @openai/codex"),
       "could not find the `codex` command on PATH. install it with: npm install -g @openai/codex"},
      {CommandError::wrappers_unsupported(),
       "per-profile launcher generation is not yet supported on this platform"},
      {CommandError::io_errno(2), "io error: No such file or directory (os error 2)"},
      {CommandError::serialization("missing field `name` at line 3 column 4"),
       "serialization error: missing field `name` at line 3 column 4"},
      {CommandError::plist("bad"), "plist error: bad"},
      {CommandError::other("create_profile join: task panicked"), "create_profile join: task panicked"},
  };
  // The texts are compared whole, so any change in wording or punctuation fails the test.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // The errno text is the platform's message followed by "(os error N)".
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

// The fraction is written in 0, 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
// For example, 123000000 gives .123, 5000 gives .000005 and 100 needs all nine digits.
TEST(Timestamps, WriteTheShortestExactFractionAndReadItBack) {
  struct Case {
    uint32_t nanos;
    std::string text;
  } cases[] = {
      {0, "2025-03-01T08:15:30Z"},
      {123000000, "2025-03-01T08:15:30.123Z"},
      {123456000, "2025-03-01T08:15:30.123456Z"},
      {123456789, "2025-03-01T08:15:30.123456789Z"},
      {100, "2025-03-01T08:15:30.000000100Z"},
      {5000, "2025-03-01T08:15:30.000005Z"},
  };
  auto base = Timestamp::parse_rfc3339("2025-03-01T08:15:30Z");
  ASSERT_TRUE(base);
  // Anchors the parse to a known second count, so every case below shares one base.
  EXPECT_EQ(base->seconds, 1740816930);
  for (const auto& c : cases) {
    Timestamp t{base->seconds, c.nanos};
    EXPECT_EQ(t.to_rfc3339(), c.text);
    auto back = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, t);
  }
}

TEST(Timestamps, AcceptOffsetsAndRejectMalformedText) {
  auto with_offset = Timestamp::parse_rfc3339("2025-03-01T10:15:30.5+02:00");
  ASSERT_TRUE(with_offset);
  // The +02:00 offset is subtracted, and .5 is written as three digits, .500.
  EXPECT_EQ(with_offset->to_rfc3339(), "2025-03-01T08:15:30.500Z");
  EXPECT_EQ(Timestamp::parse_rfc3339("1970-01-01T00:00:00Z")->seconds, 0);
  EXPECT_EQ(Timestamp::parse_rfc3339("2024-02-29T23:59:59Z")->to_rfc3339(), "2024-02-29T23:59:59Z");
  // Refused: text with no zone, a February 29 outside a leap year, month 13, hour 24, an empty
  // fraction, ten fraction digits, and surrounding characters.
  for (const char* bad :
       {"", "2025-03-01", "2025-03-01T08:15:30", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T08:15:30.Z", "2025-03-01T08:15:30.1234567890Z",
        "2025-03-01T08:15:30Zx", " 2025-03-01T08:15:30Z"}) {
    EXPECT_FALSE(Timestamp::parse_rfc3339(bad)) << bad;
  }
  // Dates before 1970 and far ahead survive the round trip.
  for (const char* text : {"1969-12-31T23:59:59.999Z", "2262-04-11T23:47:16Z", "0001-01-01T00:00:00Z"}) {
    auto t = Timestamp::parse_rfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->to_rfc3339(), text);
  }
}

TEST(Uuids, RandomOnesAreVersion4AndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid u = Uuid::new_v4();
    std::string text = u.to_string();
    ASSERT_EQ(text.size(), 36u);
    // Position 14 holds the version digit. Position 19 holds the variant, which must be 8, 9, a or
    // b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  // All 200 values are distinct.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuids, ParseAcceptedFormsAndRejectOthers) {
  const std::string canonical = "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5f";
  // Upper case, no hyphens, braces and a urn:uuid: prefix are all accepted, and each prints in
  // lower-case canonical form.
  for (const std::string& form :
       {canonical, std::string("3F2C9A10-7B4E-4D2A-9C1E-0A1B2C3D4E5F"),
        std::string("3f2c9a107b4e4d2a9c1e0a1b2c3d4e5f"), "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto u = Uuid::parse(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), canonical);
  }
  for (const char* bad : {"", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5", "3f2c9a10-7b4e-4d2a-9c1e-0a1b2c3d4e5g",
                          "3f2c9a10x7b4e-4d2a-9c1e-0a1b2c3d4e5f", "not a uuid"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

TEST(Utf8, LossyConversionReplacesOnlyInvalidSequences) {
  // Valid multi-byte text passes unchanged. Each invalid byte becomes U+FFFD, the three bytes EF
  // BF BD.
  EXPECT_EQ(lossy_utf8("plain ö 😀"), "plain ö 😀");
  EXPECT_EQ(lossy_utf8(std::string("a\xff"
                                   "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8(std::string("\xE2\x82")), "\xEF\xBF\xBD");              // truncated sequence
  // The overlong pair gives two replacements, one per byte. The truncated sequence gives only one.
  EXPECT_EQ(lossy_utf8(std::string("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_FALSE(is_valid_utf8(std::string("\xED\xA0\x80")));                    // surrogate
}

// Wraps `inner` in `levels` copies of the opener and closer. For example, nested(2, "[", "]") is
// "[[1]]".
std::string nested(size_t levels, std::string_view open, std::string_view close,
                   std::string_view inner = "1") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// Nesting is refused from the characters alone, before the reader builds a level: brackets
// inside strings do not count, and the refusal names the limit and where it was passed.
TEST(JsonDepth, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<size_t> beyond;
  };
  const std::string deep_arrays = nested(513, "[", "]");
  // beyond is the offset of the opener that passes 512 levels, and the column is that offset + 1.
  // Objects use 5 characters per level, so the 513th opener sits at 512 * 5. In the
  // escaped-backslash case the string ends after six characters, and the 512th bracket after it
  // sits at 6 + 511 = 517.
  const Case cases[] = {
      {"flat", R"({"a":[1,2,{"b":null}]})", std::nullopt},
      {"arrays at the limit", nested(512, "[", "]"), std::nullopt},
      {"objects at the limit", nested(512, R"({"a":)", "}"), std::nullopt},
      {"arrays one past", deep_arrays, 512},
      {"objects one past", nested(513, R"({"a":)", "}"), 512 * 5},
      {"mixed one past", nested(257, R"({"a":[)", "]}"), 256 * 6},
      {"unclosed", std::string(600, '['), 512},
      {"brackets in a string", "[\"" + std::string(600, '[') + "\"]", std::nullopt},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(600, '{') + "\"]", std::nullopt},
      {"escaped backslash ends the string", "[\"\\\\\"," + std::string(600, '['), 517},
      {"closers beyond openers do not go negative", "]]]]" + nested(511, "[", "]"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nesting_beyond(c.text), c.beyond);
    std::string error;
    auto parsed = parse_json(c.text, &error);
    if (c.beyond) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(error, "nesting deeper than 512 levels at line 1 column " + std::to_string(*c.beyond + 1));
    } else {
      EXPECT_EQ(error.find("nesting"), std::string::npos) << error;
    }
  }
  // The position is given as line and column like any other reader error.
  std::string error;
  EXPECT_FALSE(parse_json("{\n  \"a\": " + deep_arrays + "\n}", &error));
  EXPECT_EQ(error, "nesting deeper than 512 levels at line 2 column 519");
  // 16 MiB of brackets: refused without building a single level.
  EXPECT_FALSE(parse_json(std::string(16u << 20, '['), &error));
  EXPECT_EQ(error, "nesting deeper than 512 levels at line 1 column 513");
}

TEST(DamagedLock, EveryLaterAcquisitionLogsAndProceeds) {
  RecoverableMutex m;
  int value = 0;
  std::thread t([&] {
    try {
      // The guard is destroyed while the exception unwinds, which is what marks the mutex damaged.
      auto held = lock_recovering(m);
      value = 41;
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  });
  t.join();
  EXPECT_TRUE(m.damaged());
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    {
      auto held = lock_recovering(m);
      ++value;  // the data is still usable in whatever state it was left
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[lumenary] recovered from poisoned mutex (a prior task panicked while holding the lock)\n");
  }
  // 41 plus two increments: the write made before the throw survived, and both later holders ran.
  EXPECT_EQ(value, 43);
}

TEST(DamagedLock, NormalReleaseLeavesTheLockHealthy) {
  RecoverableMutex m;
  ::testing::internal::CaptureStderr();
  { auto held = lock_recovering(m); }
  { auto held = lock_recovering(m); }
  // Two ordinary acquisitions in a row write nothing to stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(m.damaged());
  // An exception thrown and caught inside the critical section does not damage it.
  {
    auto held = lock_recovering(m);
    try {
      // The guard is still alive when this exception is caught. It is released normally
      // afterwards, so the mutex stays healthy.
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.damaged());
}

}  // namespace
}  // namespace lumenary
