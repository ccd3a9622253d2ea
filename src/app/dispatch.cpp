#include "src/app/dispatch.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace vellumo::app {

namespace {

std::mutex g_task_starter_mutex;
TaskStarter g_task_starter;

TaskStarter current_task_starter() {
  std::lock_guard lock(g_task_starter_mutex);
  return g_task_starter;
}

}  // namespace

void set_task_starter(TaskStarter starter) {
  std::lock_guard lock(g_task_starter_mutex);
  g_task_starter = std::move(starter);
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name) {
  for (const CommandRow& row : table) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

void deliver_answer(const Responder& responder, Answer answer) {
  if (answer.ok) {
    responder.resolve_json_text(std::move(answer.result_text));
  } else {
    responder.reject(answer.error);
  }
}

bool dispatch_command_in(std::span<const CommandRow> table, Application& app, const CommandRequest& request,
                         Responder responder) {
  const CommandRow* row = find_command(table, request.command);
  if (row == nullptr) return false;
  if (row->kind == CommandKind::sync) {
    deliver_answer(responder, row->run(CallContext{app, request}));
    return true;
  }
  // The task owns its copy of the call; the dispatch keeps nothing of it.
  auto owned = std::make_shared<const CommandRequest>(request);
  auto task = [row, &app, owned, responder = std::move(responder)] {
    deliver_answer(responder, row->run(CallContext{app, *owned}));
  };
  if (TaskStarter starter = current_task_starter()) {
    starter(std::move(task));
  } else {
    std::thread(std::move(task)).detach();
  }
  return true;
}

bool dispatch_command(Application& app, const CommandRequest& request, Responder responder) {
  return dispatch_command_in(command_table(), app, request, std::move(responder));
}

}  // namespace vellumo::app
