/*
 * Keeps the single prompt that may be waiting for the front end and the recent turn failures, and
 * reads a thread's stored messages. A route claims the slot with try_submit, calls announce and
 * waits on the receiver whose sender sits in the slot. resolve takes that sender out and answers;
 * clear_pending frees the slot when the wait ends without an answer. The slot and the failures
 * have a mutex each, and no method holds both.
 */
#include "common/async/runtime.h"
#include "common/safe_path/safe_path.h"
#include "src/core/server/external_agent/external_agent.h"
#include "src/core/threads/threads.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

// The email code gets a kind of its own and carries no reason; any other text, even an empty one,
// becomes a rejection with that text as its reason.
PromptOutcome reject_reason_outcome(std::string_view reason) {
  PromptOutcome outcome;
  if (reason == "email_verification_required") {
    outcome.kind = PromptOutcome::Kind::email_verification_required;
  } else {
    outcome.kind = PromptOutcome::Kind::rejected;
    outcome.reason = std::string(reason);
  }
  return outcome;
}

PromptCoordinator::PromptCoordinator(PromptCallback callback, const common::Clock& clock)
    : callback_(std::move(callback)), clock_(clock) {}

void PromptCoordinator::resolve(std::string_view request_id, PromptOutcome outcome) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(pending_mutex_);
    // A late answer to a prompt that gave up must not resolve the one that took the slot after it,
    // so the ids have to match.
    if (!pending_ || pending_->request_id != request_id) return;
    taken = std::move(pending_);
    // A moved-from optional stays engaged. Without the reset the slot would still look taken and
    // try_submit would refuse the next prompt.
    pending_.reset();
  }
  // A receiver that is gone (the route timed out) drops the answer.
  (void)taken->answer.send(std::move(outcome));
}

bool PromptCoordinator::try_submit(std::string request_id, common::async::OneShotSender<PromptOutcome> answer) {
  std::lock_guard lock(pending_mutex_);
  if (pending_) return false;
  pending_ = Pending{std::move(request_id), std::move(answer)};
  return true;
}

void PromptCoordinator::clear_pending(std::string_view request_id) {
  // Declared before the lock so that it is destroyed after the unlock: whatever dropping the
  // sender sets off runs without the mutex held.
  std::optional<Pending> cleared;
  std::lock_guard lock(pending_mutex_);
  if (pending_ && pending_->request_id == request_id) {
    cleared = std::move(pending_);
    pending_.reset();
  }
}

void PromptCoordinator::announce(const ExternalAgentPromptEvent& event) const {
  if (callback_) callback_(event);
}

// The caller holds failures_mutex_. Recording and taking both purge first, so old entries go
// without a timer.
void PromptCoordinator::purge_locked(common::MonotonicTime now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    // Callers read the clock before they lock, so an entry may be stamped later than now; its age
    // then counts as zero.
    const auto age = now > it->second.at ? now - it->second.at : common::MonotonicClock::duration::zero();
    if (age >= kTurnFailureRetention) {
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
}

void PromptCoordinator::record_turn_failure(std::string_view thread_id, std::string message) {
  const auto now = clock_.monotonic_now();
  std::lock_guard lock(failures_mutex_);
  purge_locked(now);
  failures_.insert_or_assign(std::string(thread_id), Failure{std::move(message), now});
}

std::optional<std::string> PromptCoordinator::take_turn_failure(std::string_view thread_id,
                                                                common::MonotonicTime since) {
  const auto now = clock_.monotonic_now();
  std::lock_guard lock(failures_mutex_);
  purge_locked(now);
  auto it = failures_.find(thread_id);
  // A failure older than `since` is not returned but stays until it expires or is replaced; one
  // stamped exactly at `since` is returned.
  if (it == failures_.end() || it->second.at < since) return std::nullopt;
  std::string message = std::move(it->second.message);
  failures_.erase(it);
  return message;
}

std::optional<std::string> assistant_text(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto role = record.find("role");
  if (role == record.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant")
    return std::nullopt;
  auto content = record.find("content");
  if (content == record.end()) return std::nullopt;
  if (content->is_string()) {
    const auto& text = content->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (!content->is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& part : *content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
    // Two shapes of part are read, {"text": "a"} and {"text": {"value": "a"}}; a part with neither
    // is skipped and adds no line break.
    const std::string* text = nullptr;
    if (auto direct = part.find("text"); direct != part.end()) {
      if (direct->is_string()) {
        text = &direct->get_ref<const std::string&>();
      } else if (direct->is_object()) {
        if (auto value = direct->find("value"); value != direct->end() && value->is_string())
          text = &value->get_ref<const std::string&>();
      }
    }
    if (text == nullptr) continue;
    if (!first) joined += '\n';
    joined += *text;
    // Tracks whether a part was joined, not whether the text is still empty: the parts "" and "a"
    // give "\na".
    first = false;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Does not check the identifier, which becomes a folder name as it stands; read_thread_messages
// validates it before building the path.
fs::path thread_messages_path(const fs::path& threads_folder, std::string_view thread_id) {
  return threads_folder / std::string(thread_id) / "messages.jsonl";
}

asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> read_thread_messages(
    fs::path threads_folder, std::string thread_id) {
  const std::string failure_prefix = "Vellumo: could not read thread " + thread_id + ": ";
  // The identifier names a folder: anything but a single plain name is refused before any call.
  if (!common::safe_path::is_safe_name(thread_id))
    co_return std::unexpected(failure_prefix + "invalid thread id");
  // The job owns its folder and a copy of the identifier, so it does not depend on this
  // coroutine's variables while it runs.
  auto job = [folder = std::move(threads_folder), thread_id]() {
    return threads::read_messages_file(thread_messages_path(folder, thread_id), thread_id);
  };
  std::expected<threads::Messages, std::string> read = std::unexpected(std::string());
  try {
    auto blocking = common::async::run_blocking(std::move(job));
    read = co_await std::move(blocking);
  } catch (const std::exception& error) {
    co_return std::unexpected(failure_prefix + error.what());
  }
  if (!read) co_return std::unexpected(failure_prefix + read.error());
  co_return std::move(*read);
}

}  // namespace vellumo::core::server::external_agent
