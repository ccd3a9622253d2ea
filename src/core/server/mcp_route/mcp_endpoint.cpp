/*
 * Answers MCP requests (JSON-RPC over HTTP) and exposes an agent as one tool that can be listed
 * and called. A request passes through ordered gates (token, origin, HTTP method, body, envelope,
 * header check) before it is dispatched by its JSON-RPC method name, and a gate that fails ends
 * the request with its own status. Tool calls end as a detached run, an event stream or a single
 * reply, depending on whether the request has an id and accepts an event stream. Detached work
 * takes its own copies, because the parsed document and the call description live only as long as
 * the request coroutine. The handlers are installed over a base set, and the context, token
 * included, is built anew for each MCP request.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "common/async/cancel_scope.h"
#include "common/async/one_shot.h"
#include "common/async/timer.h"
#include "common/json_reader/json_reader.h"
#include "common/text/uuid.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace vellumo::core::server::mcp_route {

namespace {

namespace ea = external_agent;
using common::async::AsyncError;

constexpr std::string_view kHeaderMismatchOutcome =
    " rejected: header mismatch (mcp-protocol-version / mcp-method / mcp-name                  disagree with the "
    "body, or one is present without the other)";

void log_mcp_outcome(std::string_view method, std::string_view client, std::string_view protocol, unsigned status,
                     std::string_view outcome) {
  spdlog::info("[mcp] {} client={} protocol={} -> {}{}", method, client, protocol, status, outcome);
}

// Returns a view into the optional's own string, so the optional must stay alive and unchanged for
// as long as the result is used.
std::string_view or_text(const std::optional<std::string>& value, std::string_view fallback) {
  return value ? std::string_view(*value) : fallback;
}

// --- The streams -----------------------------------------------------------------------------

// The GET stream: a keep-alive at once and every 15 seconds, until a write fails.
asio::awaitable<void> mcp_stream_keepalive(BodyWriter writer, const common::Clock* clock) {
  // Only a failed send ends this loop, so a client that leaves during the sleep is noticed at the
  // next keep-alive, up to one interval later.
  while (true) {
    std::string frame(kKeepAliveFrame);
    auto send_awaitable = writer.send(std::move(frame));
    const bool sent = co_await std::move(send_awaitable);
    if (!sent) co_return;
    co_await common::async::sleep_for(*clock, kKeepAliveInterval);
  }
}

using RunOutcome = std::expected<Reply, std::string>;

// A streamed tool call: the run beside a 5-second ticker; a progress notification (or a
// keep-alive) per tick, then the reply as the last frame. A client that goes away stops the pump
// and the wait; the turn already started goes on in the application.
asio::awaitable<void> mcp_tool_call_stream_pump(ToolCallRun run, McpContext context,
                                                std::optional<std::string> progress_token, BodyWriter writer) {
  const common::Clock& clock = *context.clock;
  // Copied before `run` is moved into the spawned coroutine, because the error reply further down
  // still needs the id.
  const RequestId id = run.id;
  // A child of the writer's own gone scope, so the wait on the run is tied to the client's
  // presence and can also be cancelled from here when a send fails.
  common::async::CancelScope run_scope = writer.gone_scope().child();
  auto channel = common::async::make_one_shot<RunOutcome>();
  auto& receiver = channel.second;
  auto executor = co_await asio::this_coro::executor;
  // The lambda is handed over uncalled, so co_spawn keeps the closure, and with it the captured
  // run, context and sender, alive until the coroutine ends. Calling it here would leave the
  // coroutine reading captures of a destroyed temporary.
  asio::co_spawn(
      executor,
      [run = std::move(run), context, run_scope, sender = std::move(channel.first)]() mutable -> asio::awaitable<void> {
        auto run_awaitable = run_scope.run(run_tool_call(std::move(run), std::move(context)));
        auto outcome = co_await std::move(run_awaitable);
        // A cancelled run sends nothing. The pump then sees an error other than a timeout and
        // stops without a last frame.
        if (outcome) sender.send(std::move(*outcome));
      },
      asio::detached);
  const auto started = clock.monotonic_now();
  auto next_tick = started + kStreamTick;
  long long progress = 0;
  while (true) {
    const auto now = clock.monotonic_now();
    // Clamped to zero when a slow send has overrun the tick. With a 5-second tick due at 10 s and
    // the clock at 12 s the wait is zero, not minus two.
    const auto wait = next_tick > now ? next_tick - now : common::MonotonicClock::duration::zero();
    auto outcome = co_await receiver.wait_for(clock, wait);
    // Two layers are unwrapped here: the outer one says whether the wait produced anything, the
    // inner one whether the run gave a reply or an error text. The 200 status belongs to a
    // response already returned, so a failed run can only be reported as a JSON-RPC error inside
    // the stream.
    if (outcome) {
      const Reply reply = *outcome ? std::move(**outcome)
                                  : jsonrpc_error(id, -32000, "Vellumo: request failed: " + outcome->error());
      std::string last = sse_message_frame(reply);
      auto send_awaitable = writer.send(std::move(last));
      const bool sent = co_await std::move(send_awaitable);
      if (sent) writer.finish();
      co_return;
    }
    // A timeout is the normal case and means that a tick is due; it falls through to the progress
    // frame below.
    if (outcome.error() != AsyncError::timed_out) {
      // The run ended without an outcome (it was cancelled or broke down).
      run_scope.cancel();
      co_return;
    }
    std::string frame;
    if (progress_token) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic_now() - started).count();
      // Keeps progress strictly rising and at least 1, even when ticks bunch up. Ticks at 5 s and
      // 10 s report 5 and 10; if a late tick reports 12 and the next follows within the same
      // second, that one reports 13.
      progress = std::max<long long>({elapsed, progress + 1, 1});
      frame = "event: message\ndata: " + progress_notification_text(*progress_token, progress) + "\n\n";
    } else {
      frame = std::string(kKeepAliveFrame);
    }
    auto send_awaitable = writer.send(std::move(frame));
    const bool sent = co_await std::move(send_awaitable);
    if (!sent) {
      run_scope.cancel();
      co_return;
    }
    // Advances from the planned time, not from now, so the time spent sending does not make the
    // ticks drift.
    next_tick += kStreamTick;
  }
}

// --- Methods ---------------------------------------------------------------------------------

struct MethodCall {
  // Both references point into the document held by handle_mcp_request, so a MethodCall must not
  // outlive that coroutine or be captured by detached work.
  const Json& body;
  const common::json_reader::Document& document;  // the body with its text
  RequestId id;
  bool modern = false;
  std::optional<std::string> client;
  std::optional<std::string> protocol_header;
  std::optional<std::string> app_key;
};

// Shared by the initialize and server/discover answers, so that both report the same identity.
Json server_info() {
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = kServerVersion;
  return info;
}

Json capabilities() {
  Json tools = Json::object();
  Json out = Json::object();
  // The empty object is the whole announcement: tools are supported, with no optional tool
  // features declared.
  out["tools"] = std::move(tools);
  return out;
}

Response answer_initialize(const MethodCall& call) {
  Json result = Json::object();
  result["protocolVersion"] = initialize_protocol_version(call.body);
  result["serverInfo"] = server_info();
  result["capabilities"] = capabilities();
  // Copied out before `result` is moved into the envelope. The log line then shows the version
  // chosen for the reply, not the one in the request header.
  const std::string protocol = result["protocolVersion"].get<std::string>();
  Reply envelope = jsonrpc_result(call.id, std::move(result), call.modern);
  const std::string session_id = common::text::random_uuid_v4();
  log_mcp_outcome("initialize", or_text(call.client, "unknown"), protocol, 200,
                  " ok: handshake accepted, session issued");
  return json_reply_with_session(envelope, session_id);
}

// Common ending for methods whose result is already complete: wraps it under the call's id, logs
// it and answers 200.
Response answer_plain(const MethodCall& call, std::string_view method, Json result) {
  Reply envelope = jsonrpc_result(call.id, std::move(result), call.modern);
  log_mcp_outcome(method, or_text(call.client, "unknown"), or_text(call.protocol_header, "none"), 200,
                  call.modern ? " ok (modern shape)" : " ok (legacy shape)");
  return json_reply(200, envelope);
}

Response answer_discover(const MethodCall& call) {
  Json result = Json::object();
  result["supportedVersions"] = Json::array({kModernProtocol});
  result["serverInfo"] = server_info();
  result["capabilities"] = capabilities();
  return answer_plain(call, "server/discover", std::move(result));
}

Response answer_tools_list(const MethodCall& call) {
  Json result = Json::object();
  result["tools"] = Json::array({vellumo_tool_descriptor()});
  // Only the modern shape carries cache hints: the list may be reused for 60000 ms, which is one
  // minute. The legacy reply leaves both fields out.
  if (call.modern) {
    result["ttlMs"] = 60000;
    result["cacheScope"] = "private";
  }
  return answer_plain(call, "tools/list", std::move(result));
}

// Validates the parameters, then takes one of three ways: without an id the run is detached and
// 202 returned; with an event-stream client the pump is started and its stream returned; otherwise
// the run is awaited and answered in one piece. `call` and `headers` are references, so the caller
// has to await this coroutine while they are still alive.
asio::awaitable<Response> answer_tools_call(const MethodCall& call, bool has_id, const Headers& headers,
                                            McpContext context) {
  const Json* params = nullptr;
  if (auto found = call.body.find("params"); found != call.body.end()) params = &*found;
  // Absent params are validated as JSON null, so a missing member and an explicit null get the
  // same verdict.
  auto validated = validate_tool_call(params ? *params : Json(nullptr));
  if (!validated) {
    // With an id, the failure is a regular JSON-RPC answer and travels under status 200. Without
    // one, the HTTP status itself has to signal the rejection, hence 400.
    co_return json_reply(has_id ? 200 : 400,
                         jsonrpc_error(call.id, validated.error().code, validated.error().message));
  }
  // Copies the id and the application key and takes over the task, so the run holds no reference
  // to the request and can continue after the response has been returned.
  ToolCallRun run{call.id, call.modern, std::move(validated->task), call.app_key};
  auto executor = co_await asio::this_coro::executor;
  if (!has_id) {
    asio::co_spawn(
        executor,
        [run = std::move(run), context]() mutable -> asio::awaitable<void> {
          auto run_tool_call_awaitable = run_tool_call(std::move(run), std::move(context));
          (void)co_await std::move(run_tool_call_awaitable);
        },
        asio::detached);
    co_return empty_response(202);
  }
  if (accepts_event_stream(headers)) {
    auto streamed = make_streamed_body();
    // The progress token is extracted here, while the document still exists; the pump receives it
    // as its own value. The writer goes to the pump and the other end into the response, so frames
    // flow after this coroutine has returned.
    asio::co_spawn(executor,
                   mcp_tool_call_stream_pump(std::move(run), std::move(context), progress_token_of(call.document),
                                             std::move(streamed.first)),
                   asio::detached);
    Response response;
    response.status = 200;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    // Asks a reverse proxy that honours this header to pass frames on at once; a buffered stream
    // would hold back the progress ticks.
    response.headers.add("x-accel-buffering", "no");
    response.stream = std::move(streamed.second);
    co_return response;
  }
  auto run_tool_call_awaitable = run_tool_call(std::move(run), std::move(context));
  auto outcome = co_await std::move(run_tool_call_awaitable);
  if (!outcome) {
    // The prompt route failed without an answer: the request fails with no JSON-RPC reply.
    Response failed;
    failed.status = 500;
    failed.headers.add("content-type", "text/plain; charset=utf-8");
    failed.body = "Vellumo: request failed: " + outcome.error();
    co_return failed;
  }
  co_return json_reply(200, *outcome);
}

}  // namespace

// Runs the numbered steps in order, and the order matters: the token is checked before the body is
// read, and the headers are checked before the connection is recorded. `request` is held by
// reference and must stay alive until this coroutine finishes.
asio::awaitable<Response> handle_mcp_request(Request& request, McpContext context) {
  // 1. The protocol header, for the log lines.
  std::optional<std::string> protocol_header;
  if (auto text = header_text(request.headers, "mcp-protocol-version")) protocol_header = std::string(*text);
  // A view into protocol_header, which is therefore copied, not moved, into the MethodCall below.
  const std::string_view protocol_text = or_text(protocol_header, "none");
  // 2. The token.
  if (!context.token || !ea::constant_time_eq(*context.token, ea::bearer_token_of(request.headers))) {
    log_mcp_outcome(request.method, "unknown", protocol_text, 401, " rejected: bad or missing token");
    co_return json_reply(401, jsonrpc_error(RequestId{}, -32001, kUnauthorizedMessage));
  }
  // 3. The Origin.
  if (is_forbidden_origin(request.headers)) co_return json_reply(403, jsonrpc_error(RequestId{}, -32000, "Forbidden origin"));
  // 4. GET: the server-to-client stream.
  if (request.method == "GET") {
    auto executor = co_await asio::this_coro::executor;
    auto streamed = make_streamed_body();
    // The detached keep-alive holds only a pointer to the clock, so the clock has to outlive every
    // open stream, not just this request.
    asio::co_spawn(executor, mcp_stream_keepalive(std::move(streamed.first), context.clock), asio::detached);
    Response response;
    response.status = 200;
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-store");
    response.stream = std::move(streamed.second);
    log_mcp_outcome("GET", "unknown", protocol_text, 200, " ok: server-to-client stream opened");
    co_return response;
  }
  // 5. Only GET and POST.
  if (is_not_post(request.method)) co_return empty_response(405);
  // 6. The body, at most 1 MiB, parsed as one JSON value.
  auto bytes = co_await read_body_limited(*request.body, kMcpBodyLimit);
  if (!bytes) {
    // Only the size limit is answered as JSON-RPC. Other read failures keep their text but go out
    // as a plain 400.
    if (bytes.error().status == 413)
      co_return json_reply(413, jsonrpc_error(RequestId{}, -32600, bytes.error().text));
    Response failed;
    failed.status = 400;
    failed.headers.add("content-type", "text/plain; charset=utf-8");
    failed.body = bytes.error().text;
    co_return failed;
  }
  auto document = read_request_body(*bytes);
  if (!document) co_return json_reply(400, jsonrpc_error(RequestId{}, -32700, "Parse error"));
  const Json& body = document->value;
  // 7. The envelope. An id is a string, a number or null; one of another kind cannot be
  // echoed, and the request is invalid.
  const bool has_id = body.is_object() && body.contains("id");
  const std::optional<RequestId> taken_id = RequestId::of_body(*document);
  if (!taken_id) co_return json_reply(400, jsonrpc_error(RequestId{}, -32600, "Invalid Request"));
  const RequestId& id = *taken_id;
  const Json* method_value = nullptr;
  if (body.is_object()) {
    auto jsonrpc = body.find("jsonrpc");
    auto method = body.find("method");
    if (jsonrpc != body.end() && jsonrpc->is_string() && jsonrpc->get_ref<const std::string&>() == "2.0" &&
        method != body.end() && method->is_string())
      method_value = &*method;
  }
  // Also reached by a body that is not an object, so a JSON array of several calls is refused as a
  // whole with 400.
  if (method_value == nullptr) co_return json_reply(400, jsonrpc_error(id, -32600, "Invalid Request"));
  const std::string& method = method_value->get_ref<const std::string&>();
  // 8. The shape.
  MethodCall call{body, *document, id, is_modern(body), client_name(body), protocol_header, std::nullopt};
  // 9. The MCP headers against the body.
  const HeaderCheck check = check_mcp_headers(request.headers, body);
  if (check.kind == HeaderCheck::Kind::mismatch) {
    log_mcp_outcome(method, or_text(call.client, "unknown"), protocol_text, 400, kHeaderMismatchOutcome);
    co_return json_reply(400, jsonrpc_error(id, -32020, "Header mismatch"));
  }
  if (check.kind == HeaderCheck::Kind::unsupported) {
    Json data = Json::object();
    data["supported"] = Json::array({kModernProtocol});
    data["requested"] = check.requested;
    co_return json_reply(400, jsonrpc_error_with_data(id, -32022, "Unsupported protocol version", std::move(data)));
  }
  // 10. The connection, filed under its application.
  if (context.connections && call.client) {
    const records::AppConnection connection = context.connections->record_client_connection(*call.client);
    call.app_key = std::string(records::external_app_id(connection.app));
    if (context.connection_callback) context.connection_callback(connection);
  }
  // 11. The method.
  if (method == "tools/call") {
    auto answer_tools_call_awaitable = answer_tools_call(call, has_id, request.headers, std::move(context));
    co_return co_await std::move(answer_tools_call_awaitable);
  }
  if (!has_id) co_return empty_response(202);
  if (method == "initialize") co_return answer_initialize(call);
  if (method == "server/discover") co_return answer_discover(call);
  if (method == "tools/list") co_return answer_tools_list(call);
  // Every MCP peer answers a liveness probe with an empty result, whatever the protocol shape.
  if (method == "ping") co_return json_reply(200, jsonrpc_result(id, Json::object(), false));
  log_mcp_outcome(method, or_text(call.client, "unknown"), protocol_text, 404, " rejected: method not implemented");
  co_return json_reply(404, jsonrpc_error(id, -32601, "Method not found"));
}

McpContext mcp_context_for(const ExternalAgentRoutes& routes) {
  McpContext context;
  if (routes.token_path) context.token = ea::read_external_agent_token(*routes.token_path);
  context.threads_folder = routes.threads_folder;
  context.coordinator = routes.coordinator;
  context.connections = routes.connections;
  context.connection_callback = routes.connection_callback;
  context.clock = routes.clock;
  // The prompt handler gets its own copy of the token just read, so the outer check and the prompt
  // route compare against the same value within one request.
  auto token = context.token;
  auto coordinator = routes.coordinator;
  context.prompt = [token, coordinator](Request& prompt) -> asio::awaitable<Response> {
    auto handle_prompt_request_awaitable = ea::handle_prompt_request(prompt, token, coordinator);
    co_return co_await std::move(handle_prompt_request_awaitable);
  };
  return context;
}

// Works on a copy of `base` and replaces only the mcp and prompt handlers; the other handlers are
// kept and the caller's set is unchanged. Both lambdas share ownership of one immutable copy of
// the routes.
std::shared_ptr<const RouteHandlers> route_handlers_with_external_agents(const RouteHandlers& base,
                                                                         ExternalAgentRoutes routes) {
  auto handlers = std::make_shared<RouteHandlers>(base);
  auto shared = std::make_shared<const ExternalAgentRoutes>(std::move(routes));
  // The coroutine reads `shared` through the closure, so the returned handler set must stay alive
  // while a request is running. The context is built inside the coroutine, and so the token is
  // asked for on each request, not once at installation.
  handlers->mcp = [shared](Request& request) -> asio::awaitable<Response> {
    auto mcp_context = mcp_context_for(*shared);
    auto handle_mcp_request_awaitable = handle_mcp_request(request, std::move(mcp_context));
    co_return co_await std::move(handle_mcp_request_awaitable);
  };
  handlers->prompt = [shared](Request& request) -> asio::awaitable<Response> {
    std::optional<std::string> token;
    // Without a token path the token stays empty and is passed on that way; the decision is left
    // to handle_prompt_request.
    if (shared->token_path) token = ea::read_external_agent_token(*shared->token_path);
    auto handle_prompt_request_awaitable = ea::handle_prompt_request(request, std::move(token), shared->coordinator);
    co_return co_await std::move(handle_prompt_request_awaitable);
  };
  return handlers;
}

}  // namespace vellumo::core::server::mcp_route
