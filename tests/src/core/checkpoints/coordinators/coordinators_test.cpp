// The restore and bisect coordinators: ids, the single slots, declines, confirmations, the
// execution guard and the replaced question.
#include "src/core/checkpoints/coordinators/coordinators.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "src/core/logging/handled_report.h"
#include "tests/src/core/checkpoints/coordinators/fake_checkpoint_service.h"

namespace vellumo::core::checkpoints {
namespace {

using tests::fakes::FakeCheckpointService;

// Drives one coroutine to its end on a private io_context and returns its value, or rethrows its
// exception through the future. The calling thread is blocked in io.run() meanwhile, so the
// operation must be able to finish without further help from the test body.
template <class T>
T run(asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

// A coordinator wired to record its two callbacks, with a fake service beside it. The callbacks
// capture this, so a fixture must stay where it was built and outlive any use of the coordinator.
struct RestoreFixture {
  std::vector<RestoreConfirmRequest> confirms;
  int updated = 0;
  std::shared_ptr<RestoreCoordinator> coordinator = std::make_shared<RestoreCoordinator>(
      [this](const RestoreConfirmRequest& request) { confirms.push_back(request); }, [this] { ++updated; });
  std::shared_ptr<FakeCheckpointService> service = std::make_shared<FakeCheckpointService>();

  // Answers a parked request the way a command would. The result has three shapes: an error text
  // when the answer is refused, an empty optional when the user declined, and the restore's result
  // when it was confirmed and succeeded.
  std::expected<std::optional<records::RestoreResult>, std::string> resolve(std::string id, bool confirmed) {
    return run(resolve_restore(coordinator, service, std::move(id), confirmed));
  }
};

TEST(RestoreCoordinator, OneRequestAtATimeNumberedFromOne) {
  RestoreFixture f;
  auto first = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request_id, "restore-1");
  EXPECT_FALSE(f.coordinator->begin_request("p", "c2", "edit 2", "t2")) << "a parked request keeps the slot";
  ASSERT_EQ(f.confirms.size(), 1u) << "the refused request is not announced";
  EXPECT_EQ(f.confirms[0].request_id, "restore-1");
  EXPECT_EQ(f.confirms[0].checkpoint_id, "c1");
  EXPECT_EQ(f.confirms[0].title, "edit 1");
  EXPECT_EQ(f.confirms[0].time, "t1");
  // Opening a request, or being refused one, calls only the confirm callback; the update callback
  // has not run by this point.
  EXPECT_EQ(f.updated, 0);
  // Declined: the waiting side receives it; the id is then unknown.
  auto declined = f.resolve("restore-1", false);
  ASSERT_TRUE(declined);
  EXPECT_FALSE(declined->has_value());
  // The outcome has two layers: an empty outer optional means nothing has arrived yet, and an
  // empty inner one means the channel closed without an outcome. Both must be filled before the
  // kind is read.
  auto outcome = first->outcome.try_take();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->kind, RestoreOutcome::Kind::declined);
  // Even a yes is refused once the request is gone, and the empty restore list below shows that
  // the service was not reached by either answer.
  EXPECT_EQ(f.resolve("restore-1", true).error(), kRestoreRequestExpired);
  EXPECT_TRUE(f.service->restores.empty());
  auto second = f.coordinator->begin_request("p", "c2", "edit 2", "t2");
  ASSERT_TRUE(second);
  // The refused request for c2 used up no number, so the next accepted one is restore-2, and the
  // count does not start again when the slot is freed.
  EXPECT_EQ(second->request_id, "restore-2");
}

TEST(RestoreCoordinator, ConfirmationRestoresTheParkedTargetAndAnswersTheWaiter) {
  RestoreFixture f;
  // The fake's result starts as a default success value, which is why it can be filled in through
  // the arrow here.
  f.service->restore_result->project_id = "p";
  f.service->restore_result->restored = tests::fakes::test_checkpoint("c1", 1);
  auto begun = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
  ASSERT_TRUE(begun);
  auto resolved = f.resolve("restore-1", true);
  ASSERT_TRUE(resolved && resolved->has_value());
  EXPECT_EQ((*resolved)->restored.id, "c1");
  ASSERT_EQ(f.service->restores.size(), 1u);
  // The confirmation carries only the request id; the project and checkpoint come from what
  // begin_request parked.
  EXPECT_EQ(f.service->restores[0], (std::pair<std::string, std::string>{"p", "c1"}));
  auto outcome = begun->outcome.try_take();
  ASSERT_TRUE(outcome && *outcome);
  ASSERT_EQ((*outcome)->kind, RestoreOutcome::Kind::restored);
  EXPECT_EQ((*outcome)->result->restored.id, "c1");
  // Finished: a second confirmation finds nothing, and the slot is free.
  EXPECT_EQ(f.resolve("restore-1", true).error(), kRestoreRequestExpired);
  EXPECT_TRUE(f.coordinator->begin_request("p", "c1", "edit 1", "t1"));
}

// Once execution has started, the request can be neither started again, declined nor cancelled;
// only complete with the matching id ends it.
TEST(RestoreCoordinator, ExecutingRequestRefusesAnswersAndCannotBeWithdrawn) {
  RestoreFixture f;
  auto begun = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
  ASSERT_TRUE(begun);
  ASSERT_TRUE(f.coordinator->start_execution("restore-1"));
  EXPECT_EQ(f.coordinator->start_execution("restore-1").error(), kRestoreInProgress);
  EXPECT_EQ(f.coordinator->decline("restore-1").error(), kRestoreInProgress);
  EXPECT_FALSE(f.coordinator->cancel_if_waiting("restore-1"));
  // An unknown id is reported as expired even while another request is executing, so the id is
  // told apart from the state.
  EXPECT_EQ(f.coordinator->start_execution("restore-9").error(), kRestoreRequestExpired);
  f.coordinator->complete("restore-9", RestoreOutcome::declined());  // another id: dropped
  // Nothing has arrived yet: the completion for restore-9 must not reach the waiter of restore-1.
  EXPECT_FALSE(begun->outcome.try_take().has_value());
  f.coordinator->complete("restore-1", RestoreOutcome::failed("restore_failed"));
  auto outcome = begun->outcome.try_take();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->failure, "restore_failed");
}

TEST(RestoreCoordinator, WithdrawnRequestClosesItsChannelAndExpires) {
  RestoreFixture f;
  auto begun = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
  ASSERT_TRUE(begun);
  {
    // Leaving this scope runs the guard's destructor, which withdraws the request because it is
    // still waiting for an answer.
    RestoreCancelGuard guard(f.coordinator, begun->request_id);
  }
  auto outcome = begun->outcome.try_take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value()) << "closed without an outcome";
  EXPECT_EQ(f.resolve("restore-1", true).error(), kRestoreRequestExpired);
  EXPECT_TRUE(f.service->restores.empty());
}

// The two project failures pass through unchanged and unreported. Any other text, here a disk
// error, reaches both the caller and the waiter as restore_failed, with one report made.
TEST(RestoreCoordinator, FailureTextsAreMappedAndOnlyRestoreFailedIsReported) {
  struct Case {
    std::string failure;
    std::string answered;
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {"restore_project_changed", "restore_project_changed", 0},
      {"restore_project_unavailable", "restore_project_unavailable", 0},
      {"disk full (os error 28)", "restore_failed", 1},
  };
  for (const auto& c : cases) {
    // A new sink and fixture per case keep the report count separate and make each request
    // restore-1 again.
    logging::ScopedRecordingSink reports;
    RestoreFixture f;
    f.service->restore_result = std::unexpected(c.failure);
    auto begun = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
    ASSERT_TRUE(begun);
    EXPECT_EQ(f.resolve("restore-1", true).error(), c.answered) << c.failure;
    auto outcome = begun->outcome.try_take();
    ASSERT_TRUE(outcome && *outcome);
    EXPECT_EQ((*outcome)->kind, RestoreOutcome::Kind::failed);
    EXPECT_EQ((*outcome)->failure, c.answered);
    auto events = reports.events();
    // The count is asserted before events[0] is read, since the first two cases have no events.
    ASSERT_EQ(events.size(), c.reports) << c.failure;
    if (c.reports == 1) {
      EXPECT_EQ(events[0].failure, "agent_restore_execution_failed");
      EXPECT_EQ(events[0].tags.at("restore-phase"), "executing");
      EXPECT_EQ(events[0].tags.at("restore-outcome"), "failed");
      EXPECT_FALSE(events[0].keep_context);
    }
  }
}

TEST(RestoreCoordinator, RestoreAbandonedHalfWayStillAnswersTheWaiter) {
  RestoreFixture f;
  // The gate is never released in this test, so the restore can end only by being destroyed.
  f.service->hold_restores();
  auto begun = f.coordinator->begin_request("p", "c1", "edit 1", "t1");
  ASSERT_TRUE(begun);
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, resolve_restore(f.coordinator, f.service, "restore-1", true), boost::asio::detached);
    // The time limit is needed because the held restore would not finish by itself; it gives the
    // coroutine time to reach the gate.
    io.run_for(std::chrono::milliseconds(50));
    // Proves that the task is suspended inside the service's restore; without this the test could
    // pass without having abandoned a running one.
    ASSERT_EQ(f.service->restores_running.load(), 1);
    // The command's task is destroyed with its context while the restore waits.
  }
  // Destroying the context destroyed the suspended coroutine, and its cleanup alone must have
  // delivered the failure, since no code after the wait ran.
  auto outcome = begun->outcome.try_take();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->kind, RestoreOutcome::Kind::failed);
  EXPECT_EQ((*outcome)->failure, "restore_failed");
  EXPECT_TRUE(f.coordinator->begin_request("p", "c1", "edit 1", "t1")) << "the slot is free again";
}

TEST(BisectCoordinator, QuestionsAreNumberedAndANewOneCancelsTheOpenOne) {
  std::vector<BisectQuestion> asked;
  BisectCoordinator coordinator([&](const BisectQuestion& q) { asked.push_back(q); });
  auto first = coordinator.ask("c4", "is it fine?");
  EXPECT_EQ(first.request_id, "bisect-1");
  auto second = coordinator.ask("c6", "and now?");
  EXPECT_EQ(second.request_id, "bisect-2");
  // Asking again settles the older question with an explicit cancelled answer, unlike clear
  // further down, which closes the channel with no answer.
  auto cancelled = first.answer.try_take();
  ASSERT_TRUE(cancelled && *cancelled);
  EXPECT_EQ(**cancelled, BisectAnswer::cancelled);
  coordinator.resolve("bisect-1", BisectAnswer::fine);  // replaced: ignored
  // The late answer to bisect-1 must not leak into the question that replaced it.
  EXPECT_FALSE(second.answer.try_take().has_value());
  coordinator.resolve("bisect-2", BisectAnswer::broken);
  auto answered = second.answer.try_take();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, BisectAnswer::broken);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].request_id, "bisect-2");
  EXPECT_EQ(asked[1].checkpoint_id, "c6");
  EXPECT_EQ(asked[1].question, "and now?");
  // Cleared: the channel closes, a late answer does nothing.
  auto third = coordinator.ask("c5", "?");
  coordinator.clear("bisect-3");
  auto closed = third.answer.try_take();
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->has_value());
  // There is nothing left to inspect here; the call only has to return without effect on a cleared
  // id.
  coordinator.resolve("bisect-3", BisectAnswer::fine);
}

// Matching is case-sensitive: only the exact words fine and broken count, and the other texts
// tried, the empty one included, come out as cancelled.
TEST(BisectCoordinator, AnswerTextsAreExact) {
  const std::vector<std::pair<std::string, BisectAnswer>> cases = {
      {"fine", BisectAnswer::fine},       {"broken", BisectAnswer::broken}, {"Fine", BisectAnswer::cancelled},
      {"BROKEN", BisectAnswer::cancelled}, {"", BisectAnswer::cancelled},    {"cancelled", BisectAnswer::cancelled},
  };
  for (const auto& [text, answer] : cases) EXPECT_EQ(bisect_answer_from_text(text), answer) << text;
}

}  // namespace
}  // namespace vellumo::core::checkpoints
