// The library's task-local execution-context slot (KESTRINE_CONTEXT).
//
// The slot holds an optional shared, type-erased object. The library's operation
// layer stores its execution context there; other layers recover their own type
// with a type test (`task_context_as<T>`). The context travels with the work on
// an executor adapter (`ContextExecutor`) whose execute() sets the calling
// thread's slot for the duration of each handler; blocking jobs capture the
// context explicitly (`current_task_context`) and reinstate it with
// `TaskContextScope`.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "kestrine/base/executor_adapter.h"

namespace kestrine::base {

// Base of every object that can be stored in the slot. Shared by atomic
// reference count and usable from any thread.
class TaskContextValue {
 public:
  virtual ~TaskContextValue();
};

using TaskContext = std::shared_ptr<TaskContextValue>;

// A clone of the running task's context, or none when the caller runs outside
// any scope of the slot (or in a scope that holds nothing).
std::optional<TaskContext> current_task_context();

// The same, but a missing context is fatal.
TaskContext require_task_context();

// The running task's context as T, or null when there is none or it holds
// another type.
template <class T>
std::shared_ptr<T> task_context_as() {
  static_assert(std::is_base_of_v<TaskContextValue, T>);
  auto current = current_task_context();
  if (!current || !*current) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<T>(*current);
}

// Sets the calling thread's slot for the life of the scope and restores the
// previous value afterwards. Scopes nest.
class TaskContextScope {
 public:
  explicit TaskContextScope(TaskContext context);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  TaskContext context_;
  const TaskContext* previous_;
  bool previous_in_scope_;
};

namespace detail {
// The slot: a pointer to the context of the handler running on this thread,
// plus whether this thread currently runs inside a scope at all.
const TaskContext* current_slot();
bool in_task_scope();
}  // namespace detail

// Executor adapter: every function submitted through it runs with the slot set
// to its context. Coroutines spawned on it (co_spawn) keep it as their
// associated executor, so every resumption sees the context.
template <class Inner>
class ContextExecutor : public ExecutorAdapter<ContextExecutor<Inner>, Inner> {
 public:
  ContextExecutor(Inner inner, TaskContext context)
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner_executor() const noexcept { return inner_; }
  const TaskContext& context() const noexcept { return context_; }
  template <class Other>
  ContextExecutor<std::decay_t<Other>> rebind(Other&& inner) const {
    return ContextExecutor<std::decay_t<Other>>(std::forward<Other>(inner), context_);
  }

  template <class Function>
  void execute(Function&& f) const {
    inner_.execute(Bound<std::decay_t<Function>>{context_, std::forward<Function>(f)});
  }

  friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.context_ == b.context_;
  }
  friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class F>
  struct Bound {
    TaskContext context;
    F function;
    void operator()() {
      TaskContextScope scope(context);
      function();
    }
  };

  Inner inner_;
  TaskContext context_;
};

// An executor that carries `context` on top of `inner`, type-erased so it can be
// used wherever an any_io_executor is expected.
boost::asio::any_io_executor with_task_context(const boost::asio::any_io_executor& inner,
                                               TaskContext context);

}  // namespace kestrine::base
