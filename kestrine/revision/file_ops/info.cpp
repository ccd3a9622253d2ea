// File info: per requested path, what the state holds (flags, mode, size,
// content address) against the working copy (added, deleted, modified, the
// local hash), with the local and filtered sizes of folders on request, then
// the node's file-level metadata. One task per path; they share the state.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/revision/anchor/anchor.h"
#include "kestrine/revision/file_ops/file_ops.h"
#include "kestrine/revision/file_ops/file_ops_detail.h"
#include "kestrine/revision/metadata/metadata.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/file_content.h"
#include "kestrine/storage/file_fragmenting.h"
#include "kestrine/storage/file_writing.h"
#include "kestrine/storage/spread_dry_run.h"

namespace kestrine::revision::file_ops {

namespace stdfs = std::filesystem;
using base::LogLevel;
using detail::context_of;
using detail::emit;

namespace {

// A value outside what hash_local_file returns (0, 1 or 2), so a file that was never hashed can't
// pass for an equal or a changed one.
constexpr std::uint8_t NOT_COMPARED = 255;

// The default argument for site is evaluated where step is called, so the error carries the
// caller's line and not this one. The early returns below hand it a result that has already failed
// and take only error() from it.
template <class T, class E>
std::expected<T, FileInfoError> step(std::expected<T, E>&& result, std::string_view message,
                                     std::source_location site = std::source_location::current()) {
  return detail::context_of<FileInfoError>(std::move(result), message, site);
}

FileInfoError not_found(std::string_view path, std::source_location site = std::source_location::current()) {
  return FileInfoError::make(error_set::FileNotFound{std::string(path)}, site);
}

// Filled in full by file_info before the first task is spawned and only read afterwards, so the
// tasks need no lock. Each task holds the shared pointer, which keeps the provider and the state
// alive until the last one ends.
struct PathTaskShared {
  ContextHandle context;
  state::RevisionStateHandle state;
  fs::ProviderHandle provider;
  bool local = false;
  bool filtered = false;
  bool skip_compare = false;
};

// The working-copy entry, an entry that cannot be examined counting as none.
boost::asio::awaitable<fs::FileInfo> examine(const fs::FilesystemProvider& provider, const paths::RepoPath& path) {
  auto info = co_await provider.node_file_info(path);
  // For a path the state knows, this ends as flagDeleted; for one it doesn't know, no event is
  // emitted at all.
  if (!info) co_return fs::FileInfo{};
  co_return *info;
}

// Emits one file event for the path, then its metadata events. A path the state lacks takes the
// short route and is reported as added from the working copy alone. Otherwise the node supplies
// the recorded values, and the working copy is examined for the local size, the hash and the
// deletion flag. The shared pointer is taken by value so the coroutine's frame owns it across
// every suspension.
boost::asio::awaitable<std::expected<void, FileInfoError>> info_for_path(std::shared_ptr<PathTaskShared> shared,
                                                                        paths::RepoPath path) {
  using Result = std::expected<void, FileInfoError>;
  const ContextHandle& context = shared->context;
  const std::string path_text(path.text());
  const stdfs::path os_path = paths::absolute_os_path(shared->provider->root(), path);
  auto resolve_path_awaitable = state::resolve_path(shared->state, context, 0, path);
  auto resolved = co_await std::move(resolve_path_awaitable);
  // A look-up that fails and one that finds no node are treated alike: the path counts as unknown
  // to the state.
  if (!resolved || resolved->node == node::NO_NODE) {
    const fs::FileInfo entry = co_await examine(*shared->provider, path);
    // Neither side has the path: the call succeeds without an event.
    if (entry.kind == fs::FileKind::None) co_return Result{};
    api::KestrineFileInfoEventData data{};
    data.path = base::KestrineString::make(path_text);
    data.isFile = entry.kind == fs::FileKind::File;
    data.isDir = entry.kind == fs::FileKind::Directory;
    data.flagAdded = true;
    // Only a file gets a size here; an added directory reports 0, even when local sizes were asked
    // for.
    data.localSize = entry.kind == fs::FileKind::File ? entry.size : 0;
    emit(data);
    co_return Result{};
  }
  // A path inside a linked repository is read from that repository's state
  // (the one the look-up went through), under that repository's context;
  // the working copy's path rules still judge the working copy's path.
  auto owner = co_await detail::state_holding(context, shared->state, *resolved);
  if (!owner) co_return std::unexpected(step(std::move(owner), "Failed to deserialize linked state").error());
  // These are references into owner, which therefore has to stay in scope to the end of the
  // function.
  const ContextHandle& holder = owner->context;
  const state::RevisionStateHandle& held = owner->state;
  const bool linked = holder != context;
  const std::uint32_t id = resolved->node;
  std::optional<paths::RepoPath> shown_path;
  if (linked) {
    shown_path = path;  // the linked repository's own path is not the working copy's
  } else {
    // Outside a link, the event shows the path as built from the state's nodes, not the text the
    // caller gave. A failed build and an empty result both become FileNotFound.
    auto stored_path = co_await state::build_node_path(*held, id, 0);
    if (!stored_path || !*stored_path) co_return std::unexpected(not_found(path_text));
    shown_path = std::move(**stored_path);
  }
  auto record = co_await state::get_node(*held, id);
  if (!record) co_return std::unexpected(not_found(path_text));
  const node::Node& n = *record;
  base::kestrine_log(LogLevel::Info, INFO_LOG_TARGET, "Info local {} and filtered {}", shared->local, shared->filtered);

  // The File flag wins over Link, and a node with neither flag is a directory, so exactly one of
  // the three is true.
  const bool is_file = (n.flags & node::flags::File) != 0;
  const bool is_link = !is_file && (n.flags & node::flags::Link) != 0;
  const bool is_dir = (n.flags & (node::flags::File | node::flags::Link)) == 0;
  std::uint64_t local = 0;
  std::uint64_t filtered = 0;
  LocalHash hash{NOT_COMPARED, base::Hash{}};
  // An excluded path leaves this block with both sizes at 0. The local == 0 check further down
  // still examines it, so an excluded file gets its local size and hash there while filterSize
  // stays 0. The empty path, the root, is exempt from the rules.
  if (shared->local || shared->filtered) {
    const filter::FilterVerdict verdict = context->filter_matches(path);
    const bool excluded = !path.empty() && context->match_path_rules(verdict, path, is_dir, 3).excluded();
    if (!excluded && is_file) {
      const fs::FileInfo entry = co_await examine(*shared->provider, path);
      if (entry.kind == fs::FileKind::File) {
        local = entry.size;
        if (!shared->skip_compare) {
          // holder and not context: the hashing takes its store and partition from the context
          // passed in, and these must belong to the repository that owns the node.
          auto hash_local_file_awaitable = hash_local_file(holder, n, os_path);
          auto hashed = co_await std::move(hash_local_file_awaitable);
          if (!hashed) co_return std::unexpected(step(std::move(hashed), "hashing file").error());
          hash = *hashed;
        }
      }
      // Set outside the check on the working entry, so a file missing on disk still counts with
      // its recorded size. A 500-byte node whose file is gone gives local 0 and filtered 500.
      filtered = n.size;
    } else if (!excluded && !is_link) {
      // The two folder sizes walk different sides: the local one goes by the working copy's
      // context and provider, the filtered one by the state that holds the node. Links never get
      // here and keep 0 for both.
      if (shared->local) {
        auto local_size_awaitable = local_size(context, shared->provider, path);
        auto sized = co_await std::move(local_size_awaitable);
        if (!sized) co_return std::unexpected(step(std::move(sized), "Internal task failure").error());
        local = *sized;
      }
      if (shared->filtered) {
        auto filtered_size_awaitable = filtered_size(holder, held, id, path);
        auto sized = co_await std::move(filtered_size_awaitable);
        if (!sized) co_return std::unexpected(step(std::move(sized), "Internal task failure").error());
        filtered = *sized;
      }
    }
  }
  bool deleted = false;
  // Zero doesn't yet mean missing: sizes may not have been asked for, the path may be excluded, or
  // the file or folder may be empty. Only an entry of kind None makes it deleted. A local size
  // above 0 already proves that something is there, so no second look is needed. With neither size
  // option set, this is where a file gets its size and hash.
  if (local == 0) {
    const fs::FileInfo entry = co_await examine(*shared->provider, path);
    if (entry.kind == fs::FileKind::None) {
      deleted = true;
    } else if (entry.kind == fs::FileKind::File && is_file) {
      local = entry.size;
      if (!shared->skip_compare) {
        auto hash_local_file_awaitable = hash_local_file(holder, n, os_path);
        auto hashed = co_await std::move(hash_local_file_awaitable);
        if (!hashed) co_return std::unexpected(step(std::move(hashed), "hashing file").error());
        hash = *hashed;
      }
    }
  }
  std::uint64_t size = n.size;
  // Node 0 is the root, whose size is read from the tree's reserved1 bytes instead of the node's
  // own field. The copy takes the first 8 bytes in the machine's byte order. The id is the one
  // within held, so a linked repository's root takes this route too.
  if (id == 0) {
    auto tree = co_await held->read_tree();
    if (!tree) co_return std::unexpected(step(std::move(tree), "Failed deserializing revision state").error());
    std::memcpy(&size, tree->reserved1, sizeof(size));
  }

  api::KestrineFileInfoEventData data{};
  data.path = base::KestrineString::make(shown_path->text());
  if (is_file) data.context = n.address.context;
  data.hash = n.address.hash;
  data.isFile = is_file;
  data.isDir = (n.flags & (node::flags::File | node::flags::Link)) != node::flags::File;
  // Only 1 means changed. 0 (equal), 2 (not a regular file) and 255 (not compared) all leave the
  // flag off, so with skip_compare a changed file isn't flagged.
  data.flagModified = hash.comparison == 1;
  data.flagDeleted = deleted;
  data.mode = n.mode;
  data.size = size;
  data.localSize = local;
  data.localHash = hash.hash;
  data.filterSize = filtered;
  // Sent before the metadata is read: if that read fails, the caller gets both this event and an
  // error for the path.
  emit(data);

  auto entry = co_await state::file_metadata(*held, id);
  if (!entry) co_return std::unexpected(step(std::move(entry), "Deserialize metadata block failed").error());
  base::Hash metadata_address;
  // The metadata's address is the leading bytes of the entry; an all-zero address means the node
  // has none, and nothing more is emitted.
  std::memcpy(metadata_address.bytes.data(), entry->data(), metadata_address.bytes.size());
  if (!base::is_zero_hash(metadata_address)) {
    auto blob = co_await state::read_metadata(*holder, metadata_address);
    if (!blob) co_return std::unexpected(step(std::move(blob), "Deserialize metadata failed").error());
    metadata::emit_metadata_events(*blob);
  }
  co_return Result{};
}

// Puts a path's failure into its own slot and reports success to the task group, so one bad path
// doesn't stop the others. Each task writes only errors[index] and the vector is never resized, so
// the slots need no lock.
boost::asio::awaitable<stage::StageResult<void>> info_task(std::shared_ptr<PathTaskShared> shared,
                                                           paths::RepoPath path,
                                                           std::shared_ptr<std::vector<std::optional<FileInfoError>>> errors,
                                                           std::size_t index) {
  auto info_for_path_awaitable = info_for_path(std::move(shared), std::move(path));
  auto done = co_await std::move(info_for_path_awaitable);
  if (!done) (*errors)[index] = std::move(done.error());
  co_return stage::StageResult<void>{};
}

}  // namespace

// The comparison is 0 when size and hash both match the node, 1 when either differs, and 2 when
// the path can't be examined or isn't a regular file, with a zero hash. The node is taken by
// reference, so the caller must keep it alive until the result is awaited.
boost::asio::awaitable<FileOpsResult<LocalHash>> hash_local_file(ContextHandle context, const node::Node& n,
                                                                 stdfs::path path) {
  // One pass over the file: the address storing it would give (nothing is
  // stored) decides, so a large file is read once, not compared and then
  // hashed. Links and special files are not compared.
  auto symlink_metadata_awaitable = io::symlink_metadata(path);
  auto info = co_await std::move(symlink_metadata_awaitable);
  if (!info || !info->is_file()) co_return LocalHash{2, base::Hash{}};
  // A file of exactly the threshold size takes the whole-file route below; only a larger one is
  // cut into fragments.
  if (info->size > base::FRAGMENT_SIZE_THRESHOLD) {
    // A file stored in fragments: the chunk-and-hash dry run gives the root
    // address storing it would give, without the write engine's stages; its
    // spans are read, cut and hashed side by side on the I/O pool.
    auto opening = storage::open_file_for_read_with_retry(path);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(context_of(std::move(opened), "Failed to compare the file to the node").error());
    // Taken from the opened file and not from the earlier look-up, so the size compared belongs to
    // the handle being hashed.
    const std::uint64_t size = opened->size;
    auto cutting = storage::fragment_file_dry_run_spread(std::move(opened->file), size, n.address.context);
    auto address = co_await std::move(cutting);
    if (!address) co_return std::unexpected(context_of(std::move(address), "Failed to compare the file to the node").error());
    // With a node size of 10 and a local size of 12 the result is 1 whatever the hashes say, and
    // the local hash is returned either way.
    const bool same = size == n.size && address->hash == n.address.hash;
    co_return LocalHash{static_cast<std::uint8_t>(same ? 0 : 1), address->hash};
  }
  storage::StoreContext store;
  store.store = context->immutable_store();
  store.partition = context->partition();
  storage::WriteOptions options;
  options.dry_run = 1;
  auto write_file_content_awaitable = storage::write_file_content(std::move(store), options, path, n.address.context);
  auto hashed = co_await std::move(write_file_content_awaitable);
  if (!hashed) co_return std::unexpected(context_of(std::move(hashed), "Failed to compare the file to the node").error());
  const bool same = hashed->size_content == n.size && hashed->address.hash == n.address.hash;
  co_return LocalHash{static_cast<std::uint8_t>(same ? 0 : 1), hashed->address.hash};
}

// Parses every path first, so one invalid path fails the call before any event. It then picks the
// state, begins the provider's operation, runs the tasks and finishes the operation. Paths aren't
// deduplicated: one named twice is reported twice.
boost::asio::awaitable<std::expected<void, FileInfoError>> file_info(ContextHandle context, FileInfoRequest request,
                                                                    RevisionResolver resolver) {
  using Result = std::expected<void, FileInfoError>;
  auto tree = context->working_tree_path();
  if (!tree) co_return std::unexpected(step(std::move(tree), "Invalid path").error());
  std::vector<paths::RepoPath> targets;
  for (const std::string& text : request.paths) {
    auto parsed = paths::parse_path(tree->string(), text);
    if (!parsed) co_return std::unexpected(step(std::move(parsed), "Invalid path").error());
    targets.push_back(std::move(*parsed));
  }
  base::Hash state_address;
  if (request.revision) {
    RevisionResolver resolve = resolver ? resolver : RevisionResolver(resolve_state_address);
    std::string specifier = *request.revision;
    auto resolving = resolve(context, std::move(specifier));
    auto found = co_await std::move(resolving);
    // Whatever the resolver's error was, the caller sees RevisionNotFound with the specifier as
    // given.
    if (!found) co_return std::unexpected(FileInfoError::make(error_set::RevisionNotFound{*request.revision}));
    state_address = *found;
  } else {
    // Without a revision the current anchor is used, not the staged one, so staged work doesn't
    // show in the result.
    auto current = co_await anchor::load_current_anchor(*context);
    if (!current) co_return std::unexpected(step(std::move(current), "Failed deserializing revision state").error());
    state_address = current->hash;
  }
  auto state = co_await state::read_state_data(*context, state_address);
  if (!state) co_return std::unexpected(step(std::move(state), "Failed deserializing revision state").error());
  {
    // The paths' tasks read the state's structure: it comes over from the
    // remote in one go first.
    auto caching = state::cache_state_payloads_if_remote(*state, context);
    co_await std::move(caching);
  }

  fs::SourceHandle source = fs::filesystem_source_of(*context);
  auto begun = co_await source->begin_operation();
  // From here on failures are collected instead of returned, so that finalize_fs_operation below
  // is reached for every operation begun.
  if (!begun) co_return std::unexpected(step(std::move(begun), fs::START_OPERATION_CONTEXT).error());
  auto shared = std::make_shared<PathTaskShared>();
  shared->context = context;
  shared->state = *state;
  shared->provider = *begun;
  shared->local = request.local;
  shared->filtered = request.filtered;
  shared->skip_compare = request.skip_compare;

  auto errors = std::make_shared<std::vector<std::optional<FileInfoError>>>(targets.size());
  stage::RecursionTasks tasks;
  stage::StageResult<void> joined;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    base::kestrine_log(LogLevel::Info, INFO_LOG_TARGET, "Info path: {}", targets[i].text());
    tasks.spawn(info_task(shared, targets[i], errors, i));
    // A request naming very many paths runs them a bounded number at a time.
    while (tasks.running() > MAX_INFO_TASKS) {
      stage::RecursionTasks::Outcome outcome = co_await tasks.take();
      stage::merge_first_error(joined, stage::joined_result(std::move(outcome), "Internal task failure"));
    }
  }
  std::optional<FileInfoError> first;
  // All tasks must have ended before the error slots are read and the provider's operation is
  // finalized, since they use both.
  while (tasks.running() > 0) {
    stage::RecursionTasks::Outcome outcome = co_await tasks.take();
    stage::merge_first_error(joined, stage::joined_result(std::move(outcome), "Internal task failure"));
  }
  // Picks by the order of the request, not of completion: if path 3 fails before path 1, the error
  // of path 1 is returned and the other is dropped.
  for (auto& error : *errors) {
    if (error && !first) first = std::move(*error);
  }
  fs::hand_over_pending_mtimes(*shared->provider);
  auto finished = fs::finalize_fs_operation(*shared->provider);
  // A path's own error comes before a task failure, and that before a failure to finish the
  // operation.
  if (first) co_return std::unexpected(std::move(*first));
  if (!joined) co_return std::unexpected(step(std::move(joined), "Internal task failure").error());
  if (!finished) co_return std::unexpected(step(std::move(finished), fs::FINISH_OPERATION_CONTEXT).error());
  co_return Result{};
}

}  // namespace kestrine::revision::file_ops
