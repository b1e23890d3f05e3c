/*
 * Watches the folders holding the profiles and preferences files with inotify on the GLib loop.
 * on_events drains the descriptor, and note marks which of the two file names changed and arms one
 * timer. on_timer fires kCoalesceMillis later and hands the reading of the marked files to
 * ctx->pool; that task emits state-changed only for files that still read. State owns the
 * descriptor, its GLib source and the timer, and its destructor removes and closes whichever
 * exist. This is also how start cleans up when it returns nullptr partway.
 */
#include "control/state_monitor.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/fs.h"
#include "core/log.h"
#include "store/preferences.h"
#include "store/profile_store.h"

namespace lumenary {

namespace {

constexpr uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

// A file that no longer reads is not told: the page would only be shown the state already in
// memory, which a damaged file never replaces.
bool profiles_read(const fs::path& file) {
  return static_cast<bool>(ProfileStore::load(file));
}

bool preferences_read(const fs::path& file) {
  std::error_code ec;
  // A missing file counts as readable because the defaults then apply, so deleting it is still
  // told; symlink_status keeps a link from being followed.
  if (!fs::exists(fs::symlink_status(file, ec))) return true;  // missing: the defaults
  auto text = read_regular_file(file);
  if (!text) return false;
  std::string error;
  auto parsed = parse_json(*text, &error);
  // Reading, parsing and conversion to preferences must all succeed.
  return parsed && static_cast<bool>(preferences_from_json(*parsed));
}

}  // namespace

struct StateMonitor::State {
  AppCtx* ctx = nullptr;
  int fd = -1;
  guint fd_source = 0;
  guint timer = 0;
  bool profiles_dirty = false;
  bool preferences_dirty = false;

  ~State() {
    if (timer != 0) g_source_remove(timer);
    if (fd_source != 0) g_source_remove(fd_source);
    if (fd >= 0) ::close(fd);
  }

  // Only the name inside the watched folder is compared; events for other files there set no flag
  // and arm no timer.
  void note(std::string_view name) {
    const StoragePaths& paths = ctx->paths();
    if (name == paths.profiles_config.filename().native()) profiles_dirty = true;
    if (name == paths.preferences_file.filename().native()) preferences_dirty = true;
    // timer at zero means no timer is pending; changes arriving while one is pending fold into the
    // same event.
    if ((profiles_dirty || preferences_dirty) && timer == 0)
      timer = g_timeout_add(kCoalesceMillis, &State::on_timer, this);
  }

  static gboolean on_events(gint, GIOCondition, gpointer self) {
    auto& s = *static_cast<State*>(self);
    // Aligned for inotify_event so the first record's header lines up; 16 KiB holds many records
    // per read.
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(s.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // The descriptor is non-blocking, so the loop reads until it is drained (EAGAIN or no bytes)
      // and then keeps the source.
      if (n <= 0) return G_SOURCE_CONTINUE;
      for (ssize_t at = 0; at < n;) {
        inotify_event event{};
        // Records have variable length, so each header is copied out rather than cast in place,
        // which would be misaligned.
        std::memcpy(&event, buffer + at, sizeof event);
        // The name follows the header padded with NULs; a string_view from a char pointer stops at
        // the first NUL. len is zero when no name is attached.
        if (event.len > 0) s.note(std::string_view(buffer + at + sizeof event));
        if (event.mask & IN_Q_OVERFLOW) {
          // Events were lost: anything may have changed.
          s.note(s.ctx->paths().profiles_config.filename().native());
          s.note(s.ctx->paths().preferences_file.filename().native());
        }
        // Each record is its header plus len bytes of name.
        at += static_cast<ssize_t>(sizeof event + event.len);
      }
    }
  }

  static gboolean on_timer(gpointer self) {
    auto& s = *static_cast<State*>(self);
    // Cleared first so a later note arms a fresh timer; returning G_SOURCE_REMOVE ends this one.
    s.timer = 0;
    // Takes each flag and clears it, so changes noted after this point belong to the next event.
    bool profiles = std::exchange(s.profiles_dirty, false);
    bool preferences = std::exchange(s.preferences_dirty, false);
    // The task captures only ctx and the two flags, so it does not refer to State.
    AppCtx* ctx = s.ctx;
    // Reading the files is the workers' job, never the loop's.
    ctx->pool.spawn([ctx, profiles, preferences] {
      OJson files = OJson::array();
      if (profiles && profiles_read(ctx->paths().profiles_config)) files.push_back("profiles");
      if (preferences && preferences_read(ctx->paths().preferences_file)) files.push_back("preferences");
      // No event is sent when nothing that changed still reads.
      if (files.empty()) return;
      OJson payload = OJson::object();
      payload["files"] = std::move(files);
      ctx->shell.emit(kStateChangedEvent, payload);
    });
    return G_SOURCE_REMOVE;
  }
};

StateMonitor::StateMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

StateMonitor::~StateMonitor() = default;

std::unique_ptr<StateMonitor> StateMonitor::start(AppCtx& ctx) {
  auto state = std::make_unique<State>();
  state->ctx = &ctx;
  // Non-blocking so on_events can read until the descriptor is empty without stalling the loop.
  state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->fd < 0) {
    log_line(std::string("cannot watch the profiles for changes: ") + std::strerror(errno));
    return nullptr;
  }
  // One watch for each distinct folder; a second is added only when the preferences file lives
  // elsewhere.
  std::vector<fs::path> folders = {ctx.paths().profiles_config.parent_path()};
  if (ctx.paths().preferences_file.parent_path() != folders.front())
    folders.push_back(ctx.paths().preferences_file.parent_path());
  for (const fs::path& folder : folders) {
    // IN_ONLYDIR makes the watch fail when the path is not a folder; any failure returns nullptr
    // and State's destructor closes the descriptor.
    if (::inotify_add_watch(state->fd, folder.c_str(), kWatchedEvents | IN_ONLYDIR) < 0) {
      log_line("cannot watch " + path_text(folder) + " for changes: " + std::strerror(errno));
      return nullptr;
    }
  }
  // state.get() remains valid after the move, because moving the unique_ptr into the monitor
  // leaves the State object where it is.
  state->fd_source = g_unix_fd_add(state->fd, G_IO_IN, &State::on_events, state.get());
  return std::unique_ptr<StateMonitor>(new StateMonitor(std::move(state)));
}

}  // namespace lumenary
