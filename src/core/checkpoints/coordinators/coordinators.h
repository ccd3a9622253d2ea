// The meeting points between the agent's waiting checkpoint requests and the user's answers in
// the front end: one restore request and one bisect question at a time, each carried back to its
// waiting request through a one-shot channel. One of each per application, shared by the local
// server's routes and the resolve commands. The slots' mutexes are never held across a wait;
// events are emitted and answers sent after they are released (except a replaced question's
// cancellation, which is sent under the lock).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/async/one_shot.h"
#include "src/core/checkpoints/commands/checkpoint_service.h"
#include "src/core/checkpoints/records/checkpoint_records.h"

namespace vellumo::core::checkpoints {

// How long an agent's request waits for the user (a confirmed restore is waited for beyond it).
inline constexpr std::chrono::seconds kUserAnswerWait{120};

// --- restore -----------------------------------------------------------------------------------

inline constexpr std::string_view kRestoreInProgress = "restore_in_progress";
inline constexpr std::string_view kRestoreRequestExpired = "restore_request_expired";
inline constexpr std::string_view kRestoreFailed = "restore_failed";
inline constexpr std::string_view kRestoreProjectChanged = "restore_project_changed";
inline constexpr std::string_view kRestoreProjectUnavailable = "restore_project_unavailable";

// The payload of checkpoints:confirm-restore.
struct RestoreConfirmRequest {
  std::string request_id;
  std::string project_id;
  std::string checkpoint_id;
  std::string title;
  std::string time;
};

// What the waiting request receives: exactly one of restored (with the result), declined or failed
// (with a text code).
struct RestoreOutcome {
  enum class Kind { restored, declined, failed };
  Kind kind = Kind::declined;
  std::shared_ptr<const records::RestoreResult> result;  // restored
  std::string failure;                                   // failed

  static RestoreOutcome restored(records::RestoreResult result);
  static RestoreOutcome declined();
  static RestoreOutcome failed(std::string failure);
};

class RestoreCoordinator {
 public:
  using ConfirmNotifier = std::function<void(const RestoreConfirmRequest&)>;
  using UpdatedNotifier = std::function<void()>;

  RestoreCoordinator(ConfirmNotifier notify_confirm, UpdatedNotifier notify_updated);

  struct Begun {
    std::string request_id;  // "restore-{n}"
    common::async::OneShotReceiver<RestoreOutcome> outcome;
  };
  // Parks a new request and announces it; none while another one is parked or executing.
  std::optional<Begun> begin_request(std::string project_id, std::string checkpoint_id, std::string title,
                                     std::string time);

  struct Target {
    std::string project_id;
    std::string checkpoint_id;
  };
  // Marks the parked request as executing and hands out what it restores;
  // "restore_in_progress" when it already executes, "restore_request_expired" for another id.
  std::expected<Target, std::string> start_execution(std::string_view request_id);
  // Takes the parked request out and answers it declined.
  std::expected<void, std::string> decline(std::string_view request_id);
  // Takes the executing request out and sends it the outcome; otherwise the outcome is dropped.
  void complete(std::string_view request_id, RestoreOutcome outcome);
  // Takes the request out when it is still parked (its channel closes); false otherwise.
  bool cancel_if_waiting(std::string_view request_id);

  // Tells the front end that a project's checkpoints changed (checkpoints:updated).
  void notify_updated() const;

 private:
  struct Pending {
    std::string request_id;
    std::string project_id;
    std::string checkpoint_id;
    common::async::OneShotSender<RestoreOutcome> reply;
    bool executing = false;
  };

  ConfirmNotifier notify_confirm_;
  UpdatedNotifier notify_updated_;
  std::mutex mutex_;
  std::optional<Pending> slot_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Withdraws the route's request when the route's wait ends in any way (the agent's connection
// closing destroys the route's task, and with it this guard). A request that already executes is
// left alone.
class RestoreCancelGuard {
 public:
  RestoreCancelGuard(std::shared_ptr<RestoreCoordinator> coordinator, std::string request_id)
      : coordinator_(std::move(coordinator)), request_id_(std::move(request_id)) {}
  ~RestoreCancelGuard() {
    if (coordinator_) coordinator_->cancel_if_waiting(request_id_);
  }
  RestoreCancelGuard(const RestoreCancelGuard&) = delete;
  RestoreCancelGuard& operator=(const RestoreCancelGuard&) = delete;

 private:
  std::shared_ptr<RestoreCoordinator> coordinator_;
  std::string request_id_;
};

// The user's answer to a restore request (command checkpoints_resolve_restore). Confirmed: runs
// the restore of the parked request's project and checkpoint (never the caller's) and answers its
// result; declined: none. Errors: "restore_request_expired", "restore_in_progress",
// "restore_project_changed", "restore_project_unavailable", "restore_failed". The waiting request
// is answered however this ends, also when the task is destroyed during the restore. Without a
// service (no checkpoint engine) a confirmed restore fails "restore_failed".
asio::awaitable<std::expected<std::optional<records::RestoreResult>, std::string>> resolve_restore(
    std::shared_ptr<RestoreCoordinator> coordinator, std::shared_ptr<CheckpointService> service,
    std::string request_id, bool confirmed);

// --- bisect ------------------------------------------------------------------------------------

enum class BisectAnswer : std::uint8_t { fine = 0, broken = 1, cancelled = 2 };

// "fine" and "broken" exactly; any other text is cancelled.
BisectAnswer bisect_answer_from_text(std::string_view text);
std::string_view bisect_answer_text(BisectAnswer answer);

// The payload of checkpoints:ask-bisect.
struct BisectQuestion {
  std::string request_id;
  std::string checkpoint_id;
  std::string question;
};

class BisectCoordinator {
 public:
  using QuestionNotifier = std::function<void(const BisectQuestion&)>;

  explicit BisectCoordinator(QuestionNotifier notify_question);

  struct Asked {
    std::string request_id;  // "bisect-{n}"
    common::async::OneShotReceiver<BisectAnswer> answer;
  };
  // Opens a new question (an open one is answered cancelled) and announces it.
  Asked ask(std::string checkpoint_id, std::string question);
  // Removes the open question when it has this id (its channel closes).
  void clear(std::string_view request_id);
  // Answers the open question when it has this id; otherwise nothing happens.
  void resolve(std::string_view request_id, BisectAnswer answer);

 private:
  struct Pending {
    std::string request_id;
    common::async::OneShotSender<BisectAnswer> reply;
  };

  QuestionNotifier notify_question_;
  std::mutex mutex_;
  std::optional<Pending> slot_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vellumo::core::checkpoints
