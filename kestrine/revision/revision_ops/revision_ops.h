// The revision operations of the library: revision specifiers and their
// resolution to a revision (and the branch it went through), the look-ups
// relative to a branch, where two revision lines part, the revision report
// and history walk that the command entries share, and bringing a working
// copy (and its layers) to a revision of its branch.
//
// Everything runs inside the running call's execution context: events go to
// its relay, the settings (`force`, `offline`, `local`, `remote`, `dry_run`)
// come from its globals. The remote revision service is reached through the
// narrow `RemoteRevisions` interface; a repository without one has no remote
// ("No remote configured"), and every remote step then behaves as the remote
// being absent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrine/api/execution_context.h"
#include "kestrine/base/kestrine_string.h"
#include "kestrine/base/types.h"
#include "kestrine/config/records.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/revision/repository/repository.h"

namespace kestrine::revision::revision_ops {

using error_set::LibraryErrorKind;
template <class T>
using OpsResult = std::expected<T, LibraryErrorKind>;

inline constexpr std::string_view REVISION_LOG_TARGET = "kestrine_revision::revision";
inline constexpr std::string_view HISTORY_LOG_TARGET = "kestrine_revision::revision::history";
// The metadata key of a history entry whose state cannot be read (its value: the failure): the
// walk lists it with the number and parent the branch's head history gives, and goes on.
inline constexpr std::string_view DAMAGED_ENTRY_KEY = "damaged";
inline constexpr std::string_view SYNC_LOG_TARGET = "kestrine_revision::revision::sync";
inline constexpr std::string_view LAYER_LOG_TARGET = "kestrine_revision::layer";

inline constexpr std::uint32_t DEFAULT_HISTORY_LENGTH = 100;
// Local steps per line and cycle of the branch-point search.
inline constexpr std::size_t BRANCH_POINT_LOCAL_STEPS = 10;
// A specifier longer than this names nothing (it is refused before any parse).
inline constexpr std::size_t MAX_SPECIFIER_LENGTH = 4096;

inline constexpr std::string_view STAGED_SYNC_REFUSED = "Unable to sync when there is a staged state";
inline constexpr std::string_view HISTORY_OPTIONS_EXCLUSIVE =
    "cannot specify both revision and branch in history options";

// A command's optional text argument (a path, a branch, a specifier): none
// when its length is 0, else its bytes with invalid UTF-8 replaced by U+FFFD.
// The string is released either way (a null one has nothing to release).
std::optional<std::string> take_kestrine_string(base::KestrineString& text);

// ---------------------------------------------------------------------------
// Selectors.

// Where a call may look for revisions.
enum class ResolveMode : std::uint8_t { Both = 0, RemoteOnly = 1, LocalOnly = 2 };
// `offline` or `local` give LocalOnly, else `remote` RemoteOnly, else Both.
ResolveMode resolve_mode_of(const api::KestrineGlobalArgs& globals);
inline bool mode_remote(ResolveMode mode) { return mode != ResolveMode::LocalOnly; }
inline bool mode_local(ResolveMode mode) { return mode != ResolveMode::RemoteOnly; }

struct RevisionSelector {
  enum class Kind : std::uint8_t { Latest, Number, Signature };
  Kind kind = Kind::Latest;
  std::uint64_t number = 0;
  base::Hash signature;
  friend bool operator==(const RevisionSelector&, const RevisionSelector&) = default;
};

// A specifier taken apart: `[branch@]selector[~offset]`, or a bare 64-digit
// signature with an optional offset.
struct ParsedSpecifier {
  std::optional<std::uint64_t> offset;
  std::string base;
  bool direct = false;  // the base is a whole signature: no branch is involved
  std::string branch_text;  // empty: the branch of the current anchor
  RevisionSelector selector;
};

// Exactly 64 ASCII hex digits.
bool is_full_signature_text(std::string_view text);
// LATEST/HEAD (any ASCII case), a decimal number (not 64 digits long), a
// whole signature; a partial signature is NotSupported, anything else
// RevisionNotFound carrying `specifier`.
OpsResult<RevisionSelector> parse_revision_signature(std::string_view text, std::string_view specifier);
// The whole grammar; failures carry the specifier as the caller gave it.
OpsResult<ParsedSpecifier> parse_revision_specifier(std::string_view specifier);

struct ResolvedBranch {
  base::AddressContext branch;
  base::Hash metadata;  // zero: read the branch's local record
};
struct ResolvedRevision {
  base::Hash signature;
  std::optional<ResolvedBranch> branch;  // none for a bare signature
};

// ---------------------------------------------------------------------------
// The remote revision service, as far as these operations ask it.

struct RemoteRevisionEntry {
  std::uint64_t number = 0;
  base::Hash signature;
  std::vector<std::uint8_t> state_header;  // the revision's 320-byte state header
};
struct RemoteRevisionList {
  std::vector<RemoteRevisionEntry> entries;
  base::Hash continuation;  // the revision to ask for next; zero: the line ends
};
struct RemoteBranch {
  base::Hash head;
  base::Hash metadata;
};

class RemoteRevisions {
 public:
  virtual ~RemoteRevisions() = default;
  // Connects; the remote's address, or the transport's failure.
  virtual boost::asio::awaitable<OpsResult<std::string>> connect() = 0;
  // BranchNotFound when the remote does not know the branch.
  virtual boost::asio::awaitable<OpsResult<RemoteBranch>> branch_get(base::AddressContext repository,
                                                                    base::AddressContext branch) = 0;
  // The history that ends at `revision`, newest first.
  virtual boost::asio::awaitable<OpsResult<RemoteRevisionList>> history_ending_at(base::AddressContext repository,
                                                                                 base::Hash revision) = 0;
  // Entries around number `number` of the branch, ascending by number.
  virtual boost::asio::awaitable<OpsResult<RemoteRevisionList>> revision_numbered(base::AddressContext repository,
                                                                                 base::AddressContext branch,
                                                                                 std::uint64_t number) = 0;
};

// What every operation here works on: the open repository and its remote.
struct Repo {
  std::shared_ptr<repository::RepositoryContext> context;
  std::shared_ptr<RemoteRevisions> remote;  // none: no remote configured
};

// The remote revision service of the repository's own remote connection;
// none when the repository has no remote configured.
std::shared_ptr<RemoteRevisions> service_remote_revisions(std::shared_ptr<repository::RepositoryContext> context);

// NoRemote without a remote; else the remote once connected, with its address.
struct RemoteConnection {
  std::shared_ptr<RemoteRevisions> remote;
  std::string address;
};
boost::asio::awaitable<OpsResult<RemoteConnection>> connection(const Repo& repo);

// ---------------------------------------------------------------------------
// Branch points and latest revisions.

struct BranchPoint {
  std::vector<base::Hash> only_a;  // nearest to A first
  base::Hash point;  // zero when the lines share no revision
  std::vector<base::Hash> only_b;
};
// Walks both first-parent lines (10 local steps per line per cycle; a state
// missing locally moves its line to the remote) until they meet.
boost::asio::awaitable<OpsResult<BranchPoint>> find_branch_point(const Repo& repo, base::Hash a, base::Hash b);

struct BranchLatest {
  std::optional<base::Hash> remote;
  std::optional<base::Hash> local;
};
boost::asio::awaitable<OpsResult<BranchLatest>> load_branch_latest(const Repo& repo, base::AddressContext branch,
                                                                   bool remote, bool local);
// The branch's latest between its local and its remote head (zero: none);
// emits `revisionResolve` with target `latest`.
boost::asio::awaitable<OpsResult<base::Hash>> resolve_branch_latest(const Repo& repo, base::AddressContext branch,
                                                                    bool remote, bool local);

// ---------------------------------------------------------------------------
// Branch-relative look-ups.

boost::asio::awaitable<OpsResult<base::AddressContext>> current_anchor_branch(const Repo& repo);
boost::asio::awaitable<OpsResult<std::optional<base::AddressContext>>> branch_of_revision(
    const Repo& repo, base::Hash revision, std::optional<ResolvedBranch> given);
// The revision numbered `number` on the branch; zero when none (0 names none).
boost::asio::awaitable<OpsResult<base::Hash>> find_revision_by_number(const Repo& repo, base::AddressContext branch,
                                                                      std::uint64_t number, bool remote, bool local);
// A revision's metadata for a report: empty for a zero address, and empty
// (after a warning) when it cannot be read.
boost::asio::awaitable<std::vector<std::uint8_t>> read_report_metadata(const Repo& repo, base::Hash address);
boost::asio::awaitable<base::Hash> remote_branch_head_or_zero(const Repo& repo, base::AddressContext branch);

// ---------------------------------------------------------------------------
// Resolution.

boost::asio::awaitable<OpsResult<ResolvedRevision>> resolve_revision_specifier(const Repo& repo,
                                                                              std::string specifier,
                                                                              ResolveMode mode);
boost::asio::awaitable<OpsResult<base::Hash>> resolve_revision_signature(const Repo& repo, std::string specifier,
                                                                        ResolveMode mode);
struct RevisionAndBranch {
  base::Hash signature;
  std::optional<base::AddressContext> branch;
};
boost::asio::awaitable<OpsResult<RevisionAndBranch>> resolve_revision_and_branch(const Repo& repo,
                                                                                std::string specifier,
                                                                                ResolveMode mode);

// ---------------------------------------------------------------------------
// Reports.

struct InfoOptions {
  std::optional<std::string> revision;  // none: the current anchor
  bool delta = false;
  bool metadata = false;
};
// `revisionInfo`, the revision's `metadata` events and, with `delta` or
// `metadata`, one `revisionInfoDelta` per changed node.
boost::asio::awaitable<OpsResult<void>> revision_info(const Repo& repo, InfoOptions options);

struct HistoryOptions {
  std::optional<std::string> revision;
  std::optional<std::string> branch;
  std::uint64_t date = 0;  // 0: no limit
  std::uint32_t length = 0;  // 0: 100
  bool only_branch = false;
};
// `revisionHistory`, then per revision `revisionHistoryEntry` and its
// `metadata` events, newest first along first parents.
boost::asio::awaitable<OpsResult<void>> revision_history(const Repo& repo, HistoryOptions options);

// ---------------------------------------------------------------------------
// Sync.

enum class SyncTargetSide : std::uint8_t { Local = 0, Remote = 1 };

// What a sync did beside moving the working copy, for its caller's answer.
struct SyncReport {
  // A forced or resetting sync over a merge in progress (a merge, cherry-pick
  // or revert recorded, finished or killed part-way) takes the merge back
  // first, through its own record of writes: the revision it was merging in
  // (zero for a cherry-pick or revert) and the paths it restored.
  bool merge_taken_back = false;
  base::Hash merge_other_parent;
  std::size_t merge_paths_restored = 0;
};

struct SyncOptions {
  std::optional<std::string> revision;  // none: the branch's latest
  bool forward_changes = false;
  bool reset = false;
  std::vector<std::string> root_files;
  std::vector<std::string> dependency_tags;
  bool dependency_recursive = false;
  std::uint32_t dependency_depth_limit = 0;
  std::shared_ptr<SyncReport> report;  // filled in when given
};

// Chooses the target between the local and the remote latest (or takes the
// given revision), writes the change into the working copy, brings the layers
// along and, unless `dry_run`, moves the anchors and the branch head. Over a
// merge in progress it is refused ("A merge is already in progress"), unless
// forced or resetting: then the merge is taken back first through its record
// of writes and its record cleared (`SyncOptions::report` tells it), or, when
// that fails, the sync is refused with the merge still recorded.
boost::asio::awaitable<OpsResult<void>> sync_revision(const Repo& repo, SyncOptions options);

// A sync from the working copy's current revision that stopped part-way (a
// full disk, a piece it could not read, a crash) left files of its target in
// the working copy while the anchors stayed: those that still hold what the
// stopped sync wrote get the current revision's content again, and a file the
// user changed since is kept. A stage or a commit made before the next sync
// runs this first, so that it records the user's work and nothing the library
// wrote. Nothing is done when no such sync is on record.
boost::asio::awaitable<OpsResult<void>> take_back_stopped_sync(const Repo& repo);

// One layer and the revision it is brought to.
struct LayerSyncItem {
  config::Layer layer;
  base::Hash target;
};
// The layer revisions a sync to `target` (state of the sync branch) brings
// each layer to; the main revision the metadata-linked layers agree on, when
// it differs from the target.
struct ResolvedLayers {
  std::vector<LayerSyncItem> layers;
  std::optional<base::Hash> main;
};
boost::asio::awaitable<OpsResult<ResolvedLayers>> resolve_layer_revisions(const Repo& repo,
                                                                         base::AddressContext branch,
                                                                         base::Hash target);
// Each layer's folder from its current to its target revision, its staged
// state carried along, and its revisions recorded (not under `dry_run`).
boost::asio::awaitable<OpsResult<void>> sync_layers(const Repo& repo, std::vector<LayerSyncItem> layers,
                                                    SyncOptions options);

}  // namespace kestrine::revision::revision_ops
