/*
 * Drives a real ControlListener on a loop thread against a fresh home, and checks it through the
 * client's try_forward and through raw Unix sockets. The fixture starts the listener in SetUp and
 * destroys it in TearDown, and both run through LoopThread::run. A test that needs other limits
 * calls stop() and then listen(limits). forward() points try_forward at the home's socket and
 * collects the reply and each event as "name payload" text. Forwarded replies are compared with
 * dispatch on the same AppCtx, while history, socket files and timing show whether anything ran.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "control/client.h"
#include "control/listener.h"
#include "control/protocol.h"
#include "control_support.h"

namespace lumenary {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Create arguments nested under "args". Tests copy this and change the name or add
// importDefaultData, so that each creation differs from the last.
const OJson kCreate = OJson::parse(R"({"args":{"appKind":"claude-cli","name":"Work","color":"blue"}})");

class ControlListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { listen(); }
  void TearDown() override { stop(); }

  // Runs start on the loop thread. A null result, as when another listener holds the socket, fails
  // the assertion; a test that passes limits gets them only through this call.
  void listen(ControlLimits limits = {}) {
    listener_ = loop_.run([&] { return ControlListener::start(home_.ctx(), home_.socket(), limits); });
    ASSERT_NE(listener_, nullptr);
  }
  // Resets the listener on the loop thread. Calling this twice, as a test that stops early and
  // then reaches TearDown does, is harmless, because resetting an empty unique_ptr does nothing.
  void stop() {
    loop_.run([&] {
      listener_.reset();
      return 0;
    });
  }

  struct Forwarded {
    std::optional<Reply> reply;
    std::vector<std::string> events;
  };
  // The reply stays nullopt when try_forward neither sent nor got an answer. The tests read
  // nullopt as "the caller runs the command itself".
  Forwarded forward(std::string_view command, const OJson& args = OJson::object()) {
    Forwarded out;
    ForwardOptions options;
    options.socket = home_.socket();
    out.reply = try_forward(
        command, args,
        [&out](std::string_view event, const OJson& payload) {
          // Each event becomes one string, e.g. "profile-import-busy true", so a whole sequence
          // compares as a single vector.
          out.events.push_back(std::string(event) + " " + dump_compact(payload));
        },
        options);
    return out;
  }

  LoopThread loop_;
  ListenerHome home_;
  std::unique_ptr<ControlListener> listener_;
};

// What a forwarded call answers is what the same call answers in the listener's own process.
TEST_F(ControlListenerTest, ForwardedRepliesAreThoseOfTheCoreItself) {
  Forwarded made = forward("create_profile", kCreate);
  ASSERT_TRUE(made.reply);
  ASSERT_EQ(made.reply->status, Reply::Status::Ok) << made.reply->body();
  std::string id = made.reply->value["id"];
  // The listing of the just-created profile is taken straight from the core on this thread, with
  // no socket involved.
  OJson listed = dispatch(home_.ctx(), "list_profiles", OJson::object()).value[0];
  // What only the list carries: the running state and the folder of the last command-line launch.
  listed.erase("isRunning");
  // With both list-only fields removed, the forwarded create body must equal the listed entry byte
  // for byte.
  listed.erase("lastFolder");
  EXPECT_EQ(made.reply->body(), dump_compact(listed)) << "the created profile as it is listed";

  struct Case {
    const char* command;
    OJson args;
    Reply::Status status;
  };
  // Each case runs twice, forwarded and then locally, so each must fail the same way both times or
  // leave nothing changed. The second create repeats the name already made, and the rename targets
  // an id no profile has.
  const std::vector<Case> cases = {
      {"list_profiles", OJson::object(), Reply::Status::Ok},
      {"create_profile", kCreate, Reply::Status::CommandFailed},
      {"rename_profile",
       {{"id", "00000000-0000-4000-8000-000000000000"}, {"name", "x"}},
       Reply::Status::CommandFailed},
      {"no_such_command", OJson::object(), Reply::Status::BridgeError},
      {"delete_profile", {{"id", id}}, Reply::Status::BridgeError},
      {"list_profiles", OJson::array(), Reply::Status::BridgeError},
      {"list_history", OJson::object(), Reply::Status::Ok},
  };
  // The forwarded call comes first. The local dispatch therefore sees the state that the forwarded
  // call left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    Forwarded got = forward(c.command, c.args);
    ASSERT_TRUE(got.reply);
    Reply local = dispatch(home_.ctx(), c.command, c.args);
    EXPECT_EQ(got.reply->status, c.status);
    EXPECT_EQ(got.reply->status, local.status);
    EXPECT_EQ(got.reply->body(), local.body());
    EXPECT_EQ(got.reply->message, local.message);
  }
}

TEST_F(ControlListenerTest, ForwardedCallsWriteTheListenersHistoryInOrder) {
  std::vector<std::string> names = {"One", "Two", "Three"};
  for (const std::string& name : names) {
    OJson args = kCreate;
    // Only the nested name changes, so the three creations do not collide as duplicates.
    args["args"]["name"] = name;
    Forwarded made = forward("create_profile", args);
    ASSERT_TRUE(made.reply);
    ASSERT_EQ(made.reply->status, Reply::Status::Ok) << made.reply->body();
    std::string id = made.reply->value["id"];
    made = forward("rename_profile", {{"id", id}, {"name", name + "!"}});
    ASSERT_EQ(made.reply->status, Reply::Status::Ok) << made.reply->body();
  }
  std::vector<std::string> seen;
  // history.list() gives the newest entry first. The six entries therefore read from the last
  // rename back to the first create.
  for (const HistoryEntry& entry : home_.ctx().history.list())
    seen.push_back(std::string(history_kind_id(entry.kind)) + " " + entry.profile_name.value_or(""));
  EXPECT_EQ(seen, (std::vector<std::string>{"renamed Three!", "created Three", "renamed Two!", "created Two",
                                            "renamed One!", "created One"}));
}

TEST_F(ControlListenerTest, EventsOfACallReachItsCallerAndTheListenersShell) {
  // The official tool's default data, so the import has something to copy.
  write_text(home_.core().home() / ".claude/settings.json", "{}");
  OJson args = kCreate;
  args["args"]["importDefaultData"] = true;
  // Clears the shell so that only this call's events are compared, not any left over from SetUp.
  home_.shell.clear();
  Forwarded made = forward("create_profile", args);
  ASSERT_TRUE(made.reply);
  ASSERT_EQ(made.reply->status, Reply::Status::Ok) << made.reply->body();
  // The import announces busy and then idle. The same two events, in the same order, reach both
  // the forwarded caller's tap and the listener's own shell.
  std::vector<std::string> expected = {"profile-import-busy true", "profile-import-busy false"};
  EXPECT_EQ(made.events, expected);
  std::vector<std::string> shown;
  for (const auto& [event, payload] : home_.shell.events())
    shown.push_back(event + " " + dump_compact(payload));
  EXPECT_EQ(shown, expected);
  // A call of its own hears nothing of another's.
  EXPECT_TRUE(forward("list_profiles").events.empty());
}

TEST_F(ControlListenerTest, CallsThatStayWithTheCallerAreNeverSent) {
  {
    // With the variable at "1", try_forward does not send the call; with any other value, such as
    // "0" below, it does.
    ScopedEnv off("LUMENARY_NO_FORWARD", "1");
    EXPECT_FALSE(forward("list_profiles").reply);
  }
  {
    ScopedEnv other("LUMENARY_NO_FORWARD", "0");
    EXPECT_TRUE(forward("list_profiles").reply);
  }
  // Commands run only by the caller itself: none of them is ever sent, even while the listener is
  // up.
  for (const char* own : {"choose_launch_directory", "update_check", "update_restart"}) {
    SCOPED_TRACE(own);
    EXPECT_FALSE(forward(own).reply);
  }
  // A listener of another home answers for that home only.
  TempDir elsewhere;
  // The socket path is unchanged, so what differs is only the home that the caller resolves. The
  // empty history shows that no call ran in this home.
  ScopedEnv home("HOME", elsewhere.path().string());
  ScopedEnv data("XDG_DATA_HOME", (elsewhere / "data").string());
  EXPECT_FALSE(forward("list_profiles").reply);
  EXPECT_TRUE(home_.ctx().history.list().empty());
}

// Without a listener that answers, the caller runs the command itself, and finds that out quickly.
TEST_F(ControlListenerTest, WithoutAnAnsweringListenerTheCallerKnowsWithin200Ms) {
  // The fixture's listener is stopped, so only the sockets made below in the temporary folder are
  // involved.
  stop();
  TempDir dir;
  auto socket_at = [&](const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (dir / name).string();
    // Copies at most sun_path size minus one; the zeroed address keeps the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    return fd;
  };
  // Left by a killed process: the file is there, nobody listens.
  ::close(socket_at("stale.sock"));
  // Accepts (the kernel's backlog does) and never answers.
  int silent = socket_at("silent.sock");
  // The kernel completes connections up to the backlog without accept. The client therefore
  // connects, and must give up waiting for a hello answer within the 200 ms.
  ASSERT_EQ(::listen(silent, 8), 0);
  // Accepts, reads, and answers something else than a hello.
  int wrong = socket_at("wrong.sock");
  ASSERT_EQ(::listen(wrong, 8), 0);
  // Serves exactly one connection: it reads the hello line, answers with a hello of another
  // number, then drains until the client hangs up.
  std::thread answering([wrong] {
    int peer = ::accept(wrong, nullptr, nullptr);
    std::string line = read_line(peer).value_or("");
    std::string reply = "{\"hello\":99}\n";
    (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
    read_until_closed(peer);
    ::close(peer);
  });
  // A regular file at the socket path, so connect fails at once.
  write_text(dir / "file.sock", "not a socket");
  for (const char* name : {"missing.sock", "stale.sock", "silent.sock", "wrong.sock", "file.sock"}) {
    SCOPED_TRACE(name);
    ForwardOptions options;
    options.socket = dir / name;
    auto start = Clock::now();
    // A null tap: no events are wanted, only whether a reply comes.
    auto reply = try_forward("list_profiles", OJson::object(), nullptr, options);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_FALSE(reply);
    EXPECT_LT(took.count(), 200);
  }
  // Joined after the loop. The wrong.sock client closing its end is what ends read_until_closed in
  // the thread.
  answering.join();
  ::close(silent);
  ::close(wrong);
}

TEST_F(ControlListenerTest, OneListenerPerSocketAndAStaleFileIsReplaced) {
  // A second window or serve finds the first and leaves its socket alone.
  auto second = loop_.run([&] { return ControlListener::start(home_.ctx(), home_.socket()); });
  // A second start on a live socket returns null. The forward that follows shows the first
  // listener still answers on the same file.
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(forward("list_profiles").reply);
  stop();
  EXPECT_FALSE(fs::exists(home_.socket())) << "the socket goes with its listener";

  // A socket file whose process was killed: nobody answers, the next listener replaces it.
  int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, home_.socket().c_str(), sizeof address.sun_path - 1);
  // Bound but never listening, then closed: the file remains, and a connect to it is refused.
  ASSERT_EQ(::bind(dead, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(dead);
  ASSERT_TRUE(fs::exists(home_.socket()));
  // listen() asserts a non-null listener, which proves the stale file was taken over.
  listen();
  EXPECT_TRUE(forward("list_profiles").reply);
  stop();

  // One that answers without holding the lock (another program) is not taken over.
  int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(other, 8), 0);
  auto refused = loop_.run([&] { return ControlListener::start(home_.ctx(), home_.socket()); });
  EXPECT_EQ(refused, nullptr);
  EXPECT_TRUE(fs::exists(home_.socket()));
  ::close(other);
  ::unlink(home_.socket().c_str());
  listen();
}

TEST_F(ControlListenerTest, SilentConnectionsAreClosedAndHoldNothingUp) {
  stop();
  ControlLimits limits;
  limits.max_connections = 3;
  limits.request_seconds = 1;
  // One second per request and room for three connections, so two silent connections still leave
  // one slot for each forward.
  listen(limits);
  // Half a request, then nothing: closed once its time is up.
  int stalled = connect_to(home_.socket());
  ASSERT_GE(stalled, 0);
  std::string half = "{\"command\":\"list_pro";
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  int quiet = connect_to(home_.socket());
  ASSERT_GE(quiet, 0);
  // Meanwhile calls go through.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(forward("list_profiles").reply);
  // Told it is gone, a caller runs its command itself: nothing of it ran.
  for (int fd : {stalled, quiet}) {
    auto [got, closed] = read_until_closed(fd);
    EXPECT_TRUE(closed);
    // Both connections get the exact "gone" frame and then the close, after the one-second request
    // limit runs out.
    EXPECT_EQ(got, "{\"status\":\"gone\"}\n");
    ::close(fd);
  }
}

TEST_F(ControlListenerTest, BeyondTheCapTheLongestWaitingConnectionGoes) {
  stop();
  ControlLimits limits;
  limits.max_connections = 2;
  // A cap of two: a third connection must push one of the first two out.
  listen(limits);
  int first = connect_to(home_.socket());
  // The listener has taken the first before the second comes: a hello answered says so.
  std::string hello = hello_frame();
  ASSERT_EQ(::send(first, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  // Waiting for the hello answer fixes the order, so first is certainly the connection waiting
  // longest when the third arrives.
  ASSERT_TRUE(read_line(first));
  int second = connect_to(home_.socket());
  ASSERT_EQ(::send(second, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(read_line(second));
  // A third: the first, waiting longest, is closed; the newcomer is served.
  EXPECT_TRUE(forward("list_profiles").reply);
  auto [got, closed] = read_until_closed(first);
  EXPECT_TRUE(closed);
  // Only first is checked: it is the one closed, with the "gone" frame. second is simply closed by
  // the test.
  EXPECT_EQ(got, "{\"status\":\"gone\"}\n");
  ::close(first);
  ::close(second);
}

TEST_F(ControlListenerTest, UnreadableAndOversizedRequestsAreRefusedAndEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  // One line that is not JSON, one valid object without a command, and kMaxRequestFrame + 1 spaces
  // with no line feed, which passes the size limit before any line ends.
  const std::vector<Case> cases = {
      {"not JSON", "nope\n", "unreadable request"},
      {"no command", "{\"args\":{}}\n", "unreadable request: no command"},
      {"over 16 MiB", std::string(kMaxRequestFrame + 1, ' '), "request over 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_to(home_.socket());
    ASSERT_GE(fd, 0);
    (void)::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
    auto line = read_line(fd);
    ASSERT_TRUE(line);
    std::string error;
    // A line that is not a frame becomes an empty object, which reply_of_frame rejects, so the
    // assertion prints the raw line.
    auto reply = reply_of_frame(read_frame(*line, &error).value_or(OJson::object()));
    ASSERT_TRUE(reply) << *line;
    EXPECT_EQ(reply->status, Reply::Status::BridgeError);
    EXPECT_NE(reply->message.find(c.answer), std::string::npos) << reply->message;
    // For the missing-command answer the test does not wait for a close. The other two must end
    // the connection.
    if (c.answer != "unreadable request: no command") {
      EXPECT_TRUE(read_until_closed(fd).second);
    }
    ::close(fd);
  }
  // None of the refused requests reached a command: history is still empty.
  EXPECT_TRUE(home_.ctx().history.list().empty());
}

TEST_F(ControlListenerTest, StoppingRefusesNewCallsAndSaysWhenTheLastHasAnswered) {
  // A caller already connected when the listener stops is told it is gone, and nothing runs.
  int early = connect_to(home_.socket());
  ASSERT_GE(early, 0);
  std::string hello = hello_frame();
  ASSERT_EQ(::send(early, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(read_line(early));
  std::promise<void> idle;
  loop_.run([&] {
    // stop takes a callback that fulfils the promise once the listener has gone idle.
    listener_->stop([&idle] { idle.set_value(); });
    return 0;
  });
  // The wait is bounded at 20 s, so a callback that never fires fails the test instead of hanging
  // it.
  EXPECT_EQ(idle.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(fs::exists(home_.socket()));
  EXPECT_FALSE(forward("list_profiles").reply);
  std::string request = request_frame("create_profile", kCreate);
  ASSERT_EQ(::send(early, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // read_line drops the line feed, so the "gone" frame is compared without it.
  EXPECT_EQ(read_line(early), "{\"status\":\"gone\"}");
  ::close(early);
  EXPECT_TRUE(home_.ctx().history.list().empty());
}

}  // namespace
}  // namespace lumenary
