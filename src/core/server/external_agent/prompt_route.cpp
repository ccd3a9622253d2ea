/*
 * Takes a prompt from an outside application, passes it to the front end and turns the answer into
 * an HTTP reply. The switch, token, body, JSON and prompt text are checked before the
 * coordinator's single slot is claimed, so a request that fails there never occupies it. Refusals
 * go through refuse, which reports the outcome and builds the JSON error; the accepted path builds
 * its own reply and reports nothing.
 */
#include <nlohmann/json.hpp>

#include "common/text/ascii.h"
#include "src/core/logging/handled_report.h"
#include "common/text/uuid.h"
#include "src/core/records/records.h"
#include "src/core/server/external_agent/external_agent.h"

namespace vellumo::core::server::external_agent {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kDisabledMessage = "Turn on external agents in Vellumo Settings to use this endpoint.";
constexpr std::string_view kInvalidTokenMessage = "The connection token is missing or wrong. Copy it again from Settings.";
// The size in this text must change together with kPromptBodyLimit.
constexpr std::string_view kTooLargeMessage = "The prompt is larger than 64 KiB.";
constexpr std::string_view kEmptyPromptMessage = "Describe what you want done.";
constexpr std::string_view kInFlightMessage = "Vellumo is already working on a turn. Retry when it finishes.";
constexpr std::string_view kNotReadyMessage = "Vellumo is not open, or no chat is ready. Open the app and try again.";
constexpr std::string_view kEmailLockedMessage =
    "Vellumo is locked until you confirm your email. Open Vellumo and use the link we sent to your inbox. This task "
    "did not use a turn.";

// The reply and its report, for every outcome but the accepted one.
Response refuse(unsigned status, std::string_view code, std::string_view message, std::string_view outcome) {
  // The report's outcome and the client's code may differ: a switched-off feature is reported as
  // "feature_disabled" but answered as "external_agents_disabled".
  report_prompt_outcome(outcome, status);
  return json_error_reply(status, code, message);
}

}  // namespace

Response json_error_reply(unsigned status, std::string_view code, std::string_view message) {
  OrderedJson body = OrderedJson::object();
  body["error"] = code;
  body["message"] = message;
  return json_response(status, body.dump());
}

void report_prompt_outcome(std::string_view outcome, unsigned status) {
  logging::ReportMap extras;
  extras["route"] = "/v1/prompt";
  extras["outcome"] = std::string(outcome);
  extras["status"] = status;
  // These names are compared with the outcome passed to refuse, not with the code sent to the
  // client.
  const bool unflagged = outcome == "invalid_token" || outcome == "feature_disabled" ||
                         outcome == "email_verification_required";
  if (unflagged) {
    logging::report_handled_warning_unflagged("external_agent_prompt", outcome, outcome, std::nullopt, extras);
  } else {
    logging::report_handled_warning_with_detail("external_agent_prompt", outcome, outcome, std::nullopt, extras);
  }
}

// The request is held by reference and must outlive the coroutine. The shared pointer is held by
// value, which keeps the coordinator alive through the wait and the slot's release.
asio::awaitable<Response> handle_prompt_request(Request& request, std::optional<std::string> stored_token,
                                                std::shared_ptr<PromptCoordinator> coordinator) {
  // 1, 2. The feature's switch, then the token.
  if (!stored_token)
    co_return refuse(403, "external_agents_disabled", kDisabledMessage, "feature_disabled");
  if (!constant_time_eq(*stored_token, bearer_token_of(request.headers)))
    co_return refuse(401, "invalid_token", kInvalidTokenMessage, "invalid_token");
  // 3. The body, at most 64 KiB; a failed read answers with the same code.
  auto body = co_await read_body_limited(*request.body, kPromptBodyLimit);
  if (!body) {
    // Only 413 is kept; any other read error is answered with 400.
    const unsigned status = body.error().status == 413 ? 413 : 400;
    co_return refuse(status, "prompt_too_large", kTooLargeMessage, "prompt_too_large");
  }
  // 4, 5. The request and its trimmed prompt.
  auto parsed = core::records::read_text<records::PromptHttpRequest>(*body);
  if (!parsed) {
    co_return refuse(400, "invalid_json", "Could not read the request body: " + parsed.error().text(),
                     "invalid_json");
  }
  const std::string prompt(common::text::trim(parsed->prompt));
  if (prompt.empty()) co_return refuse(400, "empty_prompt", kEmptyPromptMessage, "empty_prompt");
  // Checked after the body, so a malformed or empty prompt gets its 400 even when no coordinator
  // exists.
  if (!coordinator) co_return refuse(503, "app_not_ready", kNotReadyMessage, "app_not_ready");
  // 6. One pending prompt system-wide; the front end is asked outside the slot's lock.
  std::string request_id = common::text::random_uuid_v4();
  // The sender goes into the slot, where resolve finds it by request id; the receiver stays here.
  auto channel = common::async::make_one_shot<PromptOutcome>();
  auto& receiver = channel.second;
  if (!coordinator->try_submit(request_id, std::move(channel.first)))
    co_return refuse(409, "turn_in_flight", kInFlightMessage, "turn_in_flight");
  // The slot is ours until the front end answers: a caller that gives up (its connection gone, the
  // wait cancelled or torn down) frees it on the way out, so the next prompt is admitted.
  struct ReleaseSlot {
    PromptCoordinator& coordinator;
    const std::string& request_id;
    // After an answer the slot is already empty, or held by a newer prompt with another id, and
    // this changes nothing.
    ~ReleaseSlot() { coordinator.clear_pending(request_id); }
  } release{*coordinator, request_id};
  // Must follow try_submit: a front end that answers at once would otherwise find no pending
  // prompt, its answer would be dropped and the wait would run to its limit.
  coordinator->announce(ExternalAgentPromptEvent{request_id, prompt, std::nullopt, parsed->app});
  auto answer = co_await receiver.wait_for(coordinator->clock(), kPromptAnswerLimit);
  // 7. The answer.
  if (!answer) co_return refuse(503, "app_not_ready", kNotReadyMessage, "app_not_ready");
  switch (answer->kind) {
    case PromptOutcome::Kind::accepted: {
      // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them and put
      // requestId first.
      OrderedJson accepted = OrderedJson::object();
      accepted["threadId"] = answer->thread_id;
      // The client's requestId is the turn's id from the answer, not the request_id that named the
      // slot.
      accepted["requestId"] = answer->turn_id;
      accepted["status"] = "accepted";
      co_return json_response(202, accepted.dump());
    }
    case PromptOutcome::Kind::email_verification_required:
      co_return refuse(403, "email_verification_required", kEmailLockedMessage, "email_verification_required");
    case PromptOutcome::Kind::rejected:
      break;
  }
  // The front end's own reason becomes the message the client reads.
  co_return refuse(409, "rejected", answer->reason, "rejected_by_app");
}

}  // namespace vellumo::core::server::external_agent
