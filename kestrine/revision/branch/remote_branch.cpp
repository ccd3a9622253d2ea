// The branch look-ups that reach the remote revision service: a branch by id
// or by name, its latest revision, and the look-up of a branch specifier that
// chooses between the local stores and the remote.
#include <algorithm>
#include <optional>
#include <utility>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/transport/service_calls/service_calls.h"

namespace kestrine::revision::branch {
namespace {

// The default argument for `site` is evaluated where the function is called, so the error carries
// the caller's position. A wrapper that calls this without passing its own `site` on would report
// itself instead.
BranchError branch_not_found(std::string text, std::source_location site = std::source_location::current()) {
  return BranchError::make(error_set::BranchNotFound{std::move(text)}, site);
}

// Turns a TransportError into a BranchError under `message`. with_context works on a whole
// expected, so a failed one is built around the error and the wrapped error is moved out again. T
// just types that temporary and does not show in the result.
template <class T>
std::unexpected<BranchError> transport_failure(error_set::TransportError error, std::string_view message,
                                               std::source_location site = std::source_location::current()) {
  return std::unexpected(std::move(
      error_set::with_context<BranchError>(std::expected<T, error_set::TransportError>(std::unexpect, std::move(error)),
                                           message, site)
          .error()));
}

// A specifier is an id when it has 32 characters, two hex digits for each of 16 bytes, and
// context_from_hex accepts it. Everything else gives nullopt and is treated as a name by the
// look-ups, including a 32-character text that does not parse. A branch whose name reads as such
// an id is therefore looked up as an id.
std::optional<base::AddressContext> id_of_specifier(std::string_view specifier) {
  if (specifier.size() != 32) return std::nullopt;
  auto id = base::context_from_hex(specifier);
  if (!id) return std::nullopt;
  return *id;
}

// std::copy does no length check, so the wire id has to be at least as long as the bytes of the
// context. The same holds for the three copies in info_of, in the other direction.
transport::BranchId branch_id_of(const base::AddressContext& id) {
  transport::BranchId out{};
  std::copy(id.bytes.begin(), id.bytes.end(), out.begin());
  return out;
}

RemoteBranchInfo info_of(const transport::RemoteBranch& branch) {
  RemoteBranchInfo info;
  std::copy(branch.latest.begin(), branch.latest.end(), info.latest.bytes.begin());
  std::copy(branch.metadata.begin(), branch.metadata.end(), info.metadata.bytes.begin());
  std::copy(branch.id.begin(), branch.id.end(), info.id.bytes.begin());
  return info;
}

// What the service answered for one selector: the branch, or whether it
// said the branch does not exist, or another failure.
struct ServiceAnswer {
  // ask_branch sets exactly one of the three members. remote_branch relies on this: once not_found
  // and failure are ruled out, it dereferences `branch` without a test.
  std::optional<RemoteBranchInfo> branch;
  bool not_found = false;
  std::optional<error_set::TransportError> failure;
};

// The client is held by reference across the wait, so the caller has to keep its shared_ptr alive
// until the answer is in.
boost::asio::awaitable<ServiceAnswer> ask_branch(transport::RevisionClient& client, std::optional<base::AddressContext> id,
                                                 std::optional<std::string> name) {
  std::optional<transport::BranchId> wire_id;
  if (id) wire_id = branch_id_of(*id);
  auto asking = transport::service_calls().branch_get(client, wire_id, std::move(name));
  auto answer = co_await std::move(asking);
  ServiceAnswer out;
  if (!answer) {
    // NotFound is kept apart from the other failures so that remote_branch can report a missing
    // branch with the caller's text instead of as a transport problem.
    if (answer.error().holds<error_set::NotFound>()) {
      out.not_found = true;
    } else {
      out.failure = std::move(answer.error());
    }
    co_return out;
  }
  // A branch the service marks as deleted is answered like one that does not exist, so callers
  // need no test of their own.
  if (answer->deleted) {
    out.not_found = true;
    co_return out;
  }
  out.branch = info_of(*answer);
  // When the request was by id and the answer carries an all-zero id, the id asked for is filled
  // in. After a request by name there is nothing to fill in, and the zero id stays.
  if (id && std::all_of(out.branch->id.bytes.begin(), out.branch->id.bytes.end(), [](auto b) { return b == 0; })) {
    out.branch->id = *id;
  }
  co_return out;
}

// The remote's branch for one selector, the failures under the given
// connection and session contexts.
boost::asio::awaitable<BranchResult<RemoteBranchInfo>> remote_branch(const RepositoryContext& context,
                                                                    std::optional<base::AddressContext> id,
                                                                    std::optional<std::string> name,
                                                                    std::string not_found_text,
                                                                    std::string_view connection_context,
                                                                    std::string_view session_context) {
  // Connecting and making the client fail under separate contexts because callers word them
  // differently: lookup_remote_only passes two texts, the query functions pass the same one twice.
  auto connection = co_await remote::service_connection(context);
  if (!connection) co_return transport_failure<RemoteBranchInfo>(std::move(connection.error()), connection_context);
  auto opening = remote::revision_client_on(std::move(*connection), context);
  auto client = co_await std::move(opening);
  if (!client) co_return transport_failure<RemoteBranchInfo>(std::move(client.error()), session_context);
  auto asking = ask_branch(**client, id, std::move(name));
  ServiceAnswer answer = co_await std::move(asking);
  if (answer.not_found) co_return std::unexpected(branch_not_found(std::move(not_found_text)));
  if (answer.failure) {
    co_return transport_failure<RemoteBranchInfo>(std::move(*answer.failure), "Failed to get information from remote");
  }
  co_return *answer.branch;
}

constexpr std::string_view SERVICE_CONNECT = "Failed to connect to remote revision service";
constexpr std::string_view LOOKUP_UNAVAILABLE = "remote unavailable for branch lookup";

BranchLookup lookup_of(const RemoteBranchInfo& info, bool local) { return {info.id, info.latest, info.metadata, local}; }

// Sends exactly one selector: 32 hex digits go as an id, while a specifier such as "main" goes as
// a name. The specifier itself is also the text of the not-found error.
boost::asio::awaitable<BranchResult<BranchLookup>> lookup_remote_only(const RepositoryContext& context,
                                                                     const std::string& specifier) {
  const std::optional<base::AddressContext> id = id_of_specifier(specifier);
  std::optional<std::string> name;
  if (!id) name = specifier;
  auto asking = remote_branch(context, id, std::move(name), specifier, LOOKUP_UNAVAILABLE, SERVICE_CONNECT);
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(std::move(info.error()));
  co_return lookup_of(*info, false);
}

boost::asio::awaitable<BranchResult<BranchLookup>> lookup_local_only(const RepositoryContext& context,
                                                                    const std::string& specifier) {
  base::AddressContext id;
  if (auto given = id_of_specifier(specifier)) {
    id = *given;
  } else {
    auto mapped = co_await resolve_branch_name(context, specifier);
    if (!mapped) {
      // A name that does not exist is reported with the specifier as given; other failures keep
      // their cause and gain a context.
      if (mapped.error().holds<error_set::BranchNotFound>()) co_return std::unexpected(branch_not_found(specifier));
      co_return error_set::with_context<BranchError, BranchLookup>(
          BranchResult<BranchLookup>(std::unexpect, std::move(mapped.error())), "Failed to resolve branch name");
    }
    id = *mapped;
  }
  // The metadata decides whether the branch exists for this look-up: without it the look-up fails,
  // whereas a head that cannot be loaded further down leaves the latest revision as a default
  // Hash.
  auto metadata = co_await load_mutable_value(context, BRANCH_METADATA, id);
  if (!metadata) {
    co_return error_set::with_context<BranchError, BranchLookup>(
        BranchResult<BranchLookup>(std::unexpect, std::move(metadata.error())), "loading branch metadata locally");
  }
  auto head = co_await load_mutable_value(context, BRANCH_HEAD, id);
  auto checking = branch_name_moved(context, id, *metadata, std::nullopt);
  const bool moved = co_await std::move(checking);
  co_return BranchLookup{id, head ? *head : base::Hash{}, *metadata, true, moved};
}

// Tries the branch stores of the context first and turns to the remote for what they do not hold.
// The metadata is again the deciding part; a missing head alone does not send the look-up to the
// remote.
boost::asio::awaitable<BranchResult<BranchLookup>> lookup_default(const RepositoryContext& context,
                                                                 const std::string& specifier) {
  base::AddressContext id;
  if (auto given = id_of_specifier(specifier)) {
    id = *given;
  } else {
    auto resolved = co_await resolve_branch_id(context, specifier);
    if (!resolved) {
      // Without a remote configured a name unknown locally is simply not found.
      if (!remote_configured(context)) co_return std::unexpected(branch_not_found(specifier));
      co_return co_await lookup_remote_only(context, specifier);
    }
    id = *resolved;
  }
  auto metadata = co_await load_branch_metadata(context, id);
  if (metadata) {
    auto head = co_await load_branch_head(context, id);
    auto checking = branch_name_moved(context, id, *metadata, std::nullopt);
  const bool moved = co_await std::move(checking);
    co_return BranchLookup{id, head ? *head : base::Hash{}, *metadata, true, moved};
  }
  // An id is not refused here: with no metadata and no usable answer from the remote, it comes
  // back with default hashes and `local` false. Success therefore does not prove that the branch
  // exists. A name that neither side knows does fail, in the branch above.
  BranchLookup only_id{id, {}, {}, false};
  if (!remote_configured(context)) co_return only_id;
  auto remote = co_await query_remote_branch_info(context, id);
  if (!remote) co_return only_id;
  co_return lookup_of(*remote, false);
}

}  // namespace

// Judges by the state of the context and does not wait for a connection. A connection already in
// use counts as a remote even when the cell says there is none.
bool remote_configured(const RepositoryContext& context) {
  return !repository::connection_cell_is_no_remote(context) || context.remote_connection_if_used() != nullptr;
}

boost::asio::awaitable<BranchResult<RemoteBranchInfo>> query_remote_branch_info(const RepositoryContext& context,
                                                                               base::AddressContext branch) {
  auto asking = remote_branch(context, branch, std::nullopt, base::fmt_context(branch), SERVICE_CONNECT,
                              SERVICE_CONNECT);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<BranchResult<RemoteBranchInfo>> query_remote_branch_by_name(const RepositoryContext& context,
                                                                                  std::string name) {
  // Copied before `name` is moved into the call, since the same text has to name the branch in the
  // not-found error.
  std::string text = name;
  auto asking = remote_branch(context, std::nullopt, std::move(name), std::move(text), SERVICE_CONNECT,
                              SERVICE_CONNECT);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<BranchResult<base::Hash>> query_remote_branch(const RepositoryContext& context,
                                                                    base::AddressContext branch) {
  auto connection = co_await remote::service_connection(context);
  if (!connection) co_return transport_failure<base::Hash>(std::move(connection.error()), SERVICE_CONNECT);
  auto opening = remote::revision_client_on(std::move(*connection), context);
  auto client = co_await std::move(opening);
  if (!client) co_return transport_failure<base::Hash>(std::move(client.error()), SERVICE_CONNECT);
  auto asking = ask_branch(**client, branch, std::nullopt);
  ServiceAnswer answer = co_await std::move(asking);
  // An answer without a branch, a failed request included, becomes BranchNotFound here. Just the
  // connection and client steps above keep their transport error as the cause.
  if (!answer.branch) co_return std::unexpected(branch_not_found(base::fmt_context(branch)));
  co_return answer.branch->latest;
}

boost::asio::awaitable<BranchResult<BranchLookup>> lookup_branch_remote(const RepositoryContext& context,
                                                                       std::string specifier,
                                                                       BranchLookupOptions options) {
  // `remote` is tested first, so it wins when both options are set. With neither set,
  // lookup_default chooses.
  if (options.remote) co_return co_await lookup_remote_only(context, specifier);
  if (options.local) co_return co_await lookup_local_only(context, specifier);
  co_return co_await lookup_default(context, specifier);
}

}  // namespace kestrine::revision::branch
