/*
 * Runs a trace export through token, content type, body size and JSON checks in that order, and
 * hands the parsed value to the ingest callback only when they all pass. The first check that
 * fails ends the request with its own status, so the body is not read until the token and the
 * content type are accepted.
 */
#include "src/core/server/vudod_otel_route.h"

#include "common/json_reader/json_reader.h"
#include "common/text/ascii.h"

namespace vellumo::core::server {
namespace {

Response trace_route_response(unsigned status) { return json_response(status, "{}"); }

// Uppercase A-F is refused, so a token has one accepted spelling and one digest.
bool is_trace_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_json_content_type(const Headers& headers) {
  auto value = headers.find("content-type");
  if (!value || !is_visible_ascii(*value)) return false;
  return common::text::trim(value->substr(0, value->find(';')), " \t") == "application/json";
}

WholeRequestHandler make_vudod_otel_traces_route(TraceTokenCheck check, TraceIngest ingest) {
  return [check = std::move(check), ingest = std::move(ingest)](Request& request) -> asio::awaitable<Response> {
    auto token = request.headers.find("x-vellumo-vudod-otel");
    if (!token || !is_visible_ascii(*token) || !is_trace_token(*token)) co_return trace_route_response(401);
    const Digest digest = sha256_digest(*token);
    // An empty check refuses the request, while an empty ingest below still answers 200.
    if (!check || !check(digest)) co_return trace_route_response(401);
    if (!is_json_content_type(request.headers)) co_return trace_route_response(415);
    auto body = co_await read_body_limited(*request.body, kTraceBodyLimit);
    if (!body) co_return trace_route_response(body.error().status);
    // The strict reader bounds the nesting, so whatever the ingest does with the value stays shallow.
    auto traces = common::json_reader::parse_strict<nlohmann::json>(*body);
    if (!traces) co_return trace_route_response(400);
    if (ingest) ingest(*traces, digest);
    co_return trace_route_response(200);
  };
}

}  // namespace vellumo::core::server
