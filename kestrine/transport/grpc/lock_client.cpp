/*
 * Locks, queries and releases resources through the lock service, converting between the program's
 * types and the wire messages. Each public coroutine builds its request, supplies a small lambda
 * naming the stub method and hands both to lock_call, which adds the client's metadata and a log
 * line and runs the call through service_call. A failed call returns its error unchanged; a reply
 * is copied into plain vectors. The client is passed by reference throughout and must outlive the
 * call.
 */
#include "kestrine/transport/grpc/lock_client.h"

#include <algorithm>

#include "kestrine/base/log.h"
#include "kestrine/proto/lock.grpc.pb.h"

namespace kestrine::transport {

namespace wire = quorvil::lock;
namespace asio = boost::asio;

namespace {

// Copies the first N bytes and drops the rest; input shorter than N gives all zeros, not a partial
// copy. With N = 16, 20 bytes yield the first 16, while 15 bytes yield 16 zeros. Checking the size
// first keeps copy_n from reading past the end.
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

// A template so that it takes the repeated field of any request. It appends in input order, keeps
// duplicates and adds nothing for an empty vector.
template <class List>
void add_resources(List* out, const std::vector<ResourceInfo>& resources) {
  for (const ResourceInfo& resource : resources) {
    *out->Add() = resource_to_wire(resource);
  }
}

template <class Locks>
std::vector<LockInfo> locks_from_wire(const Locks& locks) {
  std::vector<LockInfo> out;
  out.reserve(static_cast<std::size_t>(locks.size()));
  for (const wire::Lock& lock : locks) {
    out.push_back(lock_from_wire(lock));
  }
  return out;
}

// The returned callable holds a view, not a copy, so the text must outlive it. The texts passed in
// this file are constants built from string literals.
std::function<void()> log_line(std::string_view text) {
  return [text] { base::kestrine_log(base::LogLevel::Debug, LOCK_LOG_TARGET, "{}", text); };
}

// Metadata is asked for when the callable runs, not when it is made, and a failure to get it comes
// back as a RemoteStatus. The client is captured by reference.
std::function<std::expected<grpc::CallMetadata, RemoteStatus>()> metadata_of(LockClient& client) {
  return [&client] { return client.repository_metadata(); };
}

// One lock-service call: its request, the stub method, the log line.
template <class Request, class Response, class Invoke>
asio::awaitable<TransportOutcome<Response>> lock_call(LockClient& client, Request request, Invoke invoke,
                                                     std::string_view text) {
  // The request moves into the attempt, which service_call then drives, so the caller's message
  // must not be used after this. Request and Response are named by the caller, while Invoke is
  // deduced from its lambda.
  auto attempt = grpc::unary_attempt<wire::LockService, Request, Response>(std::move(request), metadata_of(client),
                                                                          invoke);
  auto on_attempt = log_line(text);
  auto call = grpc::service_call<Response>(client, std::move(attempt), grpc::CallKind::Service,
                                           std::move(on_attempt));
  auto reply = co_await std::move(call);
  co_return reply;
}

constexpr std::string_view LOCKING = "Locking resources";
constexpr std::string_view QUERYING = "Querying resources";
constexpr std::string_view FETCHING_STATUS = "Fetching resource lock status";
constexpr std::string_view RELEASING = "Releasing resources";

using Done = std::function<void(::grpc::Status)>;


}  // namespace

wire::Resource resource_to_wire(const ResourceInfo& resource) {
  wire::Resource out;
  out.set_branch(bytes_of(resource.branch));
  out.set_hash(bytes_of(resource.hash));
  out.set_description(resource.description);
  return out;
}

// The wire carries the branch and hash as byte strings of free length; they become exactly 16 and
// 32 bytes here under the rules of fixed_from_bytes.
ResourceInfo resource_from_wire(const wire::Resource& resource) {
  return ResourceInfo{fixed_from_bytes<16>(resource.branch()), fixed_from_bytes<32>(resource.hash()),
                      resource.description()};
}

LockInfo lock_from_wire(const wire::Lock& lock) {
  LockInfo out;
  // A lock without a resource keeps the default one in LockInfo instead of failing the whole
  // reply.
  if (lock.has_resource()) {
    out.resource = resource_from_wire(lock.resource());
  }
  out.owner = lock.owner();
  if (lock.has_locked_at()) {
    const auto& at = lock.locked_at();
    // Seconds and nanoseconds become milliseconds, and any part below one millisecond is cut off:
    // 5 s and 250,900,000 ns give 5000 + 250 = 5250. Widening to 64 bits before multiplying keeps
    // present-day times from overflowing 32 bits.
    out.locked_at = static_cast<std::uint64_t>(at.seconds()) * 1000 + static_cast<std::uint64_t>(at.nanos()) / 1'000'000;
  }
  return out;
}

asio::awaitable<TransportOutcome<std::vector<LockInfo>>> lock_resources(LockClient& client,
                                                                       std::vector<ResourceInfo> resources,
                                                                       std::optional<std::string> owner) {
  // An owner that is given selects the AdminLock method, which carries that name; without one, the
  // plain Lock request has no owner field set. An owner holding an empty string still takes the
  // admin path, as the test is for presence.
  if (owner) {
    wire::AdminLockRequest request;
    add_resources(request.mutable_resources(), resources);
    request.set_owner(*owner);
    // The stub is taken as auto so that the lambda needn't name its type. It captures nothing:
    // request, response and context come in as arguments, and done must be passed on for the call
    // to complete.
    auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::AdminLockRequest* sent,
                     wire::AdminLockResponse* received, Done done) {
      stub.AdminLock(context, sent, received, std::move(done));
    };
    auto call = lock_call<wire::AdminLockRequest, wire::AdminLockResponse>(client, std::move(request),
                                                                          invoke, LOCKING);
    auto reply = co_await std::move(call);
    if (!reply) {
      co_return std::unexpected(std::move(reply.error()));
    }
    co_return locks_from_wire(reply->locks());
  }
  wire::LockRequest request;
  add_resources(request.mutable_resources(), resources);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::LockRequest* sent,
                   wire::LockResponse* received, Done done) { stub.Lock(context, sent, received, std::move(done)); };
  auto call = lock_call<wire::LockRequest, wire::LockResponse>(client, std::move(request), invoke, LOCKING);
  auto reply =
      co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return locks_from_wire(reply->locks());
}

asio::awaitable<TransportOutcome<std::vector<LockInfo>>> query_locks(LockClient& client,
                                                                    std::optional<std::array<std::uint8_t, 16>> branch,
                                                                    std::optional<std::string> first_filter,
                                                                    std::optional<std::string> second_filter) {
  wire::QueryRequest request;
  // Conditions that are absent are left unset in the request, so with all three absent an empty
  // query is sent.
  if (branch) {
    request.set_branch(bytes_of(*branch));
  }
  if (first_filter) {
    request.set_first_filter(*first_filter);
  }
  if (second_filter) {
    request.set_second_filter(*second_filter);
  }
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::QueryRequest* sent,
                   wire::QueryResponse* received, Done done) { stub.Query(context, sent, received, std::move(done)); };
  auto call = lock_call<wire::QueryRequest, wire::QueryResponse>(client, std::move(request), invoke,
                                                                QUERYING);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return locks_from_wire(reply->result());
}

// Takes the locks from the reply as they come: nothing here matches them to the requested
// resources, so a caller shouldn't pair the two lists by index.
asio::awaitable<TransportOutcome<std::vector<LockInfo>>> lock_status(LockClient& client,
                                                                    std::vector<ResourceInfo> resources) {
  wire::StatusRequest request;
  add_resources(request.mutable_resources(), resources);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::StatusRequest* sent,
                   wire::StatusResponse* received, Done done) { stub.Status(context, sent, received, std::move(done)); };
  auto call = lock_call<wire::StatusRequest, wire::StatusResponse>(client, std::move(request), invoke,
                                                                  FETCHING_STATUS);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  co_return locks_from_wire(reply->locks());
}

asio::awaitable<TransportOutcome<std::vector<ResourceInfo>>> unlock_resources(LockClient& client,
                                                                             std::vector<ResourceInfo> resources) {
  wire::UnlockRequest request;
  add_resources(request.mutable_resources(), resources);
  auto invoke = [](auto& stub, ::grpc::ClientContext* context, const wire::UnlockRequest* sent,
                   wire::UnlockResponse* received, Done done) { stub.Unlock(context, sent, received, std::move(done)); };
  auto call = lock_call<wire::UnlockRequest, wire::UnlockResponse>(client, std::move(request), invoke,
                                                                  RELEASING);
  auto reply = co_await std::move(call);
  if (!reply) {
    co_return std::unexpected(std::move(reply.error()));
  }
  // Built from the reply, not from the request, so the caller learns which resources the server
  // named. Comparing this list with the one sent shows those it left out.
  std::vector<ResourceInfo> out;
  out.reserve(static_cast<std::size_t>(reply->resources().size()));
  for (const wire::Resource& resource : reply->resources()) {
    out.push_back(resource_from_wire(resource));
  }
  co_return out;
}

}  // namespace kestrine::transport
