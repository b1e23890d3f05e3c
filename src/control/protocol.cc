/*
 * Builds and reads the control socket's frames, each one compact JSON object on a line ending in a
 * line feed. The writers build frames by joining strings around values escaped with dump_compact.
 * The readers check nesting depth and shape before a frame is used. reply_frame and
 * reply_as_received share the ok and failed prefixes, so a reply written here is recognised byte
 * for byte and its body kept as text without being parsed into a value. FrameBuffer collects raw
 * bytes and hands out whole lines. It remembers how far it has searched, so each byte is scanned
 * for a line feed once, and it stays spoiled once a line passes the cap.
 */
#include "control/protocol.h"

namespace lumenary {

namespace {
// How an ok and a failed reply frame start; the body and a closing brace follow.
constexpr std::string_view kOkReplyStart = "{\"status\":\"ok\",\"body\":";
constexpr std::string_view kFailedReplyStart = "{\"status\":\"failed\",\"body\":";
}  // namespace

std::string hello_frame() {
  // Built by joining strings because the only value is an integer: with kControlProtocol at 1 this
  // is {"hello":1} and a line feed.
  return "{\"hello\":" + std::to_string(kControlProtocol) + "}\n";
}

std::string hello_answer_frame(const fs::path& profiles_config) {
  OJson frame = OJson::object();
  frame["hello"] = kControlProtocol;
  frame["home"] = path_text(profiles_config);
  return dump_compact(frame) + "\n";
}

std::string request_frame(std::string_view command, const OJson& args) {
  // The command name goes through dump_compact as a JSON string, so quotes and control characters
  // in it are escaped; args are dumped as they are.
  return "{\"command\":" + dump_compact(OJson(std::string(command))) + ",\"args\":" + dump_compact(args) +
         "}\n";
}

std::string event_frame(std::string_view event, const OJson& payload) {
  return "{\"event\":" + dump_compact(OJson(std::string(event))) + ",\"payload\":" + dump_compact(payload) +
         "}\n";
}

std::string reply_frame(const Reply& reply) {
  switch (reply.status) {
    case Reply::Status::Ok:
      // reply.body() is placed between the prefix and the closing brace unchanged, which is the
      // shape reply_as_received later matches.
      return std::string(kOkReplyStart) + reply.body() + "}\n";
    case Reply::Status::CommandFailed:
      return std::string(kFailedReplyStart) + reply.body() + "}\n";
    case Reply::Status::BridgeError:
      break;
  }
  // BridgeError breaks out of the switch to reach this line, as does any status value outside the
  // three cases; the message is escaped as a JSON string.
  return "{\"status\":\"refused\",\"message\":" + dump_compact(OJson(reply.message)) + "}\n";
}

std::string gone_frame() {
  return "{\"status\":\"gone\"}\n";
}

std::optional<OJson> read_frame(std::string_view line, std::string* error) {
  // Depth is checked on the raw text before parsing, so a deeply nested line is refused without
  // being parsed. The limit is one above kMaxJsonDepth because the frame wraps its arguments one
  // level. `error` is written without a check, so it must not be null.
  if (auto deep = nesting_beyond(line, kMaxJsonDepth + 1)) {
    *error = "nesting deeper than " + std::to_string(kMaxJsonDepth + 1) + " levels at " +
             at_line_column(line, *deep);
    return std::nullopt;
  }
  // No callback and no exceptions: a malformed line becomes a discarded value instead of throwing.
  OJson frame = OJson::parse(line, nullptr, false);
  if (frame.is_discarded()) {
    *error = "unreadable frame";
    return std::nullopt;
  }
  if (!frame.is_object()) {
    *error = "a frame must be an object";
    return std::nullopt;
  }
  return frame;
}

bool is_gone(const OJson& frame) {
  auto status = frame.find("status");
  // Only the string "gone" matches; a status of any other type compares unequal.
  return status != frame.end() && *status == "gone";
}

bool is_hello(const OJson& frame) {
  auto it = frame.find("hello");
  // A hello carrying another protocol number, or the number as a string, is not taken as a hello.
  return it != frame.end() && *it == kControlProtocol;
}

std::optional<std::string> hello_answer_home(const OJson& frame) {
  if (!is_hello(frame)) return std::nullopt;
  auto home = frame.find("home");
  if (home == frame.end() || !home->is_string()) return std::nullopt;
  return home->get<std::string>();
}

std::optional<Reply> reply_of_frame(const OJson& frame) {
  auto status = frame.find("status");
  if (status == frame.end() || !status->is_string()) return std::nullopt;
  Reply reply;
  const std::string& text = status->get_ref<const std::string&>();
  // Both ok and failed need a body, which may be any JSON value and is copied into reply.value.
  if (text == "ok" || text == "failed") {
    auto body = frame.find("body");
    if (body == frame.end()) return std::nullopt;
    reply.status = text == "ok" ? Reply::Status::Ok : Reply::Status::CommandFailed;
    reply.value = *body;
    return reply;
  }
  if (text == "refused") {
    auto message = frame.find("message");
    if (message == frame.end() || !message->is_string()) return std::nullopt;
    reply.status = Reply::Status::BridgeError;
    reply.message = message->get<std::string>();
    return reply;
  }
  // Any other status, "gone" among them, gives nullopt; callers test is_gone on their own.
  return std::nullopt;
}

std::optional<Reply> reply_as_received(std::string_view line) {
  Reply reply;
  if (line.starts_with(kOkReplyStart)) {
    line.remove_prefix(kOkReplyStart.size());
  } else if (line.starts_with(kFailedReplyStart)) {
    line.remove_prefix(kFailedReplyStart.size());
    reply.status = Reply::Status::CommandFailed;
  } else {
    return std::nullopt;
  }
  // The line comes without its line feed, so it must end in the frame's closing brace, which is
  // then dropped. For example, {"status":"ok","body":[1,2]} leaves [1,2}, and then [1,2].
  if (!line.ends_with('}')) return std::nullopt;
  line.remove_suffix(1);
  // Compact as the listener writes it, and no deeper than a frame may be.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // dump_compact writes no space at either end of the body, so a line that has one is left to the
  // full reader.
  if (line.empty() || is_space(line.front()) || is_space(line.back())) return std::nullopt;
  // The limit here is kMaxJsonDepth, not one more, because the body sits one level below the
  // frame.
  if (nesting_beyond(line, kMaxJsonDepth)) return std::nullopt;
  // accept checks the text without building a value; the bytes themselves become body_text.
  if (!OJson::accept(line)) return std::nullopt;
  reply.body_text = std::string(line);
  return reply;
}

void FrameBuffer::append(std::string_view bytes) {
  // Once spoiled, the buffer drops every later byte.
  if (over_cap_) return;
  // What was handed out goes before the buffer grows.
  if (start_ > 0 && start_ == data_.size()) {
    data_.clear();
    scanned_ = start_ = 0;
  } else if (start_ > (1u << 16) && start_ * 2 > data_.size()) {
    data_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  data_.append(bytes);
  // The buffer is spoiled here only when the unread part passes the cap with no line feed after
  // scanned_; when a line feed exists, next() judges each line.
  if (data_.size() - start_ > cap_ && data_.find('\n', scanned_) == std::string::npos) over_cap_ = true;
}

std::optional<std::string> FrameBuffer::next() {
  if (over_cap_) return std::nullopt;
  // Bytes before scanned_ are already known to hold no line feed, so the search begins at the
  // later of the two marks.
  size_t end = data_.find('\n', std::max(scanned_, start_));
  if (end == std::string::npos) {
    // Marks everything as searched, so the next call looks only at bytes appended after this one.
    scanned_ = data_.size();
    return std::nullopt;
  }
  // A complete line longer than cap still spoils the buffer; a line of exactly cap bytes is handed
  // out.
  if (end - start_ > cap_) {
    over_cap_ = true;
    return std::nullopt;
  }
  std::string line = data_.substr(start_, end - start_);
  // The line's bytes stay in data_; append erases them later.
  start_ = end + 1;
  scanned_ = start_;
  return line;
}

}  // namespace lumenary
