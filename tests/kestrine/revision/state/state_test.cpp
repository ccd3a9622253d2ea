/*
 * Drives revision states through their whole life over a real local store: build or open a state,
 * edit its nodes, links and metadata, write it, reopen it at the returned address and compare. The
 * zero hash opens an empty state, which is how many tests here begin. Coroutines are run to
 * completion with `run_coro`, and `ok` turns an unexpected error into an exception that fails the
 * test. The wrapped store supplies put and read counts, refused puts and hooks. The last two tests
 * damage stored bytes on disk and compare each outcome with a small model.
 */
#include "kestrine/revision/state/state.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/async/task_set.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/file_faults.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/storage/compression.h"
#include "kestrine/storage/fanout_index.h"
#include "kestrine/storage/fragment_load.h"
#include "kestrine/storage/fragment_store.h"
#include "kestrine/storage/known_damage.h"
#include "kestrine/storage/payload_file.h"
#include "kestrine/storage/hashes.h"
#include "tests/kestrine/revision/repository_fixture.h"
#include "tests/kestrine/revision/state/state_fixture.h"

namespace kestrine::revision::state {
namespace {

using testing::StateStoreFixture;
using Bytes = std::vector<std::uint8_t>;

// Puts the error's own display text first and adds each trace context behind it. A check for
// position 0 therefore tests the error itself, while a check for mere presence can also match a
// context added on the way up.
std::string text_of(const error_set::LibraryErrorKind& error) {
  std::string text = error.display();
  for (const auto& location : error.trace().locations) {
    if (location.context) text += " | " + *location.context;
  }
  return text;
}

// Unwraps a result that the test expects to succeed. An error becomes an exception carrying the
// full text, which the test framework reports as a failure of the running test.
template <class T>
T ok(std::expected<T, error_set::LibraryErrorKind> result) {
  if (!result) throw std::runtime_error(text_of(result.error()));
  // A void result has no value to move out, so for it the function simply ends here.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Builds a record whose address hash is `tag` in all its bytes, so a later check of byte 0 is
// enough to tell which file's record came back. The name hash is taken from the folded name, which
// lets a lookup in another letter case match.
node::Node file_record(std::string_view name, std::uint64_t size, std::uint8_t tag) {
  node::Node record;
  record.flags = node::flags::File;
  record.name_hash = fsutil::folded_name_hash(name);
  record.size = size;
  record.address.hash.bytes.fill(tag);
  return record;
}

// A directory is a record without the `File` flag; the flags stay zero, which is why later tests
// can compare a directory's flags for exact equality after marking.
node::Node dir_record(std::string_view name) {
  node::Node record;
  record.name_hash = fsutil::folded_name_hash(name);
  return record;
}

std::uint32_t add_file(RevisionState& state, std::uint32_t parent, std::string_view name, std::uint64_t size = 1,
                       std::uint8_t tag = 1) {
  return ok(run_coro(add_child_node(state, parent, name, file_record(name, size, tag))));
}

std::uint32_t add_dir(RevisionState& state, std::uint32_t parent, std::string_view name) {
  return ok(run_coro(add_child_node(state, parent, name, dir_record(name))));
}

// Looks a path up from the root, node 0. Any lookup error comes back as an empty optional, so a
// failed read and a missing path look the same to the caller.
std::optional<std::uint32_t> find(RevisionState& state, std::string_view path) {
  auto found = run_coro(lookup_node(state, 0, paths::path_from_str(path)));
  if (!found) return std::nullopt;
  return *found;
}

// Reads the state at an address through the fixture's storage, so wrapper counters and scripted
// errors apply to it. The zero hash needs nothing stored and gives an empty state.
RevisionStateHandle reopen(StateStoreFixture& fixture, const base::Hash& address) {
  return ok(run_coro(read_state_data(fixture.storage, address)));
}

// Collects the free-block chain from the tree's head, following each block's next index. An index
// at or past the block count ends the chain.
std::vector<std::uint32_t> free_chain(RevisionState& state) {
  StateTree tree = ok(run_coro(state.read_tree()));
  std::vector<std::uint32_t> chain;
  for (std::uint32_t at = tree.free_block_head; at < state.block_count();) {
    // A chain without repeats cannot have more entries than there are blocks. With 3 blocks linked
    // 0, 1, 0 the walk stops at 4 entries, which hold only 2 different indexes, so a caller that
    // compares the list with a set of it sees the loop instead of hanging.
    if (chain.size() > state.block_count()) break;
    chain.push_back(at);
    auto item = ok(run_coro(state.load_node_block(at)));
    // The read guard is a temporary, so the block's lock is given back at the end of this
    // statement, before the next block is loaded.
    at = node::NodeBlockReadGuard(*item->entry).block().next_free_block();
  }
  return chain;
}

// ---------------------------------------------------------------------------
// Stored records.

TEST(StateRecords, HeaderVersions) {
  struct Case {
    std::uint32_t version;
    std::string error;
  };
  // An empty error text means the version is accepted. The cases sit on the edges of each range: 1
  // and 2 decode, 3 and 4094 ask for an upgrade, 0 and 4095 are invalid.
  const Case cases[] = {{1, ""}, {2, ""}, {3, "Upgrade format: 3"}, {4094, "Upgrade format: 4094"},
                        {0, "Invalid format: 0"}, {4095, "Invalid format: 4095"}};
  for (const Case& c : cases) {
    StateHeader header;
    header.magic = STATE_MAGIC;
    header.version = c.version;
    // Every flag bit is set on purpose: an accepted header must come back with only the kept
    // flags, so a bit that slipped through the mask would show.
    header.flags = 0xFFFFFFFF;
    auto decoded = decode_state_header(record_bytes(header));
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << c.version;
      EXPECT_EQ(decoded->flags, HEADER_KEPT_FLAGS);
    } else {
      ASSERT_FALSE(decoded) << c.version;
      EXPECT_EQ(text_of(decoded.error()).find(c.error), 0u) << text_of(decoded.error());
    }
  }
  // The version is a valid one here, so the wrong magic alone must cause the refusal.
  StateHeader bad;
  bad.magic = 1;
  bad.version = 2;
  EXPECT_EQ(text_of(decode_state_header(record_bytes(bad)).error()).find("Corrupt header"), 0u);
}

TEST(StateRecords, TreeBlockCountLimit) {
  StateTree tree = new_state_tree();
  // The limit is inclusive: exactly 1000000 blocks decode, and one more is refused with both
  // numbers in the message.
  tree.node_block_count = 1000000;
  EXPECT_TRUE(decode_state_tree(record_bytes(tree)));
  tree.node_block_count = 1000001;
  auto refused = decode_state_tree(record_bytes(tree));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()).find("tree block count 1000001 exceeds limit 1000000"), 0u);
  // Starts again from a fresh tree so that the block count is valid and the version is the only
  // thing left to refuse.
  tree = new_state_tree();
  tree.version = 2;
  EXPECT_EQ(text_of(decode_state_tree(record_bytes(tree)).error()).find("Tree invalid format: 2"), 0u);
}

TEST(StateRecords, BlockListsAreCutOrExtendedToTheTreeCount) {
  // Holds three entries of 32 bytes, told apart by their first byte: 1, 2 and 3. Cut to two, the
  // last one left starts with 2; extended to five, the entries past the stored ones are zero
  // hashes.
  Bytes three(96);
  three[0] = 1;
  three[32] = 2;
  three[64] = 3;
  auto cut = decode_block_list(three, 2);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].bytes[0], 2);
  auto extended = decode_block_list(three, 5);
  ASSERT_EQ(extended.size(), 5u);
  EXPECT_EQ(extended[4], base::Hash{});
  // 31 bytes are one short of an entry. The partial entry counts as absent and yields the zero
  // hash, not a hash half filled with sevens.
  auto short_list = decode_block_list(Bytes(31, 7), 1);
  EXPECT_EQ(short_list[0], base::Hash{});
}

// ---------------------------------------------------------------------------
// Reading and writing.

TEST(RevisionStateTest, EmptyStateHasOneBlockWithTheRoot) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  StateTree tree = ok(run_coro(state->read_tree()));
  EXPECT_EQ(tree.node_block_count, 1u);
  auto block = ok(run_coro(state->load_node_block(0)));
  EXPECT_EQ(node::NodeBlockReadGuard(*block->entry).block().used(), 1u);
  // A state that was never changed keeps the address it was read from, here the zero hash, and the
  // next line shows that writing it puts nothing.
  EXPECT_EQ(ok(run_coro(serialize_state(state))), base::Hash{});
  EXPECT_EQ(fixture.store->puts.load(), 0u);
  // The tree counts one block, so 1 is the first index out of range.
  auto invalid = run_coro(state->load_node_block(1));
  ASSERT_FALSE(invalid);
  EXPECT_NE(text_of(invalid.error()).find("Invalid block index: 1"), std::string::npos);
}

TEST(RevisionStateTest, WrittenStateReadsBackAndAnUnchangedWriteStoresNothing) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t docs = add_dir(*state, 0, "Docs");
  add_file(*state, docs, "Readme.TXT", 42, 9);
  const base::Hash address = ok(run_coro(serialize_state(state)));
  EXPECT_EQ(address, state->state_address());
  // The store's entry count is the measure of what a write added. It is taken after the first
  // write and must stay the same over writes that change nothing.
  const std::uint64_t stored = fixture.entries();
  EXPECT_EQ(ok(run_coro(serialize_state(state))), address);

  auto again = reopen(fixture, address);
  // The lookup uses lower case although the nodes were added as `Docs` and `Readme.TXT`; the path
  // built from the node below still has the stored spelling.
  auto id = find(*again, "docs/readme.txt");
  ASSERT_TRUE(id);
  node::Node record = ok(run_coro(get_node(*again, *id)));
  EXPECT_EQ(record.size, 42u);
  EXPECT_EQ(record.address.hash.bytes[0], 9);
  auto path = ok(run_coro(build_node_path(*again, *id, 0)));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text(), "Docs/Readme.TXT");
  // Lookups and reads do not mark a state as modified, so writing after them returns the same
  // address and adds no entry.
  EXPECT_EQ(ok(run_coro(serialize_state(again))), address);
  EXPECT_EQ(fixture.entries(), stored);

  // One changed node: its block, the block list, the tree and the header.
  ok(run_coro(update_node_content(*again, *id, 43, record.address)));
  const base::Hash changed = ok(run_coro(serialize_state(again)));
  EXPECT_NE(changed, address);
  // Pieces are stored under their content's address, so what did not change, such as the names,
  // keeps its entry and adds none. The four new entries are the ones on the path from the changed
  // node to the header.
  EXPECT_EQ(fixture.entries(), stored + 4);
  StateHeader header = again->header();
  EXPECT_EQ(header.version, 2u);
  // The modified mark belongs to the state in memory and is gone once the write has succeeded.
  EXPECT_EQ(header.flags & HEADER_MODIFIED, 0u);
}

// On a state just read nothing but its header is loaded; the walks up the
// parent chain are still bounded by the whole state, not by the blocks that
// happen to be cached, so their first use needs no earlier node read.
TEST(RevisionStateTest, WalksUpAFreshlyReadStateNeedNoEarlierRead) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t a = add_dir(*state, 0, "a");
  const std::uint32_t b = add_dir(*state, a, "b");
  const std::uint32_t c = add_file(*state, b, "c");
  const base::Hash address = ok(run_coro(serialize_state(state)));

  // The reopened handle is a temporary that lives until the end of this statement, which is long
  // enough because `run_coro` finishes the walk first. Each check opens its own state: blocks
  // cached by an earlier check would hide a walk that depends on them.
  auto path = ok(run_coro(build_node_path(*reopen(fixture, address), c, 0)));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->text(), "a/b/c");
  EXPECT_EQ(ok(run_coro(node_path_text(*reopen(fixture, address), b, 0))), "a/b");

  auto marked = reopen(fixture, address);
  ok(run_coro(mark_dirty_upward(*marked, c, node::flags::DirtyModify, false)));
  // The mark was set on `c`, two levels below `a`, so finding exactly `Dirty` here shows that the
  // walk passed `b` and carried only the plain bit upward.
  EXPECT_EQ(ok(run_coro(get_node(*marked, a))).flags, node::flags::Dirty);
  auto staged = reopen(fixture, address);
  ok(run_coro(update_node_flags(*staged, c, node::flags::StagedModify, true)));
  EXPECT_EQ(ok(run_coro(get_node(*staged, a))).flags, node::flags::Staged);
}

// One file to be added by the parallel tasks. `parent` and `name` are what the add uses; `path` is
// the key under which the test later expects to find the node.
struct Planned {
  std::string path;
  std::uint32_t parent;
  std::string name;
  std::uint64_t size;
  std::uint8_t tag;
};

// Task t of n adds every nth planned node.
boost::asio::awaitable<void> add_planned(RevisionState* state, const std::vector<Planned>* planned,
                                         std::vector<std::uint32_t>* ids, std::size_t t, std::size_t n) {
  // With n = 8, task 3 takes indexes 3, 11, 19 and so on. The tasks' index sets do not overlap, so
  // each writes its own elements of `ids` without a lock. The vectors are reached by pointer and
  // must stay alive and unresized until the tasks are joined.
  for (std::size_t i = t; i < planned->size(); i += n) {
    const Planned& p = (*planned)[i];
    // A failed add is recorded as `NO_NODE` rather than thrown inside the task; the test checks
    // the ids after the join.
    auto id = co_await add_child_node(*state, p.parent, p.name, file_record(p.name, p.size, p.tag));
    (*ids)[i] = id ? *id : node::NO_NODE;
  }
}

// A random mix of edits, written and reopened: every path, name, record, file
// metadata entry and link entry reads back the same.
TEST(RevisionStateTest, RandomEditsSurviveAWriteAndReopen) {
  // The seeds are fixed and the numbers are taken straight from the generator with a remainder, so
  // each run plans the same edits. The order in which the parallel adds land is still free.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    StateStoreFixture fixture;
    auto state = reopen(fixture, base::Hash{});
    std::mt19937_64 rng(seed);
    // `dirs` and `dir_ids` run in parallel: the same index gives a directory's path and its node
    // id. Index 0 is the root, whose path is empty and therefore gets no slash in front of a
    // child's name.
    std::vector<std::string> dirs = {""};
    std::vector<std::uint32_t> dir_ids = {0};
    struct Entry {
      std::uint32_t id;
      std::uint64_t size;
      std::uint8_t tag;
      node::NodeFileMetadata metadata{};
    };
    // The expected contents: each live file's path with the id, record fields and metadata entry
    // it must have after reopening. Every edit below changes the state and this map together.
    std::map<std::string, Entry> files;
    // Only the first byte of a link id is varied, so that byte and the local node identify an
    // entry. A second upsert of the same pair replaces the first in both the state and this map.
    std::map<std::pair<std::uint8_t, std::uint32_t>, LinkEntry> links;
    // A new node's metadata entry loses only its first 32 bytes (the metadata
    // hash); what a freed slot's node left after them stays.
    std::map<std::uint32_t, node::NodeFileMetadata> left_in_slot;
    // Never reset within a seed, so no two names are equal and neither an add nor a rename can run
    // into an existing name.
    std::uint32_t counter = 0;
    for (int d = 0; d < 12; ++d) {
      const std::size_t parent = rng() % dirs.size();
      const std::string name = "dir" + std::to_string(counter++);
      dir_ids.push_back(add_dir(*state, dir_ids[parent], name));
      dirs.push_back(dirs[parent].empty() ? name : dirs[parent] + "/" + name);
    }
    for (int round = 0; round < 6; ++round) {
      // Adds from 8 tasks at once.
      std::vector<Planned> planned;
      for (int i = 0; i < 160; ++i) {
        const std::size_t d = rng() % dirs.size();
        // Adds 0 to 39 extra characters, so the names in a block have different lengths and a
        // wrong offset would show up as a wrong name.
        const std::string name = "file-" + std::to_string(counter++) + std::string(rng() % 40, 'x');
        planned.push_back({dirs[d].empty() ? name : dirs[d] + "/" + name, dir_ids[d], name, rng() % 100000,
                           static_cast<std::uint8_t>(rng())});
      }
      std::vector<std::uint32_t> ids(planned.size());
      // The lambda is called at once, but its captures are still used while the coroutine runs.
      // They stay valid because the lambda is a temporary of this statement and `run_coro` returns
      // only after the coroutine is done.
      run_coro([&]() -> boost::asio::awaitable<void> {
        vellumo::common::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
        for (std::size_t t = 0; t < 8; ++t) {
          tasks.spawn(add_planned(state.get(), &planned, &ids, t, 8));
        }
        // All tasks must end before `ids` and `planned` are read below, since the tasks hold
        // pointers to both.
        co_await tasks.join();
      }());
      for (std::size_t i = 0; i < planned.size(); ++i) {
        ASSERT_NE(ids[i], node::NO_NODE);
        // For a slot that was never freed the map gives a zero entry, which is what a new node
        // has. For a reused slot it gives the removed node's entry, and clearing its first 32
        // bytes leaves what the new node must show.
        node::NodeFileMetadata left = left_in_slot[ids[i]];
        std::fill(left.begin(), left.begin() + 32, 0);
        files[planned[i].path] = Entry{ids[i], planned[i].size, planned[i].tag, left};
      }
      // Renames, frees, metadata and links.
      for (int i = 0; i < 30 && !files.empty(); ++i) {
        auto it = std::next(files.begin(), static_cast<long>(rng() % files.size()));
        switch (rng() % 4) {
          case 0: {
            const std::string name = "renamed-" + std::to_string(counter++);
            ok(run_coro(rename_node(*state, it->second.id, name)));
            const auto slash = it->first.rfind('/');
            // Keeps the directory part and replaces the last component. For `dir3/file-20` the
            // slash is at 4, so the first 5 characters, `dir3/`, stay and the new name follows.
            const std::string path = slash == std::string::npos ? name : it->first.substr(0, slash + 1) + name;
            // The entry is copied before the erase, which makes the iterator invalid. The id does
            // not change on a rename, so the copy goes under the new path as it is.
            Entry entry = it->second;
            files.erase(it);
            files[path] = entry;
            break;
          }
          case 1:
            ok(run_coro(remove_node(*state, it->second.id)));
            // Remembered before the entry is dropped, because a later round may give this slot to
            // a new node that inherits the bytes after the metadata hash. The entries in `links`
            // are left alone: a link entry must survive the removal of the node it names.
            left_in_slot[it->second.id] = it->second.metadata;
            files.erase(it);
            break;
          case 2: {
            node::NodeFileMetadata metadata{};
            for (auto& b : metadata) b = static_cast<std::uint8_t>(rng());
            ok(run_coro(set_file_metadata(*state, it->second.id, metadata)));
            it->second.metadata = metadata;
            break;
          }
          default: {
            LinkEntry link;
            link.id.bytes[0] = static_cast<std::uint8_t>(rng() % 4);
            link.local_node = it->second.id;
            link.signature.bytes[3] = static_cast<std::uint8_t>(rng());
            ok(run_coro(upsert_link_entry(*state, link)));
            links[{link.id.bytes[0], link.local_node}] = link;
          }
        }
      }
    }
    const base::Hash address = ok(run_coro(serialize_state(state)));
    const std::uint64_t stored = fixture.entries();
    EXPECT_EQ(ok(run_coro(serialize_state(state))), address);
    EXPECT_EQ(fixture.entries(), stored);

    auto again = reopen(fixture, address);
    // Makes sure that the data really spans more than one block, so that the checks below cover
    // reading across blocks.
    ASSERT_GE(ok(run_coro(again->read_tree())).node_block_count, 2u);
    for (const auto& [path, entry] : files) {
      auto id = find(*again, path);
      ASSERT_TRUE(id) << path;
      // Node ids are positions in the blocks and must be the same after a write and reopen, since
      // link entries and other nodes refer to them.
      EXPECT_EQ(*id, entry.id);
      node::Node record = ok(run_coro(get_node(*again, *id)));
      EXPECT_EQ(record.size, entry.size) << path;
      EXPECT_EQ(record.address.hash.bytes[0], entry.tag) << path;
      EXPECT_EQ(ok(run_coro(build_node_path(*again, *id, 0)))->text(), path);
      EXPECT_EQ(ok(run_coro(file_metadata(*again, *id))), entry.metadata) << path;
    }
    // Nothing else is reachable.
    std::size_t reachable = 0;
    // Walks the whole tree from the root with a stack. Directories are pushed and files counted,
    // and equality with the map's size shows that no removed file still hangs in a child chain.
    std::vector<std::uint32_t> pending = {0};
    while (!pending.empty()) {
      const std::uint32_t at = pending.back();
      pending.pop_back();
      for (std::uint32_t child : ok(run_coro(list_child_ids(*again, at)))) {
        node::Node record = ok(run_coro(get_node(*again, child)));
        if (record.flags & node::flags::File) {
          ++reachable;
        } else {
          pending.push_back(child);
        }
      }
    }
    EXPECT_EQ(reachable, files.size());
    for (const auto& [key, link] : links) {
      auto found = ok(run_coro(find_link_entry(*again, link.id, link.local_node)));
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, link);
    }
  }
}

// ---------------------------------------------------------------------------
// A failed write keeps what it had to store.

struct ThreeBlockState {
  base::Hash base_address;
  std::vector<std::string> paths;
};

// Writes a base state, then changes nodes in three blocks without writing.
RevisionStateHandle changed_state(StateStoreFixture& fixture, std::vector<std::string>& paths) {
  auto state = reopen(fixture, base::Hash{});
  // 1200 files fill at least three blocks. They are written first, so that the later write has
  // only the changes to store.
  for (int i = 0; i < 1200; ++i) add_file(*state, 0, "f" + std::to_string(i), i, 1);
  const base::Hash address = ok(run_coro(serialize_state(state)));
  auto again = reopen(fixture, address);
  // Changes 12 files, numbers 0, 100 and so on to 1100, which are spread over the blocks because
  // the files were added in order.
  for (int i = 0; i < 1200; i += 100) {
    auto id = find(*again, "f" + std::to_string(i));
    ok(run_coro(update_node_content(*again, *id, 7, base::Address{})));
  }
  for (int i = 0; i < 3; ++i) {
    const std::string name = "new" + std::to_string(i);
    add_file(*again, 0, name, 5, 2);
    // Tells the caller which paths exist only in the unwritten changes; these are the ones that a
    // write which loses something would drop.
    paths.push_back(name);
  }
  return again;
}

TEST(RevisionStateTest, RetryAfterAFailedPutStoresEveryChange) {
  // Learned from one undisturbed write, so the loop below can fail each put in turn, from the
  // first to the last, without assuming how many there are.
  std::uint64_t puts_of_a_full_write;
  {
    StateStoreFixture fixture;
    std::vector<std::string> paths;
    auto state = changed_state(fixture, paths);
    // Building the state already wrote the base version, so its puts are subtracted.
    const std::uint64_t before = fixture.store->puts.load();
    ok(run_coro(serialize_state(state)));
    puts_of_a_full_write = fixture.store->puts.load() - before;
  }
  // Three changed blocks, their list, the tree and the header make six. Fewer would mean that the
  // changes did not reach all the blocks.
  ASSERT_GE(puts_of_a_full_write, 6u);
  for (std::uint64_t n = 1; n <= puts_of_a_full_write; ++n) {
    // Every failure point gets its own store and state, so nothing stored by an earlier round can
    // stand in for a piece that the retry left out.
    StateStoreFixture fixture;
    std::vector<std::string> paths;
    auto state = changed_state(fixture, paths);
    fixture.store->fail_put_at(n);
    auto failed = run_coro(serialize_state(state));
    ASSERT_FALSE(failed) << "put " << n;
    // The state must still count as modified after the failure. Otherwise the retry would be taken
    // for a write with no changes and would store nothing.
    EXPECT_TRUE(state->is_modified());
    const base::Hash address = ok(run_coro(serialize_state(state)));
    auto again = reopen(fixture, address);
    // Reads through a reopened state, so only what the retry stored can answer, not the blocks
    // still in memory.
    for (const auto& path : paths) EXPECT_TRUE(find(*again, path)) << "put " << n << ": " << path;
    for (int i = 0; i < 1200; i += 100) {
      auto id = find(*again, "f" + std::to_string(i));
      ASSERT_TRUE(id);
      EXPECT_EQ(ok(run_coro(get_node(*again, *id))).size, 7u) << "put " << n;
    }
  }
}

// The same through the file layer: the nth file write of the store fails.
TEST(RevisionStateTest, RetryAfterAFailedFileWriteStoresEveryChange) {
  using io::faults::FileStep;
  std::uint64_t writes_of_a_full_write;
  {
    StateStoreFixture fixture;
    std::vector<std::string> paths;
    auto state = changed_state(fixture, paths);
    io::faults::reset();
    // The number is one that this write does not reach, so the write succeeds and `steps_seen`
    // tells how many file writes it made.
    io::faults::fail_nth(FileStep::Write, 1000000);
    ok(run_coro(serialize_state(state)));
    writes_of_a_full_write = io::faults::steps_seen(FileStep::Write);
    // The fault settings are not part of the fixture and would carry over to the next store, so
    // they are cleared here.
    io::faults::reset();
  }
  ASSERT_GE(writes_of_a_full_write, 6u);
  for (std::uint64_t n = 1; n <= writes_of_a_full_write; ++n) {
    StateStoreFixture fixture;
    std::vector<std::string> paths;
    auto state = changed_state(fixture, paths);
    // Armed only after `changed_state` is done, so the count starts with the write under test and
    // not with the base state's writes.
    io::faults::fail_nth(FileStep::Write, n);
    auto failed = run_coro(serialize_state(state));
    // Cleared before the assertion, which may leave the test early, and before the retry, which
    // has to run without a fault.
    io::faults::reset();
    ASSERT_FALSE(failed) << "write " << n;
    const base::Hash address = ok(run_coro(serialize_state(state)));
    auto again = reopen(fixture, address);
    for (const auto& path : paths) EXPECT_TRUE(find(*again, path)) << "write " << n << ": " << path;
    for (int i = 0; i < 1200; i += 100) {
      auto id = find(*again, "f" + std::to_string(i));
      ASSERT_TRUE(id);
      EXPECT_EQ(ok(run_coro(get_node(*again, *id))).size, 7u) << "write " << n;
    }
  }
}

// Fill, free and rewrite cycles leave a free-block chain that visits each
// block once and ends.
TEST(RevisionStateTest, FreeBlockChainStaysAcyclicOverFillFreeRewriteCycles) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  std::vector<std::uint32_t> live;
  std::mt19937_64 rng(5);
  std::uint32_t counter = 0;
  base::Hash address;
  for (int cycle = 0; cycle < 6; ++cycle) {
    // Each cycle adds 700 nodes and removes 400 at random, so 300 more stay live each time and
    // free slots are scattered over old and new blocks.
    for (int i = 0; i < 700; ++i) live.push_back(add_file(*state, 0, "n" + std::to_string(counter++)));
    for (int i = 0; i < 400 && !live.empty(); ++i) {
      const std::size_t at = rng() % live.size();
      ok(run_coro(remove_node(*state, live[at])));
      live.erase(live.begin() + static_cast<long>(at));
    }
    address = ok(run_coro(serialize_state(state)));
    // A second write of the unchanged state is part of the cycle: it must leave the chain as the
    // first write stored it.
    ok(run_coro(serialize_state(state)));
    // The chain is read from a reopened state, so it is the stored links that are checked.
    state = reopen(fixture, address);
    auto chain = free_chain(*state);
    std::set<std::uint32_t> seen(chain.begin(), chain.end());
    // The set drops repeats, so equal sizes mean that no block is on the chain twice.
    EXPECT_EQ(seen.size(), chain.size()) << "cycle " << cycle;
    EXPECT_LE(chain.size(), state->block_count());
  }
  // A slot handed out twice or freed by mistake would show here as a live id whose node is marked
  // discarded.
  for (std::uint32_t id : live) EXPECT_FALSE(ok(run_coro(get_node(*state, id))).flags & node::flags::Discarded);
}

// Adders on several threads take slots from the free-block chain's head
// without the allocation semaphore: the one that makes a new block must still
// get a slot of it, however fast the others fill it.
TEST(RevisionStateTest, AddersOnManyThreadsEachGetASlotOfTheirOwn) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  constexpr int kThreads = 8;
  constexpr int kEach = 3000;
  // Both outer vectors are sized before the threads start and each thread touches only its own
  // element, so no lock is needed and no element moves under a running thread.
  std::vector<std::vector<std::uint32_t>> ids(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        // Each thread drives its own coroutine, so the adds really run at the same time on the one
        // shared state and all compete for the root's child chain.
        auto added = run_coro(add_child_node(*state, 0, name, file_record(name, 1, 1)));
        if (!added) {
          // Failures are kept as text and checked after the join, which keeps the assertions on
          // the main thread.
          failures[t] = text_of(added.error());
          return;
        }
        ids[t].push_back(*added);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint32_t> seen;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "thread " << t;
    seen.insert(ids[t].begin(), ids[t].end());
  }
  // 8 threads with 3000 adds each give 24000 ids. A slot given to two adders would make the set
  // smaller.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  std::size_t children = 0;
  // Different ids alone do not show that every node was linked, so the root's sibling chain is
  // followed as well. Either 0 or `NO_NODE` ends it.
  for (std::uint32_t at = ok(run_coro(get_node(*state, 0))).child; at != 0 && at != node::NO_NODE; ++children) {
    // Stops the walk if the chain runs in a circle, which would otherwise never end.
    ASSERT_LE(children, seen.size());
    at = ok(run_coro(get_node(*state, at))).sibling;
  }
  EXPECT_EQ(children, seen.size());
}

// ---------------------------------------------------------------------------
// Bounds and error kinds.

TEST(RevisionStateTest, ParentCycleEndsNodePathWithInvalidNodeHierarchy) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t a = add_dir(*state, 0, "a");
  const std::uint32_t b = add_dir(*state, a, "b");
  {
    auto block = ok(run_coro(state->load_node_block(0)));
    node::NodeBlockWriteGuard guard(*block->entry);
    // `b` already has `a` as parent, so this closes the loop a, b, a. The walk up from `b` can
    // never reach the root and has to notice that by itself.
    node::node_slot_mut(guard, node::node_slot_index(a)).parent = b;
  }
  auto path = run_coro(build_node_path(*state, b, 0));
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().holds<error_set::InvalidNodeHierarchy>()) << text_of(path.error());
}

TEST(RevisionStateTest, HeaderReadFailuresKeepTheirKind) {
  StateStoreFixture fixture;
  base::Hash unknown;
  unknown.bytes[0] = 1;
  auto missing = run_coro(read_state_data(fixture.storage, unknown));
  ASSERT_FALSE(missing);
  // The store's own answer, naming the address it could not find.
  EXPECT_TRUE(missing.error().holds<error_set::AddressNotFound>()) << text_of(missing.error());
  // The address stands in the text and so does the context added by the state reader: the outer
  // layer adds to the store's error without replacing it.
  EXPECT_NE(text_of(missing.error()).find(base::fmt_hex(unknown.bytes)), std::string::npos) << text_of(missing.error());
  EXPECT_NE(text_of(missing.error()).find("state data address not found"), std::string::npos);

  // A payload in a withdrawn compression format can never be decoded here: NotSupported is kept.
  base::Hash withdrawn;
  withdrawn.bytes[0] = 2;
  const Bytes unreadable(40, 1);
  // Put straight into the local store with hand-made fragment flags, because the normal write path
  // would choose the format itself.
  ASSERT_TRUE(run_coro(fixture.local_->put({}, base::Address{withdrawn, {}},
                                           base::Fragment{storage::FRAGMENT_FLAG_WITHDRAWN, 40, 400}, unreadable,
                                           false)));
  auto unsupported = run_coro(read_state_data(fixture.storage, withdrawn));
  ASSERT_FALSE(unsupported);
  EXPECT_TRUE(unsupported.error().holds<error_set::NotSupported>()) << text_of(unsupported.error());

  // A failed local read is a miss (the remote would be asked next): not found.
  fixture.store->read_error = storage::index_error("disk on fire");
  auto failed = run_coro(read_state_data(fixture.storage, unknown));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().holds<error_set::AddressNotFound>()) << text_of(failed.error());
  // Must be reset before the next part, or its reads would also be answered with the scripted
  // error.
  fixture.store->read_error.reset();

  // A payload that is no header: Internal "Failed to read state data".
  const base::Hash short_payload =
      run_coro(immutable::write_immutable_block(fixture.storage.handle, Bytes(10, 3), {})).value();
  auto other = run_coro(read_state_data(fixture.storage, short_payload));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is_internal());
  EXPECT_EQ(text_of(other.error()).find("Failed to read state data"), 0u) << text_of(other.error());
}

TEST(RevisionStateTest, StoredBlockListLongerThanTheTreeIsCut) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  add_file(*state, 0, "only");
  // The valid state is written first, so the longer list differs from a good one only by its extra
  // entries.
  const base::Hash address = ok(run_coro(serialize_state(state)));
  // Rewrite the tree's block list with two extra entries.
  StateHeader header = state->header();
  StateTree tree = ok(run_coro(state->read_tree()));
  // Reads the stored list as raw bytes, past the decoder, so that entries can be appended to
  // exactly what the state wrote.
  auto list = ok(run_coro([&]() -> boost::asio::awaitable<StateResult<Bytes>> {
    const base::Address list_address{tree.node_block_list, {}};
    const immutable::ReadOptions default_read{};
    const std::optional<std::uint64_t> no_limit;
    auto bytes = co_await immutable::read_immutable_defragmented(fixture.storage.handle,
                                                                 list_address, default_read, no_limit);
    if (!bytes) co_return std::unexpected(error_set::LibraryErrorKind(error_set::traced_error("list")));
    co_return *bytes;
  }()));
  // 64 bytes are two entries of 32 bytes. They name blocks that are not in the store, so using one
  // of them would fail.
  list.resize(list.size() + 64, 0xAB);
  auto write = [&](std::span<const std::uint8_t> bytes) {
    return run_coro(immutable::write_immutable_block(fixture.storage.handle, bytes, {})).value();
  };
  // Written from the bottom up, because each record holds the address of the one below it: the
  // list's address goes into the tree, the tree's into the header, and the header's address names
  // the state.
  tree.node_block_list = write(list);
  header.tree = write(record_bytes(tree));
  header.magic = STATE_MAGIC;
  header.version = 2;
  auto longer = reopen(fixture, write(record_bytes(header)));
  EXPECT_TRUE(find(*longer, "only"));
  // The tree still counts one block, so index 1 stays out of range although the stored list has an
  // entry at that position.
  EXPECT_FALSE(run_coro(longer->load_node_block(1)));
  (void)address;
}

// No block lock is held while a block's bytes go to the store.
TEST(RevisionStateTest, BlockLockIsFreeDuringStoreWrites) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  add_file(*state, 0, "held");
  // Loaded before the hook is set, so the hook can look at the lock of the block being written
  // without loading anything from inside a put.
  auto block = ok(run_coro(state->load_node_block(0)));
  std::uint64_t checked = 0;
  // The wrapper calls this during the put and before the inner store takes the bytes, which is the
  // moment at which a lock still held by the writer would be seen.
  fixture.store->on_put = [&] {
    ++checked;
    EXPECT_TRUE(node::block_lock_is_free(*block->entry));
  };
  ok(run_coro(serialize_state(state)));
  // Shows that the hook really ran; without any puts the check on the lock would pass without
  // testing anything.
  EXPECT_GE(checked, 2u);
}

TEST(RevisionStateTest, VersionOneStateIsRewrittenWholeAsVersionTwo) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  for (int i = 0; i < 600; ++i) add_file(*state, 0, "v" + std::to_string(i));
  ok(run_coro(serialize_state(state)));
  StateHeader header = state->header();
  // Only the header is made anew. It names the same tree as the version 2 state, so the two differ
  // in the version field alone.
  header.version = 1;
  const base::Hash v1 =
      run_coro(immutable::write_immutable_block(fixture.storage.handle, record_bytes(header), {})).value();
  auto old = reopen(fixture, v1);
  ASSERT_TRUE(old->read_from_version1());
  // A change is needed, because an unmodified state is not written and would stay at version 1.
  add_file(*old, 0, "late");
  const std::uint64_t before = fixture.store->puts.load();
  const base::Hash written = ok(run_coro(serialize_state(old)));
  // The changed block (its names and image), the list, the tree and the
  // header at least; a payload the store already holds is not put again.
  EXPECT_GE(fixture.store->puts.load() - before, 5u);
  EXPECT_EQ(reopen(fixture, written)->header().version, 2u);
}

// ---------------------------------------------------------------------------
// Link entries and change marks.

TEST(RevisionStateTest, LinkEntriesAreEditedByIdAndLocalNode) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  add_file(*state, 0, "anchor");
  // Both entries have the same id and differ only in the local node, so each edit below has to
  // match on the pair; matching on the id alone would hit the wrong entry.
  LinkEntry first, second;
  first.id.bytes[0] = 1;
  first.local_node = 5;
  second.id.bytes[0] = 1;
  second.local_node = 6;
  ok(run_coro(upsert_link_entry(*state, first)));
  ok(run_coro(upsert_link_entry(*state, second)));
  base::Hash signature;
  signature.bytes[0] = 0x55;
  base::AddressContext branch;
  branch.bytes[0] = 0x66;
  ok(run_coro(update_link_entry(*state, second.id, 6, signature, branch)));
  // Removal returns the entry it took out. A second removal, or an update of the missing entry,
  // must answer `LinkNotFound` and not succeed quietly.
  EXPECT_EQ(ok(run_coro(remove_link_entry(*state, first.id, 5))), first);
  auto again = run_coro(remove_link_entry(*state, first.id, 5));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().holds<error_set::LinkNotFound>());
  EXPECT_TRUE(run_coro(update_link_entry(*state, first.id, 5, signature, branch)).error().holds<error_set::LinkNotFound>());

  auto reread = reopen(fixture, ok(run_coro(serialize_state(state))));
  // The update was made before the write, so finding the new signature and branch here shows that
  // they were stored. The removed entry must not come back either.
  auto kept = ok(run_coro(find_link_entry(*reread, second.id, 6)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->signature, signature);
  EXPECT_EQ(kept->branch, branch);
  EXPECT_FALSE(ok(run_coro(find_link_entry(*reread, first.id, 5))));
  // Emptied: the stored list goes and the header names none.
  ok(run_coro(remove_link_entry(*reread, second.id, 6)));
  // An unmodified state is not written again, so the state is marked before the write that has to
  // drop the emptied list.
  reread->mark_modified();
  ok(run_coro(serialize_state(reread)));
  EXPECT_EQ(reread->header().link_list, base::Hash{});
}

TEST(RevisionStateTest, ChangeMarksWalkUpToTheFirstMarkedAncestor) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t a = add_dir(*state, 0, "a");
  const std::uint32_t b = add_dir(*state, a, "b");
  const std::uint32_t c = add_file(*state, b, "c");
  const std::uint32_t d = add_file(*state, b, "d");
  auto flags_of = [&](std::uint32_t id) { return ok(run_coro(get_node(*state, id))).flags; };

  // The node itself gets the full mark, its ancestors get plain `Dirty`, and the root stays at
  // zero because the walk stops below it.
  ok(run_coro(mark_dirty_upward(*state, c, node::flags::DirtyModify, false)));
  EXPECT_EQ(flags_of(c), node::flags::File | node::flags::DirtyModify);
  EXPECT_EQ(flags_of(b), node::flags::Dirty);
  EXPECT_EQ(flags_of(a), node::flags::Dirty);
  EXPECT_EQ(flags_of(0), 0);
  // `b` is already dirty from the first mark, so the walk for `d` can end there; everything above
  // was marked by the earlier walk.
  ok(run_coro(mark_dirty_upward(*state, d, node::flags::DirtyAdd, false)));
  EXPECT_EQ(flags_of(d), node::flags::File | node::flags::DirtyAdd);
  // Without force a node that already has the bits is left; with force its
  // dirty bits are replaced.
  ok(run_coro(mark_dirty_upward(*state, c, node::flags::Dirty, false)));
  // `DirtyModify` already contains the `Dirty` bit, so the unforced call finds nothing to add and
  // the more exact mark stays.
  EXPECT_EQ(flags_of(c), node::flags::File | node::flags::DirtyModify);
  ok(run_coro(mark_dirty_upward(*state, c, node::flags::Dirty, true)));
  // With force the dirty bits become just `Dirty`. The `File` flag is not one of them and has to
  // survive.
  EXPECT_EQ(flags_of(c), node::flags::File | node::flags::Dirty);

  {
    auto block = ok(run_coro(state->load_node_block(0)));
    node::NodeBlockWriteGuard guard(*block->entry);
    // Set directly in the slot, so the next call meets a node that already has a merge conflict;
    // changing the staged bits must leave that flag in place.
    node::node_slot_mut(guard, node::node_slot_index(c)).flags |= node::flags::StagedMergeConflict;
  }
  ok(run_coro(update_node_flags(*state, c, node::flags::StagedModify, true)));
  EXPECT_TRUE(node::has_all(flags_of(c), node::flags::StagedMergeConflict | node::flags::StagedModify));
  EXPECT_TRUE(flags_of(c) & node::flags::File);
  // Staged marks spread upward like dirty ones and are added beside them: `b` keeps its `Dirty`
  // bit.
  EXPECT_EQ(flags_of(b), node::flags::Dirty | node::flags::Staged);
  EXPECT_EQ(flags_of(0), 0);
}

TEST(RevisionStateTest, ChildWalksNamesAndChainText) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t empty = add_dir(*state, 0, "empty");
  const std::uint32_t dir = add_dir(*state, 0, "dir");
  std::vector<std::uint32_t> ids;
  // 70 children are more than the chain text prints, so the same directory also covers the
  // truncated ending.
  for (int i = 0; i < 70; ++i) ids.push_back(add_file(*state, dir, "child" + std::to_string(i)));
  EXPECT_EQ(run_coro(child_chain_text(*state, empty)), "<empty>");
  const std::string text = run_coro(child_chain_text(*state, dir));
  // A new child is linked in at the head of its parent's chain, so the text starts with the last
  // id added and goes backwards. The cursor below gives the same order, from `child69` to
  // `child0`.
  EXPECT_EQ(text.find(std::to_string(ids.back()) + " -> " + std::to_string(ids[ids.size() - 2]) + " -> "), 0u);
  EXPECT_NE(text.find(" -> \u2026(truncated)"), std::string::npos);

  auto cursor = ok(run_coro(NamedChildCursor::open(state, dir)));
  std::vector<std::string> names;
  while (auto child = ok(run_coro(cursor.next()))) names.push_back(child->name);
  ASSERT_EQ(names.size(), 70u);
  EXPECT_EQ(names.front(), "child69");
  EXPECT_EQ(names.back(), "child0");

  EXPECT_FALSE(ok(run_coro(has_dirty_child(*state, dir))));
  ok(run_coro(mark_dirty_upward(*state, ids[5], node::flags::DirtyModify, false)));
  EXPECT_TRUE(ok(run_coro(has_dirty_child(*state, dir))));
  // The changed file lies under `dir`, not directly under the root. The root still reports a dirty
  // child because the mark walked up and made `dir` itself dirty.
  EXPECT_TRUE(ok(run_coro(has_dirty_child(*state, 0))));
  EXPECT_FALSE(ok(run_coro(has_staged_child(*state, dir))));
}

TEST(RevisionStateTest, ChildCursorAndSubtreeResolution) {
  storage::testing::TempFolder temp;
  // A repository context is needed here because the subtree view at the end of the test takes one;
  // the state is read through it in place of the fixture's storage.
  auto repository = revision::testing::FolderRepository::open(temp.path());
  auto context = repository->root_context(base::AddressContext{});
  auto state = ok(run_coro(read_state_data(*context, base::Hash{})));
  const std::uint32_t sub = add_dir(*state, 0, "Sub");
  const std::uint32_t x = add_file(*state, sub, "x");
  const std::uint32_t y = add_file(*state, sub, "y");

  auto cursor = ok(run_coro(ChildCursor::open(state, sub)));
  std::vector<std::uint32_t> seen;
  while (auto child = ok(run_coro(cursor.next()))) seen.push_back(child->id);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{y, x}));
  // Asking again after the end gives another empty answer, not an error and not a restart.
  EXPECT_FALSE(ok(run_coro(cursor.next())));
  // `NO_NODE` opens as a walk without children, so a caller can pass an unresolved node on without
  // a check of its own.
  auto none = ok(run_coro(ChildCursor::open(state, node::NO_NODE)));
  EXPECT_FALSE(ok(run_coro(none.next())));
  // A child naming another parent ends the walk with InvalidNodeHierarchy.
  {
    auto block = ok(run_coro(state->load_node_block(0)));
    node::NodeBlockWriteGuard guard(*block->entry);
    // `x` stays in the chain of `sub` but now names the root as its parent. Children come newest
    // first, so `y` is still returned and the second step is the one that fails.
    node::node_slot_mut(guard, node::node_slot_index(x)).parent = 0;
  }
  auto broken = ok(run_coro(ChildCursor::open(state, sub)));
  ASSERT_TRUE(ok(run_coro(broken.next())));
  auto refused = run_coro(broken.next());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::InvalidNodeHierarchy>());

  // The view says that the node `sub` appears at `mount/at`. Resolving takes that prefix off and
  // looks up the rest below `sub`, so `mount/at/y` gives `y` and the bare prefix gives `sub`
  // itself.
  SubtreeView view{context, state, paths::path_from_str("mount/at"), sub};
  EXPECT_EQ(run_coro(resolve_path_in_subtree(view, paths::path_from_str("mount/at/y"))).node, y);
  EXPECT_EQ(run_coro(resolve_path_in_subtree(view, paths::path_from_str("mount/at"))).node, sub);
  // The two kinds of miss have different answers: a path outside the mount gives `NO_NODE`, while
  // a path under it that names no node gives 0. Callers have to tell them apart.
  EXPECT_EQ(run_coro(resolve_path_in_subtree(view, paths::path_from_str("elsewhere/y"))).node, node::NO_NODE);
  EXPECT_EQ(run_coro(resolve_path_in_subtree(view, paths::path_from_str("mount/at/missing"))).node, 0u);
}

TEST(RevisionStateTest, LinkMergeStateAndHeaderFlags) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  // A state for which no merge entries were written reads as an empty list, not as an error.
  EXPECT_TRUE(ok(run_coro(read_link_merge_state(*state))).empty());
  std::vector<LinkMergeEntry> entries(2);
  entries[0].node = 3;
  entries[0].link.local_node = 3;
  entries[1].node = 9;
  entries[1].link.id.bytes[0] = 4;
  ok(run_coro(write_link_merge_state(*state, entries)));
  state->set_merge_conflict_flags();
  state->set_other_parent(base::Hash{{1}});
  auto again = reopen(fixture, ok(run_coro(serialize_state(state))));
  EXPECT_EQ(ok(run_coro(read_link_merge_state(*again))), entries);
  // Exact equality also shows that the modified flag was not stored with the header.
  EXPECT_EQ(again->header().flags, HEADER_CONFLICTS | HEADER_MERGE);
  again->clear_merge_flags();
  again->set_revert_flag();
  // Clearing the merge flags takes both of them away and, like setting the revert flag, counts as
  // a change, so the modified flag is back.
  EXPECT_EQ(again->header().flags, HEADER_MODIFIED | HEADER_REVERT);
  // A zero hash means that there is no other parent, so setting it must not bring the merge flag
  // back.
  again->set_other_parent(base::Hash{});
  EXPECT_EQ(again->header().flags, HEADER_MODIFIED | HEADER_REVERT);
}

TEST(RevisionStateTest, BranchOfTheRevisionMetadata) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  // Without a metadata address the branch is the zero context, not an error.
  EXPECT_EQ(run_coro(state_branch_id(*state)), base::AddressContext{});
  base::AddressContext branch;
  branch.bytes[2] = 8;
  metadata::MetadataBlob blob = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_branch(blob, branch));
  // The branch is not a field of the state: it is read from the blob behind this address, so the
  // blob has to be stored first.
  state->set_metadata_address(ok(run_coro(write_metadata(fixture.storage, blob))));
  EXPECT_EQ(run_coro(state_branch_id(*state)), branch);
}

TEST(RevisionStateTest, LoadingANodeBlockStartsLoadingItsFileMetadataBlock) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  const std::uint32_t id = add_file(*state, 0, "with-metadata");
  node::NodeFileMetadata entry{};
  entry[5] = 5;
  ok(run_coro(set_file_metadata(*state, id, entry)));
  auto again = reopen(fixture, ok(run_coro(serialize_state(state))));
  ok(run_coro(again->load_node_block(0)));
  // Sampled after the node block is loaded. A read is counted when it is asked for, so an
  // unchanged count after `file_metadata` shows that the metadata block had been requested by
  // then.
  const std::uint64_t gets = fixture.store->gets.load();
  EXPECT_EQ(ok(run_coro(file_metadata(*again, id))), entry);
  EXPECT_EQ(fixture.store->gets.load(), gets);
}

// Loaded ahead, every stored block and its names are in memory: a walk over
// all children of a reopened state reads nothing more from the store. Each
// block is asked of the store as a sparse read (one of a few over the whole
// store), which leaves the store's buckets where they lie.
TEST(RevisionStateTest, BlocksLoadedAheadServeAWalkWithoutStoreReads) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  for (int i = 0; i < 1200; ++i) add_file(*state, 0, "f" + std::to_string(i), i, 1);
  auto again = reopen(fixture, ok(run_coro(serialize_state(state))));
  const std::uint32_t blocks = ok(run_coro(again->read_tree())).node_block_count;
  ASSERT_GE(blocks, 3u);
  const std::uint64_t sparse = fixture.store->sparse_gets.load();
  run_coro(again->load_stored_node_blocks(2));
  // The difference is taken because reopening the state and reading its tree may already have used
  // the store. At least one sparse read for each block is expected.
  EXPECT_GE(fixture.store->sparse_gets.load() - sparse, blocks);
  // Taken once everything is loaded; the walk over all 1200 names must leave it unchanged, which
  // covers the names as well as the node records.
  const std::uint64_t gets = fixture.store->gets.load();
  auto cursor = ok(run_coro(NamedChildCursor::open(again, 0)));
  std::set<std::string> names;
  while (auto child = ok(run_coro(cursor.next()))) names.insert(child->name);
  EXPECT_EQ(names.size(), 1200u);
  EXPECT_TRUE(names.contains("f0") && names.contains("f1199"));
  EXPECT_EQ(fixture.store->gets.load(), gets);
}

// Read a block at a time, a directory's children come back as the one-by-one
// walk gives them: runs that each lie in one block, in chain order, and an
// empty run once the walk is over; a child naming another parent fails the run.
TEST(RevisionStateTest, ChildrenReadABlockAtATimeMatchTheOneByOneWalk) {
  // The same checks run on blocks that were built in memory and on blocks read back from the
  // store.
  struct Case {
    const char* what;
    bool reopened;
  };
  for (const Case& c : {Case{"in memory", false}, Case{"reopened", true}}) {
    SCOPED_TRACE(c.what);
    StateStoreFixture fixture;
    auto state = reopen(fixture, base::Hash{});
    const std::uint32_t dir = add_dir(*state, 0, "dir");
    for (int i = 0; i < 1200; ++i) add_file(*state, dir, "f" + std::to_string(i), i + 1, 1);
    if (c.reopened) state = reopen(fixture, ok(run_coro(serialize_state(state))));

    auto single = ok(run_coro(NamedChildCursor::open(state, dir)));
    // The walk that takes one child at a time serves as the reference: ids, records, names and
    // order must all agree with it.
    std::vector<NamedChildCursor::Child> expected;
    while (auto child = ok(run_coro(single.next()))) expected.push_back(std::move(*child));
    ASSERT_EQ(expected.size(), 1200u);

    auto batched = ok(run_coro(NamedChildCursor::open(state, dir)));
    std::vector<NamedChildCursor::Child> got;
    std::set<std::uint32_t> blocks;
    for (int runs = 0;; ++runs) {
      // A cursor that never reports its end fails the test here instead of looping forever; 1200
      // children need far fewer runs than this.
      ASSERT_LT(runs, 10);
      std::vector<NamedChildCursor::Child> run;
      ok(run_coro(batched.next_in_block(run)));
      if (run.empty()) break;
      const std::uint32_t block = node::node_block_index(run.front().id);
      // The children were added one after another, so the chain passes through each block once. A
      // block that turns up in a second run would mean that its run was cut short.
      EXPECT_TRUE(blocks.insert(block).second) << "block " << block << " came back twice";
      for (auto& child : run) {
        EXPECT_EQ(node::node_block_index(child.id), block);
        got.push_back(std::move(child));
      }
    }
    EXPECT_GE(blocks.size(), 3u);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, expected[i].id);
      EXPECT_EQ(got[i].record, expected[i].record);
      EXPECT_EQ(got[i].name, expected[i].name);
    }
    std::vector<NamedChildCursor::Child> after;
    ok(run_coro(batched.next_in_block(after)));
    EXPECT_TRUE(after.empty());

    // The 600th child of the chain names the root as its parent.
    const std::uint32_t broken_id = expected[600].id;
    {
      auto block = ok(run_coro(state->load_node_block(node::node_block_index(broken_id))));
      node::NodeBlockWriteGuard guard(*block->entry);
      // Changed in the block in memory, without a write; the new cursor opened on the same state
      // sees it.
      node::node_slot_mut(guard, node::node_slot_index(broken_id)).parent = 0;
    }
    auto broken = ok(run_coro(NamedChildCursor::open(state, dir)));
    std::size_t read = 0;
    // A default result counts as success, so the loop starts. It ends at the first error, at an
    // empty run or after ten runs.
    StateResult<void> ended;
    for (int runs = 0; runs < 10 && ended; ++runs) {
      std::vector<NamedChildCursor::Child> run;
      ended = run_coro(broken.next_in_block(run));
      if (ended && run.empty()) break;
      // Only successful runs are added, so children that share a run with the broken one are not
      // counted and the total cannot go above 600.
      read += run.size();
    }
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().holds<error_set::InvalidNodeHierarchy>());
    EXPECT_LE(read, 600u);

    // Linked right again, the same child's name now lies beyond the block's
    // name store: the run that reaches it fails, as the one-by-one walk does.
    {
      auto block = ok(run_coro(state->load_node_block(node::node_block_index(broken_id))));
      node::NodeBlockWriteGuard guard(*block->entry);
      node::Node& slot = node::node_slot_mut(guard, node::node_slot_index(broken_id));
      slot.parent = dir;
      // One past the end of the block's name bytes, so the name cannot be read whatever its length
      // is.
      slot.name_offset = static_cast<std::uint32_t>(guard.names().len() + 1);
    }
    auto unnamed = ok(run_coro(NamedChildCursor::open(state, dir)));
    read = 0;
    ended = {};
    for (int runs = 0; runs < 10 && ended; ++runs) {
      std::vector<NamedChildCursor::Child> run;
      ended = run_coro(unnamed.next_in_block(run));
      if (ended && run.empty()) break;
      read += run.size();
    }
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().holds<error_set::InvalidArguments>()) << ended.error().display();
    EXPECT_LE(read, 600u);
    auto one_by_one = ok(run_coro(NamedChildCursor::open(state, dir)));
    StateResult<std::optional<NamedChildCursor::Child>> step;
    // Steps 0 to 599 return the children in front, and step 600 reaches the one with the
    // unreadable name. A walk that skipped it or ended early would leave `step` as a success and
    // fail the check after the loop.
    for (std::size_t i = 0; i <= 600; ++i) {
      step = run_coro(one_by_one.next());
      if (!step || !*step) break;
    }
    ASSERT_FALSE(step);
  }
}

// A name store and a metadata blob longer than one fragment are stored as
// fragment trees; a reopened state finds every name and reads the blob back.
TEST(RevisionStateTest, NameStoreAndMetadataLongerThanOneFragmentRoundTrip) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) {
    // The number in front makes each name unique, and each is 992 to 994 bytes long, so the 400
    // names together take about 397 KB. The letter changes from name to name, so a piece put back
    // in the wrong place would show.
    names.push_back(std::to_string(i) + "-" + std::string(990, static_cast<char>('a' + i % 26)));
    add_file(*state, 0, names.back());
  }
  metadata::MetadataBlob blob = metadata::new_metadata();
  std::string message(400'000, ' ');
  // Steps of 7 through 26 letters visit every letter before repeating: a, h, o, v, c and so on.
  // Neighbouring bytes differ, so a shifted piece does not compare equal.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + (i * 7) % 26);
  ASSERT_TRUE(metadata::metadata_set_bytes(blob, "message", message));
  // Keeps the test honest: if the threshold were raised above this blob's size, the test would
  // fail here instead of quietly covering only the single-fragment case.
  ASSERT_GT(blob.size(), base::FRAGMENT_SIZE_THRESHOLD);
  state->set_metadata_address(ok(run_coro(write_metadata(fixture.storage, blob))));
  const base::Hash address = ok(run_coro(serialize_state(state)));

  auto again = reopen(fixture, address);
  for (const std::string& name : names) {
    auto id = find(*again, name);
    ASSERT_TRUE(id) << name.substr(0, 4);
    EXPECT_EQ(ok(run_coro(node_name_by_id(*again, *id))), name) << "names read back whole";
  }
  // The names end at number 399, so this one has the right shape but was never added and must not
  // be found.
  EXPECT_FALSE(find(*again, "400-" + std::string(990, 'a')));
  EXPECT_EQ(ok(run_coro(read_metadata(fixture.storage, again->metadata_address()))), blob);

  // One more file: the state is written again and still reads back whole.
  add_file(*again, 0, "late-" + std::string(900, 'z'));
  auto third = reopen(fixture, ok(run_coro(serialize_state(again))));
  // The first name was stored by the earlier write and the last by this one; both must be readable
  // from the third state.
  EXPECT_TRUE(find(*third, names.front()));
  EXPECT_TRUE(find(*third, "late-" + std::string(900, 'z')));
}

// A link list longer than one fragment (3,500 entries of 76 bytes) is stored
// as a fragment tree; the reopened state finds every entry, and writing it
// again without changes gives the same state.
TEST(RevisionStateTest, LinkListLongerThanOneFragmentRoundTrips) {
  StateStoreFixture fixture;
  auto state = reopen(fixture, base::Hash{});
  add_file(*state, 0, "anchor");
  constexpr std::uint32_t COUNT = 3500;
  // 3500 entries of 76 bytes are 266,000 bytes. The check at compile time keeps the count large
  // enough if the entry size or the threshold changes.
  static_assert(COUNT * sizeof(LinkEntry) > base::FRAGMENT_SIZE_THRESHOLD);
  for (std::uint32_t i = 0; i < COUNT; ++i) {
    LinkEntry entry;
    // Copies the index into the first bytes of the id, so each entry has its own id and the lookup
    // below can rebuild it the same way.
    std::memcpy(entry.id.bytes.data(), &i, sizeof(i));
    entry.local_node = i + 1;
    entry.signature.bytes[0] = static_cast<std::uint8_t>(i);
    ok(run_coro(upsert_link_entry(*state, entry)));
  }
  const base::Hash address = ok(run_coro(serialize_state(state)));
  auto again = reopen(fixture, address);
  // Looks at both ends and the middle of the list. The signature byte is the index modulo 256, for
  // example 213 for 1749.
  for (const std::uint32_t i : {0u, 1u, 1749u, COUNT - 1}) {
    base::AddressContext id;
    std::memcpy(id.bytes.data(), &i, sizeof(i));
    auto found = ok(run_coro(find_link_entry(*again, id, i + 1)));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->signature.bytes[0], static_cast<std::uint8_t>(i));
  }
  // Forces a real write although nothing changed. The same address can only come out if the
  // entries are written in the same order with the same bytes.
  again->mark_modified();
  EXPECT_EQ(ok(run_coro(serialize_state(again))), address);
}

// ---------------------------------------------------------------------------
// Metadata blobs.

TEST(StateMetadata, WriteAndReadBlobs) {
  StateStoreFixture fixture;
  // An empty blob is not stored at all: it is written as the zero hash, and the zero hash reads
  // back as empty.
  EXPECT_EQ(ok(run_coro(write_metadata(fixture.storage, {}))), base::Hash{});
  EXPECT_TRUE(ok(run_coro(read_metadata(fixture.storage, base::Hash{}))).empty());

  metadata::MetadataBlob blob = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(blob, "message", "hello"));
  const base::Hash hash = ok(run_coro(write_metadata(fixture.storage, blob)));
  EXPECT_EQ(ok(run_coro(read_metadata(fixture.storage, hash))), blob);

  // One byte over the limit, which shows that the limit itself is the largest size allowed; the
  // message gives both numbers.
  Bytes oversized(METADATA_SIZE_LIMIT + 1);
  auto refused = run_coro(write_metadata(fixture.storage, oversized));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().holds<error_set::Oversized>());
  EXPECT_NE(refused.error().display().find("metadata size 1048577 exceeds 1048576 byte limit"), std::string::npos);

  const Bytes header_only = {0x61, 0x74, 0x65, 0x6D, 1, 0, 0, 0};
  EXPECT_EQ(ok(run_coro(read_metadata(fixture.storage, ok(run_coro(write_metadata(fixture.storage, header_only)))))),
            header_only);
  // Differs from the accepted header in one byte. The write takes the bytes as they are, so the
  // refusal has to come from the read.
  const Bytes version_two = {0x61, 0x74, 0x65, 0x6D, 2, 0, 0, 0};
  auto bad = run_coro(read_metadata(fixture.storage, ok(run_coro(write_metadata(fixture.storage, version_two)))));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_internal());
  EXPECT_NE(text_of(bad.error()).find("bad metadata header"), std::string::npos);
}


// A commit's contents through one operation handle: a file, the commit's metadata and its state
// (written for the operation, `serialize_state(state, operation)`), in the commit's order, each
// stored before and since damaged in place on content d (the state: its header piece) with nothing
// on record, then written again one after another; at moment m (before content m; 3: after the
// last, before the end check) one event: a read of d's piece (it goes on the record), an alert
// alone, or nothing. Oracle, a model of the gate: an event before d's write has d written again
// (acknowledged, reads back); an event after it leaves d taken as stored and fails the operation
// (at the end of the first write from m on, or at the end check), after which d is on record and
// written again reads back; with nothing met nothing is read back.
TEST(StateWrittenForAnOperation, DamageMetAfterTheStateOrMetadataAnsweredFailsTheOperationOrIsMended) {
  using storage::testing::read_bytes;
  using storage::testing::write_bytes;
  constexpr std::size_t n = 3;
  const char* const names[n] = {"file", "metadata", "state"};
  Bytes file(3000);
  {
    // The seed is fixed, so every operation below writes the very same file and arrives at the
    // same address.
    std::mt19937 random(41);
    for (auto& byte : file) byte = static_cast<std::uint8_t>(random());
  }
  metadata::MetadataBlob blob = metadata::new_metadata();
  ASSERT_TRUE(metadata::metadata_set_bytes(blob, "message", "checkpoint"));
  // Builds a new state for every write, because one that has been written is no longer modified
  // and would skip its pieces. The contents are the same each time, so the hash is too, and the
  // test compares it with the first write's.
  const auto new_state = [](const StateStorage& storage) {
    RevisionStateHandle state = RevisionState::new_empty(storage);
    add_file(*state, 0, "scene.blend", 3000, 9);
    state->mark_modified();
    return state;
  };
  // Writes content i for `operation`: the file as a commit's file, the metadata and the state
  // through the state's storage written for the operation.
  const auto write = [&](StateStorage storage, const immutable::StoreHandle& operation,
                         std::size_t i) -> std::expected<base::Hash, std::string> {
    // Ties the storage to the operation, so pieces taken as stored by the metadata and state
    // writes go on the same record as the file's.
    storage.handle = immutable::writing_for(storage.handle, operation);
    if (i == 0) {
      auto written = run_coro(immutable::write_immutable_content(operation, {}, io::SharedBytes::copy_of(file), {}));
      if (!written) return std::unexpected(storage::describe(written.error()));
      return written->hash;
    }
    auto written = i == 1 ? run_coro(write_metadata(storage, blob)) : run_coro(serialize_state(new_state(storage),
                                                                                              operation));
    if (!written) return std::unexpected(text_of(written.error()));
    return *written;
  };
  const auto operation_over = [](const StateStorage& storage) {
    immutable::StoreHandle operation = storage.handle;
    // Each operation gets a record of its own for the pieces it takes as stored. Sharing one
    // between operations would let the end check of one answer for pieces of another.
    operation.taken_as_stored = std::make_shared<storage::PiecesTakenAsStored>();
    return operation;
  };
  storage::testing::TempFolder stored;
  std::vector<base::Hash> hashes;
  std::vector<Bytes> payloads;
  struct Place {
    std::filesystem::path packfile;  // relative to the store's folder
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  std::vector<Place> places;
  {
    StateStoreFixture first(stored.path());
    // The local store is used directly, without the wrapper, here and in every row below.
    first.storage.handle.store = first.local_;
    const immutable::StoreHandle operation = operation_over(first.storage);
    for (std::size_t i = 0; i < n; ++i) {
      auto written = write(first.storage, operation, i);
      ASSERT_TRUE(written) << written.error();
      hashes.push_back(*written);
    }
    // The packfiles are read and copied from disk afterwards, so everything has to be written out
    // first. The inner scope then closes the store before its folder is copied.
    ASSERT_TRUE(run_coro(first.local_->flush(true)));
    for (const base::Hash& hash : hashes) {
      const base::Address address{hash, {}};
      storage::ReadOptions options;
      options.remote = false;
      auto got = run_coro(storage::read_fragment(options, first.local_, {}, address, nullptr));
      ASSERT_TRUE(got);
      payloads.emplace_back(got->payload.span().begin(), got->payload.span().end());
      auto found = run_coro(first.local_->index().lookup_entry({}, address));
      ASSERT_TRUE(found);
      // Kept relative to the store's folder, because each row damages its own copy of the folder
      // and needs the same place inside that copy.
      places.push_back(Place{std::filesystem::relative(storage::group_folder(stored.path() / "immutable",
                                                                             hash.bytes[0]) /
                                                           "pack" / std::to_string(found->entry.pack_file),
                                                       stored.path()),
                             found->entry.pack_offset, found->entry.size_payload});
    }
  }
  // True only if the read succeeds and the bytes equal the payload saved from the first write. It
  // is also the event that meets damage, since a read that fails this way puts the piece on
  // record.
  const auto reads_back = [&](const std::shared_ptr<storage::ImmutableStore>& store, std::size_t i) {
    storage::ReadOptions options;
    options.remote = false;
    auto got = run_coro(storage::read_fragment(options, store, {}, base::Address{hashes[i], {}}, nullptr));
    return got && Bytes(got->payload.span().begin(), got->payload.span().end()) == payloads[i];
  };
  enum class Event { read, alert, nothing };
  std::printf("a file, the metadata and the state written for one operation, damage on content d, event at moment "
              "m -> A (acknowledged) or F<k> (failed at the end of write k, E: at the end check), + reads back, - "
              "not\n");
  std::size_t rows = 0, wrong = 0;
  // Three events, three damaged contents and four moments give 36 rows.
  for (const Event event : {Event::read, Event::alert, Event::nothing}) {
    const char* name = event == Event::read ? "read of d" : event == Event::alert ? "alert alone" : "nothing";
    std::string line;
    for (std::size_t d = 0; d < n; ++d) {
      for (std::size_t m = 0; m <= n; ++m) {
        SCOPED_TRACE(fmt::format("{}, damage on the {}, at moment {}", name, names[d], m));
        storage::testing::TempFolder copy;
        // Each row starts from a fresh copy of the stored folder, so neither the damage nor a
        // mended piece reaches the next row.
        std::filesystem::copy(stored.path(), copy.path(), std::filesystem::copy_options::recursive);
        {
          const std::filesystem::path packfile = copy.path() / places[d].packfile;
          std::string bytes = read_bytes(packfile);
          // Overwrites just this piece's payload with zeros and keeps the file's length. The index
          // still lists the piece, so a write that only looks it up takes it as stored. This is
          // done before the store is opened on the copy.
          std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(places[d].offset), places[d].size, '\0');
          write_bytes(packfile, bytes);
        }
        StateStoreFixture fixture(copy.path());
        fixture.storage.handle.store = fixture.local_;
        const std::shared_ptr<storage::ImmutableStore> store = fixture.local_;
        const immutable::StoreHandle operation = operation_over(fixture.storage);
        std::optional<std::size_t> failed_at;  // n: the end check
        std::string failure;
        // Goes one step past the last write, so that moment 3 has a place: there the event still
        // happens, then the loop ends before a fourth write.
        for (std::size_t at = 0; at <= n && !failed_at; ++at) {
          if (at == m) {
            if (event == Event::read) {
              EXPECT_FALSE(reads_back(store, d));
            }
            if (event == Event::alert) storage::alert_writes_in_flight();
          }
          if (at == n) break;
          auto written = write(fixture.storage, operation, at);
          if (!written) {
            failed_at = at;
            failure = written.error();
          } else {
            EXPECT_EQ(*written, hashes[at]) << "the same content is stored under the same address";
          }
        }
        if (!failed_at) {
          // The end check runs only if no write has failed, and a failure here is recorded as n,
          // one past the last write's index.
          auto confirmed = run_coro(immutable::confirm_taken_as_stored(operation));
          if (!confirmed) {
            failed_at = n;
            failure = storage::describe(confirmed.error());
          }
        }
        const bool met = event != Event::nothing;
        // Example: with damage on content 0 and the event at moment 2, content 0 was already taken
        // as stored, so write 2 fails and the row shows F2. At moment 3 no write is left and the
        // end check fails, shown as FE. With damage on content 1 and the event at moment 1, the
        // piece is stored again in time and the row shows A.
        const std::optional<std::size_t> model_failed_at =
            met && m > d ? std::optional<std::size_t>(m) : std::nullopt;
        bool whole = true;
        // The read stands first in the expression, so every content is read even after one has
        // already come back damaged.
        for (std::size_t i = 0; i < n; ++i) whole = reads_back(store, i) && whole;
        ++rows;
        if (failed_at != model_failed_at) ++wrong;
        EXPECT_EQ(failed_at, model_failed_at);
        // When no event happened, an acknowledged write may leave the damage behind, since nothing
        // had told the store of it; such a row is shown as A with a minus.
        EXPECT_TRUE(failed_at || !met || whole) << "acknowledged after damage was met, a content does not read back";
        if (failed_at) {
          EXPECT_NE(failure.find("that this write took as stored does not read back"), std::string::npos) << failure;
          EXPECT_TRUE(run_coro(store->damage_on_record())) << "the damaged piece read back is on record";
          // A new operation with an empty record: the failed one still holds the piece that did
          // not read back.
          const immutable::StoreHandle again = operation_over(fixture.storage);
          auto rewritten = write(fixture.storage, again, d);
          EXPECT_TRUE(rewritten) << (rewritten ? std::string() : rewritten.error());
          EXPECT_TRUE(run_coro(immutable::confirm_taken_as_stored(again)));
          EXPECT_TRUE(reads_back(store, d)) << "failed, the content stored again does not read back";
        }
        line += failed_at ? (*failed_at == n ? std::string("FE") : "F" + std::to_string(*failed_at)) : std::string("A");
        line += whole ? "+ " : "- ";
      }
      line += d == n - 1 ? "" : "| ";
    }
    std::printf("  %-12s %s\n", name, line.c_str());
  }
  std::printf("(per damaged content: file, metadata, state; moments 0..3)\n%zu rows, %zu against the model\n", rows,
              wrong);
  EXPECT_EQ(wrong, 0u);
}


// A state written for no operation (`serialize_state(state)`, as a stage, an obliteration or a
// link's commit writes the working copy's staged state) answers for all its contents. A state of
// several blocks is stored, every piece of it but the header is then damaged in place in turn
// with nothing on record (row d), and the same state is written again under a new revision
// number: every piece but the new header is taken as stored, and at the put of the first piece
// the first write did not store (the header) one event: an alert (a store's record changed, as a
// read that met damage changes it), or nothing. Oracle: with the alert, d was taken as stored
// before it, so the write fails naming the piece and d goes on record, after which the state
// written again reads back whole; with nothing met it answers at the first write's address plus
// the new header, reading nothing back.
TEST(StateWrittenAlone, DamageMetWhileItsLaterBlocksAreInFlightFailsTheWriteOrIsMended) {
  using storage::testing::read_bytes;
  using storage::testing::write_bytes;
  // Only the revision number differs between the two states, and it reaches nothing but the
  // header. All other pieces therefore get the same addresses in the second write.
  const auto new_state = [](const StateStorage& storage, std::uint64_t revision) {
    RevisionStateHandle state = RevisionState::new_empty(storage);
    // Enough files for several node blocks, so there are many pieces to damage and the write has
    // several puts before the header.
    for (int i = 0; i < 1200; ++i) add_file(*state, 0, "f" + std::to_string(i), 100 + i, 3);
    state->set_revision_number(revision);
    state->mark_modified();
    return state;
  };
  struct Piece {
    base::Address address;
    Bytes payload;
    std::filesystem::path packfile;  // relative to the store's folder
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
  };
  storage::testing::TempFolder stored;
  std::vector<Piece> pieces;
  base::Hash first_address;
  {
    StateStoreFixture first(stored.path());
    // Puts of one state may come from several threads at once, so the list of addresses is
    // guarded.
    std::mutex lock;
    std::vector<base::Address> put;
    first.store->on_put_of = [&](const base::Address& address) {
      std::lock_guard guard(lock);
      put.push_back(address);
    };
    auto written = run_coro(serialize_state(new_state(first.storage, 1)));
    ASSERT_TRUE(written);
    first_address = *written;
    // The hook refers to the local list and mutex, so it is taken off as soon as the write is
    // done.
    first.store->on_put_of = nullptr;
    ASSERT_TRUE(run_coro(first.local_->flush(true)));
    ASSERT_GE(put.size(), 6u) << "node blocks, their list, a file metadata block, its list, the tree, the header";
    ASSERT_EQ(put.back().hash, first_address) << "the header is put last";
    // The header is left out because the second state has a different one; a damaged old header
    // would never be looked at by that write.
    put.pop_back();
    for (const base::Address& address : put) {
      Piece piece;
      piece.address = address;
      storage::ReadOptions options;
      options.remote = false;
      auto got = run_coro(storage::read_fragment(options, first.local_, {}, address, nullptr));
      ASSERT_TRUE(got);
      piece.payload.assign(got->payload.span().begin(), got->payload.span().end());
      auto found = run_coro(first.local_->index().lookup_entry({}, address));
      ASSERT_TRUE(found);
      piece.packfile = std::filesystem::relative(
          storage::group_folder(stored.path() / "immutable", address.hash.bytes[0]) / "pack" /
              std::to_string(found->entry.pack_file),
          stored.path());
      piece.offset = found->entry.pack_offset;
      piece.size = found->entry.size_payload;
      pieces.push_back(std::move(piece));
    }
  }
  const auto reads_back = [](const std::shared_ptr<storage::ImmutableStore>& store, const Piece& piece) {
    storage::ReadOptions options;
    options.remote = false;
    auto got = run_coro(storage::read_fragment(options, store, {}, piece.address, nullptr));
    return got && Bytes(got->payload.span().begin(), got->payload.span().end()) == piece.payload;
  };
  std::printf("a state of %zu pieces and a header written alone, piece d damaged, event at the new header's put -> "
              "A (acknowledged) or F (failed), + reads back whole, - not\n",
              pieces.size());
  std::size_t rows = 0, wrong = 0;
  for (const bool alerted : {true, false}) {
    std::string line;
    for (std::size_t d = 0; d < pieces.size(); ++d) {
      SCOPED_TRACE(fmt::format("{}, damage on piece {} of {}", alerted ? "alert" : "nothing", d, pieces.size()));
      storage::testing::TempFolder copy;
      std::filesystem::copy(stored.path(), copy.path(), std::filesystem::copy_options::recursive);
      {
        const std::filesystem::path packfile = copy.path() / pieces[d].packfile;
        std::string bytes = read_bytes(packfile);
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(pieces[d].offset), pieces[d].size, '\0');
        write_bytes(packfile, bytes);
      }
      StateStoreFixture fixture(copy.path());
      // Atomic because the hook can be called from any thread that puts a piece. `heard` limits
      // the alert to one, and `new_piece` proves that the hook met an address from outside the
      // first write.
      std::atomic<bool> heard{false};
      std::atomic<bool> new_piece{false};
      fixture.store->on_put_of = [&](const base::Address& address) {
        const bool known = std::any_of(pieces.begin(), pieces.end(),
                                       [&](const Piece& piece) { return piece.address == address; });
        if (known) return;
        new_piece = true;
        // By the time the header is put, the other pieces have been answered for, so the alert
        // comes after the damaged one was taken as stored. The write then has to look at what it
        // took before it may report success.
        if (!heard.exchange(true) && alerted) storage::alert_writes_in_flight();
      };
      auto written = run_coro(serialize_state(new_state(fixture.storage, 2)));
      fixture.store->on_put_of = nullptr;
      EXPECT_TRUE(new_piece.load()) << "the new header is put";
      bool whole = true;
      // Read through the local store, so the scripted wrapper has no part in the answer, and with
      // the call first so that no piece is skipped.
      for (const Piece& piece : pieces) whole = reads_back(fixture.local_, piece) && whole;
      ++rows;
      // The model is simple here: an alert has to fail the write and no alert has to let it pass.
      // Equal values therefore count as a row against the model.
      if (written.has_value() == alerted) ++wrong;
      EXPECT_EQ(written.has_value(), !alerted);
      EXPECT_TRUE(!written || !alerted || whole) << "acknowledged after damage was met, a piece does not read back";
      if (written) {
        // The new revision number changes the header, so the address must differ even though all
        // the other pieces are shared.
        EXPECT_NE(*written, first_address);
      }
      if (!written) {
        const std::string failure = text_of(written.error());
        EXPECT_NE(failure.find("that this write took as stored does not read back"), std::string::npos) << failure;
        EXPECT_TRUE(run_coro(fixture.local_->damage_on_record())) << "the damaged piece read back is on record";
        // Written again straight to the store: the test's wrapper does not tell the record.
        StateStorage direct = fixture.storage;
        direct.handle.store = fixture.local_;
        // The state is built anew with the same revision number. The damage is on record now, so
        // the piece is stored again instead of being taken as stored, and every piece must read
        // back whole.
        auto again = run_coro(serialize_state(new_state(direct, 2)));
        EXPECT_TRUE(again) << (again ? std::string() : text_of(again.error()));
        bool whole_again = true;
        for (const Piece& piece : pieces) whole_again = reads_back(fixture.local_, piece) && whole_again;
        EXPECT_TRUE(whole_again) << "failed, the state written again does not read back";
      }
      line += written ? "A" : "F";
      line += whole ? "+ " : "- ";
    }
    std::printf("  %-8s %s\n", alerted ? "alert" : "nothing", line.c_str());
  }
  std::printf("%zu rows, %zu against the model\n", rows, wrong);
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrine::revision::state
