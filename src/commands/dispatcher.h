// One table from command name to handler, used by every front door (web view, HTTP bridge, CLI).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_ctx.h"
#include "commands/args.h"
#include "core/error.h"
#include "core/json.h"

namespace lumenary {

// What running a command may do. ReadOnly commands only report: running one again, or not at all,
// changes nothing (the HTTP bridge can offer them more freely and retry them). ChangesState
// commands write files or history, start or stop processes, or show something on the desktop.
enum class CommandEffect { ReadOnly, ChangesState };

// Where a command may run. CallerProcess commands act on the calling program itself (its own
// display, its own installation), so the command line never hands them to a running window.
enum class CommandPlace { Anywhere, CallerProcess };

// A command with its arguments already read: running it may have effects.
using BoundCommand = std::function<Result<OJson>(AppCtx&)>;
// The same command giving its reply as compact JSON text, for callers that only pass the body on.
using RenderedCommand = std::function<Result<std::string>(AppCtx&)>;

struct CommandSpec {
  std::string name;
  CommandEffect effect = CommandEffect::ChangesState;
  // Reads every argument (throwing ArgError) and returns the body to run. Nothing may change here.
  std::function<BoundCommand(const ArgReader&)> bind;
  CommandPlace place = CommandPlace::Anywhere;
  // Optional: binds the command to give its reply as text, byte for byte the dump of the value
  // `bind` gives. For a reply asked often whose text can be kept (a list at the bridge's rate).
  std::function<RenderedCommand(const ArgReader&)> bind_rendered = {};
};

class CommandTable {
 public:
  // A name added again replaces the earlier command in its place.
  void add(CommandSpec spec);
  const CommandSpec* find(std::string_view name) const;
  // In the order added.
  std::vector<std::string> names() const;

 private:
  std::vector<CommandSpec> commands_;
  std::map<std::string, size_t, std::less<>> index_;
};

// The table of every command the bridge knows: each area's registrations.
const CommandTable& command_table();

// The names in command_table(), in the order registered.
extern const std::vector<std::string_view> kAllCommandNames;

struct Reply {
  enum class Status { Ok, CommandFailed, BridgeError };
  Status status = Status::Ok;
  OJson value;          // Ok: the result; CommandFailed: the display text as a JSON string
  std::string message;  // BridgeError: the bridge's own message
  // Set instead of `value` when the caller only passes the body on and it came as text: a
  // forwarded reply as received, or a command that renders its own reply.
  std::string body_text;

  // The reply body the page receives: compact JSON of the value or of the error text.
  std::string body() const;
};

// What the caller does with a reply. BodyOnly: it reads `body()` alone, never `value`, so a
// command may answer with its text (Reply::body_text).
enum class ReplyUse { Value, BodyOnly };

// Runs one command to completion on this thread. Asynchronous commands run their file-system
// job on ctx.pool and wait for it.
Reply dispatch(AppCtx& ctx, std::string_view name, const OJson& args, ReplyUse use = ReplyUse::Value);
Reply dispatch(AppCtx& ctx, const CommandTable& table, std::string_view name, const OJson& args,
               ReplyUse use = ReplyUse::Value);

// Receives the reply of an asynchronous dispatch.
using ReplyCallback = std::function<void(Reply)>;

// Checks the name and the arguments at once; a bridge error goes to `done` before this returns,
// on the caller's thread, and nothing runs. Otherwise the command runs on ctx.commands and
// `done` receives its reply there, exactly once; a front door posts it to its own loop. Never
// waits for the command, so a loop thread may call it. When the executor is already shutting
// down, `done` gets a JobFailed reply at once.
void dispatch_async(AppCtx& ctx, std::string_view name, const OJson& args, ReplyCallback done,
                    ReplyUse use = ReplyUse::Value);
void dispatch_async(AppCtx& ctx, const CommandTable& table, std::string_view name, const OJson& args,
                    ReplyCallback done, ReplyUse use = ReplyUse::Value);

// Registration of each area's commands.
void register_shell_state_commands(CommandTable& table);
void register_preference_commands(CommandTable& table);
void register_process_commands(CommandTable& table);
void register_discovery_commands(CommandTable& table);
void register_profile_commands(CommandTable& table);
void register_wrapper_commands(CommandTable& table);
void register_launch_commands(CommandTable& table);
void register_maintenance_commands(CommandTable& table);
void register_update_commands(CommandTable& table);

}  // namespace lumenary
