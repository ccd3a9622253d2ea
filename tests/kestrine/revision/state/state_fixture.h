// A revision state over the real local immutable store in a fresh temporary
// folder, and a store wrapper that counts puts, can fail the nth one, can run
// a hook inside a put and can answer reads with a chosen error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock/clock.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"
#include "tests/kestrine/io/driver/run_coro.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::state::testing {

// Stands between a revision state and the store under test. The calls `get`, `get_sparse` and
// `put` first do their scripted part and then pass to `inner_`; the other overrides forward their
// arguments unchanged, so sizes, partitions and maintenance behave as in the wrapped store.
class ScriptedStore final : public storage::ImmutableStore {
 public:
  explicit ScriptedStore(std::shared_ptr<storage::ImmutableStore> inner) : inner_(std::move(inner)) {}

  std::atomic<std::uint64_t> puts{0};
  std::atomic<std::uint64_t> gets{0};         // every read, sparse ones included
  std::atomic<std::uint64_t> sparse_gets{0};  // the reads asked through `get_sparse`
  // The put with this 1-based number (counted from the last `fail_put_at`) fails.
  void fail_put_at(std::uint64_t n) {
    // Turns a count from now into an absolute put number: with 5 puts done, `fail_put_at(2)`
    // stores 7 and the seventh put overall is refused. Later puts get higher numbers, so the
    // refusal strikes once and a retry goes through without disarming anything.
    fail_at_ = puts.load() + n;
  }
  // Both hooks run inside `put`, on whatever thread makes the put and before the inner store sees
  // the bytes. What a hook captures must outlive the puts, and a hook that shares data between
  // threads must guard it itself.
  std::function<void()> on_put;
  std::function<void(const base::Address&)> on_put_of;  // told the address of every put
  // Stays in force until it is reset: while it is set, `get` and `get_sparse` answer with it and
  // do not ask `inner_`.
  std::optional<storage::StoreError> read_error;

  storage::StoreTypeIdentity type_identity() const override { return inner_->type_identity(); }
  bool is_local() const override { return inner_->is_local(); }
  bool strict_partitions() const override { return inner_->strict_partitions(); }
  std::uint32_t full_match_level() const override { return inner_->full_match_level(); }
  std::uint32_t resolve_match_level() const override { return inner_->resolve_match_level(); }
  boost::asio::awaitable<storage::StoreResult<storage::StoredFragment>> get(base::AddressContext p,
                                                                           base::Address a) override {
    // Counted before `read_error` is looked at, so a read that is answered with the scripted error
    // still shows up in the counter.
    ++gets;
    if (read_error) co_return std::unexpected(*read_error);
    auto get_awaitable = inner_->get(p, a);
    co_return co_await std::move(get_awaitable);
  }
  boost::asio::awaitable<storage::StoreResult<storage::StoredFragment>> get_sparse(base::AddressContext p,
                                                                                  base::Address a) override {
    ++gets;
    ++sparse_gets;
    if (read_error) co_return std::unexpected(*read_error);
    co_return co_await inner_->get_sparse(p, a);
  }
  boost::asio::awaitable<storage::StoreResult<storage::StoredFragmentInto>> get_into(
      base::AddressContext p, base::Address a, std::span<std::uint8_t> d) override {
    // Forwarded without touching the counters or `read_error`; a test that scripts or counts reads
    // sees those made through `get` and `get_sparse`.
    return inner_->get_into(p, a, d);
  }
  boost::asio::awaitable<bool> wait_idle(std::uint64_t s, std::uint32_t n) override { return inner_->wait_idle(s, n); }
  boost::asio::awaitable<storage::StoreResult<void>> resolve(base::AddressContext p,
                                                             std::span<const base::Address> a,
                                                             std::span<storage::ResolveResult> r) override {
    return inner_->resolve(p, a, r);
  }
  boost::asio::awaitable<storage::StoreResult<storage::FragmentMetadata>> metadata(base::AddressContext p,
                                                                                  base::Address a) override {
    return inner_->metadata(p, a);
  }
  boost::asio::awaitable<storage::StoreResult<void>> put(base::AddressContext p, base::Address a, base::Fragment f,
                                                         std::optional<std::span<const std::uint8_t>> payload,
                                                         bool force) override {
    // The number is taken once, atomically, so puts running at the same time get different numbers
    // and at most one of them matches `fail_at_`.
    const std::uint64_t n = ++puts;
    if (on_put) on_put();
    if (on_put_of) on_put_of(a);
    // The refusal comes after the hooks, so they also hear of a put that fails, and before the
    // inner call, so nothing of a refused put is stored.
    if (n == fail_at_) co_return std::unexpected(storage::index_error("put refused by the test"));
    co_return co_await inner_->put(p, a, f, payload, force);
  }
  boost::asio::awaitable<storage::StoreResult<void>> obliterate(
      base::AddressContext p, base::Address a, std::shared_ptr<storage::ObliterateCounters> c) override {
    return inner_->obliterate(p, a, std::move(c));
  }
  boost::asio::awaitable<std::uint64_t> evict(std::uint64_t m, std::uint8_t f,
                                              storage::MaintenanceObserver o) override {
    return inner_->evict(m, f, std::move(o));
  }
  boost::asio::awaitable<std::expected<storage::CompactionStep, error_set::StorageError>> compact(
      std::optional<std::uint64_t> r, std::uint64_t m, bool s, storage::MaintenanceObserver o) override {
    return inner_->compact(r, m, s, std::move(o));
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> compaction_resume_point() override {
    return inner_->compaction_resume_point();
  }
  boost::asio::awaitable<void> pause_maintenance(bool k) override { return inner_->pause_maintenance(k); }
  std::uint64_t always_zero() const override { return inner_->always_zero(); }
  boost::asio::awaitable<storage::StoreResult<void>> flush(bool s) override { return inner_->flush(s); }
  boost::asio::awaitable<std::uint64_t> entry_count() override { return inner_->entry_count(); }
  boost::asio::awaitable<storage::StoreResult<storage::VerifyReport>> verify(bool h) override {
    return inner_->verify(h);
  }
  boost::asio::awaitable<storage::StoreResult<void>> copy(base::AddressContext p, base::Address a,
                                                          base::AddressContext tp, base::AddressContext tc,
                                                          bool t) override {
    return inner_->copy(p, a, tp, tc, t);
  }

 private:
  std::shared_ptr<storage::ImmutableStore> inner_;
  // Zero means no put is refused, because the first put already has number 1.
  std::uint64_t fail_at_ = 0;
};

// The local store in a temporary folder (or `folder` when given), wrapped.
class StateStoreFixture {
 public:
  // Opens the store synchronously and throws if that fails, so a test body never runs with a
  // half-built fixture. Passing a folder lets a test open a store that an earlier fixture wrote
  // there.
  explicit StateStoreFixture(std::optional<std::filesystem::path> folder = std::nullopt) {
    storage::ImmutableStoreOptions options;
    options.clock = std::make_shared<vellumo::common::ManualClock>();
    auto opened = run_coro(storage::LocalImmutableStore::open(folder ? *folder : temp_.path(), options));
    if (!opened) throw std::runtime_error(storage::describe(opened.error()));
    local_ = *opened;
    // `local_` is kept beside the wrapper, so a test can reach the local store directly, past the
    // counters and scripted failures.
    store = std::make_shared<ScriptedStore>(local_);
    storage.handle.store = store;
  }
  ~StateStoreFixture() {
    // The result is dropped because a destructor has no way to report it; a test that needs its
    // data on disk calls flush itself and checks the answer.
    if (local_) (void)run_coro(local_->flush(false));
  }
  std::uint64_t entries() { return run_coro(store->entry_count()); }
  void flush() { (void)run_coro(local_->flush(true)); }
  const std::filesystem::path& folder() const { return temp_.path(); }

  // Declared first and therefore destroyed last: the store members below let go of their store
  // before the temporary folder object goes away.
  storage::testing::TempFolder temp_;
  std::shared_ptr<storage::LocalImmutableStore> local_;
  std::shared_ptr<ScriptedStore> store;
  StateStorage storage;
};

}  // namespace kestrine::revision::state::testing
