// The library's own steps a merge runs by default: the three-way revision
// diff and the commit that makes a merge a revision.
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/async/task_set.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/merge/merge.h"
#include "kestrine/revision/revdiff/revdiff.h"

namespace kestrine::revision::merge {
namespace {

// Entries in flight between the diff and the sink.
constexpr std::size_t kDiffEntriesInFlight = 256;

DiffEntry to_merge_entry(revdiff::DiffEntry entry) {
  if (auto* single = std::get_if<stream::NodeChange>(&entry)) return DiffEntry{std::move(*single)};
  return DiffEntry{std::move(std::get<ConflictPair>(entry))};
}

boost::asio::awaitable<void> produce(ThreeWayDiffRequest request, revdiff::DiffSender channel,
                                     std::shared_ptr<MergeResult<void>> outcome) {
  const repository::RepositoryContext& context = *request.context;
  auto read_base = state::read_state_data(context, request.base);
  auto base_state = co_await std::move(read_base);
  auto read_source = state::read_state_data(context, request.source);
  auto source_state = co_await std::move(read_source);
  auto read_target = state::read_state_data(context, request.target);
  auto target_state = co_await std::move(read_target);
  if (!base_state || !source_state || !target_state) {
    auto& failed = !base_state ? base_state : (!source_state ? source_state : target_state);
    *outcome = std::unexpected(std::move(failed.error()));
  } else {
    revdiff::DiffRevisionsOptions options;
    options.target_filter = std::move(request.filter);
    auto diff = revdiff::diff_revisions(request.context, std::move(*base_state), std::move(*source_state),
                                        std::move(*target_state), std::move(options), channel);
    *outcome = co_await std::move(diff);
  }
  channel.close();
}

boost::asio::awaitable<MergeResult<void>> run_three_way_diff(ThreeWayDiffRequest request, DiffSink& sink) {
  revdiff::DiffSender channel(kDiffEntriesInFlight);
  auto outcome = std::make_shared<MergeResult<void>>();
  vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  tasks.spawn(produce(std::move(request), channel, outcome));
  bool sink_gone = false;
  for (;;) {
    auto receive = channel.receive();
    auto entry = co_await std::move(receive);
    if (!entry) break;  // closed: the diff has ended
    auto send = sink.send(to_merge_entry(std::move(*entry)));
    const bool taken = co_await std::move(send);
    if (!taken) {
      sink_gone = true;
      channel.close();  // a diff still sending ends at once
      break;
    }
  }
  auto join = tasks.join();
  co_await std::move(join);
  // Entries already queued when the sink went are lost: the diff did not
  // reach its receiver, whatever the producer answered.
  if (sink_gone && *outcome) {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("3-way diff receiver dropped")));
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<MergeResult<base::Hash>> run_commit(ContextHandle context, std::string message) {
  commit::CommitRequest request;
  request.message = std::move(message);
  auto op = commit::commit(std::move(context), std::move(request));
  co_return co_await std::move(op);
}

}  // namespace

ThreeWayDiff revision_three_way_diff() {
  return [](ThreeWayDiffRequest request, DiffSink& sink) { return run_three_way_diff(std::move(request), sink); };
}

CommitStep library_commit_step(ContextHandle context) {
  return [context = std::move(context)](std::string message) { return run_commit(context, std::move(message)); };
}

}  // namespace kestrine::revision::merge
