/*
 * Each coordinator keeps at most one open request in a slot guarded by its mutex, pairing a
 * generated id with the sending end of a one-shot channel. The asker waits on the receiving end,
 * and answers find the slot by id, so a late answer to an earlier request has no effect on the
 * current one. A restore goes from waiting to executing to completed, driven by `resolve_restore`,
 * and a second request is refused meanwhile. A new bisect question instead replaces the one that
 * is open.
 */
#include "src/core/checkpoints/coordinators/coordinators.h"

#include "src/core/checkpoints/commands/checkpoint_reports.h"

namespace vellumo::core::checkpoints {

// --- restore -----------------------------------------------------------------------------------

RestoreOutcome RestoreOutcome::restored(records::RestoreResult result) {
  RestoreOutcome outcome;
  outcome.kind = Kind::restored;
  // Held by shared pointer to const, so copies of the outcome share one result.
  outcome.result = std::make_shared<const records::RestoreResult>(std::move(result));
  return outcome;
}

// Relies on a default-constructed outcome being of the declined kind; changing that default would
// change this answer.
RestoreOutcome RestoreOutcome::declined() { return RestoreOutcome{}; }

RestoreOutcome RestoreOutcome::failed(std::string failure) {
  RestoreOutcome outcome;
  outcome.kind = Kind::failed;
  outcome.failure = std::move(failure);
  return outcome;
}

RestoreCoordinator::RestoreCoordinator(ConfirmNotifier notify_confirm, UpdatedNotifier notify_updated)
    : notify_confirm_(std::move(notify_confirm)), notify_updated_(std::move(notify_updated)) {}

std::optional<RestoreCoordinator::Begun> RestoreCoordinator::begin_request(std::string project_id,
                                                                           std::string checkpoint_id,
                                                                           std::string title, std::string time) {
  RestoreConfirmRequest announcement;
  Begun begun;
  {
    std::lock_guard lock(mutex_);
    // An executing restore occupies the slot too, so the caller gets nothing back until it has
    // completed.
    if (slot_) return std::nullopt;
    begun.request_id = "restore-" + std::to_string(next_id_.fetch_add(1));
    auto [sender, receiver] = common::async::make_one_shot<RestoreOutcome>();
    begun.outcome = std::move(receiver);
    // The ids are copied here because the announcement below still needs them; the slot keeps its
    // own for `start_execution`.
    slot_.emplace(Pending{begun.request_id, project_id, checkpoint_id, std::move(sender), false});
  }
  announcement.request_id = begun.request_id;
  announcement.project_id = std::move(project_id);
  announcement.checkpoint_id = std::move(checkpoint_id);
  announcement.title = std::move(title);
  announcement.time = std::move(time);
  // Called after the lock is released and the slot is filled, so a handler may answer at once: it
  // neither blocks on the mutex nor finds the request missing.
  if (notify_confirm_) notify_confirm_(announcement);
  return begun;
}

std::expected<RestoreCoordinator::Target, std::string> RestoreCoordinator::start_execution(
    std::string_view request_id) {
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->request_id != request_id) return std::unexpected(std::string(kRestoreRequestExpired));
  if (slot_->executing) return std::unexpected(std::string(kRestoreInProgress));
  // From here on `decline`, `cancel_if_waiting` and a second confirmation are all turned away;
  // only `complete` frees the slot.
  slot_->executing = true;
  return Target{slot_->project_id, slot_->checkpoint_id};
}

std::expected<void, std::string> RestoreCoordinator::decline(std::string_view request_id) {
  common::async::OneShotSender<RestoreOutcome> reply;
  {
    std::lock_guard lock(mutex_);
    if (!slot_ || slot_->request_id != request_id) return std::unexpected(std::string(kRestoreRequestExpired));
    if (slot_->executing) return std::unexpected(std::string(kRestoreInProgress));
    // The sender leaves the slot under the lock but is used after it, so whoever the reply wakes
    // can begin a new request straight away.
    reply = std::move(slot_->reply);
    slot_.reset();
  }
  reply.send(RestoreOutcome::declined());  // a receiver that is gone is ignored
  return {};
}

void RestoreCoordinator::complete(std::string_view request_id, RestoreOutcome outcome) {
  common::async::OneShotSender<RestoreOutcome> reply;
  {
    std::lock_guard lock(mutex_);
    // A request that was never started, or is already completed, is ignored without an error, so a
    // repeated call cannot answer a newer request.
    if (!slot_ || slot_->request_id != request_id || !slot_->executing) return;
    reply = std::move(slot_->reply);
    slot_.reset();
  }
  reply.send(std::move(outcome));
}

bool RestoreCoordinator::cancel_if_waiting(std::string_view request_id) {
  std::optional<Pending> removed;  // dropped after the lock: its channel closes
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->request_id != request_id || slot_->executing) return false;
  removed = std::move(slot_);
  // Moving from an optional leaves it engaged, so without this reset the slot would still count as
  // taken.
  slot_.reset();
  return true;
}

void RestoreCoordinator::notify_updated() const {
  if (notify_updated_) notify_updated_();
}

namespace {

// Answers the executing request "restore_failed" unless it was completed: the waiting request is
// answered even when the restore's task is destroyed half-way.
class RestoreExecutionGuard {
 public:
  RestoreExecutionGuard(std::shared_ptr<RestoreCoordinator> coordinator, std::string request_id)
      : coordinator_(std::move(coordinator)), request_id_(std::move(request_id)) {}
  ~RestoreExecutionGuard() {
    if (!done_) coordinator_->complete(request_id_, RestoreOutcome::failed(std::string(kRestoreFailed)));
  }
  RestoreExecutionGuard(const RestoreExecutionGuard&) = delete;
  RestoreExecutionGuard& operator=(const RestoreExecutionGuard&) = delete;

  void complete(RestoreOutcome outcome) {
    // Set first so that the destructor does not send a second outcome.
    done_ = true;
    coordinator_->complete(request_id_, std::move(outcome));
  }

 private:
  std::shared_ptr<RestoreCoordinator> coordinator_;
  std::string request_id_;
  bool done_ = false;
};

// Two failures keep their own text because the receiver can tell them apart; everything else, such
// as an engine that is not available, is reduced to the general one.
std::string mapped_restore_failure(const std::string& failure) {
  if (failure == kRestoreProjectChanged || failure == kRestoreProjectUnavailable) return failure;
  return std::string(kRestoreFailed);
}

}  // namespace

asio::awaitable<std::expected<std::optional<records::RestoreResult>, std::string>> resolve_restore(
    std::shared_ptr<RestoreCoordinator> coordinator, std::shared_ptr<CheckpointService> service,
    std::string request_id, bool confirmed) {
  using Answer = std::expected<std::optional<records::RestoreResult>, std::string>;
  if (!confirmed) {
    auto declined = coordinator->decline(request_id);
    if (!declined) co_return Answer(std::unexpected(std::move(declined.error())));
    co_return Answer(std::optional<records::RestoreResult>());
  }
  auto target = coordinator->start_execution(request_id);
  if (!target) co_return Answer(std::unexpected(std::move(target.error())));
  // Made only after `start_execution` succeeded. A guard for a refused second confirmation would,
  // on leaving, complete the first one's restore as failed.
  RestoreExecutionGuard guard(coordinator, request_id);
  std::string project_id = std::move(target->project_id);
  std::string checkpoint_id = std::move(target->checkpoint_id);
  // Preset to a failure so that a missing service takes the same path as a failed restore and the
  // waiting request still gets its answer.
  std::expected<records::RestoreResult, std::string> restored =
      std::unexpected(std::string("the checkpoint engine is not available"));
  if (service) {
    auto restore_awaitable = service->restore(std::move(project_id), std::move(checkpoint_id));
    restored = co_await std::move(restore_awaitable);
  }
  if (restored) {
    // The result is copied for the waiting request first and moved into this caller's answer
    // afterwards; the other order would send a moved-from value.
    guard.complete(RestoreOutcome::restored(*restored));
    co_return Answer(std::optional<records::RestoreResult>(std::move(*restored)));
  }
  std::string failure = mapped_restore_failure(restored.error());
  guard.complete(RestoreOutcome::failed(failure));
  // Only the general failure is reported: a changed or unavailable project is passed on as an
  // ordinary answer.
  if (failure == kRestoreFailed) report_agent_restore_execution_failure(request_id);
  co_return Answer(std::unexpected(std::move(failure)));
}

// --- bisect ------------------------------------------------------------------------------------

BisectAnswer bisect_answer_from_text(std::string_view text) {
  if (text == "fine") return BisectAnswer::fine;
  if (text == "broken") return BisectAnswer::broken;
  // The match is exact, so "Fine" or an empty text counts as cancelled rather than as an error.
  return BisectAnswer::cancelled;
}

std::string_view bisect_answer_text(BisectAnswer answer) {
  switch (answer) {
    case BisectAnswer::fine: return "fine";
    case BisectAnswer::broken: return "broken";
    case BisectAnswer::cancelled: break;
  }
  return "cancelled";
}

BisectCoordinator::BisectCoordinator(QuestionNotifier notify_question)
    : notify_question_(std::move(notify_question)) {}

BisectCoordinator::Asked BisectCoordinator::ask(std::string checkpoint_id, std::string question) {
  Asked asked;
  {
    std::lock_guard lock(mutex_);
    if (slot_) {
      auto replaced = std::move(slot_->reply);
      // Emptied before the new question is stored, so the old id stops matching: once bisect-2 is
      // open, an answer to bisect-1 does nothing.
      slot_.reset();
      replaced.send(BisectAnswer::cancelled);  // the request that waited for it ends "cancelled"
    }
    asked.request_id = "bisect-" + std::to_string(next_id_.fetch_add(1));
    auto [sender, receiver] = common::async::make_one_shot<BisectAnswer>();
    asked.answer = std::move(receiver);
    slot_.emplace(Pending{asked.request_id, std::move(sender)});
  }
  BisectQuestion announcement{asked.request_id, std::move(checkpoint_id), std::move(question)};
  if (notify_question_) notify_question_(announcement);
  return asked;
}

void BisectCoordinator::clear(std::string_view request_id) {
  // Declared before the lock and so destroyed after it: the unused sender goes away with the mutex
  // already free, and no answer is sent.
  std::optional<Pending> removed;
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->request_id != request_id) return;
  removed = std::move(slot_);
  slot_.reset();
}

void BisectCoordinator::resolve(std::string_view request_id, BisectAnswer answer) {
  std::lock_guard lock(mutex_);
  // An answer whose question was replaced, cleared or already answered is dropped silently, unlike
  // a late `decline`, which returns an error.
  if (!slot_ || slot_->request_id != request_id) return;
  auto reply = std::move(slot_->reply);
  slot_.reset();
  reply.send(answer);
}

}  // namespace vellumo::core::checkpoints
