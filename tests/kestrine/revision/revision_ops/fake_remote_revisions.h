// A remote revision service held in memory: the branch head it reports, the
// history it lists back from a revision, and whether it can be reached.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "kestrine/api/execution_context.h"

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
  std::mutex lock;
  int history_queries = 0;
  // The call each history request ran in (none: outside any call).
  std::vector<std::shared_ptr<api::ExecutionContext>> history_calls;
  // A history request waits (at most 2 s) until a second one is in flight.
  bool wait_for_a_second_request = false;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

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
    {
      std::lock_guard hold(lock);
      ++history_queries;
      history_calls.push_back(api::ExecutionContext::try_current());
    }
    const int now = ++in_flight;
    for (int seen = most_in_flight.load(); now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    if (wait_for_a_second_request) {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor);
      for (int waited = 0; waited < 2000 && most_in_flight.load() < 2; ++waited) {
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    --in_flight;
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
