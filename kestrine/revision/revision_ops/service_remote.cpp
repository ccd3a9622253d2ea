// The revision operations' remote over the repository's own connection: the
// remote revision service reached through the transport's revision client.
#include <algorithm>
#include <memory>
#include <utility>

#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/branch/remote_service.h"
#include "kestrine/revision/revision_ops/ops_detail.h"
#include "kestrine/revision/revision_ops/revision_ops.h"
#include "kestrine/transport/connection/connection.h"
#include "kestrine/transport/grpc/revision_client.h"

namespace kestrine::revision::revision_ops {
namespace {

using detail::passed;

// Copies every byte of the wire hash, so `base::Hash` must have room for at least as many bytes as
// `Hash32`. An all-zero input stays a zero hash, which `list_of` relies on for the continuation.
base::Hash hash_of(const transport::Hash32& bytes) {
  base::Hash hash;
  std::copy(bytes.begin(), bytes.end(), hash.bytes.begin());
  return hash;
}

// Entries keep the order of the page. Any ordering the interface promises is up to the calling
// method: `revision_numbered` sorts afterwards, `history_ending_at` hands the order on as
// received.
RemoteRevisionList list_of(transport::RevisionPage&& page) {
  RemoteRevisionList list;
  list.entries.reserve(page.items.size());
  for (auto& item : page.items) {
    RemoteRevisionEntry entry;
    entry.number = item.number;
    entry.signature = hash_of(item.signature);
    entry.state_header.assign(item.state.begin(), item.state.end());
    list.entries.push_back(std::move(entry));
  }
  // Converted even when no entries came back; a zero value tells the caller that the line ends
  // here.
  list.continuation = hash_of(page.signature_backward);
  return list;
}

// Holds only the shared context, which it keeps alive. Each call asks the context for its
// connection or client again, so no call depends on an earlier `connect`. The repository argument
// of the queries is ignored: the context decides which repository is asked.
class ServiceRemoteRevisions final : public RemoteRevisions {
 public:
  explicit ServiceRemoteRevisions(std::shared_ptr<repository::RepositoryContext> context)
      : context_(std::move(context)) {}

  boost::asio::awaitable<OpsResult<std::string>> connect() override {
    auto connection = co_await remote::service_connection(*context_);
    if (!connection) co_return std::unexpected(passed(std::move(connection.error())));
    co_return (*connection)->display_url();
  }

  boost::asio::awaitable<OpsResult<RemoteBranch>> branch_get(base::AddressContext,
                                                             base::AddressContext branch) override {
    auto info = co_await branch::query_remote_branch_info(*context_, branch);
    if (!info) co_return std::unexpected(passed(std::move(info.error())));
    RemoteBranch answer;
    answer.head = info->latest;
    answer.metadata = info->metadata;
    co_return answer;
  }

  boost::asio::awaitable<OpsResult<RemoteRevisionList>> history_ending_at(base::AddressContext,
                                                                         base::Hash revision) override {
    transport::SignatureQuery query;
    std::copy(revision.bytes.begin(), revision.bytes.end(), query.signature.begin());
    // The query is copied into the coroutine here, but `list` does not start running until it is
    // awaited on the next line.
    auto asking = list(query);
    co_return co_await std::move(asking);
  }

  boost::asio::awaitable<OpsResult<RemoteRevisionList>> revision_numbered(base::AddressContext,
                                                                         base::AddressContext branch,
                                                                         std::uint64_t number) override {
    transport::BranchNumberQuery query;
    std::copy(branch.bytes.begin(), branch.bytes.end(), query.branch.begin());
    query.number = number;
    auto asking = list(query);
    auto listed = co_await std::move(asking);
    // Sorted only on success; a failure goes back unchanged. Numbers arriving as 7, 6, 5 leave as
    // 5, 6, 7, and entries with equal numbers keep their order of arrival.
    if (listed) {
      std::stable_sort(listed->entries.begin(), listed->entries.end(),
                       [](const RemoteRevisionEntry& a, const RemoteRevisionEntry& b) { return a.number < b.number; });
    }
    co_return listed;
  }

 private:
  // Takes the query by value because the body runs after the call expression has ended: a
  // reference to the `RevisionListQuery` converted from the caller's query would dangle by then.
  boost::asio::awaitable<OpsResult<RemoteRevisionList>> list(transport::RevisionListQuery query) {
    auto client = co_await remote::revision_client(*context_);
    if (!client) co_return std::unexpected(passed(std::move(client.error())));
    auto asking = transport::revision_list(**client, std::move(query));
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(passed(std::move(page.error())));
    co_return list_of(std::move(*page));
  }

  std::shared_ptr<repository::RepositoryContext> context_;
};

}  // namespace

// A null result is how `Repo::remote` says that there is no remote. The null test must come first,
// since the second test dereferences the context.
std::shared_ptr<RemoteRevisions> service_remote_revisions(std::shared_ptr<repository::RepositoryContext> context) {
  if (!context || !branch::remote_configured(*context)) return nullptr;
  return std::make_shared<ServiceRemoteRevisions>(std::move(context));
}

}  // namespace kestrine::revision::revision_ops
