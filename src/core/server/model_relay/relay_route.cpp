/*
 * Checks an agent's model request, sends it upstream with a suitable token and relays the answer.
 * `relay_model_request` settles the credential, the retained stamp and the turn id, then picks the
 * models route, the HTTP responses route or the WebSocket upgrade. Both HTTP routes wait for a
 * token, check the key again, open the transfer and retry once when a relay key's token gets a
 * 401. Waits on bodies and transfers race the key's revocation through `unless_revoked`. A
 * streamed answer runs on in a detached coroutine that owns what it needs. The last functions
 * build the handler and choose HTTP clients.
 */
#include "src/core/server/model_relay/relay_route.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>
#include <utility>

#include "common/async/cancel_scope.h"
#include "common/async/race.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/payload_fallback.h"
#include "src/core/server/http_server.h"
#include "src/core/server/model_relay/relay_answers.h"
#include "src/core/server/model_relay/relay_bearer.h"
#include "src/core/server/model_relay/relay_headers.h"
#include "src/core/server/model_relay/relay_waits.h"
#include "src/core/server/model_relay/request_summary.h"
#include "src/core/server/model_relay/sse_observer.h"
#include "src/core/server/model_relay/turn_diagnostics.h"
#include "src/core/server/model_relay/turn_stops.h"
#include "src/core/server/model_relay/turn_stores.h"
#include "src/core/server/model_relay/upstream_request.h"
#include "src/core/server/model_relay/ws_relay_stats.h"
#include "src/core/server/model_relay/ws_session.h"
#include "src/core/server/otel_export/turn_traces.h"

namespace vellumo::core::server::model_relay {

namespace http = utils::http_client;

// An HTTP/2 connection releases body bytes only when their request ends, so its window must take
// a whole body at the ceiling.
static_assert(kHttp2ConnectionBodyLimit >= kResponsesBodyCeiling + kHttp2StreamWindow);

namespace detail {


// A pass-through credential brings its own token and needs no authority; any other credential
// fails with "no_authority" when there is none. Both parameters are references held across the
// wait, so the caller must keep them alive until it ends.
asio::awaitable<TokenWaitOutcome> wait_token(const RelaySettings& settings, const AgentCredential& credential) {
  if (const auto* pass = std::get_if<PassThroughCredential>(&credential)) {
    TokenWaitOutcome outcome;
    outcome.kind = TokenWaitOutcome::Kind::pass_through;
    outcome.pass_through = pass->token;
    co_return outcome;
  }
  if (!settings.authority) {
    TokenWaitOutcome outcome;
    outcome.failure = MintFailure{MintFailureClass::unauthorized, "no_authority"};
    co_return outcome;
  }
  auto wait_upstream_token_awaitable = settings.authority->wait_upstream_token(credential);
  co_return co_await std::move(wait_upstream_token_awaitable);
}

// Call it only after the `failed` kind has been ruled out, because any kind other than `relay`
// yields the pass-through text. The reference must not be kept longer than `outcome`.
const std::string& token_text(const TokenWaitOutcome& outcome) {
  return outcome.kind == TokenWaitOutcome::Kind::relay ? *outcome.relay.token : outcome.pass_through;
}

// Used when the token of the retry is refused as well; the first refusal goes through
// `drop_refused_token` instead. It does nothing for a pass-through credential, whose token did not
// come from the authority.
void back_off_refused_token(const RelaySettings& settings, const AgentCredential& credential,
                            const TokenWaitOutcome& outcome) {
  if (!settings.authority || !relay_key_of(credential) || outcome.kind != TokenWaitOutcome::Kind::relay) return;
  settings.authority->back_off_refused_token(outcome.relay);
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view kArea = "agent_proxy";
constexpr std::string_view kModelsPath = "/v1/models";
constexpr std::string_view kResponsesPath = "/v1/responses";
constexpr std::string_view kCompactPath = "/v1/responses/compact";
// Bytes of the services' answer joined into one chunk while the one before waits for the agent.
constexpr std::size_t kUpstreamJoinBytes = 256 * 1024;
// The models answer is small metadata; a larger one counts as a failed read.
constexpr std::size_t kModelsBodyLimit = 16 * 1024 * 1024;

constexpr std::string_view kMissingBearerText = "Missing scoped token. Expected x-api-key or Authorization: Bearer.";
constexpr std::string_view kMissingTurnText =
    "Missing x-vellumo-turn-id: relay-authenticated Responses calls must belong to a turn.";
constexpr std::string_view kMetadataRequestFailedText =
    "AI server model metadata request failed before a response was received.";
constexpr std::string_view kMetadataBodyFailedText = "AI server model metadata response failed before completion.";
constexpr std::string_view kInterruptionBodyFailedText = "AI server interruption response failed before completion.";

// Gives a failure found before any transfer the client's own error type, so callers handle it in
// the same branch as a failed connection.
http::Error local_error(http::ErrorKind kind, std::string message) {
  http::Error error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

using Upstream = std::unique_ptr<http::StreamedResponse>;
using Opened = std::expected<Upstream, http::Error>;

// Sends the built request; its answer head must come within the head limit.
asio::awaitable<Opened> open_upstream(std::shared_ptr<http::HttpClient> client, UpstreamHttpRequest built,
                                      const common::Clock* clock) {
  // A request that could not be built ends here without touching the network, and both routes
  // answer it with 502 like an unreachable upstream.
  if (built.error) co_return std::unexpected(local_error(http::ErrorKind::other, *built.error));
  http::Request request;
  request.method = built.method;
  request.url = std::move(built.url);
  request.headers = std::move(built.headers);
  if (built.method != "GET") request.shared_body = std::move(built.body);
  request.exact_headers = true;
  // What the services send while the agent's side is busy goes on as one larger chunk.
  request.coalesce_bytes = kUpstreamJoinBytes;
  http::StreamLimits limits;
  limits.head_timeout = kUpstreamHeadLimit;
  limits.clock = clock;
  // Named first: a by-value argument built inside the co_await operand can reach the callee wrong.
  auto opening = client->open(std::move(request), limits);
  co_return co_await std::move(opening);
}

std::string error_text(const http::Error& error) {
  return fmt::format("{}: {}", http::error_kind_name(error.kind), error.message);
}

// A status outside 100 to 999 does not fit the three digits of an HTTP status, so the agent gets
// 502 in its place: 404 stays 404, 0 becomes 502.
unsigned reply_status(long status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 502; }

// A header must pass both the name list and the byte check; one that fails is left out and the
// rest of the head still goes on. The upstream content-length is not on the list, so the relayed
// body is not tied to it, which matters when that body is cut short or rebuilt.
Response relayed_head(const http::StreamedResponse& upstream) {
  Response response;
  response.status = reply_status(upstream.status());
  for (const auto& [name, value] : upstream.headers()) {
    if (is_relayed_response_header(name) && is_usable_header_value(value)) response.headers.add(name, value);
  }
  return response;
}

// Copies the upstream headers without the filter of `relayed_head`. The result goes into the error
// report, not into the reply to the agent.
Headers upstream_headers(const http::StreamedResponse& upstream) {
  Headers headers;
  for (const auto& [name, value] : upstream.headers()) headers.add(name, value);
  return headers;
}

// The fallback "(none)" is meant for log lines; a decision on the type must read the header
// itself, as `is_json_answer` does.
std::string content_type_of(const http::StreamedResponse& upstream) {
  return upstream.header("content-type").value_or("(none)");
}

// Compares the media type alone, without parameters, outer blanks or letter case:
// "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and matches.
// "application/jsonl" fails on its length. An answer without the header is not JSON.
bool is_json_answer(const http::StreamedResponse& upstream) {
  auto type = upstream.header("content-type");
  if (!type) return false;
  std::string_view media(*type);
  // With no semicolon, find returns npos and substr keeps the whole text. The view points into
  // `type`, which therefore has to stay a named local.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  if (media.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

// The factory in the settings may hand out shared clients. Without one, each request gets a client
// of its own, and the callers must hold it for as long as its transfer runs.
std::shared_ptr<http::HttpClient> client_for(const RelaySettings& settings, const asio::any_io_executor& executor) {
  return settings.make_client ? settings.make_client(executor) : http::HttpClient::create(executor);
}

// ---- Models route ----------------------------------------------------------------------------

asio::awaitable<Response> relay_models(Request& request, const RelaySettings& settings, RelayEntry entry) {
  const std::string path = request.target.empty() ? std::string(kModelsPath) : request.target;
  spdlog::debug("[agent-messages] forwarding models request: path={} has_token=true", path);
  // The path brings its own leading slash, so a base ending in "api//" gives "api/v1/models".
  std::string url(settings.base_url);
  while (url.ends_with('/')) url.pop_back();
  url += path;
  auto client = client_for(settings, co_await asio::this_coro::executor);
  const AgentCredential& credential = entry.credential;

  TokenWaitOutcome token = co_await wait_token(settings, credential);
  // A transient failure says nothing against the key, so the agent gets 502 and may try again
  // later; any other class ends the session.
  if (token.kind == TokenWaitOutcome::Kind::failed) {
    if (token.failure.failure_class == MintFailureClass::transient)
      co_return plain_text_response(502, kMetadataRequestFailedText);
    co_return session_ended_reply();
  }
  // The token wait is not raced against revocation here, so the key is checked once more before
  // anything is sent in its name.
  if (auto refused = refuse_if_relay_key_revoked(credential, settings.authority, kModelsPath, "models_send"))
    co_return std::move(*refused);

  auto opening = open_upstream(client, build_models_request(url, token_text(token), request.headers), settings.clock);
  auto sent = co_await unless_revoked(credential, std::move(opening));
  // The result has two layers: an empty optional means the key was revoked while the request was
  // pending, and an error inside it means the transfer itself failed. The outer layer must be
  // tested first.
  if (!sent) {
    if (settings.authority) settings.authority->report_identity_changed("models_pending_send", kModelsPath, "http");
    co_return session_ended_reply();
  }
  if (!*sent) {
    const std::string text = error_text(sent->error());
    spdlog::warn("[agent-messages] upstream models request failed: {}", text);
    logging::report_handled_error(kArea, "models_request_failed", text);
    co_return plain_text_response(502, kMetadataRequestFailedText);
  }
  Upstream upstream = std::move(**sent);

  // Only a relay key can get another token from the authority; the 401 of a pass-through
  // credential is relayed as it came. The refused token is dropped before the second wait, which
  // could otherwise be handed the same one.
  if (upstream->status() == 401 && relay_key_of(credential)) {
    drop_refused_token(credential, token, settings.authority);
    TokenWaitOutcome retry_token = co_await wait_token(settings, credential);
    if (retry_token.kind == TokenWaitOutcome::Kind::failed) {
      spdlog::warn("[agent-messages] models_auth_retry_failed reason={}", retry_token.failure.reason);
      logging::report_handled_warning(kArea, "models_auth_retry_failed",
                                      fmt::format("reason={}", retry_token.failure.reason));
      // A failure that is not transient falls through on purpose of the flow: `upstream` still
      // holds the first 401 with its body unread, and that answer is relayed.
      if (retry_token.failure.failure_class == MintFailureClass::transient)
        co_return plain_text_response(502, kMetadataRequestFailedText);
    } else {
      if (auto refused = refuse_if_relay_key_revoked(credential, settings.authority, kModelsPath, "models_retry_send"))
        co_return std::move(*refused);
      auto reopening =
          open_upstream(client, build_models_request(url, token_text(retry_token), request.headers), settings.clock);
      auto resent = co_await unless_revoked(credential, std::move(reopening));
      if (!resent) {
        if (settings.authority)
          settings.authority->report_identity_changed("models_retry_pending_send", kModelsPath, "http");
        co_return session_ended_reply();
      }
      if (!*resent) {
        const std::string text = error_text(resent->error());
        spdlog::warn("[agent-messages] models_auth_retry_failed reason=retry_request_failed");
        logging::report_handled_warning(kArea, "models_auth_retry_failed",
                                        fmt::format("reason=retry_request_failed error={}", text));
        co_return plain_text_response(502, kMetadataRequestFailedText);
      }
      spdlog::info("[agent-messages] models_auth_retry status={}", (**resent)->status());
      // Two refusals in a row, the second with the token of the retry, lead to a back-off rather
      // than a third send. The second 401 is then relayed.
      if ((**resent)->status() == 401) back_off_refused_token(settings, credential, retry_token);
      // The assignment destroys the first transfer, whose 401 body has not been read and is no
      // longer wanted.
      upstream = std::move(**resent);
    }
  }

  spdlog::debug("[agent-messages] upstream models status={} path={} content_type={}", upstream->status(), path,
               content_type_of(*upstream));
  Response response = relayed_head(*upstream);
  for (;;) {
    // Three layers come back: an empty outer optional for a revoked key, an error for a broken
    // transfer, and an empty inner optional for the regular end of the body.
    auto chunk = co_await unless_revoked(credential, upstream->next_chunk());
    if (!chunk) {
      if (settings.authority) settings.authority->report_identity_changed("models_body", kModelsPath, "http");
      co_return session_ended_reply();
    }
    // The size is tested before the chunk is appended, and the end marker counts as zero bytes. A
    // body of exactly 16777216 bytes passes; one byte more gives a 502, and what was collected is
    // thrown away.
    if (!*chunk || response.body.size() + (**chunk ? (**chunk)->size() : 0) > kModelsBodyLimit) {
      const std::string text = *chunk ? std::string("answer over the size limit") : error_text(chunk->error());
      spdlog::warn("[agent-messages] upstream models body read failed: {}", text);
      logging::report_handled_error(kArea, "models_body_read_failed", text);
      co_return plain_text_response(502, kMetadataBodyFailedText);
    }
    if (!**chunk) break;
    response.body += ***chunk;
  }
  spdlog::info("[agent-messages] upstream models body relayed: path={} bytes={}", path, response.body.size());
  co_return response;
}

// ---- Streaming an upstream answer to the agent ------------------------------------------------

struct StreamJob {
  std::shared_ptr<http::HttpClient> client;  // the transfer lives as long as its client
  // Owned by the job, so the transfer survives the end of the request's operation. The stream
  // resets it once reading is over.
  Upstream upstream;
  // Bytes already read from `upstream` while the route looked for an interruption. They go out
  // before the next chunk is read; for an ordinary stream this is empty.
  std::string head;
  // Handed to the `SseObserver`. It is empty when an interruption body outgrew its buffer, because
  // the turn's error has been recorded by then.
  std::optional<std::string> turn_id;
  // Set only for a 200 answer to a request that `payload_wall_key` found small enough; a completed
  // stream then clears that thread's record.
  std::optional<std::string> payload_wall_key;
  AgentCredential credential;
  std::shared_ptr<RelayAuth> authority;
  logging::TurnTrace span;  // finished with `status` when the stream ends
  unsigned status = 0;
  std::string path;          // for the request's summary line
  std::string content_type;  // of the services' answer, likewise
};

// `gone` means the agent's side no longer takes bytes, `revoked` that the relay itself must stop.
// They end differently: only a revocation is reported as an identity change.
enum class Forwarded { sent, gone, revoked };

// Sends one chunk, racing the key's signal (checked first).
asio::awaitable<Forwarded> forward_chunk(BodyWriter& writer, const AgentCredential& credential, std::string chunk) {
  auto send_awaitable = writer.send(std::move(chunk));
  auto taken = co_await unless_revoked(credential, std::move(send_awaitable));
  if (!taken) co_return Forwarded::revoked;
  co_return *taken ? Forwarded::sent : Forwarded::gone;
}

// The next upstream chunk, unless the key's signal fires or the agent's side is gone first
// (a silent upstream must not outlive the agent: the stream's watcher cancels the transfer
// then, and the cancelled wait ends here).
struct NextChunk {
  bool revoked = false;
  bool gone = false;
  // Filled only when both flags are false. Inside, an error is a broken transfer and an empty
  // optional is the regular end of the answer.
  std::optional<std::expected<std::optional<std::string>, http::Error>> chunk;
};

asio::awaitable<NextChunk> next_upstream_chunk(http::StreamedResponse& upstream, const BodyWriter& writer,
                                               const AgentCredential& credential) {
  NextChunk result;
  auto chunk = co_await unless_revoked(credential, upstream.next_chunk());
  if (!chunk) {
    result.revoked = true;
    co_return result;
  }
  // Cancellation alone does not prove that the agent left, so the writer is asked too. A transfer
  // cancelled for another reason stays a read error, and the agent's body is then aborted.
  if (!*chunk && chunk->error().kind == http::ErrorKind::cancelled && writer.is_gone()) {
    result.gone = true;
    co_return result;
  }
  result.chunk = std::move(*chunk);
  co_return result;
}

// Both parameters are taken by value because the coroutine is detached: the request, its settings
// and the route's locals may be gone while it still runs, so all it uses must live in its own
// frame. The loop ends by end of answer, read error, disconnect or revocation, and the flags it
// leaves decide what is reported below.
asio::awaitable<void> stream_upstream_response(StreamJob job, BodyWriter writer) {
  // Once the agent's side of the body is gone the upstream transfer is cancelled (a silent
  // upstream must not outlive the agent; the cancelled wait in `next_upstream_chunk` ends then).
  // A plain action on the scope, not a watcher task: no spawn and no wake per request. Cancelling
  // a transfer that has already ended does nothing.
  writer.gone_scope().on_cancel(job.upstream->canceller());
  SseObserver observer(job.turn_id);
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
  bool disconnected = false;
  bool read_error = false;
  bool revoked = false;
  // Runs before a chunk is forwarded, because forwarding moves the bytes away. The totals
  // therefore include a last chunk that the agent may not have taken. The "first_byte" event is
  // added for the first chunk alone.
  auto count = [&](std::string_view chunk) {
    if (chunks == 0) logging::turn_trace_add_event(job.span, "first_byte");
    ++chunks;
    bytes += chunk.size();
    observer.feed(chunk);
  };

  // The buffered head counts as the first chunk and must go out ahead of anything read now, or the
  // agent would get the answer out of order.
  if (!job.head.empty()) {
    count(job.head);
    auto forward_chunk_awaitable = forward_chunk(writer, job.credential, std::move(job.head));
    Forwarded sent = co_await std::move(forward_chunk_awaitable);
    if (sent == Forwarded::revoked) {
      spdlog::warn(
          "[agent-messages] relay key revoked while the buffered head was sent after {} chunks/{} bytes; forwarding "
          "stops",
          chunks, bytes);
      revoked = true;
    } else if (sent == Forwarded::gone) {
      spdlog::warn("[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
      observer.finish();
      co_return;
    }
  }
  // Skipped when the key was revoked during the head, so control goes straight to the closing
  // steps.
  while (!revoked) {
    NextChunk next = co_await next_upstream_chunk(*job.upstream, writer, job.credential);
    if (next.revoked) {
      spdlog::warn("[agent-messages] relay key revoked mid-stream after {} chunks/{} bytes; forwarding stops", chunks,
                   bytes);
      revoked = true;
      break;
    }
    if (next.gone) {
      spdlog::warn("[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
      disconnected = true;
      break;
    }
    // Both flags have been ruled out above, so `chunk` is set and may be dereferenced.
    if (!*next.chunk) {
      const std::string text = error_text(next.chunk->error());
      spdlog::warn("[agent-messages] upstream stream failed after {} chunks/{} bytes: {}", chunks, bytes, text);
      logging::report_handled_error(kArea, "stream_failed_midturn",
                                    fmt::format("after {} chunks/{} bytes: {}", chunks, bytes, text));
      read_error = true;
      break;
    }
    // The regular end of the answer: no flag is set, so the checks below treat it as "eof".
    if (!**next.chunk) break;
    std::string chunk = std::move(***next.chunk);
    count(chunk);
    auto forward_chunk_awaitable = forward_chunk(writer, job.credential, std::move(chunk));
    Forwarded sent = co_await std::move(forward_chunk_awaitable);
    if (sent == Forwarded::gone) {
      spdlog::warn("[agent-messages] client disconnected after {} chunks/{} bytes", chunks, bytes);
      disconnected = true;
      break;
    }
    if (sent == Forwarded::revoked) {
      revoked = true;
      break;
    }
  }

  // Ends the observer's input before its verdicts on the stream are read below.
  observer.finish();
  if (revoked) {
    // The body is aborted after a revocation for the same reason as after a read error: the agent
    // must not take the cut answer for a whole one.
    if (job.authority) job.authority->report_identity_changed("http_stream", kResponsesPath, "http");
    writer.abort();
  } else if (read_error) {
    // The services' answer broke off: the agent's body fails too (no last chunk, RST_STREAM),
    // never an answer that looks complete.
    writer.abort();
  }
  // When the relay or the agent broke the stream off, a missing completion says nothing about the
  // upstream, so the check covers only streams that ended on the upstream's side.
  if (!revoked && !disconnected) {
    observer.check_ended_early(read_error ? "read_error" : "eof");
  }
  // The record goes only when the answer was read to its end, reached the agent's side without a
  // disconnect and was seen to complete. The log line appears only if there was a record to
  // forget, and names the thread by its hash.
  if (job.payload_wall_key && !revoked && !disconnected && !read_error && observer.saw_completed()) {
    if (logging::forget_payload_fallback(*job.payload_wall_key)) {
      spdlog::info("[agent-messages] payload_wall_cleared thread_hash={} reason=small_http_create_completed",
                   payload_wall_key_hash(*job.payload_wall_key));
    }
  }
  // The request's one summary line. At debug: under load a line per request at info costs every
  // output it reaches (the console flushes each line).
  spdlog::debug("[agent-messages] upstream stream ended after {} chunks/{} bytes status={} path={} content_type={}",
                chunks, bytes, job.status, job.path, job.content_type);
  if (observer.saw_completed()) logging::turn_trace_add_event(job.span, "stream_completed");
  logging::turn_trace_finish_http(job.span, job.status);
  job.upstream.reset();
  writer.finish();
}

// The reply whose body the stream task feeds; the task runs on after the request's operation.
Response streamed_reply(Response head, StreamJob job, const asio::any_io_executor& executor) {
  // The two ends are split here: the body goes into the reply and the writer into the task. The
  // reply returns while the answer is still arriving, so the job must already own the client and
  // the transfer.
  auto [writer, body] = make_streamed_body();
  head.stream = std::move(body);
  asio::co_spawn(executor, stream_upstream_response(std::move(job), std::move(writer)), asio::detached);
  return head;
}

// ---- Responses route over HTTP ----------------------------------------------------------------

enum class BodyRead { complete, oversized, failed, revoked };

// `bytes` is the whole body only when `outcome` is `complete`; the other outcomes can leave a
// partial one behind. `error` is set only for `failed`.
struct CollectedBody {
  BodyRead outcome = BodyRead::complete;
  std::string bytes;
  std::string error;
};

// Gathers the body in memory because the route needs all of it: to measure and summarize it, and
// to send it a second time after a 401.
asio::awaitable<CollectedBody> collect_body(Request& request, const AgentCredential& credential) {
  CollectedBody collected;
  for (;;) {
    auto chunk = co_await unless_revoked(credential, request.body->next_chunk());
    if (!chunk) {
      collected.outcome = BodyRead::revoked;
      co_return collected;
    }
    if (!*chunk) {
      collected.outcome = BodyRead::failed;
      collected.error = chunk->error().text;
      co_return collected;
    }
    if (!**chunk) co_return collected;
    std::string& bytes = ***chunk;
    // Subtracting from the ceiling avoids a sum that could overflow, and cannot go below zero
    // because `collected` never grows past the ceiling. With a ceiling of 100 and 90 bytes held, a
    // chunk of 10 fits and one of 11 is oversized.
    if (bytes.size() > kResponsesBodyCeiling - collected.bytes.size()) {
      collected.outcome = BodyRead::oversized;
      co_return collected;
    }
    // The first chunk becomes the body (most bodies come in one): only later ones are copied.
    if (collected.bytes.empty()) {
      collected.bytes = std::move(bytes);
    } else {
      collected.bytes += bytes;
    }
  }
}

// Without a turn there is nothing to record and the plain oversized answer is enough. With one,
// the stop is recorded for the turn before the reply is built, and the thread's payload record is
// written if the agent sent a usable `x-client-request-id`.
Response oversized_reply(const Request& request, std::string_view path, const std::optional<std::string>& turn_id) {
  const std::string detail = fmt::format("path={} limit_bytes={}", path, kResponsesBodyCeiling);
  spdlog::warn("[agent-messages] rejecting oversized responses body: {}", detail);
  logging::report_handled_warning(kArea, "responses_body_over_ceiling", detail);
  if (!turn_id) return oversized_body_reply(request.headers);
  record_turn_upstream_error(*turn_id, payload_too_large_stop());
  if (auto thread = client_request_id(request.headers)) {
    // Reading stopped at the ceiling, so the true size is unknown; ceiling plus one is the
    // smallest size known to be refused.
    logging::record_payload_fallback(*thread, *turn_id, 1, kResponsesBodyCeiling + 1,
                                     static_cast<std::uint8_t>(WallEvidence::relay_ceiling));
  }
  return body_limit_reply(request.headers);
}

// The thread whose payload wall this request may clear when its answer completes.
std::optional<std::string> payload_wall_key(const Request& request, std::size_t body_bytes) {
  auto key = client_request_id(request.headers);
  // With a content-encoding the byte count is that of the encoded body and cannot be compared with
  // the recorded size.
  if (!key || request.headers.find("content-encoding")) return std::nullopt;
  auto wall = turn_trace_lookup(*key);
  if (!wall || wall->size_kind != 1 || wall->flag == 1) return std::nullopt;
  // Both bounds are strict. With a recorded size of 1000, a body of 999 bytes may clear it if it
  // is also under the threshold, while one of 1000 may not: success at that size does not show
  // that small requests work again.
  if (body_bytes >= wall->size || body_bytes >= kPayloadWallThreshold) return std::nullopt;
  return key;
}

// The upstream request with the proxy span's trace context in place of the agent's own.
UpstreamHttpRequest traced(UpstreamHttpRequest upstream, const std::shared_ptr<otel_export::TraceSpan>& span) {
  // Without a span, or without a trace context from it, the request goes on unchanged and keeps
  // the agent's own traceparent.
  if (!span) return upstream;
  auto traceparent = otel_export::span_traceparent(*span);
  if (!traceparent) return upstream;
  // The old header is removed before the new one is added, or the upstream would get two. The
  // comparison is exact, so the built request must hold its header names in lower case.
  std::erase_if(upstream.headers, [](const auto& header) { return header.first == "traceparent"; });
  add_header(upstream, "traceparent", std::move(*traceparent));
  return upstream;
}

// Every failure gets its log line, but a report is filed only when `upstream_failure_report_due`
// allows it, so an outage that fails many requests need not file one for each.
void report_send_failure(const http::Error& error) {
  const std::string text = error_text(error);
  spdlog::warn("[agent-messages] upstream request failed: {}", text);
  if (upstream_failure_report_due()) logging::report_handled_error(kArea, "upstream_request_failed", text);
}

// Reads the whole body, gets a token, sends, and retries once if a relay key's token is refused.
// What comes back is either a streamed reply or, for answers that may interrupt a turn, one read
// into memory first. `request`, `settings` and `entry` stay in use across the waits, so the
// streamed part gets copies of what it needs.
asio::awaitable<Response> relay_responses(Request& request, const RelaySettings& settings, RelayEntry entry) {
  const std::string& path = entry.path;
  const AgentCredential& credential = entry.credential;
  const bool turn_present = entry.turn_id.has_value();
  latch_if_stamped(entry.retained,
                   RetainedLatchEvent{RetainedLatchEvent::Kind::http_post, client_request_id(request.headers)});

  CollectedBody collected = co_await collect_body(request, credential);
  switch (collected.outcome) {
    case BodyRead::revoked:
      if (settings.authority) settings.authority->report_identity_changed("http_request_body", path, "http");
      co_return session_ended_reply();
    case BodyRead::oversized: co_return oversized_reply(request, path, entry.turn_id);
    case BodyRead::failed:
      co_return plain_text_response(400, fmt::format("Failed to read request body: {}", collected.error));
    case BodyRead::complete: break;
  }
  // Held once: both sends (the first and an auth retry) share it.
  const auto shared_body = std::make_shared<const std::string>(std::move(collected.bytes));
  const std::string& body = *shared_body;
  // Refused before the token wait, so an empty request costs neither a token nor an upstream
  // connection.
  if (body.empty()) {
    spdlog::warn("[agent-messages] rejecting empty responses body: path={}", path);
    co_return plain_text_response(400, "empty body");
  }

  // Taken once the whole body is in and before the token wait, so neither that wait nor a retry
  // shifts the time that is reported.
  const auto received_unix_ms = unix_ms_now();
  if (entry.turn_id) record_turn_request_size(*entry.turn_id, body.size());
  // Decided now, while the body size is at hand, but passed on only if the answer turns out to be
  // a 200.
  const std::optional<std::string> wall_key = payload_wall_key(request, body.size());
  const std::optional<RequestSummary> summary = summarize_http_body(body);
  // A body that yields no summary is still forwarded; it is merely not reported as the turn's
  // first request.
  if (entry.turn_id && summary) report_first_request(*entry.turn_id, summary, http_transport_name(path), received_unix_ms);
  record_request_stats(entry.span.get(), body.size(), summary);

  const std::string url = upstream_url(settings.base_url, path);
  auto client = client_for(settings, co_await asio::this_coro::executor);
  if (report_unrewritten_key(request.headers, "http")) co_return retained_unbound_reply(false, &request.headers);

  TokenWaitOutcome token = co_await wait_token(settings, credential);
  if (token.kind == TokenWaitOutcome::Kind::failed) {
    spdlog::warn("[agent-messages] no upstream token: reason={} path={}", token.failure.reason, path);
    co_return mint_failure_reply(token.failure);
  }
  // The retained generation and the key may both have changed during the token wait, so they are
  // checked after it and right before the send. The retry repeats both checks for the same reason.
  if (auto refused = check_retained_generation(entry.retained, request.headers)) co_return std::move(*refused);
  if (auto refused = refuse_if_relay_key_revoked(credential, settings.authority, path, "http_send"))
    co_return std::move(*refused);

  // The body is passed as a shared pointer, so a second send after a 401 needs no second copy of
  // it.
  auto opening =
      open_upstream(client, traced(build_responses_request(url, token_text(token), shared_body, request.headers), entry.span), settings.clock);
  auto sent = co_await unless_revoked(credential, std::move(opening));
  if (!sent) {
    if (settings.authority) settings.authority->report_identity_changed("http_pending_send", path, "http");
    co_return session_ended_reply();
  }
  if (!*sent) {
    report_send_failure(sent->error());
    co_return plain_text_response(502, std::string(kUnreachableMessage) + std::string(kUnreachableSuffix));
  }
  Upstream upstream = std::move(**sent);

  // Covers a refused token only; other error answers skip this block and are relayed below. The
  // block either returns a reply of its own or leaves in `upstream` the answer to relay.
  if (upstream->status() == 401) {
    logging::turn_trace_add_event(entry.span, "auth_retry");
    const bool relay = relay_key_of(credential) != nullptr;
    spdlog::info("[agent-messages] services/api refused the upstream token: route={} transport=http relay={}", path,
                 relay);
    const std::string described = summarize_request(path, body.size(), turn_present, summary);
    // The relay holds no other token for a pass-through bearer, so a retry would send the same one
    // again. The agent gets the 401 itself.
    if (!relay) {
      spdlog::warn("[agent-messages] auth_retry_skipped reason=pass_through_bearer {}", described);
    } else {
      // Dropping comes before the wait, so that the retry is not given the token that was just
      // refused.
      drop_refused_token(credential, token, settings.authority);
      spdlog::warn("[agent-messages] auth_retry_attempted {}", described);
      logging::report_handled_warning(kArea, "auth_retry_attempted", described);
      TokenWaitOutcome retry_token = co_await wait_token(settings, credential);
      if (retry_token.kind == TokenWaitOutcome::Kind::failed) {
        const std::string detail =
            fmt::format("reason=mint_failed mint_failure={} {}", retry_token.failure.reason, described);
        spdlog::warn("[agent-messages] auth_retry_failed {}", detail);
        logging::report_handled_error_with_detail(
            kArea, "auth_retry_failed", detail, std::nullopt,
            logging::ReportMap{{"diagnostic", auth_retry_record(retry_token.failure, path, turn_present, body).dump()}});
        // A transient failure gets its own reply. After any other failure the code goes on with
        // the first answer, so the agent sees the original 401, its body still unread in
        // `upstream`.
        if (retry_token.failure.failure_class == MintFailureClass::transient)
          co_return mint_failure_reply(retry_token.failure);
      } else {
        if (auto refused = check_retained_generation(entry.retained, request.headers)) co_return std::move(*refused);
        if (auto refused = refuse_if_relay_key_revoked(credential, settings.authority, path, "http_retry_send"))
          co_return std::move(*refused);
        auto reopening = open_upstream(
            client, traced(build_responses_request(url, token_text(retry_token), shared_body, request.headers), entry.span), settings.clock);
        auto resent = co_await unless_revoked(credential, std::move(reopening));
        if (!resent) {
          if (settings.authority) settings.authority->report_identity_changed("http_retry_pending_send", path, "http");
          co_return session_ended_reply();
        }
        if (!*resent) {
          const std::string detail = fmt::format("reason=retry_request_failed error={} {}",
                                                 error_text(resent->error()), described);
          spdlog::warn("[agent-messages] auth_retry_failed {}", detail);
          logging::report_handled_error(kArea, "auth_retry_failed", detail);
          co_return plain_text_response(502, std::string(kUnreachableMessage) + std::string(kUnreachableSuffix));
        }
        // Replaces, and thereby destroys, the refused first answer. From here on the retry's
        // answer is relayed whatever its status; there is no third send.
        upstream = std::move(**resent);
        const long status = upstream->status();
        if (status < 200 || status > 299) {
          // The retry's token was refused too, so the authority is told to back off instead of
          // being asked for yet another.
          if (status == 401) back_off_refused_token(settings, credential, retry_token);
          const std::string detail = fmt::format("reason=retry_upstream_status status={} {}", status, described);
          spdlog::warn("[agent-messages] auth_retry_failed {}", detail);
          logging::report_handled_error(kArea, "auth_retry_failed", detail);
        } else {
          const std::string detail = fmt::format("status={} {}", status, described);
          spdlog::info("[agent-messages] auth_retry_succeeded {}", detail);
          logging::report_handled_warning(kArea, "auth_retry_succeeded", detail);
        }
      }
    }
  }

  // Relaying the answer.
  const long status = upstream->status();
  // A 2xx answer is never reported: its fields are not copied for the report.
  if (status < 200 || status > 299) {
    report_upstream_error_status(static_cast<unsigned>(status), upstream_headers(*upstream), path);
  }
  // The head is copied now because `upstream` is moved into the stream job later.
  Response head = relayed_head(*upstream);
  const auto executor = co_await asio::this_coro::executor;
  std::string content_type = content_type_of(*upstream);
  // Moves `upstream` and `content_type` out of the route, so it may be called once and neither may
  // be used afterwards; both callers return at once. The values are matched to the fields by
  // position, so their order must follow `StreamJob`.
  auto stream_job = [&](std::string buffered, std::optional<std::string> turn_id, std::optional<std::string> wall) {
    return StreamJob{client,     std::move(upstream), std::move(buffered), std::move(turn_id), std::move(wall),
                     credential, settings.authority, entry.span,          static_cast<unsigned>(status),
                     path,       std::move(content_type)};
  };
  // Such an answer may stop the turn, so its body is read and recorded before the agent sees it. A
  // 429 with a turn id is buffered; a 400 with an HTML body, or a 409 without a turn, is streamed
  // like any other answer. Because `eager` implies a turn id, `*entry.turn_id` below is valid.
  const bool eager = turn_present && (status == 409 || status == 429 || (status == 400 && is_json_answer(*upstream)));
  if (!eager) {
    // An error answer must not clear the thread's payload record, so the wall key goes along only
    // with a 200.
    co_return streamed_reply(std::move(head), stream_job({}, entry.turn_id, status == 200 ? wall_key : std::nullopt),
                             executor);
  }

  spdlog::debug("[agent-messages] upstream responses status={} path={} content_type={}", status, path, content_type);
  std::string buffered;
  for (;;) {
    auto chunk = co_await unless_revoked(credential, upstream->next_chunk());
    if (!chunk) {
      if (settings.authority) settings.authority->report_identity_changed("http_error_body", path, "http");
      co_return session_ended_reply();
    }
    if (!*chunk) {
      const std::string text = error_text(chunk->error());
      // A 400 whose body breaks off still goes to the agent as a 400, with the bytes that arrived.
      // For a 409 or 429 the partial body is dropped and the agent gets a 502.
      if (status == 400) {
        spdlog::warn("[agent-messages] upstream 400 body read failed after {} bytes: {}", buffered.size(), text);
        head.body = std::move(buffered);
        co_return head;
      }
      spdlog::warn("[agent-messages] upstream interruption body read failed: {}", text);
      logging::report_handled_error(kArea, "interruption_body_read_failed", text);
      co_return plain_text_response(502, kInterruptionBodyFailedText);
    }
    if (!**chunk) break;
    std::string& bytes = ***chunk;
    if (buffered.size() + bytes.size() <= kEagerBufferBytes) {
      buffered += bytes;
      continue;
    }
    // With a buffer limit of 100, 90 bytes held and a chunk of 30, room is 10: the first 100 bytes
    // are recorded for the turn, then the other 20 are appended, and all 120 become the head of
    // the stream. Nothing is lost by giving up on buffering.
    const std::size_t room = kEagerBufferBytes - buffered.size();
    buffered.append(bytes, 0, room);
    // Must come before the second append, so that the recorded text stays within the limit.
    record_turn_upstream_error(*entry.turn_id, std::string_view(buffered));
    spdlog::warn(
        "[agent-messages] upstream interruption body exceeded eager buffer: relaying stream after {} buffered bytes",
        buffered.size());
    buffered.append(bytes, room, std::string::npos);
    // The turn id is left out because the turn's error has just been recorded from the buffer; the
    // wall key is left out because this is not a 200.
    co_return streamed_reply(std::move(head), stream_job(std::move(buffered), std::nullopt, std::nullopt), executor);
  }
  // Recorded before the reply is returned, so the turn's error is already known when the agent
  // reacts to the answer.
  record_turn_upstream_error(*entry.turn_id, std::string_view(buffered));
  spdlog::info("[agent-messages] upstream interruption body buffered before relay: path={} bytes={} turn_id_present={}",
               path, buffered.size(), turn_present);
  head.body = std::move(buffered);
  co_return head;
}

}  // namespace

// The order of the checks decides which error the agent sees: the credential comes before the
// path, so an unknown path without a credential gets 401, and with a good one 404. The turn id is
// demanded last, after the route is known.
asio::awaitable<Response> relay_model_request(Request& request, const RelaySettings& settings) {
  log_inbound_request(request);
  const std::string path = request.path();
  auto bearer = relay_bearer_of(request.headers);
  if (!bearer) {
    spdlog::warn("[agent-messages] rejecting request with missing/invalid scoped token: method={} path={}",
                 request.method, path);
    co_return plain_text_response(401, kMissingBearerText);
  }
  const bool websocket = is_websocket_upgrade(request.headers);
  // An empty result means the bearer resolves to no credential that may be used, and the agent is
  // told that its session has ended.
  auto credential = resolve_relay_bearer(*bearer, settings.authority, path, websocket ? "websocket" : "http");
  if (!credential) co_return session_ended_reply();

  RelayEntry entry{path, websocket, std::move(*credential), std::nullopt, std::nullopt, nullptr};
  const bool models = request.method == "GET" && path == kModelsPath;
  // Models requests are not stamped, so they carry no retained state. For the others the result is
  // a refusal, a stamp, or neither; in the last case the request goes on unstamped.
  if (!models) {
    RetainedStampResult stamped = stamp_retained_request(request, websocket);
    if (auto* refused = std::get_if<RetainedRefuse>(&stamped)) co_return std::move(refused->response);
    if (auto* stamp = std::get_if<RetainedStamp>(&stamped)) entry.retained = std::move(*stamp);
  }
  entry.turn_id = turn_id_of(request.headers);

  // The method and the upgrade both count: a plain GET on the responses path is a 404, and the
  // compact path takes POST only.
  const bool upgrade = request.method == "GET" && path == kResponsesPath && websocket;
  const bool post = request.method == "POST" && (path == kResponsesPath || path == kCompactPath);
  if (!models && !upgrade && !post) co_return plain_text_response(404, "not found");
  // The rule binds relay keys alone; a pass-through credential may send a request without a turn.
  if (!models && relay_key_of(entry.credential) && !entry.turn_id) {
    spdlog::warn("[agent-messages] relay key without a turn id refused: path={} websocket={}", path, websocket);
    co_return plain_text_response(400, kMissingTurnText);
  }
  if (upgrade) {
    spdlog::info("[agent-messages] responses websocket requested; relaying to services/api (turn_id_present={})",
                 entry.turn_id.has_value());
    auto upgrade_responses_websocket_awaitable = upgrade_responses_websocket(request, settings, std::move(entry));
    co_return co_await std::move(upgrade_responses_websocket_awaitable);
  }
  if (post) {
    if (entry.turn_id) {
      // The span exists only if a trace context is stored for this turn; otherwise it stays null
      // and the agent's own traceparent is forwarded.
      if (auto context = otel_export::lookup_turn_trace(*entry.turn_id))
        entry.span = otel_export::start_responses_span(std::move(*context), settings.base_url);
      // A turn that used the WebSocket transport before and now comes over HTTP fell back.
      if (path == kResponsesPath) record_transport_fallback(entry.turn_id, entry.span);
    }
    // A streamed answer's span ends with its stream; every other answer ends it here.
    const logging::TurnTrace span = entry.span;
    // `entry` is moved away here, which is why the span is copied first: it is still needed after
    // the call.
    auto relay_responses_awaitable = relay_responses(request, settings, std::move(entry));
    Response reply = co_await std::move(relay_responses_awaitable);
    if (!reply.stream) logging::turn_trace_finish_http(span, reply.status);
    co_return reply;
  }
  // Upgrades and posts have returned and everything else was answered with 404, so only a models
  // request gets this far.
  auto relay_models_awaitable = relay_models(request, settings, std::move(entry));
  co_return co_await std::move(relay_models_awaitable);
}

// The settings are held once behind a shared pointer, so copies of the handler share them, along
// with whatever client factory they contain.
WholeRequestHandler model_relay_handler(RelaySettings settings) {
  auto shared = std::make_shared<const RelaySettings>(std::move(settings));
  return [shared](Request& request) -> asio::awaitable<Response> {
    // Captures live in the lambda object, not in the coroutine. The local copy keeps the settings
    // alive for a running request even if the handler is replaced meanwhile.
    auto keep = shared;
    co_return co_await relay_model_request(request, *keep);
  };
}

// The pool has at least one client, even when asked for zero, so the choice below cannot come up
// empty. The clients run on the executor given here; the one passed on each call is ignored.
std::function<std::shared_ptr<http::HttpClient>(asio::any_io_executor)> shared_upstream_client(
    asio::any_io_executor executor, std::size_t clients) {
  auto pool = std::make_shared<std::vector<std::shared_ptr<http::HttpClient>>>();
  for (std::size_t i = 0; i < std::max<std::size_t>(clients, 1); ++i) pool->push_back(http::HttpClient::create(executor));
  // The first client with room (fewer than a few requests holding it), else the least busy:
  // requests one after another stay on the first client and reuse its connections; requests at
  // the same time spread over the clients' strands.
  return [pool](const asio::any_io_executor&) {
    std::size_t best = 0;
    long fewest = std::numeric_limits<long>::max();
    for (std::size_t i = 0; i < pool->size(); ++i) {
      // Handing out a client by value is what marks it as busy, and dropping the pointer frees it,
      // so nothing has to be given back. If other threads take clients at the same moment the
      // count is a hint, and a stale one only changes which client is picked.
      const long holders = (*pool)[i].use_count() - 1;  // the pool's own reference aside
      // If the limit were 4, holders of 4 and 2 would pick the second client because it has room;
      // 5 and 4 would pick it as the least busy. On a tie the earlier client wins.
      if (holders < kRequestsPerSharedClient) return (*pool)[i];
      if (holders < fewest) {
        fewest = holders;
        best = i;
      }
    }
    return (*pool)[best];
  };
}

// Gives each lane a client bound to that lane's strand, so a request already running on the lane
// needs no change of strand to use it. Requests from any other executor share the fallback pool.
std::function<std::shared_ptr<http::HttpClient>(asio::any_io_executor)> lane_upstream_client(
    std::shared_ptr<const ConnectionLanes> lanes, asio::any_io_executor fallback) {
  auto clients = std::make_shared<std::vector<std::shared_ptr<http::HttpClient>>>();
  for (std::size_t i = 0; i < lanes->size(); ++i) {
    // Clients are added in lane order, because the index from `lane_of` is used directly to pick
    // one.
    clients->push_back(http::HttpClient::create_serial(asio::any_io_executor(lanes->strand(i))));
  }
  auto others = shared_upstream_client(std::move(fallback));
  // `lanes` is moved only now, after the loop above has used it; the capture keeps it alive for
  // later lookups.
  return [lanes = std::move(lanes), clients, others](const asio::any_io_executor& executor) {
    if (auto lane = lanes->lane_of(executor)) return (*clients)[*lane];
    return others(executor);
  };
}

// Works on a copy: `base` keeps its own handlers, and only the model relay is set in the new
// table.
std::shared_ptr<const RouteHandlers> route_handlers_with_relay(const RouteHandlers& base, RelaySettings settings) {
  auto handlers = std::make_shared<RouteHandlers>(base);
  handlers->model_relay = model_relay_handler(std::move(settings));
  return handlers;
}

}  // namespace vellumo::core::server::model_relay
