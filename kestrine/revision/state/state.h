// The revision state: one revision's tree of files and folders as it is stored
// (a 320-byte header naming a 288-byte tree record, which names the lists of
// node blocks and file metadata blocks; each node block names its name store)
// and the shared in-memory object every operation reads and changes it through.
//
// Opening a state reads its header only; the tree, the block lists and each
// block are read on first use and cached. Loaded node blocks stay in memory
// through a ring of the 5,000 most recently loaded blocks, the lists of
// modified blocks and whoever else holds them. Writing stores only what
// changed: the modified blocks, the lists naming them, the link list, the tree
// and the header, each before the payload that names it.
//
// Locks: the state lock, then at most one block lock; the header lock alone.
// None is held across a suspension point; the one-permit load locks are.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/one_shot.h"
#include "common/async/semaphore.h"
#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/paths/repo_path.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/revision/node/node.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::state {

using error_set::LibraryErrorKind;
template <class T>
using StateResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view STATE_LOG_TARGET = "kestrine_revision::state";

// ---------------------------------------------------------------------------
// Stored records (little-endian, checked at compile time).

inline constexpr std::uint32_t STATE_MAGIC = 0xD37A208E;
inline constexpr std::uint32_t STATE_VERSION = 2;
inline constexpr std::uint32_t TREE_MAGIC = 0x3C71BF05;
inline constexpr std::uint32_t TREE_VERSION = 1;
inline constexpr std::uint32_t MAX_NODE_BLOCKS = 1000000;
inline constexpr std::size_t RECENT_BLOCKS = 5000;
inline constexpr std::size_t BLOCK_LOAD_LOCKS = 256;

// Header flag bits.
inline constexpr std::uint32_t HEADER_MODIFIED = 0x1;
inline constexpr std::uint32_t HEADER_CONFLICTS = 0x2;
inline constexpr std::uint32_t HEADER_MERGE = 0x4;
inline constexpr std::uint32_t HEADER_CHERRY_PICK = 0x8;
inline constexpr std::uint32_t HEADER_REVERT = 0x10;
inline constexpr std::uint32_t HEADER_KEPT_FLAGS = 0x1E;
inline constexpr std::uint32_t TREE_MODIFIED = 0x1;

struct StateHeader {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint8_t reserved0[12] = {};
  std::uint64_t revision = 0;
  base::Hash parent;
  base::Hash other_parent;
  base::Hash tree;
  base::Hash metadata;
  base::Hash link_list;
  base::Hash link_merge_state;
  std::uint8_t reserved1[96] = {};
};
static_assert(sizeof(StateHeader) == 320);
static_assert(offsetof(StateHeader, revision) == 24 && offsetof(StateHeader, parent) == 32);
static_assert(offsetof(StateHeader, tree) == 96 && offsetof(StateHeader, metadata) == 128);
static_assert(offsetof(StateHeader, link_list) == 160 && offsetof(StateHeader, link_merge_state) == 192);

struct StateTree {
  std::uint32_t magic = 0;
  std::uint32_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t node_block_count = 0;
  std::uint32_t reserved0 = 0;
  std::uint32_t free_block_head = 0;
  std::uint8_t reserved1[40] = {};
  base::Hash node_block_list;
  base::Hash deprecated_name_table;
  base::Hash file_metadata_block_list;
  base::Hash delta_block;
  std::uint8_t reserved2[96] = {};
};
static_assert(sizeof(StateTree) == 288);
static_assert(offsetof(StateTree, free_block_head) == 20 && offsetof(StateTree, node_block_list) == 64);
static_assert(offsetof(StateTree, deprecated_name_table) == 96 && offsetof(StateTree, file_metadata_block_list) == 128);
static_assert(offsetof(StateTree, delta_block) == 160);

struct LinkEntry {
  base::AddressContext id;
  base::AddressContext branch;
  base::Hash signature;
  std::uint32_t local_node = 0;
  std::uint32_t link_value = 0;
  std::uint32_t reserved = 0;
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};
static_assert(sizeof(LinkEntry) == 76 && offsetof(LinkEntry, local_node) == 64);

// One link already merged by a merge of branches with links: the link node,
// a zero word and the link's entry.
struct LinkMergeEntry {
  std::uint32_t node = 0;
  std::uint32_t reserved = 0;
  LinkEntry link;
  friend bool operator==(const LinkMergeEntry&, const LinkMergeEntry&) = default;
};
static_assert(sizeof(LinkMergeEntry) == 84 && offsetof(LinkMergeEntry, link) == 8);

template <class Record>
std::span<const std::uint8_t> record_bytes(const Record& record) {
  return {reinterpret_cast<const std::uint8_t*>(&record), sizeof(Record)};
}

// The checks of a stored header: "Corrupt header", "Upgrade format: {}" (versions
// 3 to 4,094), "Invalid format: {}" (0 and 4,095 up), all Internal. Flags other
// than bits 1 to 4 are cleared.
StateResult<StateHeader> decode_state_header(std::span<const std::uint8_t> bytes);
// "Tree corrupt header", "Tree invalid format: {}", "tree block count {} exceeds limit {}".
StateResult<StateTree> decode_state_tree(std::span<const std::uint8_t> bytes);
// A tree for a state that never had one: one block, the free-block head block 0.
StateTree new_state_tree();
// A block list from its payload: whole 32-byte entries, cut or extended with
// zero entries to `count`.
std::vector<base::Hash> decode_block_list(std::span<const std::uint8_t> bytes, std::uint32_t count);
std::vector<LinkEntry> decode_link_list(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------
// Where a state is read from and written to.

struct StateStorage {
  immutable::StoreHandle handle;
  immutable::ReadOptions read_options;
  immutable::WriteOptions write_options;
  // The call's stand-in for a working copy revision whose state cannot be read: a read of its
  // address gives a state with that number and parent and nothing in it.
  std::shared_ptr<const repository::StandInRevision> stand_in;
};

// The storage of the repository behind a context.
StateStorage state_storage(const repository::RepositoryContext& context);

class RevisionState;
using RevisionStateHandle = std::shared_ptr<RevisionState>;

// A cached node block with its index, as the lists of modified blocks hold it.
struct ModifiedNodeBlock {
  std::shared_ptr<node::CachedBlockItem> block;
  std::uint32_t index = 0;
};
struct ModifiedFileMetadataBlock {
  std::shared_ptr<node::FileMetadataBlockEntry> block;
  std::uint32_t index = 0;
};

class RevisionState final : public node::StateBlocks, public std::enable_shared_from_this<RevisionState> {
 public:
  struct Private {};
  RevisionState(Private, StateStorage storage, StateHeader header, base::Hash address);

  // A new empty state: header all zero, no tree, nothing read.
  static RevisionStateHandle new_empty(StateStorage storage);

  // node::StateBlocks
  boost::asio::awaitable<StateResult<std::shared_ptr<node::CachedBlockItem>>> load_node_block(
      std::uint32_t block_index) override;
  boost::asio::awaitable<StateResult<base::HeapBuf>> read_deprecated_names(const node::CachedBlockItem& item) override;
  base::Hash state_address() const override;

  const StateStorage& storage() const { return storage_; }

  // Header access (header lock).
  StateHeader header() const;
  bool is_modified() const;
  void mark_modified();
  base::Hash metadata_address() const;
  void set_metadata_address(const base::Hash& address);
  void set_parent(const base::Hash& parent, std::uint64_t revision);
  // Sets the other parent; flag bit 2 follows whether it is zero.
  void set_other_parent(const base::Hash& other);
  bool read_from_version1() const { return version1_; }
  // The operation flags of the header (a merge, cherry-pick or revert under
  // way, and whether it wrote conflicts); each marks the header modified.
  void set_cherry_pick_flag();
  void set_revert_flag();
  void set_merge_conflict_flags();
  void set_cherry_pick_conflict_flags();
  void set_revert_conflict_flags();
  // Clears every header flag but the modified mark.
  void clear_merge_flags();
  base::Hash link_merge_state_address() const;
  void set_link_merge_state_address(const base::Hash& address);

  // A copy of the tree record, read on first use.
  boost::asio::awaitable<StateResult<StateTree>> read_tree();
  // Changes the tree record's root (size and hash) or its delta block
  // reference (hash and record count) when they differ from the given ones:
  // the record is read first, then changed under the state lock with its
  // modified flag set. Says whether anything changed.
  boost::asio::awaitable<StateResult<bool>> set_tree_root(std::uint64_t size, const base::Hash& hash);
  boost::asio::awaitable<StateResult<bool>> set_delta_block(const base::Hash& hash, std::uint32_t count);
  // Sets the revision number, marking the header modified only when it changes.
  void set_revision_number(std::uint64_t revision);

  // The larger of the cached block count and the tree's block count. Before
  // the tree is read this counts only cached blocks (none on a state just
  // read); a bound over the whole state takes `node_slot_limit`.
  std::uint32_t block_count() const;
  // How many node slots the state has (its blocks times the slots of one),
  // with the tree read first: no parent or sibling chain is longer.
  boost::asio::awaitable<StateResult<std::uint64_t>> node_slot_limit();
  // The head of the chain of blocks with free slots (NO_NODE without a tree).
  std::uint32_t free_block_head() const;

  // Loads the stored node blocks with their names (as many blocks as the
  // cache of recent blocks keeps), `parallel` at a time, and ends once all
  // have been read. A walk
  // over the whole tree follows child and sibling chains that visit the
  // blocks one read at a time; loaded ahead, they are in memory when the
  // walk arrives. A block that fails to load is left for its reader, who
  // meets the same error.
  boost::asio::awaitable<void> load_stored_node_blocks(std::size_t parallel);
  // The same load as a task of its own on the calling thread's runtime (in
  // its task context), for a walk that starts meanwhile; the receiver hears
  // once it has ended.
  vellumo::common::async::OneShotReceiver<bool> load_stored_node_blocks_aside(std::size_t parallel);
  // The block with its name store present.
  boost::asio::awaitable<StateResult<std::shared_ptr<node::CachedBlockItem>>> load_block_names(std::uint32_t index);
  // The file metadata block of `index`, or none when it was never stored.
  boost::asio::awaitable<StateResult<std::shared_ptr<node::FileMetadataBlockEntry>>> load_file_metadata_block(
      std::uint32_t index, bool create);

  // Puts a block on the list of modified blocks unless its index is there.
  void record_dirty_node_block(const std::shared_ptr<node::CachedBlockItem>& block, std::uint32_t index);
  void record_dirty_metadata_block(const std::shared_ptr<node::FileMetadataBlockEntry>& block, std::uint32_t index);
  std::size_t modified_node_block_count() const;
  // The stored address of each node block while this state holds the block
  // as it was stored; zero for a block never stored and for one changed
  // since it was read. Two states whose addresses of a block are equal and
  // not zero hold the same nodes there, names included.
  boost::asio::awaitable<StateResult<std::vector<base::Hash>>> stored_node_block_addresses();

  // The link list: the loaded one, else the stored one (loaded into the state
  // when `install` is set, so that edits are written back).
  boost::asio::awaitable<StateResult<std::vector<LinkEntry>>> link_list(bool install);
  void replace_link_list(std::vector<LinkEntry> entries);
  // Installs the list without marking the header.
  void install_link_list(std::vector<LinkEntry> entries);

 private:
  friend boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state);
  friend boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state,
                                                                         immutable::StoreHandle operation);
  friend class NodeAllocation;

  boost::asio::awaitable<StateResult<std::shared_ptr<node::CachedBlockItem>>> fetch_node_block(std::uint32_t index);
  boost::asio::awaitable<StateResult<std::vector<base::Hash>>> node_block_list(const StateTree& tree);
  boost::asio::awaitable<StateResult<std::vector<base::Hash>>> metadata_block_list(const StateTree& tree);
  boost::asio::awaitable<StateResult<void>> load_name_table(const StateTree& tree);
  // Starts loading the file metadata block of `index` when it was stored and is not cached.
  boost::asio::awaitable<void> prefetch_file_metadata_block(std::uint32_t index, const StateTree& tree);
  // The read options of one block (node, names, file metadata): a few hundred reads over the whole
  // store at most, each asked as a sparse read (storage::ReadOptions::sparse).
  immutable::ReadOptions block_read_options() const {
    immutable::ReadOptions options = storage_.read_options;
    options.sparse = true;
    return options;
  }

  StateStorage storage_;
  const bool version1_;

  mutable std::shared_mutex header_lock_;
  StateHeader header_;

  mutable std::shared_mutex state_lock_;
  std::optional<StateTree> tree_;
  std::vector<std::weak_ptr<node::CachedBlockItem>> weak_blocks_;
  std::vector<std::shared_ptr<node::CachedBlockItem>> ring_;
  std::atomic<std::uint64_t> ring_position_{0};
  std::vector<ModifiedNodeBlock> modified_blocks_;
  std::vector<std::weak_ptr<node::FileMetadataBlockEntry>> weak_metadata_;
  // Recently loaded file metadata blocks, held like the node blocks' ring so
  // that a prefetched block is still there when it is asked for.
  std::vector<std::shared_ptr<node::FileMetadataBlockEntry>> metadata_ring_;
  std::atomic<std::uint64_t> metadata_ring_position_{0};
  std::vector<ModifiedFileMetadataBlock> modified_metadata_;
  std::optional<std::vector<LinkEntry>> link_list_;
  std::vector<base::Hash> node_list_;
  bool node_list_loaded_ = false;
  std::vector<base::Hash> metadata_list_;
  bool metadata_list_loaded_ = false;
  std::shared_ptr<node::NameTable> name_table_;
  base::Hash own_address_;

  std::vector<std::unique_ptr<vellumo::common::async::AsyncMutex>> load_locks_;
  vellumo::common::async::AsyncMutex node_list_lock_;
  vellumo::common::async::AsyncMutex metadata_list_lock_;
  vellumo::common::async::AsyncMutex name_table_lock_;

 public:
  // The node allocation semaphore (one permit).
  vellumo::common::async::Semaphore node_allocation{1};
};

// ---------------------------------------------------------------------------
// The fields a commit keeps in the tree record's reserved words: the delta
// record count at byte 16, the root size at 24 and the root hash at 32.
std::uint32_t tree_delta_count(const StateTree& tree);
std::uint64_t tree_root_size(const StateTree& tree);
base::Hash tree_root_hash(const StateTree& tree);

// ---------------------------------------------------------------------------
// Reading and writing whole states.

// The state stored at `address` (zero: a new empty state). Only the header is
// read. AddressNotFound / PayloadNotFound become NotFound ("state data address
// not found", "state data payload not found"); a store that does not support
// the read keeps NotSupported; anything else is Internal "Failed to read state data".
boost::asio::awaitable<StateResult<RevisionStateHandle>> read_state_data(const StateStorage& storage,
                                                                         base::Hash address);

boost::asio::awaitable<StateResult<RevisionStateHandle>> read_state_data(const repository::RepositoryContext& context,
                                                                         base::Hash address);

// The payloads that describe a state's structure, in this order: the node
// block list, the revision metadata, the link list, the delta block and the
// file metadata block list (zero contexts; zero hashes stay in the list).
std::array<base::Address, 5> state_payload_addresses(const StateHeader& header, const StateTree& tree);
// Fetches those payloads (and the fragments below them) from the remote into
// the local store (`repository::cache_from_remote`). A tree record that cannot
// be read ends the call before anything is fetched; without a reachable
// remote it fails with "connecting to remote for cache".
boost::asio::awaitable<StateResult<void>> cache_state_payloads(RevisionStateHandle state,
                                                               std::shared_ptr<const repository::RepositoryContext> context);
// The same for a reader about to walk the state: nothing without a remote in
// use, and a failure is only logged (the reads still ask the remote).
boost::asio::awaitable<void> cache_state_payloads_if_remote(RevisionStateHandle state,
                                                            std::shared_ptr<const repository::RepositoryContext> context);

// Stores what changed and returns the header's address (the state's own address
// from then on). A state without changes stores nothing. After a failure the
// taken lists of modified blocks are put back, so that a retry stores them.
// The state answers for all its contents: once damage was met or mended while it was written, every
// piece they took as stored is read back before it answers (storage::TAKEN_COPY_DAMAGED_TEXT).
boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state);
// The same, every content written for `operation` (`immutable::writing_for`): the damage it meets
// is the operation's, and the pieces it takes as stored are read back at the operation's end. An
// operation without a list of pieces taken as stored: the state answers for itself, as above.
boost::asio::awaitable<StateResult<base::Hash>> serialize_state(RevisionStateHandle state,
                                                                immutable::StoreHandle operation);

// ---------------------------------------------------------------------------
// Nodes.

// A copy of the node's record (a free slot's record too); "Invalid node" for NO_NODE.
boost::asio::awaitable<StateResult<node::Node>> get_node(RevisionState& state, std::uint32_t id);
// The child of `directory` whose folded name hash is `name_hash` (NodeNotFound when none).
boost::asio::awaitable<StateResult<std::uint32_t>> find_child_by_hash(RevisionState& state, std::uint32_t directory,
                                                                     std::uint64_t name_hash);
// The node at `path` below `start` in this state; links are not followed.
boost::asio::awaitable<StateResult<std::uint32_t>> lookup_node(RevisionState& state, std::uint32_t start,
                                                              const paths::RepoPath& path);

struct ResolvedNode {
  std::uint32_t node = 0;
  base::AddressContext repository;
  base::Hash state;
};
// Resolves `path` below `start`, following link nodes into the linked
// repositories' states through `context` (the repository owning `state`).
boost::asio::awaitable<StateResult<ResolvedNode>> resolve_path(RevisionStateHandle state,
                                                               std::shared_ptr<repository::RepositoryContext> context,
                                                               std::uint32_t start, const paths::RepoPath& path);

// The path of `node` below its ancestor `stop` (none when it does not lie below
// it). The walk up is bounded by the state's slot count: a parent cycle gives
// InvalidNodeHierarchy.
boost::asio::awaitable<StateResult<std::optional<paths::RepoPath>>> build_node_path(RevisionState& state,
                                                                                   std::uint32_t node,
                                                                                   std::uint32_t stop);
boost::asio::awaitable<StateResult<std::string>> node_name_by_id(RevisionState& state, std::uint32_t id);

// Adds a node named `name` as the first child of `parent` and returns its id.
// `record` gives flags, mode, name hash, size, address and child.
boost::asio::awaitable<StateResult<std::uint32_t>> add_child_node(RevisionState& state, std::uint32_t parent,
                                                                 std::string_view name, node::Node record);
// Replaces a node's size and address (and sets the given flags), marking its block.
boost::asio::awaitable<StateResult<void>> update_node_content(RevisionState& state, std::uint32_t id,
                                                             std::uint64_t size, const base::Address& address);
// Unlinks a node from its parent's chain and frees its slot (a directory must be empty).
boost::asio::awaitable<StateResult<void>> remove_node(RevisionState& state, std::uint32_t id);
// Gives a node a new name in place.
boost::asio::awaitable<StateResult<void>> rename_node(RevisionState& state, std::uint32_t id, std::string_view name);

// The ids of a directory's children in chain order.
boost::asio::awaitable<StateResult<std::vector<std::uint32_t>>> list_child_ids(RevisionState& state,
                                                                              std::uint32_t directory);

// The children of a node in chain order, following link nodes into the linked
// repository's state through `context` (a file has none).
struct ChildNameHash {
  std::uint32_t id = 0;
  std::uint64_t name_hash = 0;
  friend bool operator==(const ChildNameHash&, const ChildNameHash&) = default;
};
boost::asio::awaitable<StateResult<std::vector<std::uint32_t>>> list_child_ids(
    RevisionStateHandle state, std::shared_ptr<repository::RepositoryContext> context, std::uint32_t node);
boost::asio::awaitable<StateResult<std::vector<ChildNameHash>>> list_child_name_hashes(
    RevisionStateHandle state, std::shared_ptr<repository::RepositoryContext> context, std::uint32_t node);

// A resumable walk over a directory's children with their names; a child
// whose stored name can be no path component (or cannot be read) fails the
// walk as a corrupt state (`node::check_stored_name`).
class NamedChildCursor {
 public:
  struct Child {
    std::uint32_t id = 0;
    node::Node record;
    std::string name;
  };
  static boost::asio::awaitable<StateResult<NamedChildCursor>> open(RevisionStateHandle state,
                                                                    std::uint32_t directory);
  // None when the walk is over.
  boost::asio::awaitable<StateResult<std::optional<Child>>> next();
  // Appends the children that follow as long as they lie in one block: the
  // same children, checks and log lines as `next`, with at most one
  // suspension (the block's load) per block instead of one per child.
  // Appends nothing once the walk is over.
  boost::asio::awaitable<StateResult<void>> next_in_block(std::vector<Child>& out);

 private:
  RevisionStateHandle state_;
  node::BlockCursor block_;
  node::LoopCheck loop_;
  std::uint32_t next_ = node::NO_NODE;
  std::uint32_t parent_ = 0;
};

// A resumable walk over a directory's children in chain order, checking each
// child's parent and the chain's loops; names are not read.
class ChildCursor {
 public:
  struct Child {
    std::uint32_t id = 0;
    node::Node record;
  };
  static boost::asio::awaitable<StateResult<ChildCursor>> open(RevisionStateHandle state, std::uint32_t directory);
  boost::asio::awaitable<StateResult<std::optional<Child>>> next();

 private:
  RevisionStateHandle state_;
  node::BlockCursor block_;
  node::LoopCheck loop_;
  std::uint32_t next_ = node::NO_NODE;
  std::uint32_t parent_ = node::NO_NODE;
};

// A node read that keeps the last block read in the caller's cache.
boost::asio::awaitable<StateResult<node::Node>> read_node_cached(node::BlockCursor& cache, RevisionState& state,
                                                                std::uint32_t id);

// A state mounted at `root` in the whole tree, its tree beginning at `start`.
struct SubtreeView {
  std::shared_ptr<repository::RepositoryContext> context;
  RevisionStateHandle state;
  paths::RepoPath root;
  std::uint32_t start = 0;
};
// The node at `path` of the whole tree inside the view: node NO_NODE when the
// path lies outside the root, node 0 when it cannot be resolved. Never fails.
boost::asio::awaitable<ResolvedNode> resolve_path_in_subtree(const SubtreeView& view, const paths::RepoPath& path);

// The ids of a directory's child chain, "7 -> 9 -> 513", for reports of a
// broken hierarchy: at most 64 ids; never fails.
boost::asio::awaitable<std::string> child_chain_text(RevisionState& state, std::uint32_t directory);
boost::asio::awaitable<StateResult<bool>> has_dirty_child(RevisionState& state, std::uint32_t node);
boost::asio::awaitable<StateResult<bool>> has_staged_child(RevisionState& state, std::uint32_t node);

// The file metadata entry of a node, and setting it (marks the block).
boost::asio::awaitable<StateResult<node::NodeFileMetadata>> file_metadata(RevisionState& state, std::uint32_t id);
boost::asio::awaitable<StateResult<void>> set_file_metadata(RevisionState& state, std::uint32_t id,
                                                           const node::NodeFileMetadata& entry);

// ---------------------------------------------------------------------------
// Dirty paths.

// Which dirty nodes a walk over dirty marks lists.
enum class DirtySelection : std::uint8_t {
  // Every dirty node with a change kind of its own.
  Changed,
  // The same without the nodes that also carry `Staged`: a commit takes the
  // staged ones with it, so only the others are set again on the new staged
  // state (a committed file marked dirty again would show as changed).
  Unstaged,
};

// Appends to `out` the paths of the dirty nodes below `start` that have a
// change kind of their own (`ActionBits`), parents before their children and
// siblings in chain order. Only dirty nodes are entered; a dirty folder
// marked deleted or moved is listed but not entered, one without a change
// kind is only passed through. Unless the running call sets `force`, a path
// the repository's filter excludes is neither listed nor entered. `buffers`
// holds the start node's path and is the walk's current path (it ends as it
// began). The walk runs on an explicit stack; a start of NO_NODE is Internal
// "Invalid node", a broken child chain the chain check's error.
boost::asio::awaitable<StateResult<void>> collect_dirty_paths(paths::RepoPathBuf& buffers, RevisionStateHandle state,
                                                              repository::RepositoryContext& context,
                                                              std::vector<paths::RepoPath>& out, std::uint32_t start,
                                                              DirtySelection selection = DirtySelection::Changed);
// The same from the root into a new list.
boost::asio::awaitable<StateResult<std::vector<paths::RepoPath>>> collect_dirty_paths(
    RevisionStateHandle state, repository::RepositoryContext& context,
    DirtySelection selection = DirtySelection::Changed);

// ---------------------------------------------------------------------------
// Link entries, found by (repository id, local node).

boost::asio::awaitable<StateResult<std::optional<LinkEntry>>> find_link_entry(RevisionState& state,
                                                                              const base::AddressContext& id,
                                                                              std::uint32_t local_node);
// Adds the entry or replaces the one with the same (id, local node); marks the state.
boost::asio::awaitable<StateResult<void>> upsert_link_entry(RevisionState& state, const LinkEntry& entry);
// Removes the entry and returns it; LinkNotFound when there is none. The
// header's modified mark is the caller's to set.
boost::asio::awaitable<StateResult<LinkEntry>> remove_link_entry(RevisionState& state, const base::AddressContext& id,
                                                                std::uint32_t local_node);
// Sets the entry's branch and signature; LinkNotFound when there is none.
boost::asio::awaitable<StateResult<void>> update_link_entry(RevisionState& state, const base::AddressContext& id,
                                                           std::uint32_t local_node, const base::Hash& signature,
                                                           const base::AddressContext& branch);

// ---------------------------------------------------------------------------
// Change marks along the parent chain.

// Replaces the node's dirty bits by those of `flags` and marks its ancestors
// Dirty, stopping at the first node that already carries what is asked (the
// node itself too, unless `force`). The root is never changed.
boost::asio::awaitable<StateResult<void>> mark_dirty_upward(RevisionState& state, std::uint32_t node,
                                                           std::uint16_t flags, bool force);
// The same for the staged bits: the node's staged bits from `flags` (merge
// bits it carries are kept), Staged on the node and its ancestors.
boost::asio::awaitable<StateResult<void>> update_node_flags(RevisionState& state, std::uint32_t node,
                                                           std::uint16_t flags, bool force);
// The node allocation permit; "node allocation semaphore is closed: {}" once closed.
boost::asio::awaitable<StateResult<vellumo::common::async::SemaphorePermit>> acquire_node_allocation(
    RevisionState& state);

// The merged links recorded in the state: written (the header then names
// them) and read back.
boost::asio::awaitable<StateResult<base::Hash>> write_link_merge_state(RevisionState& state,
                                                                       const std::vector<LinkMergeEntry>& entries);
boost::asio::awaitable<StateResult<std::vector<LinkMergeEntry>>> read_link_merge_state(RevisionState& state);

// ---------------------------------------------------------------------------
// Read helpers.

// The tree's delta block ("Failed to deserialize delta block").
boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_delta_block(RevisionState& state);
// The text of `build_node_path` (empty when the node is not below `stop`).
boost::asio::awaitable<StateResult<std::string>> node_path_text(RevisionState& state, std::uint32_t node,
                                                                std::uint32_t stop);
// The "branch" value of the revision metadata; 16 zero bytes when it cannot be read.
boost::asio::awaitable<base::AddressContext> state_branch_id(RevisionState& state);
// The record of the node at `path`, read from the state that holds it (links followed).
boost::asio::awaitable<StateResult<node::Node>> get_node_by_path(RevisionStateHandle state,
                                                                 std::shared_ptr<repository::RepositoryContext> context,
                                                                 const paths::RepoPath& path);

// ---------------------------------------------------------------------------
// Metadata blobs.

inline constexpr std::uint64_t METADATA_SIZE_LIMIT = 0x100000;
// Stores a blob and returns its hash; the empty blob is the zero hash and is
// not stored. A blob above 1,048,576 bytes is Oversized.
boost::asio::awaitable<StateResult<base::Hash>> write_metadata(const StateStorage& storage,
                                                               std::span<const std::uint8_t> blob);
boost::asio::awaitable<StateResult<base::Hash>> write_metadata(const repository::RepositoryContext& context,
                                                               std::span<const std::uint8_t> blob);
// The blob stored under `hash` with its framing checked (Internal when bad);
// the zero hash gives the empty blob.
boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata(const StateStorage& storage,
                                                                             const base::Hash& hash);
boost::asio::awaitable<StateResult<std::vector<std::uint8_t>>> read_metadata(
    const repository::RepositoryContext& context, const base::Hash& hash);

}  // namespace kestrine::revision::state
