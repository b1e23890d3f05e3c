// The control socket's frames as a listener or a caller reads them: bytes cut anywhere come out as
// whole lines or spoil the buffer; every line reads or is refused; a reply read back is the reply
// sent. Nothing may escape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the cap, the second where the bytes are cut.
  lumenary::FrameBuffer buffer(size_t{1} + size_t{data[0]} % 64 * 64);
  size_t step = 1 + data[1] % 32;
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t at = 0; at < bytes.size(); at += step) {
    buffer.append(bytes.substr(at, step));
    while (auto line = buffer.next()) {
      if (line->find('\n') != std::string::npos) std::abort();
      std::string error;
      auto frame = lumenary::read_frame(*line, &error);
      if (!frame) continue;
      (void)lumenary::hello_answer_home(*frame);
      auto reply = lumenary::reply_of_frame(*frame);
      if (!reply) continue;
      std::string again = lumenary::reply_frame(*reply);
      auto reread = lumenary::read_frame(std::string_view(again).substr(0, again.size() - 1), &error);
      if (!reread) std::abort();
      auto same = lumenary::reply_of_frame(*reread);
      if (!same || same->status != reply->status || same->body() != reply->body()) std::abort();
    }
  }
  return 0;
}
