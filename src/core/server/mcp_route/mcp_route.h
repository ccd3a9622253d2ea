// The application's own MCP endpoint "/mcp" for external agent applications: JSON-RPC 2.0 over
// HTTP POST (plain JSON or a server-sent event stream) and a GET keep-alive stream. One tool,
// `vellumo`, hands a task to the application's agent through the prompt route and answers the
// turn's reply text read back from the chat thread.
//
// The checks and builders are plain functions; `handle_mcp_request` strings them together and the
// two stream tasks only move frames and apply the ticks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.h"
#include "common/json_reader/json_reader.h"
#include "src/core/server/dispatcher.h"
#include "src/core/server/external_agent/external_agent.h"
#include "src/core/server/http_message.h"

namespace vellumo::core::server::mcp_route {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kEndpointPath = "/mcp";
inline constexpr std::string_view kModernProtocol = "2026-07-28";
inline constexpr std::string_view kLegacyProtocol = "2025-06-18";
inline constexpr std::string_view kProtocolMetaKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientMetaKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerName = "vellumo";
inline constexpr std::string_view kServerVersion = "2.1.25";
inline constexpr std::string_view kToolName = "vellumo";
inline constexpr std::string_view kKeepAliveFrame = ": keepalive\n\n";
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr std::chrono::seconds kStreamTick{5};
inline constexpr std::chrono::seconds kTurnWaitLimit{900};
inline constexpr std::chrono::milliseconds kTurnPollInterval{250};
inline constexpr std::size_t kFailureTextCut = 300;
// Request bodies above this are refused with 413 before they are parsed.
inline constexpr std::size_t kMcpBodyLimit = 1048576;

inline constexpr std::string_view kUnauthorizedMessage = "Vellumo: not signed in, or the token is wrong.";
inline constexpr std::string_view kAppNotOpenMessage = "Vellumo: the app is not open.";

// --- Reading a request ------------------------------------------------------------------------

// A request body read as one JSON text, as `common::json_reader::parse_document` reads it, and
// every number that JSON allows read too: one whose value no double holds (1e400, -1e400, an
// integer of ten thousand digits) reads as the infinity of its sign, its text kept in the source
// tree as every value's is, so that an id or a progress token of any size is echoed as written.
// A number token that JSON does not allow still fails the reading.
common::json_reader::ReadResult<common::json_reader::Document> read_request_body(std::string_view bytes);

// --- Envelopes and replies -------------------------------------------------------------------

// A request's id as its client wrote it, which every reply to the request carries unchanged: the
// exact text of a number (however large, with its sign, fraction and exponent: read as a
// number and written again it would lose digits) or of a string (escapes included), or null.
class RequestId {
 public:
  RequestId() = default;  // null
  // An id made from a value, written as the JSON writer writes it.
  explicit RequestId(const Json& value);
  // The "id" member of a request body read with its source: null when there is none; none (an
  // invalid request) when it is neither a string, a number nor null.
  static std::optional<RequestId> of_body(const common::json_reader::Document& document);

  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  std::string text_ = "null";
};

// One JSON-RPC reply: {"jsonrpc":"2.0","id":id, then its members ("result" or "error")}.
struct Reply {
  RequestId id;
  Json members = Json::object();
  // The reply's JSON text, the id written as the request wrote it.
  std::string text() const;
};

// {"jsonrpc":"2.0","id":id,"result":result}; in the modern shape an object result also gets
// "resultType":"complete".
Reply jsonrpc_result(const RequestId& id, Json result, bool modern);
Reply jsonrpc_error(const RequestId& id, int code, std::string_view message);
Reply jsonrpc_error_with_data(const RequestId& id, int code, std::string_view message, Json data);

Response empty_response(unsigned status);
Response json_reply(unsigned status, const Reply& reply);
Response json_reply_with_session(const Reply& reply, std::string_view session_id);

// "event: message\ndata: " + the JSON text + "\n\n".
std::string sse_message_frame(const Reply& reply);
std::string sse_message_frame(const Json& value);

// --- Request checks --------------------------------------------------------------------------

// A header value taken as text: every byte visible ASCII, a blank or a tab; none otherwise.
std::optional<std::string_view> header_text(const Headers& headers, std::string_view name);

// No Origin: allowed. Else only a loopback host (localhost, *.localhost, 127.x.x.x, ::1).
bool is_forbidden_origin(const Headers& headers);

struct HeaderCheck {
  enum class Kind { agree, mismatch, unsupported };
  Kind kind = Kind::agree;
  std::string requested;  // unsupported: the body's version
};
HeaderCheck check_mcp_headers(const Headers& headers, const Json& body);

// The client's name: "_meta"'s client member when present (its "name", no fall-back), else
// "/params/clientInfo/name".
std::optional<std::string> client_name(const Json& body);

// True when the body's "params"."_meta" names the modern protocol version.
bool is_modern(const Json& body);

// One `Accept` value piece (split at ",", cut at ";", trimmed) is "text/event-stream".
bool accepts_event_stream(const Headers& headers);

// --- Methods ---------------------------------------------------------------------------------

// The version "initialize" answers: the body's string other than the modern one, else legacy.
std::string initialize_protocol_version(const Json& body);
Json vellumo_tool_descriptor();

struct ValidatedToolCall {
  std::string task;  // trimmed, non-empty
};
struct ToolCallRefusal {
  int code = -32602;
  std::string message;
};
std::expected<ValidatedToolCall, ToolCallRefusal> validate_tool_call(const Json& params);

// True when the JSON text of a number writes an integer: no digit but 0 after the point once its
// exponent is applied ("7", "-0", "18446744073709551616", "1e3", "1.5e1", "100e-2" and "2.0" are
// integers; "1.5" and "1e-2" are not). Decided on the text, exactly, whatever its size.
bool is_integer_number_text(std::string_view number);

// A streamed call's progress token: the "progressToken" member of "params"."_meta" of the request
// body, as its client wrote it (the exact text of a string, escapes included, or of an integer of
// any size or spelling, as `RequestId` keeps an id), which every progress notification carries
// unchanged; none when there is none or it is neither a string nor an integer.
std::optional<std::string> progress_token_of(const common::json_reader::Document& body);
// A progress notification's JSON text: {"jsonrpc":"2.0","method":"notifications/progress",
// "params":{"progressToken":token,"progress":progress}}, the token written as the request wrote it.
std::string progress_notification_text(std::string_view token, long long progress);

// --- The tool-call runner --------------------------------------------------------------------

// The prompt route called in process with a request the runner builds. Tests and the benchmark
// put a stub here; the application installs the real route.
using PromptRoute = std::function<asio::awaitable<Response>(Request&)>;
// Reads a chat thread's message lines (the lenient reader over the threads folder by default).
using ThreadReader = std::function<asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>>(
    const std::filesystem::path& threads_folder, const std::string& thread_id)>;
// Receives the connection record the registry returned.
using ConnectionCallback = std::function<void(const records::AppConnection&)>;

// What a request's handling may use; built per request (the token read afresh).
struct McpContext {
  std::optional<std::string> token;
  std::optional<std::filesystem::path> threads_folder;
  std::shared_ptr<external_agent::PromptCoordinator> coordinator;
  std::shared_ptr<external_agent::ConnectionsStore> connections;
  ConnectionCallback connection_callback;
  PromptRoute prompt;
  // Empty: `external_agent::read_thread_messages`.
  ThreadReader read_thread;
  const common::Clock* clock = &common::system_clock();
};

// The message a refused prompt gives the external agent, by status and body.
std::optional<std::string> prompt_failure_message(unsigned status, std::string_view body);

struct ToolCallRun {
  RequestId id;
  bool modern = false;
  std::string task;
  std::optional<std::string> app_key;
};

// Starts the turn and waits for its reply; the JSON-RPC reply, or the failure's text when the
// prompt route failed without an answer.
asio::awaitable<std::expected<Reply, std::string>> run_tool_call(ToolCallRun run, McpContext context);

// --- The endpoint ----------------------------------------------------------------------------

asio::awaitable<Response> handle_mcp_request(Request& request, McpContext context);

// What the application hands the two external-agent routes; the token file is read per request.
struct ExternalAgentRoutes {
  std::optional<std::filesystem::path> token_path;
  std::optional<std::filesystem::path> threads_folder;
  std::shared_ptr<external_agent::PromptCoordinator> coordinator;
  std::shared_ptr<external_agent::ConnectionsStore> connections;
  ConnectionCallback connection_callback;
  const common::Clock* clock = &common::system_clock();
};

// `base` with "/mcp" and "/v1/prompt" served.
std::shared_ptr<const RouteHandlers> route_handlers_with_external_agents(const RouteHandlers& base,
                                                                         ExternalAgentRoutes routes);

// The context of one "/mcp" request under `routes` (token read now, the prompt route in process).
McpContext mcp_context_for(const ExternalAgentRoutes& routes);

}  // namespace vellumo::core::server::mcp_route
