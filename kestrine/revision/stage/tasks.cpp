/*
 * Runs the tasks of a fan-out and hands their outcomes to one collector through a shared channel.
 * A spawned task is wrapped so that its result, its exception or its being dropped midway becomes
 * an outcome sent to that channel. The collector takes outcomes in the order tasks finish, then
 * turns them into results and keeps the first error. The running count is a plain integer changed
 * by spawning and taking, so both belong to one task at a time.
 */
#include <exception>

#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::stage {

namespace async = vellumo::common::async;

namespace {

// Sends the outcome when the task ends, or an empty one when its frame is
// destroyed without running to its end (a runtime that stopped).
class OutcomeReport {
 public:
  explicit OutcomeReport(std::shared_ptr<async::Channel<RecursionTasks::Outcome>> finished)
      : finished_(std::move(finished)) {}
  OutcomeReport(const OutcomeReport&) = delete;
  OutcomeReport& operator=(const OutcomeReport&) = delete;
  ~OutcomeReport() {
    // Null after `send`, so a task that reported its end is not reported a second time as dropped.
    if (finished_) (void)finished_->try_send(RecursionTasks::Outcome{std::nullopt, "the task was dropped"});
  }
  void send(RecursionTasks::Outcome outcome) {
    (void)finished_->try_send(std::move(outcome));
    finished_.reset();
  }

 private:
  std::shared_ptr<async::Channel<RecursionTasks::Outcome>> finished_;
};

boost::asio::awaitable<void> run_task(std::shared_ptr<async::Channel<RecursionTasks::Outcome>> finished,
                                      std::shared_ptr<std::optional<async::SemaphorePermit>> permit,
                                      boost::asio::awaitable<StageResult<void>> task) {
  // Built before the task is awaited, so a frame destroyed during that wait still reports.
  OutcomeReport report(std::move(finished));
  RecursionTasks::Outcome outcome;
  try {
    auto result = co_await std::move(task);
    outcome.result.emplace(std::move(result));
  } catch (const std::exception& error) {
    outcome.failure = error.what();
  } catch (...) {
    outcome.failure = "the task ended abnormally";
  }
  permit->reset();  // the permit goes back before the collector hears of the end
  report.send(std::move(outcome));
}

}  // namespace

void RecursionTasks::spawn(boost::asio::awaitable<StageResult<void>> task,
                           std::optional<async::SemaphorePermit> permit) {
  // Counts outcomes not yet taken, so a finished task still counts until it is collected.
  ++running_;
  base::current_runtime_handle().spawn(
      run_task(finished_, std::make_shared<std::optional<async::SemaphorePermit>>(std::move(permit)), std::move(task)),
      base::current_task_context());
}

std::optional<RecursionTasks::Outcome> RecursionTasks::try_take() {
  if (running_ == 0) return std::nullopt;
  auto next = finished_->try_receive();
  if (!next) return std::nullopt;
  --running_;
  return std::move(*next);
}

boost::asio::awaitable<RecursionTasks::Outcome> RecursionTasks::take() {
  // With nothing running no outcome would arrive, and the decrement below would wrap below zero.
  auto next = co_await finished_->receive();
  --running_;
  if (!next) co_return Outcome{std::nullopt, "the task set was closed"};
  co_return std::move(*next);
}

StageResult<void> joined_result(RecursionTasks::Outcome outcome, std::string_view message) {
  // Only an abnormal end gets `message`; an error the task returned itself passes through
  // unchanged.
  if (!outcome.result) {
    return std::unexpected(LibraryErrorKind(
        error_set::traced_error_with_context(error_set::StringError(std::move(outcome.failure)), message)));
  }
  return std::move(*outcome.result);
}

void merge_first_error(StageResult<void>& slot, StageResult<void> result) {
  // Given success, error A, then error B, the slot ends with A and B is discarded.
  if (slot && !result) slot = std::move(result);
}

}  // namespace kestrine::revision::stage
