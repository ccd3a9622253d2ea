// What a call on a repository leaves running when it ends: the write-out of
// its stores and the keep-alive of their handles, in the process-wide
// background task set; and the failures of those write-outs, kept until the
// repository's next flush reports them.
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/repository/background_flush.h"
#include "kestrine/storage/immutable_store.h"
#include "kestrine/storage/mutable_store.h"

namespace kestrine::revision::repository {

namespace {

constexpr std::string_view REPOSITORY_LOG_TARGET = "kestrine_revision::repository";

struct KeptFailures {
  std::mutex lock;
  std::map<std::string, LibraryErrorKind> failures;
};

KeptFailures& kept_failures() {
  static KeptFailures* kept = new KeptFailures();  // lives as long as the process
  return *kept;
}

// The execution context the background tasks run in: default settings, no
// events (the call they follow may be long gone).
base::TaskContext background_context();

boost::asio::awaitable<void> background_write_out(std::shared_ptr<storage::ImmutableStore> immutable_store,
                                                  std::shared_ptr<storage::MutableStore> mutable_store,
                                                  std::shared_ptr<ExclusiveAccess> exclusive_access, std::string key,
                                                  bool sync) {
  std::optional<LibraryErrorKind> failure;
  if (immutable_store) {
    auto flushed = co_await immutable_store->flush(sync);
    if (!flushed) {
      failure = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
    }
  }
  if (mutable_store) {
    auto flushed = co_await mutable_store->flush(sync);
    if (!flushed && !failure) {
      failure = error_set::with_context<LibraryErrorKind>(std::move(flushed), "Failed to flush stores to disk").error();
    }
  }
  if (failure) {
    base::kestrine_log(base::LogLevel::Warn, REPOSITORY_LOG_TARGET, "Background flush failed: {}", failure->display());
    keep_background_flush_error(key, std::move(*failure));
  }
  // The exclusive lock is let go only now, after the write-out.
  exclusive_access.reset();
}

boost::asio::awaitable<void> keep_stores_alive(std::shared_ptr<storage::ImmutableStore> immutable_store,
                                               std::shared_ptr<storage::MutableStore> mutable_store,
                                               std::chrono::seconds period) {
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

void keep_background_flush_error(const std::string& key, LibraryErrorKind error) {
  KeptFailures& kept = kept_failures();
  std::lock_guard hold(kept.lock);
  kept.failures.try_emplace(key, std::move(error));
}

std::optional<LibraryErrorKind> take_background_flush_error(const RepositoryContext& context) {
  const std::string key = background_flush_key(context);
  KeptFailures& kept = kept_failures();
  std::lock_guard hold(kept.lock);
  auto found = kept.failures.find(key);
  if (found == kept.failures.end()) return std::nullopt;
  LibraryErrorKind error = std::move(found->second);
  kept.failures.erase(found);
  return error;
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context) {
  FinishSettings settings;
  if (auto call = api::ExecutionContext::try_current()) {
    settings.sync = call->globals().sync_data != 0;
    settings.keep_alive = api::store_keep_alive_duration(call->globals());
  }
  finish_repository_call(context, settings);
}

void finish_repository_call(const std::shared_ptr<RepositoryContext>& context, FinishSettings settings) {
  if (!context) return;
  auto immutable_store = context->immutable_store();
  // The mutable store is written out only by a holder of the write token.
  auto mutable_store = context->has_write_access() ? context->mutable_store() : nullptr;
  base::spawn_background_task(background_write_out(immutable_store, mutable_store, context->exclusive_access(),
                                                   background_flush_key(*context), settings.sync),
                              background_context());
  if (settings.keep_alive) {
    base::spawn_background_task(keep_stores_alive(context->immutable_store(), context->mutable_store(),
                                                  *settings.keep_alive),
                                background_context());
  }
}

namespace {

base::TaskContext background_context() {
  auto relay = api::EventRelay::create(nullptr, nullptr);
  return api::make_call_context(api::KestrineGlobalArgs{}, relay, "", false);
}

}  // namespace

}  // namespace kestrine::revision::repository
