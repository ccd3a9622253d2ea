// Branches of a repository: the branch items of the mutable store (head,
// head status, head history, last sync, metadata address, name-to-id
// mapping), the branch metadata record, moving a head by compare-and-swap,
// and branch creation with its parent rules.
//
// Every item of a branch is kept under a key of the repository id and the
// branch id (`keys::branch_store_key_for_ids`); a name maps to its id under
// `keys::branch_store_key`. Every value is 32 bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::branch {

using error_set::BranchError;
template <class T>
using BranchResult = std::expected<T, BranchError>;
using repository::RepositoryContext;
using metadata::MetadataBlob;

inline constexpr std::string_view BRANCH_LOG_TARGET = "kestrine_revision::branch";

inline constexpr std::string_view BRANCH_HEAD = "branch-head";
inline constexpr std::string_view BRANCH_HEAD_STATUS = "branch-head-status";
inline constexpr std::string_view BRANCH_HEAD_HISTORY = "branch-head-history";
inline constexpr std::string_view BRANCH_LAST_SYNC = "branch-last-sync";
inline constexpr std::string_view BRANCH_METADATA = "branch-metadata";
inline constexpr std::string_view BRANCH_NAME_ID = "id";

inline constexpr std::string_view BRANCH_ADVANCED_LOG = "Branch {} advanced to {} while storing latest {} (expected {})";
inline constexpr std::string_view HISTORY_WRITE_FAILED = "Failed to write branch latest history";

// ---------------------------------------------------------------------------
// Metadata blobs in the immutable store.

// Stores a metadata blob and gives its hash; the empty blob gives the zero
// hash without a write.
boost::asio::awaitable<repository::RepositoryResult<base::Hash>> store_metadata(const RepositoryContext& context,
                                                                               const MetadataBlob& blob);
// The checked blob stored under `hash`.
boost::asio::awaitable<repository::RepositoryResult<MetadataBlob>> load_metadata(const RepositoryContext& context,
                                                                                base::Hash hash);
// The same blob when the local store gives it on the calling thread and it
// passes its check; none otherwise (`load_metadata` then answers and reports).
std::optional<MetadataBlob> load_metadata_now(const RepositoryContext& context, base::Hash hash);

// ---------------------------------------------------------------------------
// Branch items and heads.

// BranchNotFound (the branch id) when the item is absent.
boost::asio::awaitable<BranchResult<base::Hash>> load_mutable_value(const RepositoryContext& context,
                                                                   std::string_view kind, base::AddressContext branch);
// WriteRequired without write access.
boost::asio::awaitable<BranchResult<void>> store_mutable_value(const RepositoryContext& context, std::string_view kind,
                                                              base::AddressContext branch, base::Hash value);

// The head; zero for the zero branch and for a branch with metadata but no
// head yet; BranchNotFound for a branch with neither.
boost::asio::awaitable<BranchResult<base::Hash>> load_branch_head(const RepositoryContext& context,
                                                                 base::AddressContext branch);

// Moves the head from `expected` to `replacement` (zero: no head) by
// compare-and-swap; BranchAdvanced when another writer moved it first. Once
// the head has moved, a failure to extend the head history is logged at warn
// level and the move still succeeds: the head is the truth the anchor follows.
boost::asio::awaitable<BranchResult<void>> set_branch_head(const RepositoryContext& context,
                                                          base::AddressContext branch, base::Hash expected,
                                                          base::Hash replacement, bool synced);

// Whether the head carries work not yet known to the remote.
boost::asio::awaitable<BranchResult<bool>> branch_head_is_local(const RepositoryContext& context,
                                                               base::AddressContext branch);
// Records a synchronisation point; a failure is dropped.
boost::asio::awaitable<void> store_branch_last_sync(const RepositoryContext& context, base::AddressContext branch,
                                                    base::Hash value);

// One record of the head history chain (64 bytes in the immutable store).
struct HeadHistoryRecord {
  base::Hash head;
  base::Hash previous;
  friend bool operator==(const HeadHistoryRecord&, const HeadHistoryRecord&) = default;
};
// The branch's head history, newest first, at most `limit` records.
boost::asio::awaitable<BranchResult<std::vector<HeadHistoryRecord>>> read_head_history(
    const RepositoryContext& context, base::AddressContext branch, std::size_t limit);

// How far back the head history is read to find a revision in it.
inline constexpr std::size_t HEAD_HISTORY_REACH = 100000;
// The head a branch had before `revision`, as its head history records (newest first) tell it:
// the way past a revision whose own state (which names its parent) cannot be read. `named` is
// false when the records do not hold `revision`; otherwise `before` is the head of the record
// after the one naming it, or none: `revision` was the branch's first head, which the records
// tell only when they are the `whole` history (not cut short by a record that cannot be read)
// and shorter than the reach (`named` is false otherwise).
struct HeadBefore {
  bool named = false;
  std::optional<base::Hash> before;
};
HeadBefore head_before_in(const std::vector<HeadHistoryRecord>& records, base::Hash revision, bool whole);

// A revision whose state cannot be read, placed by the branch's head history: the head before it
// (none: it was the branch's first head) and its number. The number is one above the number of
// the head before it; where that head's state cannot be read either (one damaged group of the
// store held both), the head history is followed further down, one number per head, to the
// newest head whose state header reads, or to the branch's first head (numbered 1). None where
// the head history does not name the revision or a head on the way (a history cut short by a
// record that cannot be read still names the heads of the records before it), or the way leads
// round within the history's own length.
struct PlacedHead {
  std::uint64_t number = 0;
  std::optional<base::Hash> before;
};
boost::asio::awaitable<std::optional<PlacedHead>> place_unreadable_head(const RepositoryContext& context,
                                                                        base::AddressContext branch,
                                                                        base::Hash revision);

// What the remote revision service tells of one branch.
struct RemoteBranchInfo {
  base::Hash latest;
  base::Hash metadata;
  base::AddressContext id;
};
// Whether the repository has a remote configured (its connection may still
// fail).
bool remote_configured(const RepositoryContext& context);
// The remote's branch by id. A remote that cannot be reached (NoRemote when
// none is configured) fails with "Failed to connect to remote revision
// service"; a branch the service does not know (or reports deleted) is
// BranchNotFound (the id); any other failure "Failed to get information from
// remote".
boost::asio::awaitable<BranchResult<RemoteBranchInfo>> query_remote_branch_info(const RepositoryContext& context,
                                                                               base::AddressContext branch);
// The same by name; BranchNotFound carries the name.
boost::asio::awaitable<BranchResult<RemoteBranchInfo>> query_remote_branch_by_name(const RepositoryContext& context,
                                                                                  std::string name);
// The remote's latest revision of the branch: connection failures as above,
// every failure of the query itself BranchNotFound (the id).
boost::asio::awaitable<BranchResult<base::Hash>> query_remote_branch(const RepositoryContext& context,
                                                                    base::AddressContext branch);

// Where a branch look-up asks: `remote` forces the remote (and wins), `local`
// the local stores; with neither the local stores come first and the remote
// is the fall-back.
struct BranchLookupOptions {
  bool local = false;
  bool remote = false;
};
struct BranchLookup {
  base::AddressContext id;
  base::Hash latest;    // zero with the metadata address: only the id is known
  base::Hash metadata;
  bool local = false;   // built from the local stores
  bool name_moved = false;  // local: the record's name now maps to another branch
};
// A branch from its specifier: exactly 32 hexadecimal digits are an id (the
// zero id included), anything else a name. Remote-only failures carry "remote
// unavailable for branch lookup", "Failed to connect to remote revision
// service", BranchNotFound (the specifier) or "Failed to get information from
// remote"; local-only ones BranchNotFound (the name), "Failed to resolve branch
// name" or "loading branch metadata locally". By default a name unknown
// locally is asked of the remote (BranchNotFound when none is configured), and
// an id known nowhere is an id-only record, not an error.
boost::asio::awaitable<BranchResult<BranchLookup>> lookup_branch_remote(const RepositoryContext& context,
                                                                       std::string specifier,
                                                                       BranchLookupOptions options);

// ---------------------------------------------------------------------------
// Metadata records.

struct BranchPoint {
  base::AddressContext branch;
  base::Hash revision;
  friend bool operator==(const BranchPoint&, const BranchPoint&) = default;
};

// Fills an empty record: id, name, category, creator, created, protect
// (false), and for a non-empty stack "stack", "parent", "branch-point".
BranchResult<void> populate_branch_metadata(MetadataBlob& blob, base::AddressContext id, std::string_view name,
                                            std::string_view category, std::string_view creator,
                                            std::uint64_t created, const std::vector<BranchPoint>& stack);
// Sets category, creator and created where missing; whether any was set.
BranchResult<bool> patch_branch_metadata(MetadataBlob& blob, std::string_view category, std::string_view creator,
                                         std::uint64_t created);
BranchResult<std::string> branch_name(const MetadataBlob& blob);
BranchResult<std::string> branch_category(const MetadataBlob& blob);
std::vector<BranchPoint> branch_stack(const MetadataBlob& blob);

boost::asio::awaitable<BranchResult<base::Hash>> store_branch_metadata(const RepositoryContext& context,
                                                                      base::AddressContext branch,
                                                                      const MetadataBlob& blob);
// The record's address: the local item, else the remote's.
boost::asio::awaitable<BranchResult<base::Hash>> load_branch_metadata(const RepositoryContext& context,
                                                                     base::AddressContext branch);
boost::asio::awaitable<BranchResult<MetadataBlob>> decode_branch_metadata(const RepositoryContext& context,
                                                                         base::Hash address);
boost::asio::awaitable<BranchResult<MetadataBlob>> get_branch_metadata(const RepositoryContext& context,
                                                                      base::AddressContext branch);
boost::asio::awaitable<BranchResult<MetadataBlob>> read_branch_metadata_record(const RepositoryContext& context,
                                                                              base::AddressContext branch);

boost::asio::awaitable<BranchResult<void>> store_branch_name_mapping(const RepositoryContext& context,
                                                                    std::string_view name,
                                                                    base::AddressContext branch);
// From the local store only; BranchNotFound (the name) when unmapped.
boost::asio::awaitable<BranchResult<base::AddressContext>> resolve_branch_name(const RepositoryContext& context,
                                                                              std::string_view name);
// A (name, branch id) pair the caller already knows.
struct KnownBranchName {
  std::string name;
  base::AddressContext id;
};
// Whether the name in the record at `metadata` now maps to another branch id:
// false when the record or its name cannot be read; otherwise the mapped id
// (the caller's `known` pair when it names the same branch name, else the
// local mapping, a mapping that cannot be read counting as moved) differs
// from `branch`.
boost::asio::awaitable<bool> branch_name_moved(const RepositoryContext& context, base::AddressContext branch,
                                               base::Hash metadata, std::optional<KnownBranchName> known);
// 32 hex digits of a non-zero id, a mapped name, the remote's answer, or the
// legacy id of a name whose head exists; else BranchNotFound (the text).
boost::asio::awaitable<BranchResult<base::AddressContext>> resolve_branch_id(const RepositoryContext& context,
                                                                            std::string_view specifier);

// ---------------------------------------------------------------------------
// Creation.

struct CreateBranch {
  std::string name;
  base::AddressContext id;
  std::string category;
  std::string creator;
  std::uint64_t created = 0;  // milliseconds since 1970
  std::vector<BranchPoint> stack;
  bool check_only = false;
  bool create_in_links = false;
};

// Internal "Invalid parent" for a zero parent, the branch itself, or a
// "personal" parent; a parent without metadata passes with a warning.
boost::asio::awaitable<BranchResult<void>> validate_branch_parent(const RepositoryContext& context,
                                                                 const std::vector<BranchPoint>& stack,
                                                                 base::AddressContext id);
// A zero branch point needs the repository's default branch (or a zero one)
// as its parent.
boost::asio::awaitable<BranchResult<void>> check_default_branch_parent(const RepositoryContext& context,
                                                                      const std::vector<BranchPoint>& stack);

// Creates (or restores) the branch and gives its id. "Invalid name" for a
// name `keys::valid_branch_name` refuses; BranchAlreadyExists for a name in
// use. A "branchCreate" event is sent when the head is not zero.
boost::asio::awaitable<BranchResult<base::AddressContext>> create_branch(const RepositoryContext& context,
                                                                        CreateBranch args);

}  // namespace kestrine::revision::branch
