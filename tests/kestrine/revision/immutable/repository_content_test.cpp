// The revision side's immutable content goes through the repository context's
// store handle: its store, its partition, and its remote only when the write
// may use it.
#include "kestrine/revision/immutable/immutable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/runtime/runtime.h"
#include "kestrine/base/task_context.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/storage/index_errors.h"
#include "kestrine/revision/repository/repository.h"
#include "kestrine/storage/local_immutable_store.h"
#include "kestrine/storage/remote_connection.h"
#include "tests/kestrine/storage/temp_folder.h"

namespace kestrine::revision::immutable {
namespace {

using repository::RepositoryContext;
using repository::RepositoryResult;
using repository::StateHandle;

// Drives a coroutine to its end on the worker runtime and hands back its result, so each test
// reads as plain sequential code. The calling thread waits until the task is done, which is why
// tasks may point into locals of the test.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return base::worker_runtime_handle().block_on(std::move(task));
}

// A remote that counts the sessions asked of it and then refuses each one as disconnected. The
// count goes up before the failure is returned, so an attempt shows even when the caller carries
// on without the remote. An awaitable starts only when it is awaited, so merely creating the
// session task does not count.
class RemoteAsked : public storage::RemoteConnection {
 public:
  boost::asio::awaitable<storage::TransportResult<storage::PendingRemoteSession>> start_session() override {
    ++sessions;
    co_return std::unexpected(error_set::TransportError::make(error_set::Disconnected{}));
  }
  boost::asio::awaitable<storage::TransportResult<void>> ensure_repository_access(base::AddressContext) override {
    co_return storage::TransportResult<void>{};
  }
  void reset_connection() override {}
  int sessions = 0;
};

// A repository context with just enough behind it to build a store handle: the store and partition
// given at construction, and the remote. The other overrides return empty or null values. The
// remote is null until a test assigns it, so a test that leaves it alone runs without one.
class StoreContext : public RepositoryContext {
 public:
  StoreContext(std::shared_ptr<storage::ImmutableStore> store, base::AddressContext partition)
      : store_(std::move(store)), partition_(partition) {}
  base::AddressContext id() const override { return {}; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict&, const paths::RepoPath&, bool,
                                       std::uint8_t) override {
    return {};
  }
  boost::asio::awaitable<RepositoryResult<StateHandle>> read_state_data(base::Hash) override { co_return nullptr; }
  std::shared_ptr<repository::Repository> repository() const override { return nullptr; }
  std::shared_ptr<storage::ImmutableStore> immutable_store() const override { return store_; }
  base::AddressContext partition() const override { return partition_; }
  std::shared_ptr<storage::RemoteConnection> remote_connection_if_used() const override { return remote; }
  std::shared_ptr<RemoteAsked> remote;

 private:
  std::shared_ptr<storage::ImmutableStore> store_;
  base::AddressContext partition_;
};

TEST(ImmutableContent, WrittenUnderTheRepositoryPartitionAndReadBack) {
  storage::testing::TempFolder root;
  storage::ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto store = run(storage::LocalImmutableStore::open(root.path(), options));
  ASSERT_TRUE(store);
  base::AddressContext partition;
  // A fill that stands out, so the partition check below cannot pass on a handle whose partition
  // was left at its default.
  partition.bytes.fill(9);
  auto context = std::make_shared<StoreContext>(*store, partition);
  context->remote = std::make_shared<RemoteAsked>();

  // The fixed seed gives the same bytes on every run, and random bytes leave little to compress,
  // so the content stays large in the store.
  std::mt19937 random(1);
  std::string blob(300000, '\0');
  for (auto& c : blob) c = static_cast<char>(random());
  const StoreHandle handle = context->revision_store();
  EXPECT_EQ(handle.partition, partition);
  EXPECT_EQ(handle.remote, context->remote);
  WriteOptions local = context->make_write_options();
  // Switches off the remote for this write only. The handle still carries its remote, so the
  // session count of zero below cannot be put down to a missing one.
  local.remote_write = 0;
  auto address = run(write_immutable_content(handle, local, io::SharedBytes::copy_of(blob), {}));
  ASSERT_TRUE(address) << address.error().display();
  EXPECT_EQ(context->remote->sessions, 0) << "a local write asks nothing of the remote";

  // The read fills memory owned by the caller, so the buffer must have the full content size
  // beforehand. Passing no range asks for the whole content.
  std::string back(blob.size(), '\0');
  auto read = run(read_immutable_into(handle, std::nullopt, context->make_read_options(),
                                      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(back.data()), back.size()),
                                      *address));
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(back, blob);

  // An empty blob cannot be stored; the failure says what the revision side was doing.
  auto empty = run(write_immutable_content(handle, local, io::SharedBytes{}, {}));
  ASSERT_FALSE(empty);
  const std::string text = empty.error().debug();
  EXPECT_NE(text.find("writing immutable content"), std::string::npos) << text;
}

TEST(ImmutableContent, WindowsRecordsAndLocalPresence) {
  storage::testing::TempFolder root;
  storage::ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto store = run(storage::LocalImmutableStore::open(root.path(), options));
  ASSERT_TRUE(store);
  base::AddressContext partition;
  partition.bytes.fill(3);
  auto context = std::make_shared<StoreContext>(*store, partition);
  const StoreHandle handle = context->revision_store();
  std::string content(1000, '\0');
  // The pattern repeats every 251 bytes, a prime, so a window that is off by a power of two
  // returns different bytes and fails the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  auto address = run(write_immutable_content(handle, context->make_write_options(), io::SharedBytes::copy_of(content), {}));
  ASSERT_TRUE(address);

  // The requested range, with its end exclusive, next to the slice of the content that should come
  // back.
  struct Window {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t from;
    std::size_t length;
  };
  // Ranges are cut to the 1000 stored bytes: 990 to 5000 gives the last 10. A start at or past the
  // end gives nothing and no error, even when the range is reversed as in 4000 to 10. The empty
  // cases expect a slice from 0, because substr throws for a position past the end.
  for (const Window& w : {Window{10, 20, 10, 10}, Window{990, 5000, 990, 10}, Window{1000, 1200, 0, 0},
                          Window{4000, 10, 0, 0}, Window{0, 1000, 0, 1000}}) {
    auto read = run(read_immutable(handle, std::make_pair(w.start, w.end), context->make_read_options(), *address));
    ASSERT_TRUE(read) << w.start << ".." << w.end;
    EXPECT_EQ(std::string(read->begin(), read->end()), content.substr(w.from, w.length)) << w.start << ".." << w.end;
  }

  // The zero hash is answered without a store.
  StoreHandle storeless;
  auto empty = run(read_immutable(storeless, std::nullopt, context->make_read_options(), base::Address{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unlike the plain read, which gives no bytes for the zero hash, a record read must return the
  // requested size, here 288 zero bytes.
  auto zeros = run(read_immutable_record(storeless, context->make_read_options(), base::Address{}, 288));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::vector<std::uint8_t>(288, 0));
  // The stored content has 1000 bytes, so asking for a record of 288 is an error, not a shortened
  // read.
  auto wrong_size = run(read_immutable_record(handle, context->make_read_options(), *address, 288));
  ASSERT_FALSE(wrong_size);
  EXPECT_NE(wrong_size.error().display().find("unexpected size"), std::string::npos);
  auto right_size = run(read_immutable_record(handle, context->make_read_options(), *address, 1000));
  ASSERT_TRUE(right_size);
  EXPECT_EQ(std::string(right_size->begin(), right_size->end()), content);

  EXPECT_TRUE(run(immutable_exists_locally(handle, *address)));
  base::Address unknown = *address;
  // Flipping every bit of one byte is certain to change the hash, while the rest of the address
  // stays equal to the stored one.
  unknown.hash.bytes[0] ^= 0xFF;
  EXPECT_FALSE(run(immutable_exists_locally(handle, unknown)));
  // Without a store the answer is plain absence, not a failure.
  EXPECT_FALSE(run(immutable_exists_locally(storeless, *address)));
}

// A content read into a working file reaches the disk before its rename only
// when the running call asks for synced data; otherwise no file is flushed.
TEST(ImmutableContent, FilesAreFlushedOnlyWhenTheCallAsksForSyncedData) {
  storage::testing::TempFolder root;
  storage::ImmutableStoreOptions options;
  options.clock = std::make_shared<vellumo::common::ManualClock>();
  auto store = run(storage::LocalImmutableStore::open(root.path() / "store", options));
  ASSERT_TRUE(store);
  auto context = std::make_shared<StoreContext>(*store, base::AddressContext{});
  const StoreHandle handle = context->revision_store();
  std::mt19937 random(2);
  std::string list(300000, '\0');
  for (auto& c : list) c = static_cast<char>(random());
  // One small and one large content, so the flush count covers a file of 5000 bytes and one of
  // 300000.
  const std::string leaf = list.substr(0, 5000);
  auto leaf_address = run(write_immutable_content(handle, context->make_write_options(), io::SharedBytes::copy_of(leaf), {}));
  auto list_address = run(write_immutable_content(handle, context->make_write_options(), io::SharedBytes::copy_of(list), {}));
  ASSERT_TRUE(leaf_address && list_address);

  // The expected flushes are the total over both file reads of a case, so synced data means 2, one
  // for each file.
  struct Case {
    const char* name;
    bool in_call;
    std::uint8_t sync_data;
    std::uint64_t flushes;
  };
  for (const Case& c : {Case{"outside a call", false, 0, 0}, Case{"call without synced data", true, 0, 0},
                        Case{"call with synced data", true, 1, 2}}) {
    SCOPED_TRACE(c.name);
    // Declared outside the block because the reads run after the call scope has ended. The choice
    // to sync must therefore be captured in the options when they are made, not looked up during
    // the read.
    ReadOptions read_options;
    {
      api::KestrineGlobalArgs globals{};
      globals.sync_data = c.sync_data;
      auto call = api::make_call_context(globals, nullptr, "", false);
      // Left empty for the case outside a call. When filled, it makes the call current until the
      // block closes, and it is destroyed before the call it was built from.
      std::optional<base::TaskContextScope> scope;
      if (c.in_call) scope.emplace(call);
      read_options = context->make_read_options();
    }
    // Clears what came before, so the count below belongs to this case alone.
    io::faults::reset();
    io::faults::fail_nth(io::faults::FileStep::Sync, 1000000);  // counts the flushes, fails none
    // From the second case on both files already exist, so these reads also cover replacing a
    // file.
    ASSERT_TRUE(run(read_immutable_to_file(handle, read_options, *leaf_address, root.path() / "leaf")));
    ASSERT_TRUE(run(read_immutable_to_file(handle, read_options, *list_address, root.path() / "list")));
    EXPECT_EQ(io::faults::steps_seen(io::faults::FileStep::Sync), c.flushes);
    // The count has to be checked before this reset.
    io::faults::reset();
    EXPECT_EQ(storage::testing::read_bytes(root.path() / "leaf"), leaf);
    EXPECT_EQ(storage::testing::read_bytes(root.path() / "list"), list);
  }
}

}  // namespace
}  // namespace kestrine::revision::immutable
