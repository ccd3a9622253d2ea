#include "src/app/dispatch.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

namespace vellumo::app {

namespace {

std::mutex g_mutex;
TaskStarter g_task_starter;
common::async::Runtime* g_runtime = nullptr;

TaskStarter current_task_starter() {
  std::lock_guard lock(g_mutex);
  return g_task_starter;
}

common::async::Runtime& command_runtime() {
  {
    std::lock_guard lock(g_mutex);
    if (g_runtime != nullptr) return *g_runtime;
  }
  static common::async::Runtime own_runtime(2, "vellumo-cmd");
  return own_runtime;
}

// The sync rows run here, one after the other in the order of their calls, on a thread of their
// own: never on the caller's thread, which is the window's main thread. A row that waits on a
// file or a peer then holds up the sync rows after it, never the window, its events or the exit.
class SyncLane {
 public:
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      if (!started_) {
        started_ = true;
        std::thread([this] { drain(); }).detach();
      }
    }
    ready_.notify_one();
  }

 private:
  void drain() {
    pthread_setname_np(pthread_self(), "vellumo-sync");
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool started_ = false;
};

SyncLane& sync_lane() {
  static SyncLane* lane = new SyncLane();  // never destroyed: its thread lives as long as the process
  return *lane;
}

// An operation that throws is answered with the exception's text instead of leaving the call
// unanswered (or ending the program from inside the window's loop).
Answer failure_of(const std::exception& error) { return Answer::failure(Json(std::string(error.what()))); }

Answer run_row(const CommandRow& row, const CallContext& call) {
  try {
    return row.run(call);
  } catch (const std::exception& error) {
    return failure_of(error);
  }
}

boost::asio::awaitable<void> answer_when_done(boost::asio::awaitable<Answer> work, Responder responder) {
  Answer answer;
  try {
    answer = co_await std::move(work);
  } catch (const std::exception& error) {
    answer = failure_of(error);
  }
  deliver_answer(responder, std::move(answer));
}

}  // namespace

void set_command_runtime(common::async::Runtime* runtime) {
  std::lock_guard lock(g_mutex);
  g_runtime = runtime;
}

void set_task_starter(TaskStarter starter) {
  std::lock_guard lock(g_mutex);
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
  if (row->kind == CommandKind::sync && row->on_calling_thread) {
    deliver_answer(responder, run_row(*row, CallContext{app, request}));
    return true;
  }
  // The task owns its copy of the call; the dispatch keeps nothing of it.
  auto owned = std::make_shared<const CommandRequest>(request);
  if (row->kind == CommandKind::sync) {
    sync_lane().post([row, &app, owned, responder = std::move(responder)] {
      deliver_answer(responder, run_row(*row, CallContext{app, *owned}));
    });
    return true;
  }
  if (row->run_awaitable) {
    command_runtime().spawn(answer_when_done(row->run_awaitable(app, std::move(owned)), std::move(responder)));
    return true;
  }
  auto task = [row, &app, owned, responder = std::move(responder)] {
    deliver_answer(responder, run_row(*row, CallContext{app, *owned}));
  };
  if (TaskStarter starter = current_task_starter()) {
    starter(std::move(task));
  } else {
    boost::asio::post(command_runtime().executor(), std::move(task));
  }
  return true;
}

bool dispatch_command(Application& app, const CommandRequest& request, Responder responder) {
  return dispatch_command_in(command_table(), app, request, std::move(responder));
}

}  // namespace vellumo::app
