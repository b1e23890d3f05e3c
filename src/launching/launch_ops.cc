/*
 * Launches profiles and the official apps, records launches and prepares exec commands for a
 * caller to run. perform_launch reads the profile under the store lock and checks the app, plus a
 * terminal for command-line kinds on Linux. A desktop profile that is already running is only
 * noted. Otherwise the profile folders are created and a wrapper bundle is written and opened,
 * with a direct start of the executable when the bundle cannot be written. The launch time,
 * wrapper path and start folder are saved and history appended; after the lock is released,
 * preferences and the tray are updated. record_launch and prepare_exec share that bookkeeping, and
 * restart_profile stops and then relaunches.
 */
#include "launching/launch_ops.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

#include "core/log.h"
#include "core/shell_quote.h"
#include "discovery/discovery.h"
#include "discovery/running_profiles.h"
#include "launching/stop_ops.h"
#include "process/process_table.h"
#include "process/runner.h"
#include "store/launch_log.h"
#include "system_ui/terminal.h"
#include "wrapper/wrapper_bundle.h"
#include "wrapper/wrapper_files.h"

namespace lumenary {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Creates the data folder and the kind's isolation folder inside it.
Status make_profile_folders(const Profile& profile) {
  LUMENARY_TRY(create_private_dir_all(profile.data_dir));
  // Only kinds that have an isolation get the subfolder.
  if (auto iso = isolation(profile.app_kind)) {
    LUMENARY_TRY(create_private_dir_all(fs::path(profile.data_dir) / std::string(iso->subfolder)));
  }
  return ok_status();
}

// An absent or empty folder is none; anything else must be an existing folder (links followed).
Result<std::optional<std::string>> check_working_dir(const std::optional<std::string>& working_dir) {
  if (!working_dir || working_dir->empty()) return std::optional<std::string>{};
  struct stat st {};
  // A missing or unreadable folder becomes an Io error from errno, e.g. ENOENT.
  if (::stat(working_dir->c_str(), &st) != 0) return CommandError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) return CommandError::other("launch directory is not a folder: " + *working_dir);
  return working_dir;
}

bool is_start_failure(int status) {
  // A stop, a restart or a login reset ends the app with SIGINT, SIGKILL or SIGTERM.
  return status != 0 && status != 130 && status != 137 && status != 143;
}

// What reports a Linux desktop app that ended with a failure in its first seconds: the
// launcher (or the watching shell of a direct start) exits with the app's status then.
std::function<void(int)> start_watch(AppCtx& ctx, const Profile& profile) {
  // Captures the event sink, id, name and log path by value rather than ctx or the profile, since
  // the callback runs after this call has returned.
  return [events = ctx.events, id = profile.id.to_string(), name = profile.name,
          log = launch_log_file(ctx.paths(), profile.id)](int status) {
    if (!is_start_failure(status)) return;
    // The tail of the launch log is sent with the launch-failed event so the cause can be shown.
    std::vector<std::string> lines = last_log_lines(log);
    log_line(name + " exited with status " + std::to_string(status) + " right after its start");
    OJson payload = OJson::object();
    payload["id"] = id;
    payload["name"] = name;
    payload["status"] = status;
    payload["lines"] = lines;
    events->emit("launch-failed", payload);
  };
}

bool watched(const Platform& platform, const Profile& profile) {
  // Only Linux desktop kinds are watched; macOS and command-line kinds are started detached.
  return !platform.is_macos() && kind_flavor(profile.app_kind) == AppFlavor::Desktop;
}

Status open_wrapper(AppCtx& ctx, const fs::path& bundle, const Profile& profile,
                    const std::optional<std::string>& working_dir) {
  // The working folder is passed to the wrapper only for command-line kinds.
  bool pass_dir = working_dir && kind_flavor(profile.app_kind) == AppFlavor::Cli;
  auto argv = wrapper_open_argv(ctx.platform, bundle, pass_dir ? working_dir : std::nullopt);
  auto pid = watched(ctx.platform, profile) ? spawn_watched(argv, {}, start_watch(ctx, profile))
                                            : spawn_detached(argv);
  if (!pid) return pid.error();
  return ok_status();
}

// The official executable with the profile's isolation, without a wrapper.
Status start_directly(AppCtx& ctx, const Profile& profile, const InstalledApp& app,
                      const std::optional<std::string>& working_dir) {
  const Platform& platform = ctx.platform;
  auto iso = env_isolation(profile.app_kind, profile.data_dir);
  if (watched(platform, profile)) {
    // Watched as the launcher watches, by the same shell text.
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        desktop_watch_command(profile, path_text(launch_log_file(ctx.paths(), profile.id)),
                              desktop_app_words(app, &profile))};
    auto pid = spawn_watched(argv, {}, start_watch(ctx, profile));
    if (!pid) return pid.error();
    return ok_status();
  }
  // On macOS, desktop kinds start detached with the data folder as --user-data-dir and the
  // isolation variable in the environment.
  if (kind_flavor(profile.app_kind) == AppFlavor::Desktop) {
    SpawnOptions options;
    if (iso) options.env.emplace_back(iso->var, iso->path);
    auto pid = spawn_detached({app.executable_path, "--user-data-dir=" + profile.data_dir}, options);
    if (!pid) return pid.error();
    return ok_status();
  }
  // Command-line kinds get a shell line run in a terminal titled with the profile name: create and
  // export the isolation folder, cd into the working folder, then exec the app, each value through
  // shell_quote.
  std::string line;
  if (iso) {
    std::string folder = shell_quote(iso->path);
    line += "mkdir -p " + folder + " && export " + iso->var + "=" + folder + " && ";
  }
  if (working_dir) line += "cd " + shell_quote(*working_dir) + " && ";
  line += "exec " + shell_quote(app.executable_path);
  return open_in_terminal(platform, line, profile.name);
}

OJson launch_result_json(const InstalledApp& app, const std::optional<std::string>& wrapper,
                         const Profile& profile, bool already_running) {
  OJson o = OJson::object();
  o["info"] = installed_app_json(app);
  // null when the launch used no wrapper.
  o["wrapperPath"] = wrapper ? OJson(*wrapper) : OJson(nullptr);
  o["profile"] = profile_to_json(profile);
  o["alreadyRunning"] = already_running;
  return o;
}

}  // namespace

Result<OJson> perform_launch(AppCtx& ctx, const Uuid& id, const std::optional<std::string>& working_dir) {
  OJson reply;
  std::string name;
  {
    // The whole launch, including writing and starting the wrapper, runs while the store lock is
    // held, so the profile cannot change between being read and being saved.
    auto guard = ctx.store->lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    // A copy for reading; the stored profile is fetched again before it is updated.
    const Profile profile = *found;
    auto app = require_installed_app(ctx.platform, profile.app_kind);
    if (!app) return app.error();
    if (is_snap(*app)) log_line(snap_note(*app, path_text(ctx.paths().profiles_root)));
    if (!ctx.platform.is_macos() && kind_flavor(profile.app_kind) == AppFlavor::Cli) {
      // The launcher would find no terminal either, and could only say so in a notification
      // after this launch had been reported as started.
      auto terminal = find_linux_terminal(env_text("TERMINAL"), env_text("PATH"));
      if (!terminal) return terminal.error();
    }

    std::optional<std::string> wrapper;
    std::optional<std::string> started_in;
    bool already_running = false;
    // A running desktop profile is not started again; its stored wrapper path is reported with
    // alreadyRunning set.
    if (kind_flavor(profile.app_kind) == AppFlavor::Desktop &&
        RunningProfiles(ctx.platform).running(profile.data_dir, profile.app_kind)) {
      wrapper = profile.generated_app_path;
      already_running = true;
    } else {
      // Folders are created and the working folder is checked only when something is actually
      // started.
      LUMENARY_TRY(make_profile_folders(profile));
      auto dir = check_working_dir(working_dir);
      if (!dir) return dir.error();
      if (kind_flavor(profile.app_kind) == AppFlavor::Cli) started_in = *dir;
      auto bundle =
          write_wrapper_bundle_for(ctx.platform, ctx.paths(), profile, *app, std::nullopt, guard.profiles());
      if (bundle) {
        LUMENARY_TRY(open_wrapper(ctx, *bundle, profile, *dir));
        wrapper = path_text(*bundle);
      } else {
        log_line("wrapper generation failed, falling back to direct exec: " + bundle.error().display());
        LUMENARY_TRY(start_directly(ctx, profile, *app, *dir));
      }
    }

    // Updates the stored profile in place; the reply is built from the copy taken after the
    // update.
    Profile* stored = guard.find_profile(id);
    if (stored == nullptr) return CommandError::profile_not_found();
    if (wrapper) stored->generated_app_path = wrapper;
    // Offered first the next time a folder is asked for.
    if (started_in) stored->last_folder = started_in;
    stored->last_launched_at = Timestamp::now();
    Profile updated = *stored;
    LUMENARY_TRY(guard.save());
    ctx.history.append(HistoryKind::Launched, updated.name,
                       history_text::launched(wrapper.has_value(), ctx.platform.is_macos()));
    name = updated.name;
    reply = launch_result_json(*app, wrapper, updated, already_running);
  }
  (void)ctx.prefs.modify([&](Preferences& prefs) { prefs.last_launched_profile_id = id; });
  ctx.shell.refresh_tray_menu();
  return reply;
}

Result<OJson> record_launch(AppCtx& ctx, const Uuid& id) {
  Profile updated;
  {
    auto guard = ctx.store->lock();
    Profile* stored = guard.find_profile(id);
    if (stored == nullptr) return CommandError::profile_not_found();
    // Starts nothing: it only stamps the time, saves, and records a launch without a wrapper.
    stored->last_launched_at = Timestamp::now();
    updated = *stored;
    LUMENARY_TRY(guard.save());
    ctx.history.append(HistoryKind::Launched, updated.name, history_text::launched(false));
  }
  (void)ctx.prefs.modify([&](Preferences& prefs) { prefs.last_launched_profile_id = id; });
  ctx.shell.refresh_tray_menu();
  return profile_to_json(updated);
}

Result<OJson> launch_official(AppCtx& ctx, AppKind kind) {
  auto app = require_installed_app(ctx.platform, kind);
  if (!app) return app.error();
  if (kind_flavor(kind) == AppFlavor::Desktop) {
    // Linux has no LaunchServices: the located program itself is started, detached.
    std::vector<std::string> argv =
        ctx.platform.is_macos() ? std::vector<std::string>{ctx.platform.tools.open, "-a", app->app_path}
                                : desktop_app_words(*app, nullptr);
    auto pid = spawn_detached(argv);
    if (!pid) return pid.error();
  } else {
    // exec replaces the terminal's shell with the app.
    LUMENARY_TRY(open_in_terminal(ctx.platform, "exec " + shell_quote(app->executable_path)));
  }
  ctx.history.append(HistoryKind::OfficialOpened, std::nullopt,
                     history_text::official_opened(display_name(kind)));
  return installed_app_json(*app);
}

Result<OJson> restart_profile(AppCtx& ctx, const Uuid& id, const std::optional<std::string>& working_dir) {
  // perform_launch takes the store lock itself, after the stop has finished.
  auto stopped = stop_profile_unlocked(ctx, id);
  if (!stopped) return stopped.error();
  // The profile may have been renamed or deleted during the grace period: the launch reads it anew.
  return perform_launch(ctx, id, working_dir);
}

Result<OJson> prepare_exec(AppCtx& ctx, const Uuid& id,
                           const std::optional<std::vector<std::string>>& command, bool record_launch) {
  OJson reply = OJson::object();
  {
    auto guard = ctx.store->lock();
    Profile* found = guard.find_profile(id);
    if (found == nullptr) return CommandError::profile_not_found();
    const Profile profile = *found;
    std::vector<std::string> argv;
    // A caller-given command is used as is; otherwise it is the installed executable, with --class
    // on Linux and --user-data-dir for desktop kinds.
    if (command) {
      argv = *command;
    } else {
      auto app = require_installed_app(ctx.platform, profile.app_kind);
      if (!app) return app.error();
      argv.push_back(app->executable_path);
      if (kind_flavor(profile.app_kind) == AppFlavor::Desktop) {
        // As the wrapper's launcher starts it: on Linux the window class groups its windows.
        if (!ctx.platform.is_macos())
          argv.push_back("--class=" + wrapper_wm_class(profile.app_kind, profile.id));
        argv.push_back("--user-data-dir=" + profile.data_dir);
      }
    }
    // The folders are created although nothing is started here, so the caller's command finds them
    // in place.
    LUMENARY_TRY(make_profile_folders(profile));
    OJson environment = OJson::object();
    if (auto iso = env_isolation(profile.app_kind, profile.data_dir)) environment[iso->var] = iso->path;
    // LUMENARY_PROFILE always carries the profile id, next to any isolation variable.
    environment["LUMENARY_PROFILE"] = profile.id.to_string();

    Profile reported = profile;
    // Only with record_launch is the stored profile stamped and saved; otherwise the reply reports
    // the profile as it was read.
    if (record_launch) {
      Profile* stored = guard.find_profile(id);
      if (stored == nullptr) return CommandError::profile_not_found();
      stored->last_launched_at = Timestamp::now();
      reported = *stored;
      LUMENARY_TRY(guard.save());
      ctx.history.append(HistoryKind::Launched, reported.name, history_text::launched(false));
    }
    reply["profile"] = profile_to_json(reported);
    reply["argv"] = argv;
    reply["environment"] = std::move(environment);
  }
  // Preference and tray updates follow the same condition, outside the lock.
  if (record_launch) {
    (void)ctx.prefs.modify([&](Preferences& prefs) { prefs.last_launched_profile_id = id; });
    ctx.shell.refresh_tray_menu();
  }
  return reply;
}

}  // namespace lumenary
