#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/error-set/wrappers.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/pool.h"
#include "kestrine/revision/file_times/file_times.h"
#include "kestrine/revision/fs/small_file_look.h"
#include "kestrine/revision/realize/realize.h"
#include "kestrine/revision/realize/realize_detail.h"
#include "kestrine/revision/scan/working_scan.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/payload_file.h"

namespace kestrine::revision::realize {

using base::LogLevel;
using node::Node;
using stream::NodeChange;
using stream::NodeChangeAction;
using detail::context_of;

namespace {

LibraryErrorKind local_modifications() { return LibraryErrorKind::make(error_set::LocalModifications{}); }

// The wall clock a second back (milliseconds since 1970), for a tree whose
// file-system clock cannot be read.
std::uint64_t now_less_a_second() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() - 1000;
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool is_file(const Node& node) { return (node.flags & node::flags::Link) == 0 && (node.flags & node::flags::File) != 0; }

enum class Modification { Unchanged, Modified, Unchecked };

struct LocalFileState {
  fs::FileInfo info;
  bool other_kind = false;        // a link or special file stands there (kind None)
  bool below_non_folder = false;  // a folder above is not one on disk (kind None)
  // Then the outermost such folder, as the look found it.
  std::optional<fs::SmallFileLook::Above> non_folder_above;
  std::optional<Node> reference;
  bool reference_is_current = false;
  Modification modification = Modification::Unchecked;
};

// Entries below a folder looked at for untracked ones, at most: a folder
// holding more counts as holding one.
constexpr std::size_t MAX_FOLDER_ENTRIES_LOOKED_AT = 100000;

// A name only the library's own writes give (a stopped write's temporary):
// never the user's entry, never counted against the bound.
bool library_own_name(std::string_view name) { return name.ends_with(storage::TEMPORARY_FILE_SUFFIX); }

constexpr const char* ACTION_LETTERS = "MADVCG";

// The nodes the change list deletes, by the state that holds them.
using DeletedNodes = std::set<std::pair<const void*, std::uint32_t>>;

// The names of one folder on disk, by their lower-cased form (the form the
// library tells names apart by): each with every spelling found.
using FolderNames = std::map<std::string, std::vector<std::string>>;

// The folders above the changed paths found to be folders on disk (not a
// link, not a file), and the names of the folders listed for names spelled
// otherwise, shared by the checks of one call: each is looked at once.
struct FoldersOnDisk {
  std::mutex lock;
  std::set<std::string> folders;
  // A folder's names; null where no folder stands.
  std::map<std::string, std::shared_ptr<const FolderNames>, std::less<>> names;
  bool holds(std::string_view folder) {
    std::lock_guard hold(lock);
    return folders.contains(std::string(folder));
  }
  void add(std::string_view folder) {
    std::lock_guard hold(lock);
    folders.emplace(folder);
  }
  std::optional<std::shared_ptr<const FolderNames>> listed(std::string_view folder) {
    std::lock_guard hold(lock);
    auto found = names.find(folder);
    if (found == names.end()) return std::nullopt;
    return found->second;
  }
  void add_listing(std::string_view folder, std::shared_ptr<const FolderNames> listing) {
    std::lock_guard hold(lock);
    names.emplace(std::string(folder), std::move(listing));
  }
};

class Verifier {
 public:
  Verifier(const VerifyRequest& request, const DeletedNodes& deleted, FoldersOnDisk& folders)
      : r_(request), deleted_(deleted), folders_(folders) {}

  boost::asio::awaitable<RealizeResult<bool>> verify(const NodeChange& change) {
    const paths::RepoPath& p = change_path(change);
    auto source = co_await check_moved_file(change, p);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto local = co_await local_state(change, p);
    if (!local) co_return std::unexpected(std::move(local.error()));
    co_return co_await decide(change, p, *local);
  }

 private:
  boost::asio::awaitable<RealizeResult<file_times::FileCompareVerdict>> compare(const fs::FileInfo& info,
                                                                                const Node& node,
                                                                                const paths::RepoPath& p,
                                                                                bool use_recorded_time) {
    // A large file that a write of this process replaced while it held the
    // node's content, put back since under its stamp: it still holds it.
    if (!r_.options.compare_content && info.kind == fs::FileKind::File && info.size >= fs::PATCH_MIN_SIZE &&
        fs::replaced_file_holds(r_.provider->root(), p.text(), fs::ContentStamp{info.size, info.modified},
                                node.address)) {
      r_.provider->note_checked_content(p, info.size, info.modified, node.address);
      co_return file_times::FileCompareVerdict::UnchangedByTime;
    }
    fs::ProviderComparer comparer(r_.provider, r_.context->revision_store());
    file_times::FileCompareRequest request;
    request.observed_mtime = info.modified;
    request.observed_size = info.size;
    request.context = r_.context;
    request.node = &node;
    request.path = p;
    request.file_system = &comparer;
    request.hashes = hashes_.get();
    // A time in the racy window (not older than the clock's reading at the
    // start) neither settles the file nor is recorded for it.
    request.use_recorded_time = use_recorded_time && info.modified < r_.record_before;
    if (request.use_recorded_time) request.recorded_times = co_await recorded_times();
    request.record_before = r_.record_before;
    if (probe_ && probe_size_ == info.size) request.probe = *probe_;
    RealizeResult<file_times::FileCompareVerdict> verdict;
    if (request.use_recorded_time) {
      verdict = co_await file_times::compare_and_record_file(request);
    } else {
      verdict = co_await file_times::compare_file_to_node(request);
    }
    // Read and found holding the node's content: a restore of this file in
    // the same operation trusts it as this comparison did, without reading it
    // again. A file settled by its recorded time only is not trusted that far:
    // other bytes of the same size with the time put back (a copy that keeps
    // times, an unpacked archive) pass that test, and a patch that kept their
    // pieces unchecked would leave a file that is neither the old content nor
    // the new one. The patch checks what it keeps of such a file.
    if (verdict && *verdict == file_times::FileCompareVerdict::SameContent) {
      r_.provider->note_checked_content(p, info.size, info.modified, node.address);
    }
    co_return verdict;
  }

  // The table of the request's background read, once that read has ended;
  // none without one (or for another repository's files): the comparison then
  // asks the store.
  boost::asio::awaitable<const file_times::RecordedTimes*> recorded_times() {
    const file_times::RecordedTimesSlot* slot = r_.recorded_times.get();
    if (!slot || !r_.context) co_return nullptr;
    const base::AddressContext repository = r_.context->id();
    if (slot->reading_for(repository)) {
      auto waiting = slot->wait_for_read();
      co_await std::move(waiting);
    }
    co_return slot->for_repository(repository);
  }

  // The file at `p` holds what the change leads to (a restore stopped after
  // writing it): nothing to do but keep its time. A temporary the stopped
  // restore left beside it is its take-back's, by the identity it noted.
  boost::asio::awaitable<void> settle_done(const NodeChange& change, const paths::RepoPath& p,
                                           const LocalFileState& local) {
    // A time in the racy window is not recorded: the file is read next time.
    queue_time(change, p, local.info.modified < r_.record_before ? local.info.modified : 0);
    done_ = true;
    co_return;
  }

 public:
  // The last change verified was found done.
  bool done() const { return done_; }

  // A change that moves a file the current revision holds takes the working
  // file at its old path along (a rename that only changes the letter case
  // of a name is one): that file must be what the current revision holds
  // there, bytes and executable bit, or the move would carry an edit the
  // user has not committed into the merge as its own. Refused naming the
  // old path; a change that keeps local edits is left to decide.
  boost::asio::awaitable<RealizeResult<void>> check_moved_file(const NodeChange& change, const paths::RepoPath& p) {
    if (change.action != NodeChangeAction::Move || r_.options.forward_changes || change.from.mapping.path.empty() ||
        change.from.mapping.path.text() == p.text()) {
      co_return RealizeResult<void>{};
    }
    const paths::RepoPath from = change.from.mapping.path;
    NodeChange none;  // compared with the current revision only
    none.from.mapping.node = node::NO_NODE;
    none.to.mapping.node = node::NO_NODE;
    Verifier source(r_, deleted_, folders_);
    auto local = co_await source.local_state(none, from);
    if (!local) co_return std::unexpected(std::move(local.error()));
    if (local->info.kind != fs::FileKind::File || !local->reference_is_current || !is_file(*local->reference) ||
        (local->reference->flags & node::flags::Link) != 0 || local->modification == Modification::Unchanged) {
      co_return RealizeResult<void>{};
    }
    const std::string told = fmt::format("A file with changes not committed stands at {}, which the change moves to {}",
                                         from.text(), p.text());
    base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
    co_return context_of<void>(RealizeResult<void>(std::unexpected(local_modifications())), told);
  }

  // Where the merge leaves a conflict at `p`: anything at or below it that
  // is not what the current revision holds there refuses the merge.
  boost::asio::awaitable<RealizeResult<void>> check_conflict_path(const paths::RepoPath& p) {
    // Above the conflict, a folder that is not one on disk: a link (writing
    // would go through it) or a file the current revision does not hold as
    // one (in place of a committed folder, or the user's own). Beside it, an
    // untracked name spelled in other case.
    auto above = co_await non_folder_ancestor(p);
    if (!above) co_return std::unexpected(std::move(above.error()));
    std::optional<OtherSpelling> standing;
    if (*above) {
      auto tracked = co_await current_node_at((*above)->path);
      if (!tracked) co_return std::unexpected(std::move(tracked.error()));
      if (!(*above)->is_file) {
        standing = OtherSpelling{(*above)->path, "A link or special file"};
      } else if (!*tracked || !is_file(**tracked)) {
        standing = OtherSpelling{(*above)->path, *tracked ? "A file in place of a committed folder" : "An untracked file"};
      }
    }
    if (!standing) {
      auto spelled = co_await other_spelling(p);
      if (!spelled) co_return std::unexpected(std::move(spelled.error()));
      standing = std::move(*spelled);
    }
    if (!standing) {
      auto renamed = co_await renamed_in_case(p);
      if (!renamed) co_return std::unexpected(std::move(renamed.error()));
      standing = std::move(*renamed);
    }
    if (standing) {
      const std::string told = fmt::format("{} stands at {}, where the merge leaves a conflict at {}", standing->what,
                                           standing->path.text(), p.text());
      base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
      co_return context_of<void>(RealizeResult<void>(std::unexpected(local_modifications())), told);
    }
    std::vector<paths::RepoPath> pending{p};
    std::size_t looked_at = 0;
    while (!pending.empty()) {
      const paths::RepoPath at = std::move(pending.back());
      pending.pop_back();
      NodeChange none;  // compared with the current revision only
      none.from.mapping.node = node::NO_NODE;
      none.to.mapping.node = node::NO_NODE;
      auto local = co_await local_state(none, at);
      if (!local) co_return std::unexpected(std::move(local.error()));
      auto tracked = co_await current_node_at(at);
      if (!tracked) co_return std::unexpected(std::move(tracked.error()));
      const bool held = *tracked && ((*tracked)->flags & node::flags::Link) == 0;
      std::string what;
      paths::RepoPath named = at;
      if (local->other_kind) {
        what = "A link or special file";
      } else if (local->below_non_folder || (local->info.kind == fs::FileKind::None && !held)) {
        auto found = co_await non_folder_above(at);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (*found) {
          auto above = co_await current_node_at((*found)->path);
          if (!above) co_return std::unexpected(std::move(above.error()));
          if (!(*found)->is_file || !*above || !is_file(**above)) {
            what = (*found)->is_file ? "An untracked file" : "A link or special file";
            named = (*found)->path;
          }
        }
      } else if (local->info.kind == fs::FileKind::None) {
        continue;
      } else if (!held) {
        what = local->info.kind == fs::FileKind::Directory ? "An untracked folder" : "An untracked file";
      } else if (is_file(**tracked)) {
        if (local->info.kind == fs::FileKind::Directory) {
          what = "An untracked folder";
        } else if (local->modification != Modification::Unchanged) {
          what = "A file with changes not committed";
        }
      } else if (local->info.kind != fs::FileKind::Directory) {
        what = "An untracked file";
      } else {
        auto os = r_.provider->os_path(at);
        if (!os) co_return std::unexpected(std::move(os.error()));
        // Read no further than the entries still to be looked at.
        const std::size_t room = MAX_FOLDER_ENTRIES_LOOKED_AT - std::min(looked_at, MAX_FOLDER_ENTRIES_LOOKED_AT);
        auto listing = io::read_dir_names_up_to(*os, room, library_own_name);
        auto listed = co_await std::move(listing);
        if (!listed) {
          co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
              fmt::format("Failed to list {} to find what it holds that no revision does: {}", at.text(),
                          listed.error().to_string()))));
        }
        if (listed->size() > room) {
          what = "A folder too large to look through";
          named = at;
        }
        for (const std::string& name : *listed) {
          if (!what.empty()) break;
          ++looked_at;
          pending.push_back(paths::path_from_str(std::string(at.text()) + "/" + name));
        }
      }
      if (what.empty()) continue;
      const std::string told = fmt::format("{} stands at {}, where the merge leaves a conflict", what, named.text());
      base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
      co_return context_of<void>(RealizeResult<void>(std::unexpected(local_modifications())), told);
    }
    co_return RealizeResult<void>{};
  }

 private:

  // Whether the file at a path the change deletes holds what the state the
  // change leads to has there (a change of kind that a stopped restore
  // already made): a file of that state with the same content.
  boost::asio::awaitable<RealizeResult<bool>> holds_target_file(const NodeChange& change, const paths::RepoPath& p,
                                                                const LocalFileState& local) {
    auto target_state = std::dynamic_pointer_cast<state::RevisionState>(change.to.mapping.state);
    if (!target_state) co_return false;
    auto found = co_await state::lookup_node(*target_state, 0, p);
    if (!found || !node::is_real_node(*found)) co_return false;
    auto record = co_await state::get_node(*target_state, *found);
    if (!record) {
      co_return context_of<bool>(std::unexpected(std::move(record.error())), "Failed loading node");
    }
    if (!is_file(*record)) co_return false;
    auto compared = co_await compare(local.info, *record, p, false);
    if (!compared) {
      co_return context_of<bool>(std::unexpected(std::move(compared.error())),
                                 "Failed to compare the file to the incoming node");
    }
    co_return *compared == file_times::FileCompareVerdict::SameContent ||
        *compared == file_times::FileCompareVerdict::UnchangedByTime;
  }

  // The working file as it stands, with the node it is compared to first:
  // the current revision's, else the change's old side. The node is found
  // first, so that the look at the file reads no content where the size and
  // the time recorded for the file settle it unchanged, as the commit's scan
  // settles it: a recorded time counts only when it is older than the
  // file-system clock's reading at the start (`record_before`), since a file
  // changed again within the same tick as that time keeps it.
  boost::asio::awaitable<RealizeResult<LocalFileState>> local_state(const NodeChange& change,
                                                                    const paths::RepoPath& p) {
    LocalFileState local;
    auto reference = co_await reference_node(change, p, local);
    if (!reference) co_return std::unexpected(std::move(reference.error()));
    std::optional<fs::ContentStamp> settled;
    if (local.reference && is_file(*local.reference) && local.reference_is_current && !r_.options.compare_content) {
      const std::uint64_t recorded = co_await recorded_time(p);
      if (recorded != 0 && recorded < r_.record_before) settled = fs::ContentStamp{local.reference->size, recorded};
    }
    auto info = co_await look_at(p, settled);
    if (!info) {
      co_return context_of<LocalFileState>(std::unexpected(std::move(info.error())),
                                           "Failed during internal filesystem operation");
    }
    local.info = *info;
    local.other_kind = other_kind_;
    local.below_non_folder = below_non_folder_;
    local.non_folder_above = non_folder_above_;
    if (local.info.kind == fs::FileKind::None) co_return local;
    const bool settled_by_time = local.info.kind == fs::FileKind::File && local.reference &&
                                 is_file(*local.reference) && settled && local.info.size == settled->size &&
                                 local.info.modified == settled->modified;
    // Every comparison of this file in the operation shares its hashes.
    if (local.info.kind == fs::FileKind::File && !settled_by_time) {
      hashes_ = r_.provider->file_hashes(p, local.info.size, local.info.modified);
    }
    if (settled_by_time) {
      local.modification = Modification::Unchanged;
    } else if (local.info.kind == fs::FileKind::File && local.reference && is_file(*local.reference)) {
      auto verdict = co_await compare(local.info, *local.reference, p,
                                      local.reference_is_current && !r_.options.compare_content);
      if (!verdict) {
        co_return context_of<LocalFileState>(std::unexpected(std::move(verdict.error())),
                                             "Failed to check file modification");
      }
      // A file that could not be judged counts as modified: overwriting it
      // could lose an edit.
      local.modification = (*verdict == file_times::FileCompareVerdict::UnchangedByTime ||
                             *verdict == file_times::FileCompareVerdict::SameContent)
                               ? Modification::Unchanged
                               : Modification::Modified;
    }
    // The executable bit changed since the current revision is a local edit
    // as much as changed bytes are, however the bytes were settled: writing
    // over it would lose it.
    if (local.modification == Modification::Unchanged && local.reference_is_current && local.info.mode_flag <= 1 &&
        (local.reference->mode & 1) != local.info.mode_flag) {
      local.modification = Modification::Modified;
    }
    co_return local;
  }

  // The time recorded for the file at `p` (0: none), from the table read
  // ahead where it covers the file, else from the store.
  boost::asio::awaitable<std::uint64_t> recorded_time(const paths::RepoPath& p) {
    if (!r_.context) co_return 0;
    const file_times::RecordedTimes* table = co_await recorded_times();
    const base::Hash key = file_times::recorded_time_key(r_.context->id(), p);
    if (table && table->covers(key)) co_return table->find(key);
    co_return co_await file_times::load_recorded_file_mtime(*r_.context, p);
  }

  // The node the working file at `p` is compared to, into `local`.
  boost::asio::awaitable<RealizeResult<void>> reference_node(const NodeChange& change, const paths::RepoPath& p,
                                                             LocalFileState& local) {
    bool base_is_current = false;
    if (change.from.mapping.state && r_.current &&
        change.from.mapping.state->state_address() == r_.current->state_address()) {
      base_is_current = true;
    } else if (r_.current) {
      auto found = co_await state::lookup_node(*r_.current, 0, p);
      if (found && node::is_real_node(*found)) {
        auto record = co_await state::get_node(*r_.current, *found);
        if (!record) {
          co_return context_of<void>(std::unexpected(std::move(record.error())),
                                     "Failed loading the node the current revision holds");
        }
        local.reference = *record;
        local.reference_is_current = true;
      }
    }
    if (!local.reference && node::is_real_node(change.from.mapping.node)) {
      auto base = co_await detail::read_side_node(change.from);
      if (!base) co_return context_of<void>(std::unexpected(std::move(base.error())), "Failed to find node");
      local.reference = *base;
      local.reference_is_current = base_is_current;
    }
    co_return RealizeResult<void>{};
  }

  void queue_time(const NodeChange& change, const paths::RepoPath& p, std::uint64_t time) {
    const auto& context = change.from.mapping.repository ? change.from.mapping.repository : r_.context;
    r_.provider->pending_mtimes.push(
        repository::FileTimeRecord{repository::mutable_key_file_mtime(context->id(), p.text()), time});
  }

  boost::asio::awaitable<RealizeResult<bool>> decide(const NodeChange& change, const paths::RepoPath& p,
                                                     const LocalFileState& local) {
    const bool forward = r_.options.forward_changes;
    const NodeChangeAction a = change.action;
    const std::string path(p.text());
    auto keep_info = [&](const char* text) { base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, fmt::runtime(text), path); };
    // 0. Something of the user's in the way of the change, of another kind
    // than the change writes (a link, a file where a folder goes, a folder
    // where a file goes): refused before anything is written.
    auto in_the_way = co_await obstacle(change, p, local);
    if (!in_the_way) co_return std::unexpected(std::move(in_the_way.error()));
    if (*in_the_way) co_return **in_the_way;
    // 1. Nothing on disk. A file to delete that is not there may be one a
    // stopped restore never renamed into place: what it left under the
    // file's temporary name goes with it.
    if (local.info.kind == fs::FileKind::None) {
      if (a == NodeChangeAction::Add || a == NodeChangeAction::Delete) co_return true;
      if (forward) {
        keep_info("Keeping modified file as locally deleted: {}");
        co_return false;
      }
      co_return true;
    }
    // 2. Unchanged.
    if (local.modification == Modification::Unchanged) {
      base::Address incoming = change.to.address;
      if (incoming.hash == base::Hash{} && node::is_real_node(change.to.mapping.node)) {
        auto node = co_await detail::read_side_node(change.to);
        incoming = node ? node->address : base::Address{};
      }
      if (a == NodeChangeAction::Keep && local.reference_is_current && !(local.reference->address.hash == base::Hash{}) &&
          incoming == local.reference->address && (change.to.mode & 1) == (local.info.mode_flag & 1)) {
        co_await settle_done(change, p, local);
        co_return false;
      }
      r_.counters->unchanged.fetch_add(1, std::memory_order_relaxed);
      co_return true;
    }
    // 3. Modified, or not judged. A file that already holds what the change
    // leads to is done, not modified: it is counted only once it is known
    // to stand in the way.
    auto count_modified = [&] {
      if (local.modification == Modification::Modified) r_.counters->modified.fetch_add(1, std::memory_order_relaxed);
    };
    if (a == NodeChangeAction::Delete) {
      // 4. Links are not made locally.
      if ((change.from.flags & node::flags::Link) != 0) {
        base::kestrine_log(LogLevel::Debug, REALIZE_LOG_TARGET, "Link is for delete, skipping filesystem verification");
        co_return true;
      }
      // 5. A deleted file.
      if (local.info.kind == fs::FileKind::File) {
        if (local.modification == Modification::Unchanged) co_return true;
        auto done = co_await holds_target_file(change, p, local);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (*done) {
          co_await settle_done(change, p, local);
          co_return false;
        }
        count_modified();
        if (forward) {
          keep_info("Keeping deleted file as locally modified: {}");
          co_return false;
        }
        base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "Deleted file is currently modified in file system: {}",
                           path);
        co_return std::unexpected(local_modifications());
      }
      // 6. A deleted folder.
      count_modified();
      if (forward) {
        keep_info("Keeping modified/deleted file as a local directory: {}");
        co_return false;
      }
      if (co_await everything_below_is_deleted(change)) co_return true;
      co_return co_await check_deleted_directory(change, p);
    }
    // 7. Anything else.
    auto incoming = co_await detail::read_side_node(change.to);
    if (!incoming) co_return context_of<bool>(std::unexpected(std::move(incoming.error())), "Failed loading node");
    if (local.info.kind == fs::FileKind::Directory) {
      count_modified();
      if (is_file(*incoming) && forward) {
        keep_info("Keeping modified/deleted file as a local directory: {}");
        co_return false;
      }
      co_return true;
    }
    if (!is_file(*incoming)) {
      count_modified();
      if (forward) {
        keep_info("Keeping created directory as a locally modified file: {}");
        co_return false;
      }
      co_return true;
    }
    bool differs = true;
    if (!(local.modification == Modification::Modified && local.reference &&
          local.reference->address == incoming->address)) {
      auto compared = co_await compare(local.info, *incoming, p, false);
      if (!compared) {
        co_return context_of<bool>(std::unexpected(std::move(compared.error())),
                                   "Failed to compare the file to the incoming node");
      }
      if (*compared == file_times::FileCompareVerdict::SameContent ||
          *compared == file_times::FileCompareVerdict::UnchangedByTime) {
        co_await settle_done(change, p, local);
        co_return false;
      }
      if (*compared == file_times::FileCompareVerdict::Inconclusive) {
        co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
            fmt::format("Failed to read {} to compare it against the incoming revision", path))));
      }
      differs = true;
    }
    (void)differs;
    count_modified();
    if (forward) {
      keep_info("Keeping modified file as locally modified: {}");
      co_return false;
    }
    co_return co_await check_local_changes(change, p, local, *incoming);
  }

  // The current revision's node at `p`, none when it holds nothing there.
  boost::asio::awaitable<RealizeResult<std::optional<Node>>> current_node_at(const paths::RepoPath& p) {
    if (!r_.current) co_return std::optional<Node>();
    auto found = co_await state::lookup_node(*r_.current, 0, p);
    if (!found || !node::is_real_node(*found)) co_return std::optional<Node>();
    auto record = co_await state::get_node(*r_.current, *found);
    if (!record) {
      co_return context_of<std::optional<Node>>(std::unexpected(std::move(record.error())),
                                                "Failed loading the node the current revision holds");
    }
    co_return std::optional<Node>(*record);
  }

  // The nearest folder above `p` that is not a folder on disk, and what
  // stands there; none when every one is a folder (or missing).
  struct NonFolder {
    paths::RepoPath path;
    bool is_file = false;
  };
  boost::asio::awaitable<RealizeResult<std::optional<NonFolder>>> non_folder_above(const paths::RepoPath& p) {
    std::vector<std::string_view> above;
    for (std::string_view parent = paths::parent_text_or_empty(p.text()); !parent.empty();
         parent = paths::parent_text_or_empty(parent)) {
      above.push_back(parent);
    }
    // Outermost first: the first that is not a folder is the one in the way.
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      const paths::RepoPath at = paths::path_from_str(*it);
      auto os = r_.provider->os_path(at);
      if (!os) co_return std::unexpected(std::move(os.error()));
      auto looking = r_.provider->calls().symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (!standing) co_return std::optional<NonFolder>();
      if (standing->is_dir()) continue;
      co_return std::optional<NonFolder>(NonFolder{at, standing->is_file()});
    }
    co_return std::optional<NonFolder>();
  }

  // The outermost folder above `p` that is not a folder on disk, each looked
  // at without following a link: a link or special file (every call on the
  // path would go through it, out of the tree) or a file (the path could
  // only be written by making it a folder again). None when each is a
  // folder, or one is missing.
  boost::asio::awaitable<RealizeResult<std::optional<NonFolder>>> non_folder_ancestor(const paths::RepoPath& p) {
    std::vector<std::string_view> above;
    for (std::string_view parent = paths::parent_text_or_empty(p.text()); !parent.empty();
         parent = paths::parent_text_or_empty(parent)) {
      above.push_back(parent);
    }
    for (auto it = above.rbegin(); it != above.rend(); ++it) {
      if (folders_.holds(*it)) continue;
      const paths::RepoPath at = paths::path_from_str(*it);
      auto os = r_.provider->os_path(at);
      if (!os) co_return std::unexpected(std::move(os.error()));
      auto looking = r_.provider->calls().symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (!standing) co_return std::optional<NonFolder>();
      if (!standing->is_dir()) co_return std::optional<NonFolder>(NonFolder{at, standing->is_file()});
      folders_.add(*it);
    }
    co_return std::optional<NonFolder>();
  }

  // The names of `folder` on disk, listed once per call; null when no
  // folder stands there.
  boost::asio::awaitable<RealizeResult<std::shared_ptr<const FolderNames>>> folder_names(std::string_view folder) {
    if (auto known = folders_.listed(folder)) co_return *known;
    const paths::RepoPath at = paths::path_from_str(folder);
    auto os = r_.provider->os_path(at);
    if (!os) co_return std::unexpected(std::move(os.error()));
    auto listing = io::read_dir_names(*os);
    auto listed = co_await std::move(listing);
    std::shared_ptr<FolderNames> names;
    if (!listed) {
      if (listed.error().kind() != io::IoErrorKind::NotFound && listed.error().kind() != io::IoErrorKind::NotADirectory) {
        co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
            fmt::format("Failed to list {} to find names spelled in other letter case: {}",
                        folder.empty() ? "the working copy's root" : folder, listed.error().to_string()))));
      }
    } else {
      names = std::make_shared<FolderNames>();
      for (const std::string& name : *listed) {
        if (name.ends_with(storage::TEMPORARY_FILE_SUFFIX)) continue;  // a stopped write's own
        (*names)[paths::lowercase(name)].push_back(name);
      }
    }
    folders_.add_listing(folder, names);
    co_return names;
  }

  struct OtherSpelling {
    paths::RepoPath path;
    const char* what = "";
  };

  // Where writing `p` makes a name the current revision does not hold (`p`
  // itself, or a folder above it), an entry on disk beside it whose name
  // differs from it only in letter case. The library holds one spelling per
  // name: the names the current revision holds are the ones a change follows
  // (it is spelled as the working copy spells them), and an entry spelled
  // otherwise that it does not hold is the user's own, in the way as an
  // untracked item at the path itself is; written beside it, the change
  // would leave two spellings of one name, the user's never to be committed.
  // None when no name is new or none is spelled otherwise.
  boost::asio::awaitable<RealizeResult<std::optional<OtherSpelling>>> other_spelling(const paths::RepoPath& p) {
    // The names writing `p` makes, innermost first: each holds the ones below it.
    std::vector<std::string_view> made;
    for (std::string_view q = p.text(); !q.empty(); q = paths::parent_text_or_empty(q)) {
      const paths::RepoPath at = paths::path_from_str(q);
      auto tracked = co_await current_node_at(at);
      if (!tracked) co_return std::unexpected(std::move(tracked.error()));
      if (*tracked) break;
      made.push_back(q);
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      const std::string_view folder = paths::parent_text_or_empty(*it);
      const std::string_view name = paths::path_file_name(*it);
      auto listing = co_await folder_names(folder);
      if (!listing) co_return std::unexpected(std::move(listing.error()));
      const std::shared_ptr<const FolderNames> names = std::move(*listing);
      if (!names) break;  // no folder there, nothing below it
      auto found = names->find(paths::lowercase(name));
      if (found == names->end()) break;
      bool same = false;
      for (const std::string& spelled : found->second) {
        if (spelled == name) {
          same = true;
          continue;
        }
        const paths::RepoPath at = paths::path_from_str(folder.empty() ? spelled : std::string(folder) + "/" + spelled);
        auto os = r_.provider->os_path(at);
        if (!os) co_return std::unexpected(std::move(os.error()));
        auto looking = r_.provider->calls().symlink_metadata(*os);
        auto standing = co_await std::move(looking);
        if (!standing) continue;  // gone since the listing
        const char* what = standing->is_dir()    ? "An untracked folder"
                           : standing->is_file() ? "An untracked file"
                                                 : "A link or special file";
        co_return std::optional<OtherSpelling>(OtherSpelling{at, what});
      }
      if (!same) break;
    }
    co_return std::optional<OtherSpelling>();
  }

  // Where nothing stands at `p` (as spelled): the outermost name of `p` (a
  // folder above it, or `p` itself) that the current revision holds and
  // spells so, and that does not stand on disk as spelled, with an entry
  // beside it spelled in other letter case: that file or folder renamed by
  // the user in letter case only, not committed (a revision holds no second
  // spelling of a name). Writing `p` would put a second spelling beside it
  // (a folder made again for the path below it), and the user's one would
  // never be committed. None where the revision does not hold a name as
  // spelled (a change that re-cases the name moves the revision's own file
  // or folder), or the names stand as spelled.
  boost::asio::awaitable<RealizeResult<std::optional<OtherSpelling>>> renamed_in_case(const paths::RepoPath& p) {
    if (!r_.current) co_return std::optional<OtherSpelling>();
    std::string walked;
    const std::vector<std::string_view> components = paths::split_path_components(p.text());
    for (const std::string_view component : components) {
      const std::string folder = walked;
      walked += (walked.empty() ? "" : "/") + std::string(component);
      const paths::RepoPath held = paths::path_from_str(walked);
      auto found = co_await state::lookup_node(*r_.current, 0, held);
      if (!found || !node::is_real_node(*found)) co_return std::optional<OtherSpelling>();
      auto spelled = co_await state::node_name_by_id(*r_.current, *found);
      if (!spelled) {
        co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
            fmt::format("Failed reading the name the current revision holds at {}", walked))));
      }
      if (*spelled != component) co_return std::optional<OtherSpelling>();
      auto listing = co_await folder_names(folder);
      if (!listing) co_return std::unexpected(std::move(listing.error()));
      const std::shared_ptr<const FolderNames> names = std::move(*listing);
      if (!names) co_return std::optional<OtherSpelling>();
      auto same = names->find(paths::lowercase(component));
      if (same == names->end()) co_return std::optional<OtherSpelling>();
      if (std::find(same->second.begin(), same->second.end(), component) != same->second.end()) {
        continue;  // the name stands as spelled: the names below it are looked at
      }
      for (const std::string& other : same->second) {
        const paths::RepoPath at = paths::path_from_str(folder.empty() ? other : folder + "/" + other);
        auto os = r_.provider->os_path(at);
        if (!os) co_return std::unexpected(std::move(os.error()));
        auto looking = r_.provider->calls().symlink_metadata(*os);
        auto standing = co_await std::move(looking);
        if (!standing) continue;  // gone since the listing
        const char* what = standing->is_dir()    ? "A folder renamed in letter case only, not committed,"
                           : standing->is_file() ? "A file renamed in letter case only, not committed,"
                                                 : "A link or special file";
        co_return std::optional<OtherSpelling>(OtherSpelling{at, what});
      }
      co_return std::optional<OtherSpelling>();
    }
    co_return std::optional<OtherSpelling>();
  }

  // What below a folder is not the current revision's: the entry, or the
  // folder whose entries are more than may be looked at (`cut`: none of them
  // is named, as none past the bound was looked at).
  struct FoundBelow {
    paths::RepoPath path;
    bool cut = false;
  };

  // The first entry below the folder `p` that the current revision does not
  // hold (a link or special file included), none when it holds them all;
  // where the entries below are more than the bound, the folder at which the
  // look stopped, told as cut.
  boost::asio::awaitable<RealizeResult<std::optional<FoundBelow>>> untracked_entry_below(const paths::RepoPath& p) {
    using Found = std::optional<FoundBelow>;
    std::vector<std::string> folders{std::string(p.text())};
    std::size_t looked_at = 0;
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      auto os = r_.provider->os_path(paths::path_from_str(folder));
      if (!os) co_return std::unexpected(std::move(os.error()));
      // Read no further than the entries still to be looked at: one past them is the folder's answer.
      const std::size_t room = MAX_FOLDER_ENTRIES_LOOKED_AT - std::min(looked_at, MAX_FOLDER_ENTRIES_LOOKED_AT);
      auto listing = io::read_dir_names_up_to(*os, room, library_own_name);
      auto listed = co_await std::move(listing);
      if (!listed) {
        co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
            fmt::format("Failed to list {} to find what it holds that no revision does: {}", folder,
                        listed.error().to_string()))));
      }
      // More of the user's entries than may still be looked at: the folder is
      // told too large, and no entry of it is named for what it was not seen to be.
      if (listed->size() > room) co_return Found(FoundBelow{paths::path_from_str(folder), true});
      for (const std::string& name : *listed) {
        const paths::RepoPath entry = paths::path_from_str(folder + "/" + name);
        ++looked_at;
        auto tracked = co_await current_node_at(entry);
        if (!tracked) co_return std::unexpected(std::move(tracked.error()));
        if (!*tracked || ((*tracked)->flags & node::flags::Link) != 0) co_return Found(FoundBelow{entry});
        if (is_file(**tracked)) continue;
        auto entry_os = r_.provider->os_path(entry);
        if (!entry_os) co_return std::unexpected(std::move(entry_os.error()));
        auto looking = r_.provider->calls().symlink_metadata(*entry_os);
        auto standing = co_await std::move(looking);
        if (!standing) continue;
        if (!standing->is_dir()) co_return Found(FoundBelow{entry});
        folders.push_back(std::string(entry.text()));
      }
    }
    co_return Found();
  }

  // What stands in the way of the change at `p` of another kind than the
  // change writes, which writing the change would replace or remove: a link
  // or special file at the path or at a folder above it (which the change's
  // calls would go through); where a folder is made, a file there (or
  // above) that the current revision does not hold; where a file is written,
  // a folder there that the current revision does not hold, or one it holds
  // with entries it does not. Such an obstacle refuses the change (a change
  // that keeps local edits is dropped instead), naming it; a same-kind file
  // is the comparison's to judge. None when nothing is in the way; the
  // decision otherwise.
  boost::asio::awaitable<RealizeResult<std::optional<bool>>> obstacle(const NodeChange& change, const paths::RepoPath& p,
                                                                      const LocalFileState& local) {
    const bool deletes = change.action == NodeChangeAction::Delete;
    if (deletes && (change.from.flags & node::flags::Link) != 0) co_return std::optional<bool>();
    std::string what;
    paths::RepoPath at = p;
    auto above = co_await non_folder_ancestor(p);
    if (!above) co_return std::unexpected(std::move(above.error()));
    if (*above && !(*above)->is_file) {
      what = "A link or special file";
      at = (*above)->path;
    } else if (*above && !deletes) {
      // A file in place of a folder above: the change could only be written
      // by making it a folder again. A file the current revision holds there
      // is replaced through its own deletion, which is checked as any other;
      // any other file there (in place of a committed folder, or one no
      // revision holds) is the user's.
      auto tracked = co_await current_node_at((*above)->path);
      if (!tracked) co_return std::unexpected(std::move(tracked.error()));
      if (!*tracked || !is_file(**tracked)) {
        what = *tracked ? "A file in place of a committed folder" : "An untracked file";
        at = (*above)->path;
      }
    }
    // A change that moves a file moves what stands at its old path: a link
    // there would be moved for the file.
    if (what.empty() && change.action == NodeChangeAction::Move && !change.from.mapping.path.empty() &&
        change.from.mapping.path.text() != p.text()) {
      auto os = r_.provider->os_path(change.from.mapping.path);
      if (!os) co_return std::unexpected(std::move(os.error()));
      auto looking = r_.provider->calls().symlink_metadata(*os);
      auto standing = co_await std::move(looking);
      if (standing && !standing->is_dir() && !standing->is_file()) {
        what = "A link or special file";
        at = change.from.mapping.path;
      }
    }
    if (!what.empty()) {
    } else if (local.other_kind) {
      what = "A link or special file";
    } else if (!deletes && local.info.kind == fs::FileKind::None && !local.below_non_folder &&
               !paths::parent_text_or_empty(p.text()).empty()) {
      // Nothing at the path, looked at through the folders above it: one of
      // them may be a link (to a folder, or to nothing), which writing would
      // follow, or a file the current revision does not hold, which making
      // the folder would replace. Only a folder the current revision does
      // not hold as one is looked at.
      const paths::RepoPath folder = paths::path_from_str(paths::parent_text_or_empty(p.text()));
      auto parent = co_await current_node_at(folder);
      if (!parent) co_return std::unexpected(std::move(parent.error()));
      if (!*parent || is_file(**parent) || ((*parent)->flags & node::flags::Link) != 0) {
        auto found = co_await non_folder_above(p);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (*found && !(*found)->is_file) {
          what = "A link or special file";
          at = (*found)->path;
        } else if (*found) {
          auto tracked = co_await current_node_at((*found)->path);
          if (!tracked) co_return std::unexpected(std::move(tracked.error()));
          if (!*tracked || !is_file(**tracked)) {
            what = "An untracked file";
            at = (*found)->path;
          }
        }
      }
    } else if (local.below_non_folder && !deletes) {
      // The look named what stands above; a walk of its own only where it found nothing there since.
      RealizeResult<std::optional<NonFolder>> found = std::optional<NonFolder>();
      if (local.non_folder_above) {
        found = std::optional<NonFolder>(NonFolder{local.non_folder_above->path, local.non_folder_above->is_file});
      } else {
        found = co_await non_folder_above(p);
      }
      if (!found) co_return std::unexpected(std::move(found.error()));
      if (*found) {
        at = (*found)->path;
        if (!(*found)->is_file) {
          what = "A link or special file";
        } else {
          // A file the current revision holds is replaced by a folder only
          // through its own deletion, which is checked as any other.
          auto tracked = co_await current_node_at(at);
          if (!tracked) co_return std::unexpected(std::move(tracked.error()));
          if (!*tracked || !is_file(**tracked)) what = "An untracked file";
        }
      }
    } else if (!deletes && local.info.kind != fs::FileKind::None) {
      auto incoming = co_await detail::read_side_node(change.to);
      if (!incoming) co_return context_of<std::optional<bool>>(std::unexpected(std::move(incoming.error())), "Failed loading node");
      const bool writes_file = is_file(*incoming);
      std::optional<Node> tracked;
      if (local.reference_is_current) {
        tracked = local.reference;
      } else {
        auto current = co_await current_node_at(p);
        if (!current) co_return std::unexpected(std::move(current.error()));
        tracked = *current;
      }
      const bool tracked_link = tracked && (tracked->flags & node::flags::Link) != 0;
      const bool tracked_file = tracked && !tracked_link && is_file(*tracked);
      const bool tracked_folder = tracked && !tracked_link && !is_file(*tracked);
      const bool moves_folder = !writes_file && (incoming->flags & node::flags::Link) == 0 &&
                                change.action == NodeChangeAction::Move && !change.from.mapping.path.empty() &&
                                change.from.mapping.path.text() != p.text();
      if (local.info.kind == fs::FileKind::File && !writes_file && !tracked_file) {
        what = "An untracked file";
      } else if (local.info.kind == fs::FileKind::Directory && moves_folder) {
        // A folder moved onto a folder (the node compared with is the move's
        // source): the rename takes an empty one only (realize removes that
        // one first), and any entry left in it would refuse the move
        // part-way, after other changes were written. Refused before: a
        // folder the current revision does not hold there with any entry; a
        // folder it holds with an entry it does not (the user's, one the
        // rules ignore, a link), which the deletions of its own entries
        // would leave behind, named; a listing that fails is the answer as
        // the error it is.
        auto current = co_await current_node_at(p);
        if (!current) co_return std::unexpected(std::move(current.error()));
        if (!*current) {
          auto os = r_.provider->os_path(p);
          if (!os) co_return std::unexpected(std::move(os.error()));
          auto listing = io::read_dir_names_up_to(*os, 0);
          auto listed = co_await std::move(listing);
          if (!listed) {
            co_return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
                fmt::format("Failed to list {}, where the folder {} moves: {}", p.text(),
                            change.from.mapping.path.text(), listed.error().to_string()))));
          }
          if (!listed->empty()) {
            what = r_.context && detail::ignored_by_rules(*r_.context, p, true) ? "An ignored folder"
                                                                                : "An untracked folder";
          }
        } else if (!is_file(**current) && ((*current)->flags & node::flags::Link) == 0) {
          auto below = co_await untracked_entry_below(p);
          if (!below) co_return std::unexpected(std::move(below.error()));
          if (*below) {
            at = (*below)->path;
            if ((*below)->cut) {
              what = "A folder too large to look through";
            } else {
              auto entry_os = r_.provider->os_path(at);
              if (!entry_os) co_return std::unexpected(std::move(entry_os.error()));
              auto looking = r_.provider->calls().symlink_metadata(*entry_os);
              auto standing = co_await std::move(looking);
              const bool folder = standing && standing->is_dir();
              const bool plain = !standing || folder || standing->is_file();
              const bool ignored = plain && r_.context && detail::ignored_by_rules(*r_.context, at, folder);
              what = !plain   ? "A link or special file in a folder a moved folder replaces"
                     : ignored ? "An ignored entry of a folder a moved folder replaces"
                               : "An untracked entry of a folder a moved folder replaces";
            }
          }
        }
      } else if (local.info.kind == fs::FileKind::Directory && writes_file) {
        if (!tracked_folder) {
          what = "An untracked folder";
        } else {
          auto below = co_await untracked_entry_below(p);
          if (!below) co_return std::unexpected(std::move(below.error()));
          if (*below) {
            what = (*below)->cut ? "A folder too large to look through" : "An untracked entry of a folder a file replaces";
            at = (*below)->path;
          }
        }
      }
    }
    if (what.empty() && !deletes) {
      auto spelled = co_await other_spelling(p);
      if (!spelled) co_return std::unexpected(std::move(spelled.error()));
      if (*spelled) {
        what = (*spelled)->what;
        at = (*spelled)->path;
      }
    }
    if (what.empty() && !deletes && local.info.kind == fs::FileKind::None && !local.below_non_folder) {
      auto renamed = co_await renamed_in_case(p);
      if (!renamed) co_return std::unexpected(std::move(renamed.error()));
      if (*renamed) {
        what = (*renamed)->what;
        at = (*renamed)->path;
      }
    }
    if (what.empty()) co_return std::optional<bool>();
    if (r_.options.forward_changes) {
      base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "Keeping {} at {} in the way of the change of {}", what,
                         at.text(), p.text());
      co_return std::optional<bool>(false);
    }
    const std::string told = at.text() == p.text()
                                 ? fmt::format("{} stands at {}, which the change writes", what, p.text())
                                 : fmt::format("{} stands at {}, where the change of {} writes", what, at.text(), p.text());
    base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "{}", told);
    co_return context_of<std::optional<bool>>(RealizeResult<std::optional<bool>>(std::unexpected(local_modifications())),
                                              told);
  }

  boost::asio::awaitable<RealizeResult<bool>> check_local_changes(const NodeChange& change, const paths::RepoPath& p,
                                                                  const LocalFileState& local, const Node& incoming) {
    auto conflict = [&]() -> RealizeResult<bool> {
      base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET,
                         "File has local changes: {} (incoming size {} bytes, file system size {} bytes)", p.text(),
                         incoming.size, local.info.size);
      return std::unexpected(local_modifications());
    };
    if (!node::is_real_node(change.from.mapping.node)) co_return conflict();
    auto base = co_await detail::read_side_node(change.from);
    if (!base) {
      co_return context_of<bool>(std::unexpected(std::move(base.error())), "Failed loading the node the change starts from");
    }
    if (!is_file(*base)) co_return conflict();
    if (local.modification == Modification::Modified && local.reference && base->address == local.reference->address) {
      co_return conflict();
    }
    if (!(base->address == incoming.address)) co_return conflict();
    auto compared = co_await compare(local.info, *base, p, false);
    if (!compared) {
      co_return context_of<bool>(std::unexpected(std::move(compared.error())),
                                 "Failed to compare the file to the node the change starts from");
    }
    if (*compared == file_times::FileCompareVerdict::SameContent) co_return true;
    co_return conflict();
  }

  // A deleted folder that is still a folder on disk is kept only when the
  // working-copy scan below it finds nothing modified: every file the base
  // tree knows must hold its content, files only on disk are additions and
  // entries already gone are no loss.
  boost::asio::awaitable<RealizeResult<bool>> check_deleted_directory(const NodeChange& change,
                                                                      const paths::RepoPath& p) {
    if (!change.from.mapping.state || !node::is_real_node(change.from.mapping.node)) co_return true;
    auto base_state = std::dynamic_pointer_cast<state::RevisionState>(change.from.mapping.state);
    if (!base_state) co_return true;
    const auto& base_context = change.from.mapping.repository ? change.from.mapping.repository : r_.context;
    // The scan marks what differs in the tree it walks: it walks a private
    // copy of a stored tree, so that checking leaves the states as they were.
    state::RevisionStateHandle walked = base_state;
    if (!base_state->is_modified() && !(base_state->state_address() == base::Hash{})) {
      auto copy = co_await state::read_state_data(*base_context, base_state->state_address());
      if (!copy) {
        co_return context_of<bool>(std::unexpected(std::move(copy.error())),
                                   "Failed to calculate delta changes between file system and target state");
      }
      walked = std::move(*copy);
    }
    std::uint32_t current_node = node::NO_NODE;
    if (r_.current) {
      auto found = co_await state::lookup_node(*r_.current, 0, p);
      if (found && node::is_real_node(*found)) current_node = *found;
    }
    auto settings = std::make_shared<scan::WorkingScanSettings>();
    settings->repository = base_context;
    settings->state = walked;
    settings->base = r_.current;
    settings->files = std::make_shared<scan::OsWorkingFileSystem>();
    settings->comparer = std::make_shared<fs::ProviderComparer>(r_.provider, base_context->revision_store());
    settings->force = true;
    settings->dry_run = true;
    scan::WorkingPathRequest request;
    request.path = p;
    request.node = change.from.mapping.node;
    request.base_node = current_node;
    request.verdict = base_context->filter_matches(p);
    stream::DiffStream diff = scan::working_diff_stream(settings, std::move(request), nullptr);

    bool modified = false;
    while (true) {
      auto next = co_await diff.next();
      if (!next) break;
      const NodeChange& d = *next;
      if (d.action == NodeChangeAction::Add) continue;  // only on disk
      const paths::RepoPath& q = change_path(d);
      auto info = co_await r_.provider->node_file_info(q);
      const bool info_failed = !info;
      if (d.action == NodeChangeAction::Delete && (info_failed || info->kind == fs::FileKind::None)) continue;
      if (!modified) {
        base::kestrine_log(LogLevel::Error, REALIZE_LOG_TARGET, "Deleted directory has modified files in file system: {}",
                           p.text());
      }
      modified = true;
      const char letter = ACTION_LETTERS[static_cast<std::size_t>(d.action) % 6];
      if (info_failed) {
        base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "  Failed to get local file info");
      } else if (info->kind == fs::FileKind::Directory) {
        base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "  {} {}/", letter, q.text());
      } else {
        const bool file = info->kind == fs::FileKind::File;
        base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "  {} {} : size {} mtime {}", letter, q.text(),
                           file ? info->size : 0, file ? info->modified : 0);
      }
      if (node::is_real_node(d.from.mapping.node)) {
        auto node = co_await detail::read_side_node(d.from);
        if (node) {
          base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "  Revision state   : mode {:o} size {} hash {}",
                             node->mode, node->size, base::fmt_hash(node->address.hash));
        } else {
          base::kestrine_log(LogLevel::Info, REALIZE_LOG_TARGET, "  Revision state node block deserialize failed");
        }
      }
    }
    auto finished = co_await diff.finish();
    if (!finished) {
      co_return context_of<bool>(std::unexpected(std::move(finished.error())),
                                 "Failed to calculate delta changes between file system and target state");
    }
    if (modified) co_return std::unexpected(local_modifications());
    co_return true;
  }

  // The file's metadata; over the system's own calls one job also reads a
  // small regular file whole, and the hash of what it read decides the
  // comparisons of this file without a second look.
  boost::asio::awaitable<fs::FsResult<fs::FileInfo>> look_at(const paths::RepoPath& p,
                                                              std::optional<fs::ContentStamp> settled) {
    auto looked = co_await fs::look_at_small_file(*r_.provider, p, storage::COMPARE_WHOLE_HASH_LIMIT, settled);
    if (!looked) co_return std::unexpected(std::move(looked.error()));
    other_kind_ = looked->other_kind;
    below_non_folder_ = looked->below_non_folder;
    non_folder_above_ = looked->non_folder_above;
    if (looked->content_hash) {
      file_times::ContentProbe probe;
      probe.hash = *looked->content_hash;
      probe.tag = 0;
      probe_ = probe;
      probe_size_ = looked->info.size;
    }
    co_return looked->info;
  }

  // Whether every node below the deleted folder is deleted by a change of its
  // own, each checked on its own: the folder's scan would look at the same
  // files again. False on any doubt (the scan then decides).
  boost::asio::awaitable<bool> everything_below_is_deleted(const NodeChange& change) {
    auto folder_state = std::dynamic_pointer_cast<state::RevisionState>(change.from.mapping.state);
    if (!folder_state || !node::is_real_node(change.from.mapping.node) || deleted_.empty()) co_return false;
    const void* held = change.from.mapping.state.get();
    std::vector<state::ChildCursor> stack;
    auto open_awaitable = state::ChildCursor::open(folder_state, change.from.mapping.node);
    auto opened = co_await std::move(open_awaitable);
    if (!opened) co_return false;
    stack.push_back(std::move(*opened));
    std::size_t seen = 0;
    while (!stack.empty()) {
      auto next = co_await stack.back().next();
      if (!next) co_return false;
      if (!*next) {
        stack.pop_back();
        continue;
      }
      if (++seen > deleted_.size() || !deleted_.contains({held, (*next)->id})) co_return false;
      if (((*next)->record.flags & (node::flags::File | node::flags::Link)) != 0) continue;
      auto open_awaitable = state::ChildCursor::open(folder_state, (*next)->id);
      auto below = co_await std::move(open_awaitable);
      if (!below) co_return false;
      stack.push_back(std::move(*below));
    }
    co_return true;
  }

  const VerifyRequest& r_;
  const DeletedNodes& deleted_;
  FoldersOnDisk& folders_;
  bool done_ = false;
  std::shared_ptr<fs::FileHashCache> hashes_;
  std::optional<file_times::ContentProbe> probe_;
  std::uint64_t probe_size_ = 0;
  bool other_kind_ = false;
  bool below_non_folder_ = false;
  std::optional<fs::SmallFileLook::Above> non_folder_above_;
};

// The folders above the changed paths, each looked at once and all in one
// job of the I/O pool before the checks start, into `folders`: a folder
// goes in only when it and every folder above it is a folder on disk (not a
// link), as the check of each change would put it there itself. The checks
// run side by side and would otherwise each look at the folders of their
// path before any of them had found one. Over a provider's own seam of a
// test nothing is looked at here: each check looks itself.
boost::asio::awaitable<void> find_folders_on_disk(const VerifyRequest& request, FoldersOnDisk& folders) {
  if (!request.provider || !request.provider->folds_file_steps()) co_return;
  std::set<std::string> above;  // sorted: a folder before the folders inside it
  for (const NodeChange& change : *request.changes) {
    for (const paths::RepoPath* path : {&change_path(change), &change.from.mapping.path}) {
      for (std::string_view parent = paths::parent_text_or_empty(path->text()); !parent.empty();
           parent = paths::parent_text_or_empty(parent)) {
        if (!above.emplace(parent).second) break;
      }
    }
  }
  if (above.empty()) co_return;
  std::vector<std::string> names;
  std::vector<std::filesystem::path> looks;
  for (const std::string& folder : above) {
    auto os = request.provider->os_path(paths::path_from_str(folder));
    if (!os) continue;
    names.push_back(folder);
    looks.push_back(std::move(*os));
  }
  auto look_job = [looks = std::move(looks)]() {
    std::vector<bool> is_folder;
    is_folder.reserve(looks.size());
    for (const std::filesystem::path& look : looks) {
      struct stat st {};
      is_folder.push_back(::lstat(look.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    }
    return is_folder;
  };
  auto blocking = io::run_blocking<std::vector<bool>>(std::move(look_job));
  const std::vector<bool> is_folder = co_await std::move(blocking);
  std::set<std::string_view> found;
  for (std::size_t i = 0; i < names.size() && i < is_folder.size(); ++i) {
    const std::string_view parent = paths::parent_text_or_empty(names[i]);
    if (!is_folder[i] || (!parent.empty() && !found.contains(parent))) continue;
    found.insert(names[i]);
    folders.add(names[i]);
  }
}

// The file-system clock's reading a verification starts from.
boost::asio::awaitable<std::uint64_t> verification_clock(const VerifyRequest& request) {
  std::optional<std::uint64_t> clock;
  if (auto dot = request.context ? request.context->dot_kestrine_folder() : std::nullopt) {
    auto probe_file_clock_awaitable = file_times::probe_file_clock(*dot / "mtime-probe");
    clock = co_await std::move(probe_file_clock_awaitable);
  }
  co_return clock ? *clock : now_less_a_second();
}

}  // namespace

boost::asio::awaitable<RealizeResult<void>> verify_conflict_paths(VerifyRequest request,
                                                                  std::vector<paths::RepoPath> conflict_paths) {
  if (conflict_paths.empty()) co_return RealizeResult<void>{};
  if (request.record_before == 0) request.record_before = co_await verification_clock(request);
  std::sort(conflict_paths.begin(), conflict_paths.end(),
            [](const paths::RepoPath& a, const paths::RepoPath& b) { return a.text() < b.text(); });
  const DeletedNodes deleted;
  FoldersOnDisk folders;
  // Every path is looked at, so that the refusal names all that stands in
  // the way; the first path's error is the one given.
  RealizeResult<void> outcome;
  for (const paths::RepoPath& p : conflict_paths) {
    Verifier verifier(request, deleted, folders);
    auto checked = co_await verifier.check_conflict_path(p);
    if (!checked && outcome) outcome = std::move(checked);
  }
  co_return outcome;
}

boost::asio::awaitable<RealizeResult<std::vector<NodeChange>>> verify_changes(VerifyRequest request) {
  // The repository's own folder is refused as such, before its files could be
  // taken for local modifications.
  if (auto refused = detail::refuse_own_folder_paths(request.changes); !refused) {
    co_return std::unexpected(std::move(refused.error()));
  }
  if (request.record_before == 0 && !request.changes->empty()) {
    request.record_before = co_await verification_clock(request);
  }
  struct Shared {
    VerifyRequest request;
    DeletedNodes deleted;
    FoldersOnDisk folders;
    std::mutex lock;
    std::vector<NodeChange> kept;
    // The refused change first in list order, and its error: every change is
    // checked whatever the others found, so that the refusal names every
    // obstacle, and the error of the first in list order is the one given.
    std::optional<std::pair<std::size_t, LibraryErrorKind>> refused;
  };
  auto shared = std::make_shared<Shared>();
  shared->request = std::move(request);
  for (const NodeChange& change : *shared->request.changes) {
    if (change.action == NodeChangeAction::Delete && node::is_real_node(change.from.mapping.node)) {
      shared->deleted.emplace(change.from.mapping.state.get(), change.from.mapping.node);
    }
  }
  shared->kept.reserve(shared->request.changes->size());
  {
    auto finding = find_folders_on_disk(shared->request, shared->folders);
    co_await std::move(finding);
  }
  stage::RecursionTasks tasks;
  stage::StageResult<void> slot;
  auto take = [&](stage::RecursionTasks::Outcome outcome) {
    stage::merge_first_error(slot, stage::joined_result(std::move(outcome), RECURSION_TASK_FAILED));
  };
  // One task per change while the changes are fewer than twice the bound;
  // with more, a task checks a few in turn (most take one look at a file and
  // a look-up or two in memory, less than the spawn of a task costs), as
  // many as still keeps the bound's worth of checks running at once.
  const std::size_t count = shared->request.changes->size();
  const std::size_t per_task = std::max<std::size_t>(1, count / (MAX_OUTSTANDING_CHECK_TASKS + 1));
  for (std::size_t begin = 0; begin < count; begin += per_task) {
    while (auto finished = tasks.try_take()) take(std::move(*finished));
    // A task that failed (not a refusal: those are all gathered) ends the
    // check; what runs is waited for.
    if (!slot) break;
    while (tasks.running() > MAX_OUTSTANDING_CHECK_TASKS) {
      auto outcome = co_await tasks.take();
      take(std::move(outcome));
    }
    tasks.spawn([](std::shared_ptr<Shared> shared, std::size_t begin,
                   std::size_t end) -> boost::asio::awaitable<stage::StageResult<void>> {
      for (std::size_t index = begin; index < end; ++index) {
        const NodeChange& change = (*shared->request.changes)[index];
        Verifier verifier(shared->request, shared->deleted, shared->folders);
        shared->request.counters->checked.fetch_add(1, std::memory_order_relaxed);
        auto verify_awaitable = verifier.verify(change);
        auto kept = co_await std::move(verify_awaitable);
        if (!kept) {
          std::lock_guard lock(shared->lock);
          if (!shared->refused || index < shared->refused->first) shared->refused.emplace(index, std::move(kept.error()));
        } else if (*kept) {
          std::lock_guard lock(shared->lock);
          shared->kept.push_back(change);
        } else if (verifier.done() && shared->request.options.keep_done) {
          NodeChange done = change;
          done.flags |= stream::change_flags::Done;
          std::lock_guard lock(shared->lock);
          shared->kept.push_back(std::move(done));
        }
      }
      co_return stage::StageResult<void>{};
    }(shared, begin, std::min(count, begin + per_task)));
  }
  while (tasks.running() > 0) {
    auto outcome = co_await tasks.take();
    take(std::move(outcome));
  }
  if (shared->refused) co_return std::unexpected(std::move(shared->refused->second));
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  std::vector<NodeChange> kept = std::move(shared->kept);
  std::stable_sort(kept.begin(), kept.end(), [](const NodeChange& a, const NodeChange& b) {
    return change_path(a).text() < change_path(b).text();
  });
  co_return kept;
}

}  // namespace kestrine::revision::realize
