#include "run_command.h"

#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "app/startup.h"
#include "control/client.h"

namespace lumenary {

CommandRun run_command(std::string_view name, const OJson& args, ShellPort& events, bool printed_only) {
  CommandRun run;
  // A running window or serve on this home runs the command, so its history and page see it.
  auto emit = [&events](std::string_view event, const OJson& payload) { events.emit(event, payload); };
  ForwardOptions options;
  options.body_as_received = printed_only;
  if (auto forwarded = try_forward(name, args, emit, options)) {
    run.reply = std::move(*forwarded);
    return run;
  }
  std::variant<std::unique_ptr<AppCtx>, std::string> started;
  try {
    started = start_core(Platform::host(), events);
  } catch (const std::exception& e) {
    started = std::string("failed to start Lumenary: ") + e.what();
  }
  if (auto* message = std::get_if<std::string>(&started)) {
    run.startup_failure = *message;
    return run;
  }
  auto& ctx = *std::get<std::unique_ptr<AppCtx>>(started);
  // Here the value is dumped once; a command's kept text pays off only in a process that lives on.
  run.reply = dispatch(ctx, name, args);
  // Jobs the command left running (a purge after a stop) finish before the process ends.
  ctx.pool.wait_idle();
  return run;
}

}  // namespace lumenary
