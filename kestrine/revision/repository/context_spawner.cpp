// The running call's execution context as a task spawner.
#include <utility>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

void ContextSpawner::spawn(boost::asio::awaitable<void> task) const {
  // The task context is built from context_, not from the calling thread, so the task belongs to
  // the call this spawner was made for wherever spawn is called.
  base::current_runtime_handle().spawn(std::move(task), base::TaskContext(context_));
}

std::shared_ptr<ContextSpawner> current_context_spawner() {
  auto context = api::ExecutionContext::try_current();
  if (!context) return nullptr;
  return std::make_shared<ContextSpawner>(std::move(context));
}

void spawn_in_current_context(boost::asio::awaitable<void> task) {
  if (auto spawner = current_context_spawner()) {
    spawner->spawn(std::move(task));
    return;
  }
  // Reached only when try_current finds no call. The task then takes whatever task context the
  // thread carries.
  base::current_runtime_handle().spawn(std::move(task), base::current_task_context());
}

}  // namespace kestrine::revision::repository
