/*
 * Checks the control protocol's pieces without a listener. These are the FrameBuffer that splits
 * incoming bytes into lines under a size cap, request and reply frames, the depth limit on
 * arguments, and hello frames. It also checks where the control socket lives and how its folder is
 * prepared. Frames from request_frame and reply_frame end in a line feed, which the tests cut off
 * before read_frame, as a line reader would. The socket-path cases set XDG_RUNTIME_DIR and HOME
 * per case through ScopedEnv.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "control/protocol.h"
#include "control/socket_path.h"
#include "support/sandbox.h"

namespace lumenary {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Feeds the chunks one at a time and drains every complete line after each append. It reports
// over_cap only once all chunks are in, so a spoil anywhere shows.
std::vector<std::string> lines_of(const std::vector<std::string>& chunks, size_t cap, bool* spoiled) {
  FrameBuffer buffer(cap);
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    buffer.append(chunk);
    while (auto line = buffer.next()) out.push_back(*line);
  }
  *spoiled = buffer.over_cap();
  return out;
}

TEST(ControlFrames, LinesComeOutWholeHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t cap;
    std::vector<std::string> lines;
    bool spoiled;
  };
  // With cap 8, an 8-byte line passes and a 9-byte one spoils the buffer. Once it is spoiled,
  // later lines such as "{}" never come out, and 5 + 4 bytes pending without a line feed spoil it
  // just the same.
  const std::vector<Case> cases = {
      {"one chunk, two lines", {"{\"a\":1}\n{\"b\":2}\n"}, 64, {"{\"a\":1}", "{\"b\":2}"}, false},
      {"split inside a line", {"{\"a\"", ":1}\n{\"b", "\":2}\n"}, 64, {"{\"a\":1}", "{\"b\":2}"}, false},
      {"byte by byte", {"{", "}", "\n", "[", "]", "\n"}, 64, {"{}", "[]"}, false},
      {"unfinished line stays", {"{}\n{\"x\":"}, 64, {"{}"}, false},
      {"empty line", {"\n{}\n"}, 64, {"", "{}"}, false},
      {"exactly the cap", {"12345678\n"}, 8, {"12345678"}, false},
      {"over the cap in one line", {"123456789\n{}\n"}, 8, {}, true},
      {"over the cap without a line feed", {"12345", "6789"}, 8, {}, true},
      {"a good line, then one too long", {"{}\n", "123456789"}, 8, {"{}"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool spoiled = false;
    EXPECT_EQ(lines_of(c.chunks, c.cap, &spoiled), c.lines);
    EXPECT_EQ(spoiled, c.spoiled);
  }
}

TEST(ControlFrames, ArgumentsAsDeepAsAnyReaderTakesFitInARequest) {
  // Builds a value of exactly `depth` levels: the object plus depth - 1 arrays. For example,
  // nested(3) is {"a":[[]]}.
  auto nested = [](size_t depth) {
    std::string text = std::string(depth - 1, '[') + std::string(depth - 1, ']');
    return "{\"a\":" + text + "}";
  };
  std::string error;
  auto deepest = parse_json(nested(kMaxJsonDepth), &error);
  ASSERT_TRUE(deepest) << error;
  std::string frame = request_frame("list_profiles", *deepest);
  // The line feed is cut off, as a line reader would hand over the frame.
  auto read = read_frame(std::string_view(frame).substr(0, frame.size() - 1), &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ((*read)["args"], *deepest);

  // One level more than the deepest accepted value makes read_frame fail with the depth error.
  std::string deeper = "{\"command\":\"x\",\"args\":" + nested(kMaxJsonDepth + 1) + "}";
  EXPECT_FALSE(read_frame(deeper, &error));
  EXPECT_NE(error.find("nesting deeper than 513 levels"), std::string::npos) << error;
  // Empty text, text that is not JSON, non-object values and a truncated object are all refused as
  // frames.
  for (const char* bad : {"", "nope", "[1]", "5", "{\"a\":"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_frame(bad, &error));
  }
}

// One reply of each status, with a body that needs escaping.
std::vector<Reply> sample_replies() {
  Reply ok;
  ok.value = OJson::parse(R"({"b":1,"a":[1.5,"\u00e9\n",null,true]})");
  Reply failed;
  failed.status = Reply::Status::CommandFailed;
  failed.value = "a profile named 'Work' already exists";
  Reply refused;
  refused.status = Reply::Status::BridgeError;
  refused.message = "command nope not found";
  return {ok, failed, refused};
}

TEST(ControlFrames, RepliesComeBackAsTheyWent) {
  for (const Reply& sent : sample_replies()) {
    std::string frame = reply_frame(sent);
    ASSERT_EQ(frame.back(), '\n');
    // The only line feed is the final one, which proves the embedded one was escaped.
    ASSERT_EQ(frame.find('\n'), frame.size() - 1) << "one line: " << frame;
    std::string error;
    auto read = read_frame(std::string_view(frame).substr(0, frame.size() - 1), &error);
    ASSERT_TRUE(read) << error;
    auto got = reply_of_frame(*read);
    ASSERT_TRUE(got) << frame;
    EXPECT_EQ(got->status, sent.status);
    EXPECT_EQ(got->body(), sent.body());
    EXPECT_EQ(got->message, sent.message);
  }
  std::string error;
  // Frames that are not replies: an event, an ok without a body, an unknown status, and a message
  // that is not a string.
  for (const char* other : {R"({"event":"x","payload":1})", R"({"status":"ok"})",
                            R"({"status":"maybe","body":1})", R"({"status":"refused","message":5})"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(reply_of_frame(*read_frame(other, &error)));
  }
}

// A reply only printed keeps the bytes it came in, but only when they are one value as the
// listener writes it; anything else is read in full, as before.
TEST(ControlFrames, APrintedReplyKeepsItsBodyOnlyWhenItReads) {
  for (const Reply& sent : sample_replies()) {
    if (sent.status == Reply::Status::BridgeError) continue;  // refused: below
    std::string frame = reply_frame(sent);
    // reply_as_received leaves value null and keeps the raw body text. body() must still equal
    // what was sent.
    auto got = reply_as_received(std::string_view(frame).substr(0, frame.size() - 1));
    ASSERT_TRUE(got) << frame;
    EXPECT_EQ(got->status, sent.status);
    EXPECT_TRUE(got->value.is_null());
    EXPECT_EQ(got->body(), sent.body());
  }
  std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  // The refused and gone statuses, an event, a missing or spaced body, a truncated value, an extra
  // key, trailing text, a broken string and a body deeper than the limit all yield nullopt.
  for (std::string other :
       {std::string(R"({"status":"refused","message":"no"})"), std::string(R"({"status":"gone"})"),
        std::string(R"({"event":"x","payload":1})"), std::string(R"({"status":"ok","body":})"),
        std::string(R"({"status":"ok","body": 1})"), std::string(R"({"status":"ok","body":[1,})"),
        std::string(R"({"status":"ok","body":1,"x":2})"), std::string(R"({"status":"ok","body":1}x)"),
        std::string(R"({"status":"ok","body":"a"x"})"), R"({"status":"ok","body":)" + deep + "}"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(reply_as_received(other));
  }
}

TEST(ControlFrames, HelloNamesTheHomeOfThisProtocol) {
  std::string error;
  // The hello answer carries the home's profiles path unchanged.
  auto answer = read_frame(hello_answer_frame("/h/data/Lumenary/profiles.json"), &error);
  ASSERT_TRUE(answer) << error;
  EXPECT_EQ(hello_answer_home(*answer), "/h/data/Lumenary/profiles.json");
  EXPECT_TRUE(is_hello(*read_frame(hello_frame(), &error)));
  // An answer with another hello number, or without a home, gives no home.
  EXPECT_FALSE(hello_answer_home(*read_frame(R"({"hello":2,"home":"/h"})", &error)));
  EXPECT_FALSE(hello_answer_home(*read_frame(R"({"hello":1})", &error)));
}

TEST(ControlSocketPath, RuntimeFolderFirstThenTheCacheOfHome) {
  struct Case {
    std::optional<std::string> runtime;
    std::optional<std::string> home;
    std::optional<std::string> socket;
  };
  // An absolute runtime folder wins. Unset, empty or relative values fall back to HOME's cache,
  // and without an absolute HOME there is no path at all.
  const std::vector<Case> cases = {
      {"/run/user/1000", "/home/u", "/run/user/1000/lumenary/control.sock"},
      {std::nullopt, "/home/u", "/home/u/.cache/lumenary/run/control.sock"},
      {"", "/home/u", "/home/u/.cache/lumenary/run/control.sock"},
      {"relative/run", "/home/u", "/home/u/.cache/lumenary/run/control.sock"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "relative", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)") + " " + c.home.value_or("(unset)"));
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv home("HOME", c.home);
    auto got = control_socket_path();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.socket);
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  // lstat inspects a symlink itself, not its target. The mask keeps the permission and special
  // bits only.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ControlSocketPath, TheFolderIsMadePrivateAndMustBeARealOne) {
  TempDir dir;
  fs::path made = dir / "cache/lumenary/run";
  // Missing parents are created, and the folder ends at 0700.
  ASSERT_TRUE(prepare_control_folder(made));
  EXPECT_EQ(mode_of(made), 0700u);
  fs::path loose = dir / "loose";
  fs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  // An existing folder with looser bits is tightened to 0700.
  ASSERT_TRUE(prepare_control_folder(loose));
  EXPECT_EQ(mode_of(loose), 0700u);
  fs::create_directory_symlink(made, dir / "link");
  // A symlink is refused even when it points to a good folder, and so is a regular file.
  EXPECT_FALSE(prepare_control_folder(dir / "link"));
  testing::write_text(dir / "file", "x");
  EXPECT_FALSE(prepare_control_folder(dir / "file"));
  EXPECT_TRUE(fits_socket_address("/run/user/1000/lumenary/control.sock"));
  // A path longer than sun_path can hold is refused before any bind is attempted.
  EXPECT_FALSE(fits_socket_address("/" + std::string(200, 'x') + "/control.sock"));
}

}  // namespace
}  // namespace lumenary
