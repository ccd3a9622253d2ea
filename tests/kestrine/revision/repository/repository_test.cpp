/*
 * Checks how a link record is resolved to a repository and a state, and what a repository context
 * answers by default, using in-memory fakes. For a link into another repository, open_link_state
 * goes from the current context to its owning Contexts, finds the linked context in the map there,
 * and has that context read the state at the recorded address. The counters in the fakes show
 * which of these steps ran. Contexts hold their owner weakly, so each test keeps the owner in a
 * local variable for as long as it uses them.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

#include "kestrine/revision/repository/repository.h"
#include "tests/common/async/async_test_support.h"

namespace kestrine::revision::repository {
namespace {

using ::vellumo::common::async::testing::run_to_end;

// A state that knows nothing but its address, which is enough to tell which state was opened.
// Loading a block returns an error, so code that strays into the node data fails instead of
// passing on made-up blocks.
class AddressedState : public node::StateBlocks {
 public:
  explicit AddressedState(base::Hash address) : address_(address) {}
  boost::asio::awaitable<node::NodeResult<std::shared_ptr<node::CachedBlockItem>>> load_node_block(
      std::uint32_t) override {
    co_return std::unexpected(LibraryErrorKind(error_set::traced_error("not used")));
  }
  boost::asio::awaitable<node::NodeResult<base::HeapBuf>> read_deprecated_names(const node::CachedBlockItem&) override {
    co_return base::HeapBuf{};
  }
  base::Hash state_address() const override { return address_; }

 private:
  base::Hash address_;
};

class Contexts;

class FakeContext : public RepositoryContext {
 public:
  FakeContext(base::AddressContext id, std::shared_ptr<Repository> owner) : id_(id), owner_(std::move(owner)) {}
  base::AddressContext id() const override { return id_; }
  std::pair<base::AddressContext, base::AddressContext> identities() const override { return {id_, id_}; }
  filter::MatchResult match_path_rules(const filter::FilterVerdict&, const paths::RepoPath&, bool,
                                       std::uint8_t) override {
    return {};
  }
  boost::asio::awaitable<RepositoryResult<StateHandle>> read_state_data(base::Hash address) override {
    // Boost.Asio awaitables start lazily, so this counts reads that were awaited, not mere calls.
    ++reads;
    co_return std::make_shared<AddressedState>(address);
  }
  // Gives null once the owning repository is gone.
  std::shared_ptr<Repository> repository() const override { return owner_.lock(); }
  int reads = 0;

 private:
  base::AddressContext id_;
  std::weak_ptr<Repository> owner_;  // the repository holds its contexts
};

class Contexts : public Repository {
 public:
  // Owns the contexts; with a strong pointer back from each context the two sides would keep each
  // other alive for good.
  std::map<base::AddressContext, std::shared_ptr<FakeContext>> known;
  int asked = 0;
  boost::asio::awaitable<RepositoryResult<std::shared_ptr<RepositoryContext>>> context(
      base::AddressContext id) override {
    ++asked;
    auto found = known.find(id);
    if (found == known.end()) {
      // An unknown id is an error and not a null context, so a successful result always carries a
      // context from the map.
      co_return std::unexpected(LibraryErrorKind::make(error_set::RepositoryNotFound{base::fmt_context(id)}));
    }
    co_return std::shared_ptr<RepositoryContext>(found->second);
  }
};

// Ids made from different numbers differ in the first byte alone; the other bytes stay as default
// construction leaves them.
base::AddressContext id_of(std::uint8_t n) {
  base::AddressContext id;
  id.bytes[0] = n;
  return id;
}
base::Hash hash_of(std::uint8_t n) {
  base::Hash hash;
  hash.bytes[0] = n;
  return hash;
}

TEST(LinkState, OwnRepositoryAndAddressOpenNothing) {
  auto contexts = std::make_shared<Contexts>();
  auto here = std::make_shared<FakeContext>(id_of(1), contexts);
  StateHandle state = std::make_shared<AddressedState>(hash_of(7));
  // The first record is marked NO_LINK, so its foreign id 2 and address 3 must be ignored. The
  // second names the current repository 1 and the current address 7. Both must hand back the very
  // pointers passed in.
  for (LinkRecord link : {LinkRecord{NO_LINK, id_of(2), hash_of(3)}, LinkRecord{0, id_of(1), hash_of(7)}}) {
    auto opened = run_to_end(open_link_state(link, here, state));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->repository, here);
    EXPECT_EQ(opened->state, state);
  }
  // The map of known contexts is empty here, so a lookup would also have failed outright.
  EXPECT_EQ(contexts->asked, 0);
  EXPECT_EQ(here->reads, 0);
}

TEST(LinkState, OtherRecordsOpenTheLinkedState) {
  auto contexts = std::make_shared<Contexts>();
  auto here = std::make_shared<FakeContext>(id_of(1), contexts);
  auto linked = std::make_shared<FakeContext>(id_of(2), contexts);
  contexts->known[id_of(2)] = linked;
  // Listed as well, so that a lookup of id 1 finds this same context.
  contexts->known[id_of(1)] = here;
  StateHandle state = std::make_shared<AddressedState>(hash_of(7));
  auto opened = run_to_end(open_link_state(LinkRecord{0, id_of(2), hash_of(9)}, here, state));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->repository, linked);
  EXPECT_EQ(opened->state->state_address(), hash_of(9));
  // The own repository at another address reads that state.
  auto older = run_to_end(open_link_state(LinkRecord{0, id_of(1), hash_of(8)}, here, state));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->state->state_address(), hash_of(8));
  // Id 5 is not in the map; the lookup error must reach the caller with its kind intact.
  auto missing = run_to_end(open_link_state(LinkRecord{0, id_of(5), hash_of(9)}, here, state));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().holds<error_set::RepositoryNotFound>());
}

TEST(RepositoryContextTest, ContextWithoutWorkingTreeNamesWhatIsMissing) {
  auto owner = std::make_shared<Contexts>();
  // FakeContext overrides none of the three calls below, so the base class answers: two errors
  // with a readable text, and a null store.
  FakeContext context(base::AddressContext{}, owner);
  auto tree = context.working_tree_path();
  ASSERT_FALSE(tree);
  EXPECT_NE(tree.error().display().find("repository context has no working-tree path"), std::string::npos);
  auto dot = context.dot_kestrine_path();
  ASSERT_FALSE(dot);
  EXPECT_NE(dot.error().display().find("repository context has no dot kestrine path"), std::string::npos);
  EXPECT_EQ(context.mutable_store(), nullptr);
}

// Changes the settings alone; make_write_options is inherited and must pick them up through the
// virtual call.
class LocalOnlyContext : public FakeContext {
 public:
  using FakeContext::FakeContext;
  StoreSettings store_settings() const override { return StoreSettings{true}; }
};

TEST(RepositoryContextTest, WriteOptionsGoRemoteUnlessTheRepositoryTurnsItOff) {
  auto owner = std::make_shared<Contexts>();
  // With the default settings remote writing stays on.
  EXPECT_EQ(FakeContext(base::AddressContext{}, owner).make_write_options().remote_write, 1);
  const immutable::WriteOptions local = LocalOnlyContext(base::AddressContext{}, owner).make_write_options();
  EXPECT_EQ(local.remote_write, 0);
  EXPECT_EQ(local.fixed_size_chunk, 0u);
  EXPECT_EQ(local.flag_bit16, 0);
}

TEST(RepositoryContextTest, FileTimeRecordsAreKeyedByRepositoryAndLowerCasedPath) {
  auto owner = std::make_shared<Contexts>();
  base::AddressContext id;
  id.bytes[0] = 7;
  FakeContext context(id, owner);
  context.queue_file_mtime_record("Dir/File.TXT", 5);
  // Same file in another letter case: the key matches the first record, yet both records stay in
  // the queue, in the order they were added.
  context.queue_file_mtime_record("dir/file.txt", 6);
  auto records = context.file_time_queue().take_all();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].key, records[1].key);
  EXPECT_EQ(records[1].time, 6u);
  // The same path under another repository id gives a different key, so equal paths in two
  // repositories do not collide.
  EXPECT_NE(records[0].key, mutable_key_file_mtime(base::AddressContext{}, "dir/file.txt"));
  // Taking the records also empties the queue.
  EXPECT_EQ(context.file_time_queue().size(), 0u);
}

}  // namespace
}  // namespace kestrine::revision::repository
