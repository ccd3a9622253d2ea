/*
 * Turns each repository operation into a protobuf request, runs it against the service and turns
 * the reply back into the program's own types. The unary operations share repository_call, which
 * joins the request, the user metadata and a small lambda naming the stub method into one attempt
 * for service_call. The list is a server stream, so it builds its attempt by hand. Errors of the
 * call are passed on unchanged, and a reply is read only after the call has succeeded. The client
 * is held by reference, so it must outlive the awaited call.
 */
#include "kestrine/transport/grpc/repository_client.h"

#include <algorithm>

#include "kestrine/proto/repository.grpc.pb.h"

namespace kestrine::transport {

namespace wire = kestrine::repository::v1;
namespace asio = boost::asio;

namespace {

using Done = std::function<void(::grpc::Status)>;

// All or nothing: with N = 32, a field of 31 bytes leaves the array zero rather than partly
// filled, and one of 40 bytes gives its first 32. The caller cannot tell a short field from one
// that really holds zeros.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_from_bytes(const std::string& bytes) {
  std::array<std::uint8_t, N> out{};
  if (bytes.size() >= N) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes.data()), N, out.begin());
  }
  return out;
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Gives a function rather than ready metadata, so the token is looked up when the function is
// called and a refusal surfaces there. The captured reference ties the function to the client's
// lifetime.
std::function<std::expected<grpc::CallMetadata, RemoteStatus>()> metadata_of(RepositoryClient& client) {
  return [&client] { return client.user_metadata(); };
}

// Response cannot be deduced, so callers name both message types. The request is moved into the
// attempt, which owns it from then on.
template <class Request, class Response, class Invoke>
asio::awaitable<TransportOutcome<Response>> repository_call(RepositoryClient& client, Request request,
                                                           Invoke invoke) {
  auto attempt = grpc::unary_attempt<wire::RepositoryService, Request, Response>(std::move(request),
                                                                                metadata_of(client), invoke);
  auto call = grpc::service_call<Response>(client, std::move(attempt), grpc::CallKind::Service);
  auto reply = co_await std::move(call);
  co_return reply;
}

}  // namespace

RemoteRepository repository_from_proto(const wire::Repository& repository) {
  return RemoteRepository{repository.name(), fixed_from_bytes<16>(repository.id()),
                          fixed_from_bytes<32>(repository.metadata())};
}

// The result is what the server reports, not an echo of the arguments: name, id and metadata are
// all read from the reply.
RepositoryCall<RemoteRepository> repository_create(RepositoryClient& client, RepositoryId id, std::string name,
                                                   std::string description, BranchId default_branch_id,
                                                   std::string default_branch_name, std::string creator,
                                                   std::uint64_t) {
  wire::RepositoryCreateRequest request;
  request.set_id(bytes_of(id));
  request.set_name(std::move(name));
  request.set_description(std::move(description));
  request.set_default_branch_id(bytes_of(default_branch_id));
  request.set_default_branch_name(std::move(default_branch_name));
  request.set_creator(std::move(creator));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryCreateRequest* sent,
                   wire::RepositoryCreateResponse* received, Done done) {
    stub.RepositoryCreate(context, sent, received, std::move(done));
  };
  auto call = repository_call<wire::RepositoryCreateRequest, wire::RepositoryCreateResponse>(
      client, std::move(request), invoke);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // A successful status alone is not enough. Without this check an absent message would read as
  // protobuf defaults and come back as a repository with an empty name and a zero id.
  if (!reply->has_repository()) {
    co_return std::unexpected(transport_error_internal("RepositoryCreate response missing repository"));
  }
  co_return repository_from_proto(reply->repository());
}

// Nothing in the reply is read; the call's success is the whole answer.
RepositoryCall<void> repository_delete(RepositoryClient& client, RepositoryId id) {
  wire::RepositoryDeleteRequest request;
  request.set_id(bytes_of(id));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryDeleteRequest* sent,
                   wire::RepositoryDeleteResponse* received, Done done) {
    stub.RepositoryDelete(context, sent, received, std::move(done));
  };
  auto call = repository_call<wire::RepositoryDeleteRequest, wire::RepositoryDeleteResponse>(
      client, std::move(request), invoke);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return TransportOutcome<void>{};
}

RepositoryCall<RemoteRepository> repository_get(RepositoryClient& client, std::optional<RepositoryId> id,
                                                std::optional<std::string> name) {
  // An asio awaitable starts when it is awaited, so this refusal too reaches the caller through
  // co_await, not at the moment of the call.
  if (!id && !name) {
    co_return std::unexpected(transport_error_internal(std::string(NO_QUERY_PARAMETERS)));
  }
  wire::RepositoryGetRequest request;
  // The id wins when both are given; the name is then neither sent nor compared with the
  // repository found.
  if (id) {
    request.set_id(bytes_of(*id));
  } else {
    request.set_name(*name);
  }
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryGetRequest* sent,
                   wire::RepositoryGetResponse* received, Done done) {
    stub.RepositoryGet(context, sent, received, std::move(done));
  };
  auto call = repository_call<wire::RepositoryGetRequest, wire::RepositoryGetResponse>(
      client, std::move(request), invoke);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // For a lookup an absent repository is an ordinary answer, so it gets its own error kind, while
  // repository_create reports the same gap as an internal error.
  if (!reply->has_repository()) {
    co_return std::unexpected(TransportError::make(error_set::NotFound{}));
  }
  co_return repository_from_proto(reply->repository());
}

RepositoryCall<std::vector<RemoteRepository>> repository_list(RepositoryClient& client) {
  using Messages = std::vector<wire::RepositoryListResponse>;
  // This lambda is not a coroutine: it returns the awaitable made by a helper. The metadata is
  // therefore read as soon as service_call invokes the attempt, before anything is awaited, and is
  // read afresh on each invocation.
  grpc::CallAttempt<Messages> attempt = [&client](std::shared_ptr<::grpc::Channel> channel)
      -> asio::awaitable<std::expected<Messages, RemoteStatus>> {
    auto metadata = client.user_metadata();
    // The refusal is wrapped in the same awaitable type as the stream, so service_call sees it as
    // the outcome of the attempt. The channel is not used.
    if (!metadata) {
      return grpc::refused_call<Messages>(std::move(metadata.error()));
    }
    auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryListRequest* sent,
                     ::grpc::ClientReadReactor<wire::RepositoryListResponse>* reactor) {
      stub.RepositoryList(context, sent, reactor);
    };
    return grpc::stub_server_stream<wire::RepositoryService, wire::RepositoryListRequest, wire::RepositoryListResponse>(
        std::move(channel), wire::RepositoryListRequest(), std::move(*metadata), invoke);
  };
  auto call = grpc::service_call<Messages>(client, std::move(attempt), grpc::CallKind::Service);
  // The whole stream is gathered before any message is converted, so a failed call gives an error
  // and no partial list.
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  std::vector<RemoteRepository> out;
  // An upper bound, since messages without a repository are skipped: three messages of which one
  // is empty give two entries, in the order received.
  out.reserve(reply->size());
  for (const auto& message : *reply) {
    if (message.has_repository()) {
      out.push_back(repository_from_proto(message.repository()));
    }
  }
  co_return out;
}

RepositoryCall<Hash32> repository_metadata_get(RepositoryClient& client, RepositoryId id) {
  wire::RepositoryMetadataGetRequest request;
  request.set_id(bytes_of(id));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryMetadataGetRequest* sent,
                   wire::RepositoryMetadataGetResponse* received, Done done) {
    stub.RepositoryMetadataGet(context, sent, received, std::move(done));
  };
  auto call = repository_call<wire::RepositoryMetadataGetRequest, wire::RepositoryMetadataGetResponse>(
      client, std::move(request), invoke);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // An absent or short hash is not an error here; it comes back as a successful all-zero hash.
  co_return fixed_from_bytes<32>(reply->metadata());
}

// The expected hash is only passed on to the server; nothing here compares it with the current
// one.
RepositoryCall<MetadataSetOutcome> repository_metadata_set(RepositoryClient& client, RepositoryId id, Hash32 expected,
                                                           Hash32 metadata) {
  wire::RepositoryMetadataSetRequest request;
  request.set_id(bytes_of(id));
  request.set_expected(bytes_of(expected));
  request.set_metadata(bytes_of(metadata));
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::RepositoryMetadataSetRequest* sent,
                   wire::RepositoryMetadataSetResponse* received, Done done) {
    stub.RepositoryMetadataSet(context, sent, received, std::move(done));
  };
  auto call = repository_call<wire::RepositoryMetadataSetRequest, wire::RepositoryMetadataSetResponse>(
      client, std::move(request), invoke);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Whether the new hash was taken is judged by the hash the server reports. Asking for A and
  // being told B gives {false, B}: a successful call whose outcome carries the reported value. A
  // short reply reads as zero and so matches only a request to set zero.
  const Hash32 reported = fixed_from_bytes<32>(reply->metadata());
  co_return MetadataSetOutcome{reported == metadata, reported};
}

}  // namespace kestrine::transport
