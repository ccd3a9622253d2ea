#include "kestrine/base/task_context.h"

#include <cstdio>
#include <cstdlib>

namespace kestrine::base {

namespace {
thread_local const TaskContext* t_slot = nullptr;
thread_local bool t_in_scope = false;
}  // namespace

TaskContextValue::~TaskContextValue() = default;

namespace detail {
const TaskContext* current_slot() { return t_slot; }
bool in_task_scope() { return t_in_scope; }
}  // namespace detail

std::optional<TaskContext> current_task_context() {
  if (!t_in_scope || t_slot == nullptr || !*t_slot) {
    return std::nullopt;
  }
  return *t_slot;
}

TaskContext require_task_context() {
  auto context = current_task_context();
  if (!context) {
    std::fprintf(stderr,
                 "cannot access a task-local storage value without setting it first\n");
    std::abort();
  }
  return *context;
}

TaskContextScope::TaskContextScope(TaskContext context)
    : context_(std::move(context)), previous_(t_slot), previous_in_scope_(t_in_scope) {
  t_slot = &context_;
  t_in_scope = true;
}

TaskContextScope::~TaskContextScope() {
  t_slot = previous_;
  t_in_scope = previous_in_scope_;
}

boost::asio::any_io_executor with_task_context(const boost::asio::any_io_executor& inner,
                                               TaskContext context) {
  return boost::asio::any_io_executor(
      ContextExecutor<boost::asio::any_io_executor>(inner, std::move(context)));
}

}  // namespace kestrine::base
