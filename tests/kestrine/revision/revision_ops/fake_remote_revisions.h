// A remote revision service held in memory: the branch head it reports, the
// history it lists back from a revision, and whether it can be reached.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::revision_ops::testing {

class FakeRemoteRevisions final : public RemoteRevisions {
 public:
  // none: the remote does not know the branch.
  std::optional<base::Hash> head;
  bool unreachable = false;
  // history_ending_at(key) answers this list.
  std::map<base::Hash, RemoteRevisionList> histories;
  int branch_queries = 0;
  int history_queries = 0;

  boost::asio::awaitable<OpsResult<std::string>> connect() override {
    if (unreachable) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::NotConnected{"refused"}));
    }
    co_return std::string("fake://revisions");
  }
  boost::asio::awaitable<OpsResult<RemoteBranch>> branch_get(base::AddressContext, base::AddressContext branch) override {
    ++branch_queries;
    if (!head) co_return std::unexpected(LibraryErrorKind::make(error_set::BranchNotFound{base::fmt_context(branch)}));
    RemoteBranch answer;
    answer.head = *head;
    co_return answer;
  }
  boost::asio::awaitable<OpsResult<RemoteRevisionList>> history_ending_at(base::AddressContext,
                                                                         base::Hash revision) override {
    ++history_queries;
    auto found = histories.find(revision);
    if (found == histories.end()) {
      co_return std::unexpected(LibraryErrorKind::make(error_set::RevisionNotFound{base::fmt_hash(revision)}));
    }
    co_return found->second;
  }
  boost::asio::awaitable<OpsResult<RemoteRevisionList>> revision_numbered(base::AddressContext, base::AddressContext,
                                                                         std::uint64_t) override {
    co_return RemoteRevisionList{};
  }
};

}  // namespace kestrine::revision::revision_ops::testing
