// A working copy over real local stores in a fresh temporary folder: the
// stores in <folder>/"stores", the working tree in <folder>/"work" with its
// dot directory, an instance identifier and a write-access switch. Reopening
// drops the stores (flushed) and opens them again from disk.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "kestrine/base/log.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/revision/state/state.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/mutable_store.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::testing {

// Gives tests a repository context whose stores live in a temporary folder, so code can write,
// have the stores reopened from disk and read back what was kept. WorkingCopy owns the folder and
// puts the store handles into a WorkingCopyContext, whose public fields tests change directly to
// act as another instance or to lose write access. Coroutines go through run, which blocks until
// the result is there. LogRecords listens to the library's log, so it must be created before the
// call whose messages a test looks for.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// The overrides read the public fields at each call, so a change to `instance` or `writable` in
// the middle of a test holds from the next call on.
class WorkingCopyContext final : public repository::RepositoryContext {
 public:
  base::AddressContext id() const override { return repository_id; }
  base::InstanceId instance_id() const override { return instance; }
  bool has_write_access() const override { return writable; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override {
    return {repository_id, repository_id};
  }
  // Ignores its arguments and returns a default result, so filter rules play no part in tests that
  // use this context.
  filter::MatchResult match_path_rules(const filter::FilterVerdict&, const paths::RepoPath&, bool,
                                       std::uint8_t) override {
    return {};
  }
  boost::asio::awaitable<repository::RepositoryResult<repository::StateHandle>> read_state_data(
      base::Hash address) override {
    auto state = co_await state::read_state_data(*this, address);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return repository::StateHandle(*state);
  }
  // There is no repository object behind this context; code that asks for one gets null.
  std::shared_ptr<repository::Repository> repository() const override { return nullptr; }
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override { return immutable; }
  base::AddressContext partition() const override { return repository_id; }
  std::shared_ptr<storage::MutableStore> mutable_store() const override { return mutable_store_handle; }
  std::optional<std::filesystem::path> working_tree_folder() const override {
    // One switch hides both folders: with `has_dot` false the working tree is absent as well as
    // the dot directory.
    if (!has_dot) return std::nullopt;
    return work;
  }
  std::optional<std::filesystem::path> dot_kestrine_folder() const override {
    if (!has_dot) return std::nullopt;
    return work / ".kestrine";
  }
  std::shared_ptr<repository::RemoteConnectionCell> remote_cell() const override { return cell; }
  std::optional<std::string> remote_url() const override { return url; }

  base::AddressContext repository_id;
  base::InstanceId instance;
  bool writable = true;
  bool has_dot = true;
  std::filesystem::path work;
  // Both store handles are null between close_stores and open_stores.
  std::shared_ptr<storage::ImmutableStore> immutable;
  std::shared_ptr<storage::MutableStore> mutable_store_handle;
  // The remote connection cell; none: no remote.
  std::shared_ptr<repository::RemoteConnectionCell> cell;
  // The configured remote's address; none: no remote configured.
  std::optional<std::string> url;
};

class WorkingCopy {
 public:
  WorkingCopy() {
    context = std::make_shared<WorkingCopyContext>();
    context->repository_id.bytes.fill(0x11);
    context->instance.data.fill(0x22);
    context->work = folder.path() / "work";
    // Creates "work" and the dot directory inside it in one go. The stores get a folder of their
    // own beside it.
    std::filesystem::create_directories(dot());
    open_stores();
  }
  // Closing here releases the stores even if a test still holds a copy of the context, so the
  // folder is not removed under open stores that the context owns.
  ~WorkingCopy() { close_stores(); }

  std::filesystem::path dot() const { return folder.path() / "work" / ".kestrine"; }
  std::filesystem::path stores() const { return folder.path() / "stores"; }

  void open_stores() {
    storage::ImmutableStoreOptions immutable_options;
    immutable_options.clock = std::make_shared<vellumo::common::ManualClock>();
    auto immutable_store = run(storage::LocalImmutableStore::open(stores(), immutable_options));
    // Throws because this also runs inside the constructor, where ASSERT_* cannot be used.
    if (!immutable_store) throw std::runtime_error(storage::describe(immutable_store.error()));
    auto mutable_store = run(storage::MutableStore::open(stores()));
    if (!mutable_store) throw std::runtime_error("mutable store did not open");
    // The handles are set only once both stores are open, so a failure never leaves the context
    // with just one of them.
    context->immutable = *immutable_store;
    context->mutable_store_handle = *mutable_store;
  }
  // Flushes before letting go, so that the next open finds the changes on disk. The null checks
  // make a second call do nothing.
  void close_stores() {
    if (context->immutable) (void)run(context->immutable->flush(true));
    if (context->mutable_store_handle) (void)run(context->mutable_store_handle->flush(true));
    context->immutable.reset();
    context->mutable_store_handle.reset();
  }
  // A test that keeps its own copy of a store handle keeps the old store alive across this call.
  void reopen() {
    close_stores();
    open_stores();
  }

  // Declared before `context` so that it is destroyed after it: members go in reverse order.
  storage::testing::TempFolder folder;
  std::shared_ptr<WorkingCopyContext> context;
};

// Collects the library's log records while alive.
class LogRecords {
 public:
  struct Record {
    std::uint32_t level;
    std::string target;
    std::string message;
  };
  // The callback gets the address of this object, so it must stay where it is. The destructor sets
  // the callback to null and not back to an earlier one, so two of these should not overlap.
  LogRecords() { base::set_host_log_callback(&LogRecords::collect, this); }
  ~LogRecords() { base::set_host_log_callback(nullptr, nullptr); }
  bool contains(std::string_view text) const {
    std::lock_guard hold(lock);
    for (const auto& r : records) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Hold `lock` when reading this directly while the library may still be logging; contains and
  // collect both take it.
  std::vector<Record> records;
  mutable std::mutex lock;

 private:
  static void collect(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                      std::size_t message_len, void* self) {
    auto* records = static_cast<LogRecords*>(self);
    std::lock_guard hold(records->lock);
    // Target and message come with a length, so the copies are made by length and do not count on
    // a terminating zero.
    records->records.push_back(
        {level, std::string(target, target_len), std::string(message, message_len)});
  }
};

}  // namespace kestrine::revision::testing
