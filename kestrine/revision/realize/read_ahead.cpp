/*
 * Starts up to two background reads before a restore, one of recorded file times and one that
 * warms the immutable store, and returns a handle holding their receivers. When nothing is
 * requested or the tree is unreadable or too small, the handle stays empty and waiting on it
 * returns at once.
 */
#include <utility>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/realize/realize.h"

namespace kestrine::revision::realize {

boost::asio::awaitable<void> RestoreReadAhead::wait() {
  for (auto& receiver : running) {
    auto waiting = receiver.wait();
    (void)co_await std::move(waiting);
  }
  // Emptied so that a second call does not await receivers already used.
  running.clear();
}

// A count equal to the minimum keeps the times. The read's receiver stays in the list, so wait()
// still covers a stopped read.
void RestoreReadAhead::keep_recorded_times_for(std::size_t changes) {
  if (!recorded_times || changes >= RECORDED_TIMES_MIN_CHANGES) return;
  recorded_times_stop->store(true, std::memory_order_release);
  recorded_times.reset();
}

boost::asio::awaitable<RestoreReadAhead> start_restore_read_ahead(stage::ContextHandle context,
                                                                  stage::StateHandle current, bool read_times,
                                                                  bool warm_store) {
  RestoreReadAhead ahead;
  if (!context || !current || !(read_times || warm_store)) co_return ahead;
  auto tree = co_await current->read_tree();
  if (!tree || tree->node_block_count < READ_AHEAD_MIN_BLOCKS) co_return ahead;
  if (auto times = read_times ? context->mutable_store() : nullptr) {
    ahead.recorded_times = std::make_shared<file_times::RecordedTimesSlot>(context->id());
    ahead.running.push_back(file_times::spawn_recorded_times_read(std::move(times), ahead.recorded_times,
                                                                  context->id(), RECORDED_TIMES_LOADS_IN_FLIGHT,
                                                                  ahead.recorded_times_stop));
  }
  std::shared_ptr<storage::ImmutableStore> store = warm_store ? context->revision_store().store : nullptr;
  if (store) {
    auto [done, finished] = vellumo::common::async::make_one_shot<bool>();
    // Store and sender are parameters, not captures: the coroutine frame keeps them after the
    // temporary closure is destroyed.
    base::current_runtime_handle().spawn(
        [](std::shared_ptr<storage::ImmutableStore> held,
           vellumo::common::async::OneShotSender<bool> sender) -> boost::asio::awaitable<void> {
          auto warming = held->warm_up();
          co_await std::move(warming);
          sender.send(true);
        }(std::move(store), std::move(done)),
        base::current_task_context());
    ahead.running.push_back(std::move(finished));
    // Means started, not finished.
    ahead.store_warmed = true;
  }
  co_return ahead;
}

}  // namespace kestrine::revision::realize
