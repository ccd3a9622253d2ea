/*
 * Runs one tool call from start to finish: it posts the task to the prompt route in process, takes
 * the thread id from the 202 answer, then polls that thread until a reply line, a recorded failure
 * or the time limit ends the wait. A prompt route that throws or answers a stream gives the
 * unexpected string; a turn that is refused, unreadable, failed or late becomes a JSON-RPC error
 * reply under the request's id. The coroutine holds its arguments by value, so they last while it
 * is suspended.
 */
#include <nlohmann/json.hpp>

#include "common/async/timer.h"
#include "common/text/utf8.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace vellumo::core::server::mcp_route {

namespace {

namespace ea = external_agent;

// -32000 lies in the range JSON-RPC 2.0 leaves to servers for their own errors, which keeps a
// failed turn apart from a malformed call, refused with -32602.
Reply runner_error(const RequestId& id, std::string_view message) { return jsonrpc_error(id, -32000, message); }

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // Counts characters but cuts at a byte offset, so a multi-byte character is not split. With
  // "aé€" and a count of 2 the offset goes 0, 1, 3, then the third character stops the walk and
  // "aé" is left. A text shorter than the count is kept whole.
  std::size_t seen = 0;
  std::size_t offset = 0;
  // The texts come from JSON strings, so they are valid UTF-8; an ill-formed tail is dropped.
  common::text::for_each_code_point(text, [&](char32_t code_point) {
    if (seen == count) return false;
    ++seen;
    offset += code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
    return true;
  });
  return std::string(text.substr(0, offset));
}

void report_external_agent_prompt(std::string_view outcome, unsigned status, std::string_view detail) {
  logging::ReportMap extras;
  extras["route"] = "/v1/prompt";
  extras["outcome"] = std::string(outcome);
  extras["status"] = status;
  logging::report_handled_warning_with_detail("external_agent_prompt", outcome, detail, std::nullopt, extras);
}

Request prompt_request(std::string_view token, std::string_view task, const std::optional<std::string>& app_key) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["prompt"] = task;
  // An absent key is sent as an explicit null, so the body has both members in either case.
  body["app"] = app_key ? nlohmann::ordered_json(*app_key) : nlohmann::ordered_json(nullptr);
  Request request;
  request.method = "POST";
  request.target = "/v1/prompt";
  request.headers.add("authorization", "Bearer " + std::string(token));
  request.headers.add("content-type", "application/json");
  request.body = std::make_shared<StringBodySource>(body.dump());
  return request;
}

}  // namespace

asio::awaitable<std::expected<Reply, std::string>> run_tool_call(ToolCallRun run, McpContext context) {
  const RequestId& id = run.id;
  // 1. Nothing to run the turn in.
  if (!context.coordinator || !context.threads_folder || !context.prompt)
    co_return runner_error(id, kAppNotOpenMessage);
  const common::Clock& clock = *context.clock;
  // 2. Start the turn through the prompt route, in process.
  Request request = prompt_request(context.token.value_or(""), run.task, run.app_key);
  Response answer;
  try {
    answer = co_await context.prompt(request);
  } catch (const std::exception& error) {
    co_return std::unexpected(std::string(error.what()));
  }
  // The steps below read the body as one whole text, so a streamed answer counts as the route
  // failing, not as a refused turn.
  if (answer.stream) co_return std::unexpected(std::string("the prompt route answered a stream"));
  // 3. A refusal.
  if (answer.status != 202) {
    // The text is picked in order: the one mapped from status and body, then a string "message"
    // member of an object body, then the general sentence below.
    if (auto message = prompt_failure_message(answer.status, answer.body)) co_return runner_error(id, *message);
    auto parsed = common::json_reader::parse_strict<nlohmann::ordered_json>(answer.body);
    if (parsed && parsed->is_object()) {
      auto message = parsed->find("message");
      if (message != parsed->end() && message->is_string())
        co_return runner_error(id, message->get_ref<const std::string&>());
    }
    co_return runner_error(id, "Vellumo: could not start the turn.");
  }
  // 4. The accepted turn's thread.
  auto accepted = common::json_reader::parse_document(answer.body);
  if (!accepted)
    co_return runner_error(id, "Vellumo: could not read the accepted turn: " + accepted.error().text());
  const Json& accepted_body = accepted->value;
  // Stays empty when the body is no object or its threadId is missing or not a string, so the one
  // test below covers those cases and an empty id alike.
  std::string thread_id;
  if (accepted_body.is_object()) {
    auto found = accepted_body.find("threadId");
    if (found != accepted_body.end() && found->is_string()) thread_id = found->get<std::string>();
  }
  if (thread_id.empty()) co_return runner_error(id, "Vellumo: the app did not identify the started thread.");
  // 5. The baseline.
  ThreadReader read_thread = context.read_thread;
  if (!read_thread) {
    // The references given to the reader point into this coroutine's frame, which outlives the
    // awaited read. The inner id is the thread's, not the request's.
    read_thread = [](const std::filesystem::path& folder, const std::string& id) {
      return ea::read_thread_messages(folder, id);
    };
  }
  auto first = co_await read_thread(*context.threads_folder, thread_id);
  if (!first) co_return runner_error(id, first.error());
  // The scan below begins at this index, so lines counted here are not taken for the reply: with 4
  // lines present, the first one examined is index 4.
  const std::size_t baseline = first->size();
  const auto start = clock.monotonic_now();
  const auto deadline = start + kTurnWaitLimit;
  // 6. Poll until the reply, a recorded failure, or the limit.
  std::optional<std::string> reply;
  std::optional<std::string> failure;
  while (true) {
    auto lines = co_await read_thread(*context.threads_folder, thread_id);
    if (!lines) co_return runner_error(id, lines.error());
    for (std::size_t i = baseline; i < lines->size(); ++i) {
      if (auto text = ea::assistant_text((*lines)[i])) {
        reply = std::move(*text);
        break;
      }
    }
    if (reply) break;
    // Asked only when the new lines hold no reply, so a reply already in the thread wins over a
    // recorded failure.
    if (auto failed = context.coordinator->take_turn_failure(thread_id, start)) {
      failure = std::move(*failed);
      break;
    }
    const auto now = clock.monotonic_now();
    if (now >= deadline) {
      co_return runner_error(
          id, "Vellumo: timed out waiting for thread " + thread_id + ". Open that thread in the app to inspect it.");
    }
    // The last sleep is cut to the time left, for example 100 ms instead of 250, so the thread is
    // read once more at the deadline before the timeout is answered.
    co_await common::async::sleep_for(clock, std::min<common::MonotonicClock::duration>(kTurnPollInterval, deadline - now));
  }
  // 8. A failure recorded for the thread.
  if (failure) {
    // Redacted whole, then cut: the report and the answer both take that text.
    const std::string text = first_characters(logging::redact_secrets(*failure), kFailureTextCut);
    report_external_agent_prompt("turn_failed", 200, text);
    co_return runner_error(id, "Vellumo: " + text);
  }
  // 7. The reply.
  if (context.connections && run.app_key) {
    // Reached only with a reply in hand, so a failed or timed-out turn is not recorded for the
    // connection.
    if (auto connection = context.connections->record_task(*run.app_key); connection && context.connection_callback)
      context.connection_callback(*connection);
  }
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = *reply;
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  co_return jsonrpc_result(id, std::move(result), run.modern);
}

}  // namespace vellumo::core::server::mcp_route
