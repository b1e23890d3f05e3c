// Where each request on a connection ends, followed byte by byte as they arrive, to catch a
// chunk size libsoup would take some other way than a strict reader (a negative size reads as
// the last chunk there, an overflowing one as a huge or negative length).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumenary {

class RequestFraming {
 public:
  // Follows the next bytes of the connection. After the first malformed chunk size it stays
  // broken and looks at nothing more.
  void feed(std::string_view bytes);
  bool broken() const { return state_ == State::Broken; }

 private:
  enum class State { Headers, FixedBody, ChunkSize, ChunkData, ChunkEnd, Trailers, Broken, Lost };

  void end_headers();
  void end_size_line();

  State state_ = State::Headers;
  std::string line_;        // the header block, or the current chunk-size or trailer line
  uint64_t remaining_ = 0;  // bytes left of a fixed body or a chunk
};

// An input stream that passes every byte of `base` on unchanged and feeds it to a
// RequestFraming; `on_broken` runs once, when the framing first breaks, and `on_closed` when
// the stream is closed. Pollable like `base`.
GInputStream* framing_input_stream_new(GInputStream* base, std::function<void()> on_broken,
                                       std::function<void()> on_closed);

}  // namespace lumenary
