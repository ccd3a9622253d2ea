// Feeds arbitrary header values and bodies to the endpoint's readers of outside input: the Origin
// check, the body reader, the MCP header check, the request id, the client name, the tool-call
// arguments, the progress token and the prompt refusal reader. None of them may fail, recurse without bound or
// contradict itself.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json_reader/json_reader.h"
#include "src/core/server/mcp_route/mcp_route.h"

namespace mcp = vellumo::core::server::mcp_route;

// Input: "<origin>\n<mcp-name>\n<mcp-protocol-version>\n<body>".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view fields[3];
  for (auto& field : fields) {
    const auto end = input.find('\n');
    field = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  vellumo::core::server::Headers headers;
  if (!fields[0].empty()) headers.add("origin", std::string(fields[0]));
  if (!fields[1].empty()) headers.add("mcp-name", std::string(fields[1]));
  if (!fields[2].empty()) headers.add("mcp-protocol-version", std::string(fields[2]));
  const bool forbidden = mcp::is_forbidden_origin(headers);
  if (fields[0].empty() && forbidden) std::abort();
  (void)mcp::accepts_event_stream(headers);
  (void)mcp::prompt_failure_message(409, input);
  // The endpoint's reader reads every text the JSON reader reads, to the same value, and keeps
  // the text as it came.
  auto document = mcp::read_request_body(input);
  if (auto plain = vellumo::common::json_reader::parse_document(input)) {
    if (!document || document->value != plain->value) std::abort();
  }
  if (!document) return 0;
  if (document->text != input) std::abort();
  const mcp::Json& body = document->value;
  const auto check = mcp::check_mcp_headers(headers, body);
  if (check.kind == mcp::HeaderCheck::Kind::unsupported && check.requested == mcp::kModernProtocol) std::abort();
  // An id taken from the body is the JSON text of a string, a number or null, and reads back as
  // the body's own id.
  if (const auto id = mcp::RequestId::of_body(*document)) {
    auto read_back = mcp::read_request_body(id->text());
    if (!read_back) std::abort();
    const mcp::Json expected = body.is_object() && body.contains("id") ? body.at("id") : mcp::Json(nullptr);
    if (read_back->value != expected) std::abort();
  } else if (!body.is_object() || !body.contains("id") || body.at("id").is_string() || body.at("id").is_number() ||
             body.at("id").is_null()) {
    std::abort();
  }
  (void)mcp::client_name(body);
  (void)mcp::is_modern(body);
  (void)mcp::initialize_protocol_version(body);
  if (body.is_object()) {
    auto params = body.find("params");
    auto validated = mcp::validate_tool_call(params == body.end() ? mcp::Json(nullptr) : *params);
    if (validated && validated->task.empty()) std::abort();
  }
  // A progress token is the JSON text of a string or a number that reads back as the body's own
  // token, and its notification reads as JSON.
  if (const auto token = mcp::progress_token_of(*document)) {
    auto read_back = mcp::read_request_body(*token);
    if (!read_back || !(read_back->value.is_string() || read_back->value.is_number())) std::abort();
    if (read_back->value != body.at("params").at("_meta").at("progressToken")) std::abort();
    if (read_back->value.is_number() && !mcp::is_integer_number_text(*token)) std::abort();
    if (!mcp::read_request_body(mcp::progress_notification_text(*token, 5))) std::abort();
  }
  // The integer test takes any text without failing.
  (void)mcp::is_integer_number_text(input);
  return 0;
}
