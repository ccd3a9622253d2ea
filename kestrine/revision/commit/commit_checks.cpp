// The settings a commit captures, its statistics event and the checks made
// before anything is written.
#include <fmt/format.h>

#include "kestrine/api/envelope.h"
#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/branch/branch.h"
#include "kestrine/revision/commit/commit.h"
#include "kestrine/revision/layer/layer.h"

namespace kestrine::revision::commit {
namespace {

// Snapshots the settings of the current execution context together with a fresh set of counters.
// CommitStatsGuard copies that snapshot and turns the counters into an event in its destructor, so
// a commit that returns early with an error reports its numbers too. Separately, plan_commit reads
// the layers, the anchors and the branch head, and yields either the hashes to commit or the error
// that ends the commit.
std::string hex_of(const base::Hash& hash) { return base::fmt_hash(hash); }

api::FragmentWriteCounts api_counts(const base::FragmentWriteCounts& counts) {
  api::FragmentWriteCounts out;
// Expands to one assignment per listed counter, so a counter added to the list must exist under
// the same name in both structs.
#define KESTRINE_FIELD(name) out.name = counts.name;
  KESTRINE_FRAGMENT_WRITE_COUNTERS(KESTRINE_FIELD)
#undef KESTRINE_FIELD
  return out;
}

}  // namespace

// Zero selects the default of 100 ms, and 10 ms is the floor: 3 gives 10, 250 stays 250.
std::chrono::milliseconds commit_event_interval(std::uint64_t setting) {
  if (setting == 0) return std::chrono::milliseconds(100);
  if (setting <= 10) return std::chrono::milliseconds(10);
  return std::chrono::milliseconds(setting);
}

// Without a current context, statistics are off and the interval is the default. A stats value of
// 1 turns on statistics only; 2 or more adds the detailed ones.
CommitProgress capture_commit_progress() {
  CommitProgress progress;
  auto context = api::ExecutionContext::try_current();
  const std::uint32_t stats = context ? context->globals().stats : 0;
  progress.interval = commit_event_interval(context ? context->globals().event_interval_ms : 0);
  // Held by shared pointer so that copies of the progress, such as the guard's, see counts made
  // later.
  progress.counters = std::make_shared<CommitCounters>();
  progress.counters->statistics = stats != 0;
  progress.statistics = stats != 0;
  progress.detailed_statistics = stats >= 2;
  return progress;
}

api::KestrineCommitFileStatsData commit_file_stats(const CommitCounters& counters) {
  api::KestrineCommitFileStatsData data;
  data.added = counters.added.load();
  data.modified = counters.modified.load();
  data.deleted = counters.file_delete_count.load();
  data.moved = counters.moved.load();
  data.copied = counters.copied.load();
  data.directoriesDeleted = counters.directory_delete_count.load();
  data.filesRead = counters.files_read.load();
  data.bytesTransferred = counters.bytes_transferred.load();
  // Deletions are left out of the total: 2 added, 1 modified and 3 deleted give 3.
  data.files = data.added + data.modified + data.moved + data.copied;
  data.fileBytes = counters.file_bytes.load();
  return data;
}

CommitStatsGuard::CommitStatsGuard(const CommitProgress& progress,
                                   std::shared_ptr<base::LiveFragmentWriteCounts> writes)
    : writes_(std::move(writes)) {
  // An empty progress_ marks statistics as off: stats_record then returns nothing and the
  // destructor sends nothing.
  if (!progress.statistics) return;
  progress_ = progress;
  // Remembers the counts at construction, which stats_record passes to counts_since.
  if (writes_) baseline_ = writes_->copy();
}

std::optional<api::KestrineRevisionCommitStatsEventData> CommitStatsGuard::stats_record() const {
  if (!progress_) return std::nullopt;
  api::KestrineRevisionCommitStatsEventData data;
  if (progress_->counters) data.files = commit_file_stats(*progress_->counters);
  if (writes_) data.fragments = api_counts(base::counts_since(writes_->copy(), baseline_));
  return data;
}

CommitStatsGuard::~CommitStatsGuard() {
  auto data = stats_record();
  if (!data) return;
  // The context is looked up again at destruction; without one, or without a relay, the event is
  // dropped.
  auto context = api::ExecutionContext::try_current();
  if (context && context->relay()) context->relay()->send(api::make_event(*data));
}

// A default staged value means nothing is staged, so it is no change even where current differs
// from it.
bool layer_has_staged_changes(const config::Layer& layer) {
  return layer.staged != decltype(layer.staged){} && layer.staged != layer.current;
}

// With force set, the refusals for nothing staged and for an advanced branch are skipped, but an
// unreadable current anchor still ends the commit.
boost::asio::awaitable<CommitResult<CommitPlan>> plan_commit(const repository::RepositoryContext& context,
                                                             bool force) {
  CommitPlan plan;
  // A configuration that cannot be read counts as one without layers.
  auto load_layer_config_awaitable = layer::load_layer_config(context);
  if (auto layers = co_await std::move(load_layer_config_awaitable)) plan.layers = std::move(layers->layers);
  for (const auto& entry : plan.layers) {
    base::kestrine_log(base::LogLevel::Debug, COMMIT_LOG_TARGET, "Layer status: {}", layer::layer_debug(entry));
    if (layer_has_staged_changes(entry)) plan.layers_changed = true;
  }
  auto current = co_await anchor::load_current_anchor(context);
  if (!current) {
    co_return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
        std::move(current.error()), error_set::Location::with_context(std::source_location::current(),
                                                                      "Failed to deserialize current revision anchor")));
  }
  plan.current = *current;
  auto staged = co_await anchor::load_staged_anchor(context);
  if (!staged || !*staged) {
    if (!force && !plan.layers_changed) co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
    // Equal hashes tell commit_working_copy to skip the staged commit and go on to the layer pass.
    plan.staged = plan.current.hash;
  } else {
    plan.staged = **staged;
  }
  // A staged anchor can exist and still name the current revision, which counts as nothing staged
  // unless a layer changed.
  if (!force && plan.staged == plan.current.hash && !plan.layers_changed) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::NothingStaged{}));
  }
  base::kestrine_log(base::LogLevel::Debug, COMMIT_LOG_TARGET, "Commit staged revision: {}", hex_of(plan.staged));
  auto head = co_await branch::load_branch_head(context, plan.current.context);
  plan.head = head ? *head : base::Hash{};
  // A zero head passes. Otherwise the head must still be the current revision: with current at A
  // and the head at B, the commit is refused.
  if (!force && plan.head != base::Hash{} && plan.head != plan.current.hash) {
    co_return std::unexpected(LibraryErrorKind::make(error_set::BranchAdvanced{}));
  }
  co_return plan;
}

}  // namespace kestrine::revision::commit
