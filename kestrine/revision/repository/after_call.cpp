// What a call on a repository leaves running when it ends: the write-out of
// its stores and the keep-alive of their handles, in the process-wide
// background task set; and the failures of those write-outs after a call that
// succeeded, kept until the repository's next flush reports them.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/error-set/wrappers.h"
#include "common/async/notify.h"
#include "kestrine/revision/repository/background_flush.h"
#include "kestrine/revision/repository/call_end.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::repository {

namespace {

constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";

struct KeptFailures {
  std::mutex lock;
  std::map<std::string, KeptFlushFailure> failures;
};

KeptFailures& kept_failures() {
  static KeptFailures* kept = new KeptFailures();  // lives as long as the process
  return *kept;
}

// The execution context the background tasks run in: default settings, no
// events (the call they follow may be long gone).
base::TaskContext background_context();

// One task a call left behind, as a flush sees it: whether it has ended and,
// for a write-out, its failure. The task's own frame marks it ended, however
// it ends (returned, threw, or was destroyed unfinished).
struct BackgroundWork {
  std::atomic<bool> ended{false};
  std::mutex lock;
  std::optional<LibraryErrorKind> failure;  // under `lock`
  std::uint64_t failed_order = 0;           // under `lock`; 0: none
  std::string key;                          // the repository's flush key
  vellumo::common::async::Notify ended_notify;
};
using BackgroundWorkHandle = std::shared_ptr<BackgroundWork>;

// The works not yet ended, and the ended ones whose failure no flush has
// reported yet (at most MAX_UNREPORTED, the oldest dropped first).
struct BackgroundWorks {
  std::mutex lock;
  std::vector<BackgroundWorkHandle> running;
  std::deque<BackgroundWorkHandle> unreported;
  std::uint64_t next_failure_order = 1;
};
constexpr std::size_t MAX_UNREPORTED = 64;

BackgroundWorks& background_works() {
  static BackgroundWorks* works = new BackgroundWorks();  // lives as long as the process
  return *works;
}

BackgroundWorkHandle register_background_work(std::string key) {
  auto work = std::make_shared<BackgroundWork>();
  work->key = std::move(key);
  BackgroundWorks& works = background_works();
  std::lock_guard hold(works.lock);
  works.running.push_back(work);
  return work;
}

void record_background_failure(const BackgroundWorkHandle& work, LibraryErrorKind failure) {
  BackgroundWorks& works = background_works();
  std::uint64_t order = 0;
  {
    std::lock_guard hold(works.lock);
    order = works.next_failure_order++;
  }
  std::lock_guard hold(work->lock);
  if (!work->failure) {
    work->failure = std::move(failure);
    work->failed_order = order;
  }
}

// Marks the work ended when the task's frame goes away.
class WorkEnd {
 public:
  explicit WorkEnd(BackgroundWorkHandle work) : work_(std::move(work)) {}
  ~WorkEnd() {
    if (!work_) return;
    BackgroundWorks& works = background_works();
    {
      std::lock_guard hold(works.lock);
      std::erase(works.running, work_);
      bool failed = false;
      {
        std::lock_guard work_hold(work_->lock);
        failed = work_->failure.has_value();
      }
      if (failed) {
        works.unreported.push_back(work_);
        while (works.unreported.size() > MAX_UNREPORTED) works.unreported.pop_front();
      }
    }
    work_->ended.store(true, std::memory_order_release);
    work_->ended_notify.notify_all();
  }
  WorkEnd(const WorkEnd&) = delete;
  WorkEnd& operator=(const WorkEnd&) = delete;

 private:
  BackgroundWorkHandle work_;
};

// The write-out of what a call left in its stores, in the order `flush_stores`
// keeps: the immutable store first, and the mutable store (anchors, heads, the
// records that name states) only once it has succeeded, so that nothing on
// disk names a state that may not be there. The failure of a write-out that
// follows a successful call is news to whoever comes next: it is kept for the
// repository's next flush, with the stores it was writing held open, so that
// that flush writes out again what is still waiting in them (and, succeeding,
// mends it). One that follows a failed call belongs to that call, which
// answered its failure already (the write-out tried the same writes, on the
// same disk): it is logged, its stores are held open all the same so that the
// next call's own flush writes out what is still waiting in them, answering
// for it as for its own work, and no flush or drain reports it.
boost::asio::awaitable<void> background_write_out(std::shared_ptr<storage::ImmutableStore> immutable_store,
                                                  std::shared_ptr<storage::MutableStore> mutable_store,
                                                  std::shared_ptr<ExclusiveAccess> exclusive_access, std::string key,
                                                  bool sync, bool call_succeeded, BackgroundWorkHandle work) {
  WorkEnd end(work);
  std::optional<LibraryErrorKind> failure;
  if (immutable_store) {
    auto flushed = co_await immutable_store->flush(sync);
    if (!flushed) {
      failure = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
    }
  }
  if (mutable_store && !failure) {
    auto flushed = co_await mutable_store->flush(sync);
    if (!flushed) {
      failure = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
    }
  }
  if (failure) {
    if (call_succeeded) {
      base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET, "Background flush failed: {}",
                         failure->display());
      record_background_failure(work, *failure);
    } else {
      base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET,
                         "Background flush after a failed call failed as well (the call answered its failure): {}",
                         failure->display());
    }
    keep_background_flush_error(
        key, KeptFlushFailure{std::move(*failure), immutable_store, mutable_store, sync, call_succeeded});
  }
  // The exclusive lock is let go only now, after the write-out.
  exclusive_access.reset();
}

boost::asio::awaitable<void> keep_stores_alive(std::shared_ptr<storage::ImmutableStore> immutable_store,
                                               std::shared_ptr<storage::MutableStore> mutable_store,
                                               std::chrono::seconds period, BackgroundWorkHandle work) {
  WorkEnd end(std::move(work));
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(period);
  boost::system::error_code ignored;
  auto waited = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  co_await std::move(waited);
  immutable_store.reset();
  mutable_store.reset();
}

}  // namespace

std::string background_flush_key(const RepositoryContext& context) {
  if (auto dot = context.dot_kestrine_folder()) return "dot:" + dot->lexically_normal().string();
  return "id:" + base::fmt_context(context.id());
}

void keep_background_flush_error(const std::string& key, KeptFlushFailure failure) {
  KeptFailures& kept = kept_failures();
  std::lock_guard hold(kept.lock);
  kept.failures.try_emplace(key, std::move(failure));
}

std::optional<KeptFlushFailure> take_background_flush_error(const RepositoryContext& context) {
  const std::string key = background_flush_key(context);
  std::optional<KeptFlushFailure> error;
  {
    KeptFailures& kept = kept_failures();
    std::lock_guard hold(kept.lock);
    auto found = kept.failures.find(key);
    if (found == kept.failures.end()) return std::nullopt;
    error = std::move(found->second);
    kept.failures.erase(found);
  }
  // Reported now: a later drain of the background tasks does not report it again.
  BackgroundWorks& works = background_works();
  std::lock_guard hold(works.lock);
  std::erase_if(works.unreported, [&key](const BackgroundWorkHandle& work) { return work->key == key; });
  return error;
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context) {
  finish_repository_call(context, true);
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, bool call_succeeded) {
  FinishSettings settings;
  if (auto call = api::ExecutionContext::try_current()) {
    settings.sync = call->globals().sync_data != 0;
    settings.keep_alive = api::store_keep_alive_duration(call->globals());
  }
  finish_repository_call(context, settings, call_succeeded);
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, FinishSettings settings) {
  finish_repository_call(context, settings, true);
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, FinishSettings settings,
                            bool call_succeeded) {
  if (!context) return;
  auto immutable_store = context->immutable_store();
  // The mutable store is written out only by a holder of the write token.
  auto mutable_store = context->has_write_access() ? context->mutable_store() : nullptr;
  const std::string key = background_flush_key(*context);
  base::spawn_background_task(background_write_out(immutable_store, mutable_store, context->exclusive_access(), key,
                                                   settings.sync, call_succeeded, register_background_work(key)),
                              background_context());
  if (settings.keep_alive) {
    base::spawn_background_task(keep_stores_alive(context->immutable_store(), context->mutable_store(),
                                                  *settings.keep_alive, register_background_work(key)),
                                background_context());
  }
}

boost::asio::awaitable<RepositoryResult<void>> drain_background_tasks(const vellumo::common::Clock& clock) {
  std::vector<BackgroundWorkHandle> taken;
  {
    BackgroundWorks& works = background_works();
    std::lock_guard hold(works.lock);
    taken.assign(works.running.begin(), works.running.end());
    taken.insert(taken.end(), works.unreported.begin(), works.unreported.end());
  }
  for (const BackgroundWorkHandle& work : taken) {
    for (;;) {
      if (work->ended.load(std::memory_order_acquire)) break;
      // A wake-up lost between the test and the wait only costs one recheck.
      auto waiting = work->ended_notify.wait_for(clock, BACKGROUND_DRAIN_RECHECK);
      co_await std::move(waiting);
    }
  }
  // The first failure among the works waited for; each is reported once
  // (flushes that overlap report it alike), and the repository's next store
  // flush no longer repeats it.
  BackgroundWorkHandle first;
  std::uint64_t first_order = 0;
  for (const BackgroundWorkHandle& work : taken) {
    std::lock_guard hold(work->lock);
    if (work->failure && (first_order == 0 || work->failed_order < first_order)) {
      first = work;
      first_order = work->failed_order;
    }
  }
  {
    BackgroundWorks& works = background_works();
    std::lock_guard hold(works.lock);
    std::erase_if(works.unreported, [&taken](const BackgroundWorkHandle& work) {
      return std::find(taken.begin(), taken.end(), work) != taken.end();
    });
  }
  if (!first) co_return RepositoryResult<void>{};
  LibraryErrorKind failure = [&first] {
    std::lock_guard hold(first->lock);
    return *first->failure;
  }();
  {
    KeptFailures& kept = kept_failures();
    std::lock_guard hold(kept.lock);
    kept.failures.erase(first->key);
  }
  co_return std::unexpected(std::move(failure));
}

namespace {

base::TaskContext background_context() {
  auto relay = api::EventRelay::create(nullptr, nullptr);
  return api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
}

}  // namespace

}  // namespace kestrine::revision::repository
