// The command dispatch behind the framework's command bridge: matches a call's name against
// the command table byte for byte, obtains the arguments in declared order and runs the
// operation on the dispatch's own sync thread, in call order (sync), or as one detached task
// (async). No operation runs on the calling thread, so the window's main thread never waits on
// a file or a peer. Every call it handles is answered exactly once through the call's responder.
#pragma once

#include <span>
#include <string_view>

#include "common/async/runtime.h"
#include "src/app/command_row.h"

namespace vellumo::app {

// The application's command table (one row per command).
std::span<const CommandRow> command_table();

// Looks a name up in a table; null when no row has exactly that name.
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// The runtime on which async commands run as tasks. Set once at start (before any call); when
// none is set, a small runtime of the dispatch's own is started at the first async call.
void set_command_runtime(common::async::Runtime* runtime);

// Overrides how the tasks of async rows with a plain operation are started (tests hold them
// back this way); nullptr restores posting them to the command runtime.
void set_task_starter(TaskStarter starter);

// Dispatches one call through `table`. Returns false only for an unknown name (the responder
// is then unused and the bridge answers "Command {} not found").
bool dispatch_command_in(std::span<const CommandRow> table, Application& app, const CommandRequest& request,
                         Responder responder);

// The application's command handler: `dispatch_command_in(command_table(), ...)`.
bool dispatch_command(Application& app, const CommandRequest& request, Responder responder);

// Delivers an answer through a responder.
void deliver_answer(const Responder& responder, Answer answer);

}  // namespace vellumo::app
