/*
 * Carries out the branch and revision operations of one repository: each builds a request, awaits
 * one service call and converts the reply. The unary operations go through revision_call, which
 * also supplies the start line for the log, except revision_list, which builds its own attempt to
 * read a response header and writes no start line. branch_list does the same for a server stream.
 * Metadata is fetched from the client through a function or inside the attempt, so a refusal there
 * becomes the result of the attempt. The client is held by reference and must outlive the awaited
 * call.
 */
#include "kestrine/transport/grpc/revision_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/escaped.h"
#include "kestrine/base/log.h"
#include "kestrine/base/types.h"
#include "kestrine/proto/revision.grpc.pb.h"

namespace kestrine::transport {

namespace wire = kestrine::revision::v1;
namespace asio = boost::asio;

namespace {

using Done = std::function<void(::grpc::Status)>;
using Metadata = std::function<std::expected<grpc::CallMetadata, RemoteStatus>()>;

// Copies N bytes or none. For a 16-byte id, 15 bytes give all zero and 20 give the first 16, so
// zero is also how a missing or malformed field looks to the callers below.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_from_bytes(const std::string& bytes) {
  std::array<std::uint8_t, N> out{};
  if (bytes.size() >= N) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
  }
  return out;
}

// The string is always N bytes long, zeros included, so an all-zero hash is sent as N zero bytes
// and not as an empty field.
template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return base::fmt_hex(std::span<const std::uint8_t>(bytes));
}

// Tells an id the server left out or sent short, which fixed_from_bytes reads as zero, from a
// usable one; branch_get relies on this.
bool is_zero(const BranchId& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

std::string optional_id_text(const std::optional<BranchId>& id) {
  return id ? fmt::format("Some({})", hex(*id)) : std::string("None");
}

// A name that was given but is empty still shows as Some(...), so the log keeps it apart from no
// name at all.
std::string optional_name_text(const std::optional<std::string>& name) {
  return name ? fmt::format("Some({})", vellumo::common::text::quoted_with_escapes(*name)) : std::string("None");
}

// The closure owns its text and does not consume it, so it can run once per attempt and write the
// same line each time. The text is passed as an argument to "{}" and not as the format itself: a
// branch name with braces, or the braces of branch_point_debug, would otherwise be read as
// placeholders.
std::function<void()> log_line(std::string text) {
  return [text = std::move(text)] { base::kestrine_log(base::LogLevel::Debug, REVISION_LOG_TARGET, "{}", text); };
}

// The metadata is produced when this function is called, not when it is made. These calls take the
// client's repository metadata, which repository_text's identifier in the log matches only as far
// as both come from the same client.
Metadata metadata_of(RevisionClient& client) {
  return [&client] { return client.repository_metadata(); };
}

std::string repository_text(const RevisionClient& client) { return hex(client.repository_id()); }

// One unary revision-service call, its start line written once per attempt.
template <class Request, class Response, class Invoke>
asio::awaitable<TransportOutcome<Response>> revision_call(RevisionClient& client, Request request, Invoke invoke,
                                                         std::string start_line,
                                                         std::function<void(const ::grpc::ClientContext&)> inspect = {}) {
  // The two callbacks go to different places: inspect travels with the attempt, where it can see
  // the call's ClientContext, while the log line goes to service_call, which runs the attempts.
  auto attempt = grpc::unary_attempt<wire::RevisionService, Request, Response>(std::move(request),
                                                                              metadata_of(client), invoke,
                                                                              std::move(inspect));
  auto on_attempt = log_line(std::move(start_line));
  auto call = grpc::service_call<Response>(client, std::move(attempt), grpc::CallKind::Service,
                                           std::move(on_attempt));
  auto reply = co_await std::move(call);
  co_return reply;
}

}  // namespace

// Doubled braces are fmt's escape for single ones, so the text reads BranchPoint { branch: <hex>,
// revision: <hex> }.
std::string branch_point_debug(const BranchPoint& point) {
  return fmt::format("BranchPoint {{ branch: {}, revision: {} }}", hex(point.branch), hex(point.revision));
}

BranchPoint branch_point_from_proto(const wire::BranchPoint& point) {
  return BranchPoint{fixed_from_bytes<16>(point.branch_id()), fixed_from_bytes<32>(point.revision_signature())};
}

// The stack keeps the order of the message. A point with short bytes is kept as a zero id or hash
// rather than dropped, so the number of points always matches what was received.
RemoteBranchEntry branch_entry_from_proto(const wire::Branch& branch) {
  RemoteBranchEntry out;
  out.id = fixed_from_bytes<16>(branch.id());
  out.name = branch.name();
  out.category = branch.category();
  out.creator = branch.creator();
  out.created = branch.created();
  out.latest = fixed_from_bytes<32>(branch.latest());
  out.stack.reserve(static_cast<std::size_t>(branch.stack_size()));
  for (const auto& point : branch.stack()) {
    out.stack.push_back(branch_point_from_proto(point));
  }
  return out;
}

RemoteRevision remote_revision_from_proto(const wire::RevisionItem& item) {
  return RemoteRevision{item.number(), fixed_from_bytes<32>(item.signature()), fixed_from_bytes<32>(item.metadata()),
                        item.state()};
}

// The id takes precedence and the name is then not sent. With neither, the request carries an
// empty name: there is no check here, and the server decides the answer.
wire::BranchGetRequest branch_get_request(const std::optional<BranchId>& id, const std::optional<std::string>& name) {
  wire::BranchGetRequest request;
  if (id) {
    request.set_id(bytes_of(*id));
  } else {
    request.set_name(name.value_or(std::string()));
  }
  return request;
}

wire::RevisionListRequest revision_list_request(const RevisionListQuery& query) {
  wire::RevisionListRequest request;
  if (const auto* by_number = std::get_if<BranchNumberQuery>(&query)) {
    // mutable_branch_revision creates the submessage and marks it present, so a query for number 0
    // still reaches the server as a query by branch and number.
    auto* start = request.mutable_branch_revision();
    start->set_branch_id(bytes_of(by_number->branch));
    start->set_number(by_number->number);
  } else {
    // std::get throws when the variant holds something else, so a further kind of query needs its
    // own case before this one.
    request.set_signature(bytes_of(std::get<SignatureQuery>(query).signature));
  }
  return request;
}

// One byte outside tab and 0x20 to 0x7e turns the whole value into "unknown": "fast" stays as it
// is, while "fast\n" does not, so a header cannot break the log line in two. An empty value
// passes, as all_of holds for no characters.
std::string strategy_text(std::string_view value) {
  const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
  return printable ? std::string(value) : std::string("unknown");
}

RevisionCall<Hash32> branch_create(RevisionClient& client, BranchId id, std::string name, std::string category,
                                   std::string creator, std::vector<BranchPoint> stack) {
  wire::BranchCreateRequest request;
  request.set_id(bytes_of(id));
  // Copied, not moved, because the start line below still needs the name.
  request.set_name(name);
  request.set_creator(creator);
  request.set_category(category);
  std::string stack_text = "[";
  // One pass fills both the request and its log text, which keeps them in the same order. Two
  // points P and Q give "[P, Q]"; an empty stack gives "[]".
  for (std::size_t i = 0; i < stack.size(); ++i) {
    auto* point = request.add_stack();
    point->set_branch_id(bytes_of(stack[i].branch));
    point->set_revision_signature(bytes_of(stack[i].revision));
    stack_text += (i == 0 ? "" : ", ") + branch_point_debug(stack[i]);
  }
  stack_text += "]";
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchCreateRequest* sent,
                   wire::BranchCreateResponse* received, Done done) {
    stub.BranchCreate(context, sent, received, std::move(done));
  };
  std::string line = fmt::format("Creating remote branch {} ({}) with stack {}", name, hex(id), stack_text);
  auto call = revision_call<wire::BranchCreateRequest, wire::BranchCreateResponse>(
      client, std::move(request), invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Reading latest from an absent branch would give a zero hash that looks like a valid result, so
  // the gap is reported as an error.
  if (!reply->has_branch()) {
    co_return std::unexpected(transport_error_internal("BranchCreate response missing branch"));
  }
  co_return fixed_from_bytes<32>(reply->branch().latest());
}

// Success carries no value and the reply is not looked at; deleting is confirmed by the status
// alone.
RevisionCall<void> branch_delete(RevisionClient& client, BranchId id) {
  wire::BranchDeleteRequest request;
  request.set_id(bytes_of(id));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchDeleteRequest* sent,
                   wire::BranchDeleteResponse* received, Done done) {
    stub.BranchDelete(context, sent, received, std::move(done));
  };
  std::string line = fmt::format("Deleting remote branch {}", hex(id));
  auto call = revision_call<wire::BranchDeleteRequest, wire::BranchDeleteResponse>(
      client, std::move(request), invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return TransportOutcome<void>{};
}

RevisionCall<RemoteBranch> branch_get(RevisionClient& client, std::optional<BranchId> id,
                                      std::optional<std::string> name) {
  // Built before the call because it serves twice: as the start line of each attempt and as the
  // opening of the completion line.
  const std::string query = fmt::format("Query branch: id[{}] / name[{}] in repository {}", optional_id_text(id),
                                        optional_name_text(name), repository_text(client));
  auto request = branch_get_request(id, name);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchGetRequest* sent,
                   wire::BranchGetResponse* received, Done done) {
    stub.BranchGet(context, sent, received, std::move(done));
  };
  // A copy, since revision_call takes over its line while query is needed again after the reply.
  std::string line = query;
  auto call = revision_call<wire::BranchGetRequest, wire::BranchGetResponse>(client, std::move(request),
                                                                            invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Unlike an absent repository in repository_get, an absent branch in a successful reply is an
  // internal error, not NotFound.
  if (!reply->has_branch()) {
    co_return std::unexpected(transport_error_internal("BranchGet response missing branch"));
  }
  const wire::Branch& branch = reply->branch();
  RemoteBranch out;
  out.id = fixed_from_bytes<16>(branch.id());
  // When the reply has no usable id, the one asked for is filled in. After a lookup by name there
  // is nothing to fill in, and the id stays zero, so callers that look up by name may see a zero
  // id.
  if (is_zero(out.id) && id) {
    out.id = *id;
  }
  out.latest = fixed_from_bytes<32>(branch.latest());
  out.metadata = fixed_from_bytes<32>(branch.metadata());
  out.deleted = branch.deleted();
  // Written once, after success, while the start line is written per attempt: a call that succeeds
  // on its second attempt logs two start lines and one completion.
  base::kestrine_log(base::LogLevel::Debug, REVISION_LOG_TARGET, "{} complete: ID {} latest {} metadata {}", query,
                     hex(out.id), hex(out.latest), hex(out.metadata));
  co_return out;
}

// The two flags are passed to the server as given and do not appear in the log line.
RevisionCall<BranchPushOutcome> branch_push(RevisionClient& client, BranchId branch, Hash32 revision, bool first_flag,
                                            bool second_flag) {
  wire::BranchPushRequest request;
  request.set_branch_id(bytes_of(branch));
  request.set_revision_signature(bytes_of(revision));
  request.set_first_flag(first_flag);
  request.set_second_flag(second_flag);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchPushRequest* sent,
                   wire::BranchPushResponse* received, Done done) {
    stub.BranchPush(context, sent, received, std::move(done));
  };
  std::string line = fmt::format("Pushing branch: {} at {}", hex(branch), hex(revision));
  auto call = revision_call<wire::BranchPushRequest, wire::BranchPushResponse>(client, std::move(request),
                                                                              invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  BranchPushOutcome out;
  // Revision and number come from the reply, not from the argument, so callers should go on with
  // these values rather than with the revision they pushed.
  out.revision = fixed_from_bytes<32>(reply->revision_signature());
  out.revision_number = reply->revision_number();
  out.fast_forward_merged = reply->fast_forward_merged();
  // The presence test comes first because mutable_message would itself mark the field as set.
  // Without a message, out.message keeps its default. The text is moved out, which is fine as the
  // reply is not used again.
  if (reply->has_message()) {
    out.message = std::move(*reply->mutable_message());
  }
  co_return out;
}

RevisionCall<std::vector<RemoteBranchEntry>> branch_list(RevisionClient& client) {
  using Messages = std::vector<wire::BranchListResponse>;
  // The attempt is a plain lambda returning a helper's awaitable, so each invocation asks the
  // client for metadata anew and starts with an empty request on the channel it is handed.
  grpc::CallAttempt<Messages> attempt = [&client](std::shared_ptr<::grpc::Channel> channel)
      -> asio::awaitable<std::expected<Messages, RemoteStatus>> {
    auto metadata = client.repository_metadata();
    // A refusal ends the attempt before the channel is used, and service_call receives it as it
    // would a status from the server.
    if (!metadata) {
      return grpc::refused_call<Messages>(std::move(metadata.error()));
    }
    auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchListRequest* sent,
                     ::grpc::ClientReadReactor<wire::BranchListResponse>* reactor) {
      stub.BranchList(context, sent, reactor);
    };
    return grpc::stub_server_stream<wire::RevisionService, wire::BranchListRequest, wire::BranchListResponse>(
        std::move(channel), wire::BranchListRequest(), std::move(*metadata), invoke);
  };
  auto on_attempt = log_line("List branches");
  auto call = grpc::service_call<Messages>(client, std::move(attempt), grpc::CallKind::Service,
                                           std::move(on_attempt));
  // Resumes with every message of the stream or with an error, so the loop below never sees a
  // partial list.
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::vector<RemoteBranchEntry> out;
  // Room for the largest possible result; messages without a branch are skipped, so the list can
  // be shorter than the stream.
  out.reserve(reply->size());
  for (const auto& message : *reply) {
    if (message.has_branch()) {
      out.push_back(branch_entry_from_proto(message.branch()));
    }
  }
  co_return out;
}

RevisionCall<RevisionPage> revision_list(RevisionClient& client, RevisionListQuery query) {
  auto request = revision_list_request(query);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RevisionListRequest* sent,
                   wire::RevisionListResponse* received, Done done) {
    stub.RevisionList(context, sent, received, std::move(done));
  };
  // Runs with the call's context, the only place the response headers can be read, since the reply
  // message does not carry them. A missing header is normal and just leaves no line in the log;
  // the result of the call does not depend on it.
  std::function<void(const ::grpc::ClientContext&)> inspect = [](const ::grpc::ClientContext& context) {
    const auto& headers = context.GetServerInitialMetadata();
    auto found = headers.find(std::string(REVISION_LIST_STRATEGY_HEADER));
    if (found == headers.end()) {
      return;
    }
    // gRPC's header values are not null-terminated, so the view is built from pointer and length.
    base::kestrine_log(base::LogLevel::Debug, REVISION_LOG_TARGET, "Revision list strategy: {}",
                       strategy_text(std::string_view(found->second.data(), found->second.size())));
  };
  auto attempt = grpc::unary_attempt<wire::RevisionService, wire::RevisionListRequest, wire::RevisionListResponse>(
      std::move(request), metadata_of(client), invoke, std::move(inspect));
  // No log callback is passed, which is why this call does not use revision_call.
  auto call = grpc::service_call<wire::RevisionListResponse>(client, std::move(attempt),
                                                             grpc::CallKind::Service);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  RevisionPage page;
  page.items.reserve(static_cast<std::size_t>(reply->items_size()));
  for (const auto& item : reply->items()) {
    page.items.push_back(remote_revision_from_proto(item));
  }
  // Either signature reads as zero when the server sent none, so zero means no usable signature in
  // that direction.
  page.signature_forward = fixed_from_bytes<32>(reply->signature_forward());
  page.signature_backward = fixed_from_bytes<32>(reply->signature_backward());
  co_return page;
}

RevisionCall<Hash32> branch_metadata_get(RevisionClient& client, BranchId id) {
  wire::BranchMetadataGetRequest request;
  request.set_id(bytes_of(id));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchMetadataGetRequest* sent,
                   wire::BranchMetadataGetResponse* received, Done done) {
    stub.BranchMetadataGet(context, sent, received, std::move(done));
  };
  std::string line = fmt::format("Getting branch metadata for {}", hex(id));
  auto call = revision_call<wire::BranchMetadataGetRequest, wire::BranchMetadataGetResponse>(
      client, std::move(request), invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // A branch whose hash is absent or short in the reply yields a successful zero hash, not an
  // error.
  co_return fixed_from_bytes<32>(reply->metadata());
}

RevisionCall<MetadataSetOutcome> branch_metadata_set(RevisionClient& client, BranchId id, Hash32 expected,
                                                     Hash32 metadata) {
  wire::BranchMetadataSetRequest request;
  request.set_id(bytes_of(id));
  request.set_expected(bytes_of(expected));
  request.set_metadata(bytes_of(metadata));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::BranchMetadataSetRequest* sent,
                   wire::BranchMetadataSetResponse* received, Done done) {
    stub.BranchMetadataSet(context, sent, received, std::move(done));
  };
  std::string line = fmt::format("Setting branch metadata for {}", hex(id));
  auto call = revision_call<wire::BranchMetadataSetRequest, wire::BranchMetadataSetResponse>(
      client, std::move(request), invoke, std::move(line));
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // The server's hash decides the outcome. If it equals the requested one the first field is true;
  // otherwise it is false and the second field tells what the server holds out as the current
  // value, so a caller can tell a lost update from a failed call. The expected hash plays no part
  // in this comparison.
  const Hash32 reported = fixed_from_bytes<32>(reply->metadata());
  co_return MetadataSetOutcome{reported == metadata, reported};
}

}  // namespace kestrine::transport
