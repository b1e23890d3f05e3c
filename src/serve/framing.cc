/*
 * Follows where each request on a connection ends by running every byte through a small state
 * machine, and wraps a connection's input stream so that each read also feeds that machine. feed
 * walks header blocks, fixed bodies and chunked bodies; end_headers picks the body framing from a
 * finished header block, and end_size_line parses each chunk-size line. The stream type forwards
 * reads, polling and closing to its base stream, and calls on_broken when the framing first turns
 * Broken. Lost means the bytes can no longer be followed, but unlike Broken it fires no callback.
 */
#include "serve/framing.h"

#include <algorithm>
#include <optional>

namespace lumenary {

namespace {

// libsoup refuses header blocks beyond this itself; past it there is nothing to follow.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// Sizes beyond 15 hexadecimal digits no longer fit a signed 64-bit length with room to add.
constexpr size_t kMaxSizeDigits = 15;
// A chunk-size line longer than this, extensions included, counts as malformed (Broken).
constexpr size_t kMaxSizeLine = 1024;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Carriage returns are stripped only at the back, so a field or size line ending in CRLF loses its
// CR.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// line_ keeps its line feed, so this is how an empty line looks while it is being collected.
bool blank_line(std::string_view line) {
  return line == "\n" || line == "\r\n";
}

// Any character that is not a hex digit gives -1, which end_size_line turns into Broken; 'F' gives
// 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// A call may end mid-line or mid-body: line_ and remaining_ carry the position over to the next
// call. Body states skip whole runs at once; line states take one byte per pass.
void RequestFraming::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    switch (state_) {
      case State::Broken:
      case State::Lost:
        return;
      case State::FixedBody:
      case State::ChunkData: {
        // Takes as much of the body or chunk as this call holds: with remaining_ 10 and 4 bytes
        // left, 4 are skipped and 6 wait for the next call.
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - i));
        i += take;
        remaining_ -= take;
        // A fixed body ends the request; a chunk's data must still be followed by its line ending,
        // checked in ChunkEnd.
        if (remaining_ == 0) state_ = state_ == State::FixedBody ? State::Headers : State::ChunkEnd;
        break;
      }
      case State::Headers: {
        // The whole header block collects in line_ so that end_headers can scan it once it is
        // complete.
        line_ += bytes[i++];
        // Blank lines between requests are skipped, as every reader does.
        if (blank_line(line_)) {
          line_.clear();
        } else if (line_.ends_with("\r\n\r\n") || line_.ends_with("\n\n")) {
          // The block ends at the first empty line, whether lines end in CRLF or in a bare LF.
          end_headers();
        } else if (line_.size() > kMaxHeaderBytes) {
          state_ = State::Lost;
        }
        break;
      }
      case State::ChunkSize:
      case State::ChunkEnd:
      case State::Trailers: {
        char c = bytes[i++];
        line_ += c;
        if (c != '\n') {
          // An overlong trailer line is given up like a header block; an overlong size line counts
          // as a malformed size.
          if (line_.size() > (state_ == State::Trailers ? kMaxHeaderBytes : kMaxSizeLine)) {
            state_ = state_ == State::Trailers ? State::Lost : State::Broken;
          }
          break;
        }
        if (state_ == State::ChunkSize) {
          end_size_line();
        } else if (state_ == State::ChunkEnd) {
          // Only an empty line may follow a chunk's data; any other byte before the line feed
          // breaks the framing.
          state_ = blank_line(line_) ? State::ChunkSize : State::Broken;
        } else if (blank_line(line_)) {
          // Trailer lines are passed over until the empty line that ends the chunked body.
          state_ = State::Headers;
        }
        line_.clear();
        break;
      }
    }
  }
}

// The first line is the request line and is skipped; each later line is split at its first colon,
// and names are compared case-blind.
void RequestFraming::end_headers() {
  std::string_view block = line_;
  bool chunked = false;
  bool has_encoding = false;
  std::optional<uint64_t> length;
  bool length_valid = true;
  size_t start = block.find('\n');  // past the request line
  // The empty line that ends the block has no colon and is passed over; a field's trailing CR is
  // stripped by trim.
  while (start != std::string_view::npos && start + 1 < block.size()) {
    size_t end = block.find('\n', start + 1);
    std::string_view field = block.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    start = end;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name;
    for (char c : trim(field.substr(0, colon))) name += lower(c);
    std::string_view value = trim(field.substr(colon + 1));
    if (name == "transfer-encoding") {
      has_encoding = true;
      std::string folded;
      for (char c : value) folded += lower(c);
      // Any value that contains chunked, in any case, means a chunked body; 'gzip, Chunked' does.
      if (folded.find("chunked") != std::string::npos) chunked = true;
    } else if (name == "content-length") {
      uint64_t n = 0;
      // At most 18 digits keeps n within 64 bits. A second Content-Length with another number, or
      // a value that is not plain digits, makes the length invalid.
      bool digits = !value.empty() && value.size() <= 18;
      for (char c : value) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!digits || (length && *length != n)) length_valid = false;
      length = n;
    }
  }
  line_.clear();
  remaining_ = 0;
  // Chunked takes precedence over Content-Length; any other Transfer-Encoding, or a bad length,
  // leaves the end of the body unknown.
  if (chunked) {
    state_ = State::ChunkSize;
  } else if (has_encoding || !length_valid) {
    // Refused before its body is read, and its connection closed: nothing further to follow.
    state_ = State::Lost;
  } else if (length && *length > 0) {
    remaining_ = *length;
    state_ = State::FixedBody;
  } else {
    // No body, or a length of 0: the next bytes start the next request's headers.
    state_ = State::Headers;
  }
}

// Parses a complete size line as strict hexadecimal: '001a;x=y\r\n' loses its line feed, its
// extension and its CR, then its leading zeros, leaving '1a', which gives 26.
void RequestFraming::end_size_line() {
  std::string_view size = line_;
  size.remove_suffix(1);                  // the line feed
  size = size.substr(0, size.find(';'));  // chunk extensions
  size = trim(size);
  while (size.size() > 1 && size.front() == '0') size.remove_prefix(1);
  // An empty size, or more than 15 significant digits, is malformed; a sign such as in '-1' fails
  // below as a non-hex character.
  if (size.empty() || size.size() > kMaxSizeDigits) {
    state_ = State::Broken;
    return;
  }
  uint64_t n = 0;
  for (char c : size) {
    int v = hex_value(c);
    if (v < 0) {
      state_ = State::Broken;
      return;
    }
    n = n * 16 + static_cast<uint64_t>(v);
  }
  remaining_ = n;
  // Size zero is the last chunk and is followed by trailers; any other size is skipped as chunk
  // data.
  state_ = n == 0 ? State::Trailers : State::ChunkData;
}

}  // namespace lumenary

// ---------------------------------------------------------------------------------------------
// The stream: a plain GInputStream made pollable by forwarding to its base.

namespace {

// The GObject instance, with its parent first as GType requires. base is held by reference;
// framing and both callbacks live on the heap until framing_finalize.
struct LumenaryFramingStream {
  GInputStream parent_instance;
  GInputStream* base;
  lumenary::RequestFraming* framing;
  std::function<void()>* on_broken;
  std::function<void()>* on_closed;
  gsize read_this_turn;
};

struct LumenaryFramingStreamClass {
  GInputStreamClass parent_class;
};

gpointer parent_class = nullptr;

// libsoup reads a connection until its socket runs dry, so a client sending a large body fast
// would keep the loop to itself for megabytes. Past this many bytes the read says "would block"
// once: the loop serves the other connections and comes back (the socket is still readable).
constexpr gsize kBytesPerTurn = 256 * 1024;

LumenaryFramingStream* framing_stream(gpointer object) {
  return static_cast<LumenaryFramingStream*>(object);
}

// Only bytes actually read are fed: an error or end of stream (n <= 0) is ignored. Because a
// broken framing returns early, on_broken runs once, on the call that breaks it.
void observe(LumenaryFramingStream* self, const void* buffer, gssize n) {
  if (n <= 0 || !self->framing || self->framing->broken()) return;
  self->framing->feed(std::string_view(static_cast<const char*>(buffer), static_cast<size_t>(n)));
  if (self->framing->broken() && self->on_broken && *self->on_broken) (*self->on_broken)();
}

gssize framing_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                    GError** error) {
  auto* self = framing_stream(stream);
  gssize n = g_input_stream_read(self->base, buffer, count, cancellable, error);
  observe(self, buffer, n);
  return n;
}

gboolean framing_close(GInputStream* stream, GCancellable* cancellable, GError** error) {
  auto* self = framing_stream(stream);
  // on_closed runs whether or not closing the base succeeded.
  gboolean closed = g_input_stream_close(self->base, cancellable, error);
  if (self->on_closed && *self->on_closed) (*self->on_closed)();
  return closed;
}

// Polling is offered only when the base allows it.
gboolean framing_can_poll(GPollableInputStream* stream) {
  auto* base = framing_stream(stream)->base;
  return G_IS_POLLABLE_INPUT_STREAM(base) &&
         g_pollable_input_stream_can_poll(reinterpret_cast<GPollableInputStream*>(base));
}

gboolean framing_is_readable(GPollableInputStream* stream) {
  return g_pollable_input_stream_is_readable(
      reinterpret_cast<GPollableInputStream*>(framing_stream(stream)->base));
}

GSource* framing_create_source(GPollableInputStream* stream, GCancellable* cancellable) {
  GSource* base_source = g_pollable_input_stream_create_source(
      reinterpret_cast<GPollableInputStream*>(framing_stream(stream)->base), cancellable);
  // The source watches the base's readiness but delivers this stream to its callbacks; it holds
  // its own reference to base_source, hence the unref.
  GSource* source = g_pollable_source_new_full(stream, base_source, cancellable);
  g_source_unref(base_source);
  return source;
}

gssize framing_read_nonblocking(GPollableInputStream* stream, void* buffer, gsize count, GError** error) {
  auto* self = framing_stream(stream);
  // The count is reset only here, so it spans every nonblocking read since the last yield: after a
  // 256 KiB read, the next call yields once, and the base is still readable, so the loop comes
  // back to it.
  if (self->read_this_turn >= kBytesPerTurn) {
    self->read_this_turn = 0;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "yielding to other connections");
    return -1;
  }
  gssize n = g_pollable_input_stream_read_nonblocking(reinterpret_cast<GPollableInputStream*>(self->base),
                                                      buffer, count, nullptr, error);
  if (n > 0) self->read_this_turn += static_cast<gsize>(n);
  observe(self, buffer, n);
  return n;
}

// Drops the reference to base and frees what framing_input_stream_new allocated, then chains to
// the parent's finalize.
void framing_finalize(GObject* object) {
  auto* self = framing_stream(object);
  g_clear_object(&self->base);
  delete self->framing;
  delete self->on_broken;
  delete self->on_closed;
  G_OBJECT_CLASS(parent_class)->finalize(object);
}

void class_init(gpointer klass, gpointer) {
  parent_class = g_type_class_peek_parent(klass);
  G_OBJECT_CLASS(klass)->finalize = framing_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = framing_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = framing_close;
}

void pollable_init(gpointer interface, gpointer) {
  auto* iface = static_cast<GPollableInputStreamInterface*>(interface);
  iface->can_poll = framing_can_poll;
  iface->is_readable = framing_is_readable;
  iface->create_source = framing_create_source;
  iface->read_nonblocking = framing_read_nonblocking;
}

// Registered on first use; a function-local static is initialized only once, even with concurrent
// callers.
GType framing_stream_type() {
  static const GType type = [] {
    GType t = g_type_register_static_simple(
        G_TYPE_INPUT_STREAM, "LumenaryFramingStream", static_cast<guint>(sizeof(LumenaryFramingStreamClass)),
        class_init, static_cast<guint>(sizeof(LumenaryFramingStream)), nullptr, GTypeFlags{});
    const GInterfaceInfo pollable = {pollable_init, nullptr, nullptr};
    g_type_add_interface_static(t, G_TYPE_POLLABLE_INPUT_STREAM, &pollable);
    return t;
  }();
  return type;
}

}  // namespace

namespace lumenary {

// The caller gets the new stream's reference; the stream takes its own reference to base.
GInputStream* framing_input_stream_new(GInputStream* base, std::function<void()> on_broken,
                                       std::function<void()> on_closed) {
  auto* self = framing_stream(g_object_new(framing_stream_type(), nullptr));
  self->base = static_cast<GInputStream*>(g_object_ref(base));
  self->framing = new RequestFraming();
  self->on_broken = new std::function<void()>(std::move(on_broken));
  self->on_closed = new std::function<void()>(std::move(on_closed));
  return G_INPUT_STREAM(self);
}

}  // namespace lumenary
