// The control socket's frames: one compact JSON object per line.
//
//   caller                                   listener
//   {"hello":1}                          ->
//                                        <-  {"hello":1,"home":PROFILES_JSON_PATH}
//   {"command":NAME,"args":{...}}        ->
//                                        <-  {"event":NAME,"payload":P}      (zero or more)
//                                        <-  {"status":"ok","body":RESULT}
//                                          | {"status":"failed","body":ERROR_TEXT}
//                                          | {"status":"refused","message":TEXT}
//                                          | {"status":"gone"}
//
// "refused" is a bridge error: nothing ran. "gone": the listener is shutting down and ran nothing,
// so the caller runs the command itself. After a reply the connection takes the next request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "core/fs.h"
#include "core/json.h"

namespace lumenary {

inline constexpr int kControlProtocol = 1;
// Arguments as large as the HTTP bridge takes, with room for the frame around them.
inline constexpr size_t kMaxRequestFrame = (16u << 20) + 4096;
// A reply carries at most what the store's files can hold, and then some.
inline constexpr size_t kMaxReplyFrame = 512u << 20;

std::string hello_frame();
std::string hello_answer_frame(const fs::path& profiles_config);
std::string request_frame(std::string_view command, const OJson& args);
std::string event_frame(std::string_view event, const OJson& payload);
std::string reply_frame(const Reply& reply);
std::string gone_frame();

// One frame without its line feed. Its arguments may nest as deep as any reader takes, so the
// frame itself may nest one level more. nullopt and `error` set when it does not read.
std::optional<OJson> read_frame(std::string_view line, std::string* error);

// The home a hello answer names, when it is one of this protocol's.
std::optional<std::string> hello_answer_home(const OJson& frame);
bool is_hello(const OJson& frame);

// A reply frame's reply; nullopt for any other frame.
std::optional<Reply> reply_of_frame(const OJson& frame);
// An ok or failed reply frame as reply_frame writes it, its body kept as these bytes
// (Reply::body_text) once they read as one JSON value; nullopt for anything else, which the
// caller reads in full.
std::optional<Reply> reply_as_received(std::string_view line);
bool is_gone(const OJson& frame);

// Bytes as they arrive; whole lines come out. A line longer than the cap spoils the buffer.
class FrameBuffer {
 public:
  explicit FrameBuffer(size_t cap) : cap_(cap) {}
  void append(std::string_view bytes);
  // The next whole line without its line feed.
  std::optional<std::string> next();
  bool over_cap() const { return over_cap_; }
  bool empty() const { return data_.size() == start_; }

 private:
  size_t cap_;
  std::string data_;
  size_t start_ = 0;
  size_t scanned_ = 0;
  bool over_cap_ = false;
};

}  // namespace lumenary
