// The remote connection cell and the one background connect attempt that all
// of a context's callers share.
#include <exception>
#include <mutex>
#include <utility>

#include "common/async/single_flight.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::repository {

class ConnectTask {
 public:
  vellumo::common::async::SharedOutcome<ConnectOutcome> outcome;
};

namespace {

// Settles the attempt with "connect task failed" when the task ends (or is
// dropped unrun) without an outcome, so that no waiter waits forever.
struct SettleOnExit {
  SharedConnect task;
  ~SettleOnExit() {
    if (task && !task->outcome.is_set()) {
      task->outcome.set_value(std::unexpected(error_set::transport_error_internal("connect task failed")));
    }
  }
};

boost::asio::awaitable<void> run_connect(SharedConnect task,
                                         std::function<boost::asio::awaitable<ConnectOutcome>()> connect) {
  SettleOnExit settle{task};
  try {
    auto attempt = connect();
    ConnectOutcome outcome = co_await std::move(attempt);
    task->outcome.set_value(std::move(outcome));
  } catch (...) {
    // Settled by `settle` as a failed task.
  }
}

// What a caller does with the state it found, decided under the read lock.
struct Found {
  std::optional<ConnectOutcome> settled;
  SharedConnect pending;
};

}  // namespace

RemoteConnectionState connection_cell_from_result(ConnectOutcome outcome) {
  if (outcome) return ConnectedState{std::move(*outcome)};
  if (outcome.error().holds<error_set::NoRemote>()) return NoRemoteState{};
  return FailedState{std::move(outcome.error())};
}

RemoteConnectionState RemoteConnectionCell::state() const {
  std::shared_lock hold(lock_);
  return state_;
}

bool RemoteConnectionCell::is_no_remote() const {
  std::shared_lock hold(lock_, std::try_to_lock);
  if (!hold.owns_lock()) return false;
  return std::holds_alternative<NoRemoteState>(state_);
}

SharedConnect start_connect_task(std::function<boost::asio::awaitable<ConnectOutcome>()> connect) {
  auto task = std::make_shared<ConnectTask>();
  base::current_runtime_handle().spawn(run_connect(task, std::move(connect)), base::current_task_context());
  return task;
}

boost::asio::awaitable<ConnectOutcome> join_connect_task(SharedConnect task) {
  auto waited = task->outcome.wait();
  co_return co_await std::move(waited);
}

boost::asio::awaitable<ConnectOutcome> connection(const RemoteConnectionCell& cell) {
  Found found;
  {
    std::shared_lock hold(cell.lock_);
    if (std::holds_alternative<NoRemoteState>(cell.state_)) {
      found.settled = ConnectOutcome(std::unexpect, error_set::transport_error_no_remote());
    } else if (const auto* connected = std::get_if<ConnectedState>(&cell.state_)) {
      found.settled = ConnectOutcome(connected->connection);
    } else if (const auto* failed = std::get_if<FailedState>(&cell.state_)) {
      found.settled = ConnectOutcome(std::unexpect, failed->error);
    } else {
      found.pending = std::get<PendingState>(cell.state_).task;
    }
  }
  if (found.settled) co_return std::move(*found.settled);
  auto join = join_connect_task(std::move(found.pending));
  ConnectOutcome outcome = co_await std::move(join);
  {
    std::unique_lock hold(cell.lock_);
    // The first waiter back settles the cell; later ones find it settled.
    if (std::holds_alternative<PendingState>(cell.state_)) cell.state_ = connection_cell_from_result(outcome);
  }
  co_return outcome;
}

boost::asio::awaitable<ConnectOutcome> connection(const RepositoryContext& context) {
  auto cell = context.remote_cell();
  if (!cell) co_return ConnectOutcome(std::unexpect, error_set::transport_error_no_remote());
  co_return co_await connection(*cell);
}

bool connection_cell_is_no_remote(const RepositoryContext& context) {
  auto cell = context.remote_cell();
  return !cell || cell->is_no_remote();
}

}  // namespace kestrine::revision::repository
