/*
 * Keeps the table from command name to CommandSpec and runs commands from it, either on the
 * calling thread or on ctx.commands. Both paths share bind_command, which looks up the name,
 * checks that the arguments are an object and runs the spec's bind step, so every bridge error is
 * found before any body runs. The bound body is wrapped by guarded, so a failed Result and an
 * escaping exception both become a CommandFailed reply. The global table is built once, on first
 * use, from each area's registration in a fixed order.
 */
#include "commands/dispatcher.h"

#include <exception>
#include <type_traits>

#include "core/log.h"

namespace lumenary {

void CommandTable::add(CommandSpec spec) {
  // A replaced command keeps its index entry and position, so names() order is unchanged.
  if (auto it = index_.find(spec.name); it != index_.end()) {
    commands_[it->second] = std::move(spec);
    return;
  }
  // The index stores the position before the push, which is exactly where the spec lands.
  index_.emplace(spec.name, commands_.size());
  commands_.push_back(std::move(spec));
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer points into commands_, so a later add may move it; the table from command_table is
  // const and never changes.
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const CommandSpec& spec : commands_) out.push_back(spec.name);
  return out;
}

const CommandTable& command_table() {
  // A function-local static is initialized once, even when the first calls are concurrent.
  static const CommandTable table = [] {
    CommandTable t;
    register_shell_state_commands(t);
    register_preference_commands(t);
    register_process_commands(t);
    register_discovery_commands(t);
    register_profile_commands(t);
    register_wrapper_commands(t);
    register_launch_commands(t);
    register_maintenance_commands(t);
    register_update_commands(t);
    return t;
  }();
  return table;
}

namespace {

std::vector<std::string_view> registered_names() {
  std::vector<std::string_view> out;
  // Each name is looked up again so the views point at the strings stored in the static table,
  // which lives for the whole program, and not at the temporary vector names() returns.
  for (const std::string& name : command_table().names()) out.push_back(command_table().find(name)->name);
  return out;
}

}  // namespace

const std::vector<std::string_view> kAllCommandNames = registered_names();

std::string Reply::body() const {
  // A bridge error's message is sent as a JSON string: "command x not found" becomes "\"command x
  // not found\"".
  if (status == Status::BridgeError) return dump_compact(OJson(message));
  // body_text wins over value when set, so a rendered command's text passes through byte for byte.
  if (!body_text.empty()) return body_text;
  return dump_compact(value);
}

Reply dispatch(AppCtx& ctx, std::string_view name, const OJson& args, ReplyUse use) {
  return dispatch(ctx, command_table(), name, args, use);
}

namespace {

// A bound command, ready to run: its reply, whatever it returns or throws.
using ReadyCommand = std::function<Reply(AppCtx&)>;

template <typename T>
Reply run_guarded(AppCtx& ctx, const std::string& name, const std::function<Result<T>(AppCtx&)>& body) {
  // No exception crosses a command boundary: one that escapes a body is reported like a failed job.
  Result<T> result = CommandError::other("");
  try {
    result = body(ctx);
  } catch (const std::exception& e) {
    log_line("command " + name + " failed: " + e.what());
    result = CommandError::other(name + " failed: " + e.what());
  } catch (...) {
    // Otherwise an asynchronous caller would never get its reply.
    log_line("command " + name + " failed");
    result = CommandError::other(name + " failed");
  }
  Reply reply;
  if (!result) {
    reply.status = Reply::Status::CommandFailed;
    // The error's display text is stored as a JSON string, so body() sends it quoted.
    reply.value = result.error().display();
  } else if constexpr (std::is_same_v<T, std::string>) {
    reply.body_text = std::move(result).value();
  } else {
    reply.value = std::move(result).value();
  }
  return reply;
}

template <typename T>
ReadyCommand guarded(const std::string& name, std::function<Result<T>(AppCtx&)> body) {
  // The name is copied into the ready command so it does not depend on the spec it came from.
  return [name, body = std::move(body)](AppCtx& ctx) { return run_guarded(ctx, name, body); };
}

// Finds the command and reads its arguments; nothing runs. A bridge error leaves `ready` empty.
Reply bind_command(const CommandTable& table, std::string_view name, const OJson& args, ReplyUse use,
                   ReadyCommand& ready, std::string& command_name) {
  Reply reply;
  const CommandSpec* spec = table.find(name);
  if (!spec) {
    reply.status = Reply::Status::BridgeError;
    reply.message = "command " + std::string(name) + " not found";
    return reply;
  }
  command_name = spec->name;
  // Also for commands that take no arguments: a caller sending a list or a number is confused.
  if (!args.is_object()) {
    reply.status = Reply::Status::BridgeError;
    reply.message =
        "invalid args for command `" + spec->name + "`: " + invalid_type_error(args, "a map of arguments");
    return reply;
  }
  try {
    ArgReader reader(spec->name, args);
    // bind_rendered is used only when the caller reads just the body and the spec provides one;
    // otherwise bind. An ArgError from either is caught below and leaves ready empty.
    ready = use == ReplyUse::BodyOnly && spec->bind_rendered
                ? guarded(spec->name, spec->bind_rendered(reader))
                : guarded(spec->name, spec->bind(reader));
  } catch (const ArgError& e) {
    reply.status = Reply::Status::BridgeError;
    reply.message = e.message;
  }
  return reply;
}

}  // namespace

Reply dispatch(AppCtx& ctx, const CommandTable& table, std::string_view name, const OJson& args,
               ReplyUse use) {
  ReadyCommand ready;
  std::string command_name;
  Reply reply = bind_command(table, name, args, use, ready, command_name);
  // An empty ready means bind_command has already filled the reply with a bridge error.
  if (!ready) return reply;
  return ready(ctx);
}

void dispatch_async(AppCtx& ctx, std::string_view name, const OJson& args, ReplyCallback done, ReplyUse use) {
  dispatch_async(ctx, command_table(), name, args, std::move(done), use);
}

void dispatch_async(AppCtx& ctx, const CommandTable& table, std::string_view name, const OJson& args,
                    ReplyCallback done, ReplyUse use) {
  ReadyCommand ready;
  std::string command_name;
  Reply reply = bind_command(table, name, args, use, ready, command_name);
  if (!ready) {
    done(std::move(reply));
    return;
  }
  // The callback is shared because either the queued task or the refusal path below calls it,
  // while the ReplyCallback itself is moved only once.
  auto shared_done = std::make_shared<ReplyCallback>(std::move(done));
  bool queued =
      ctx.commands.try_spawn([&ctx, ready = std::move(ready), shared_done] { (*shared_done)(ready(ctx)); });
  if (!queued) {
    // The task never ran, so the reply is built here and delivered on the caller's thread, with
    // the command's name in its text.
    Reply cancelled;
    cancelled.status = Reply::Status::CommandFailed;
    cancelled.value = CommandError::job_failed(command_name, "task was cancelled").display();
    (*shared_done)(std::move(cancelled));
  }
}

}  // namespace lumenary
