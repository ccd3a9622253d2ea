/*
 * Queries, resolves, renames and deletes entries on disk, and adds helpers for name hashing,
 * folder scanning and temporary files. Most of the disk work runs in coroutines that await io
 * operations, and io failures come back as values. The functions taking a root folder pass
 * refused_path before the path is joined and used. resolve_path_case hands its components to
 * resolve_rest, which lists folders through find_case_variations and calls itself where several
 * spellings fit. rename_with_fallbacks and unify_folders call each other down a folder tree, while
 * remove_entry rests on delete_with_write_permission.
 */
#include "kestrine/fsutil/fsutil.h"

#include "common/text/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <array>
#include <cstdlib>
#include <random>

#include "kestrine/base/log.h"
#include "kestrine/io/driver/file_info.h"

namespace kestrine::fsutil {

namespace {

using base::LogLevel;

io::IoError other(std::string text) { return io::IoError::custom(io::IoErrorKind::Other, std::move(text)); }

bool debug_enabled() { return base::log_enabled(LogLevel::Debug); }

// A repository path is checked before it is joined to the root and handed to
// the system: no NUL, no leading '/', no "..", valid UTF-8.
std::optional<io::IoError> refused_path(const paths::RepoPath& path) {
  // An empty optional means the path passed. A refusal becomes an InvalidInput error that carries
  // the checker's text, so callers can return it unchanged.
  auto checked = paths::check_repo_path_text(path.text());
  if (checked) return std::nullopt;
  return io::IoError::custom(io::IoErrorKind::InvalidInput, checked.error().display());
}

}  // namespace

// Splits the tick count into whole seconds and a remainder, with 10,000,000 ticks to the second,
// and drops what is below a millisecond. A value 15,000,000 ticks past kEpoch gives 1 * 1000 +
// 5,000,000 / 10,000 = 1500.
std::uint64_t file_time_to_unix_ms(std::uint64_t file_time) {
  constexpr std::uint64_t kEpoch = 116444736000000000ULL;
  // The subtraction below is unsigned, so an earlier time would wrap to a huge value; it is
  // reported as 0 instead.
  if (file_time < kEpoch) return 0;
  std::uint64_t t = file_time - kEpoch;
  return (t / 10000000ULL) * 1000ULL + (t % 10000000ULL) / 10000ULL;
}

boost::asio::awaitable<io::NameMatch> exists_exact_case(fs::path root, paths::RepoPath path) {
  // The return type has no room for an error, so a refused path answers Undetermined and the disk
  // is not asked.
  if (refused_path(path)) co_return io::NameMatch::Undetermined;
  auto op = io::name_matches_on_disk(paths::absolute_os_path(root, path));
  co_return co_await std::move(op);
}

io::IoTask<EntryKind> entry_kind(fs::path root, paths::RepoPath path) {
  if (auto refused = refused_path(path)) co_return std::unexpected(std::move(*refused));
  // The entry itself, not what a link at it leads to: a link answers Link.
  auto op = io::symlink_metadata(paths::absolute_os_path(root, path));
  auto info = co_await std::move(op);
  if (!info) {
    auto kind = info.error().kind();
    // Absent and unreadable entries both answer a default EntryKind rather than an error, so a
    // caller cannot tell the two apart from the result. Other failures keep their kind, with the
    // message flattened to text.
    if (io::is_absent(info.error()) || kind == io::IoErrorKind::PermissionDenied) co_return EntryKind{};
    co_return std::unexpected(io::IoError::custom(info.error().kind(), info.error().to_string()));
  }
  // Tested before the folder attribute, so an entry that carries both marks is still reported as a
  // link.
  if (info->is_link()) co_return EntryKind{EntryKind::Kind::Link};
  if (info->attributes & io::kAttributeDirectory) co_return EntryKind{EntryKind::Kind::Folder};
  // Size and modification time are filled in for files alone; the link and folder answers give
  // just the kind.
  co_return EntryKind{EntryKind::Kind::File, info->size, file_time_to_unix_ms(info->last_write_time)};
}

// Removes a folder together with its contents. An entry that is already gone counts as success,
// because delete_with_write_permission answers so.
io::IoTask<void> remove_entry(fs::path root, paths::RepoPath path) {
  if (auto refused = refused_path(path)) co_return std::unexpected(std::move(*refused));
  DeleteOptions options;
  options.folders = DeleteOptions::Folders::WholeTree;
  auto op = delete_with_write_permission(paths::absolute_os_path(root, path), options);
  co_return co_await std::move(op);
}

// Lists the folder once and compares lower-cased names. The result holds either the exact name
// alone or the spellings that differ from it in case; an empty vector means that nothing matched
// and is not an error.
io::IoTask<std::vector<std::string>> find_case_variations(fs::path folder, std::string name) {
  std::string lowered = paths::lowercase(name);
  auto open_op = io::read_dir(folder);
  auto reader = co_await std::move(open_op);
  if (!reader) co_return std::unexpected(reader.error());
  std::vector<std::string> found;
  for (;;) {
    auto next_op = reader->next_entry();
    auto item = co_await std::move(next_op);
    // Two layers are unpacked here: an empty optional is the end of the listing, while a present
    // item may itself hold a read error.
    if (!item) break;
    if (!*item) co_return std::unexpected((*item).error());
    const std::string& entry = (*item)->name;
    // Text that changes under conversion was not valid UTF-8. Such a name ends the search with
    // InvalidData even when it is unrelated to the wanted one, unless the exact name was listed
    // first.
    if (vellumo::common::text::to_valid_utf8(entry) != entry) {
      co_return std::unexpected(io::IoError::custom(io::IoErrorKind::InvalidData, "invalid path: " + vellumo::common::text::to_valid_utf8(entry)));
    }
    // An exact hit outranks variations collected so far: with "readme" wanted and "README" already
    // found, the answer is just "readme".
    if (entry == name) co_return std::vector<std::string>{entry};
    if (paths::lowercase(entry) == lowered) found.push_back(entry);
  }
  // Guards the building of the message text too, not only the log call.
  if (debug_enabled()) {
    if (found.empty()) {
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Found NO case variation for file {} in path {}", name,
                         folder.string());
    } else {
      std::string text = "Found case variations for file " + name + " in path " + folder.string();
      if (found.size() > 1) {
        for (const auto& f : found) text += "\n  " + f;
      }
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "{}", text);
    }
  }
  co_return found;
}

namespace {

io::IoError not_found() { return io::IoError::custom(io::IoErrorKind::NotFound, "Matching file not found"); }

// Resolves the remaining components below an already resolved folder text.
io::IoTask<std::string> resolve_rest(std::string accumulated, std::vector<std::string> rest, std::string find_path) {
  // Before each round, accumulated is the on-disk spelling of everything ahead of component i. One
  // match extends it and the loop goes on; several matches leave the loop through a fork, which
  // resolves all that remains.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& component = rest[i];
    std::string candidate = paths::join_path_texts(accumulated, component).cased;
    auto exact_op = io::name_matches_on_disk(fs::path(candidate));
    auto exact = co_await std::move(exact_op);
    // The cheap case: the folder is listed only when the spelling as given is not confirmed on
    // disk.
    if (exact == io::NameMatch::Exact) {
      accumulated = std::move(candidate);
      continue;
    }
    // An empty accumulated text stands for the current folder, which needs a real path to be
    // opened.
    auto var_op = find_case_variations(accumulated.empty() ? fs::path(".") : fs::path(accumulated), component);
    auto variations = co_await std::move(var_op);
    if (!variations) co_return std::unexpected(other("Failed to read the directory for case variations"));
    if (variations->empty()) co_return std::unexpected(not_found());
    if (variations->size() == 1) {
      accumulated = paths::join_path_texts(accumulated, variations->front()).cased;
      continue;
    }
    // With no components left, nothing further down can tell the candidates apart, so several
    // spellings of the last one are an error at once.
    if (i + 1 == rest.size()) {
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Found ambiguous path case variations for {}", find_path);
      co_return std::unexpected(other("Ambiguous case variations for path " + find_path));
    }
    std::vector<std::string> remaining(rest.begin() + static_cast<std::ptrdiff_t>(i) + 1, rest.end());
    std::string remaining_text;
    for (const auto& r : remaining) remaining_text = paths::join_texts_with_slash(remaining_text, r);
    std::optional<std::string> resolved;
    // Each spelling is tried with the whole remainder, and exactly one may succeed. For
    // "src/a.txt" with folders "Src" and "SRC" on disk, the remainder is "a.txt": if only
    // "SRC/A.txt" exists, that is the result; if both folders hold a match, the path is ambiguous.
    // Stopping at the first success would hide the second.
    for (const auto& variation : *variations) {
      std::string prefix = paths::join_path_texts(accumulated, variation).cased;
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Fork case variation check for {} in {}", remaining_text,
                         prefix);
      auto fork_op = resolve_rest(prefix, remaining, find_path);
      auto fork = co_await std::move(fork_op);
      if (!fork) {
        base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Fork found NO case variation for {} in {}", remaining_text,
                           prefix);
        continue;
      }
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Fork found case variation {} for {} in {}", *fork,
                         remaining_text, prefix);
      if (resolved) {
        base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Found ambiguous path case variations for {}", find_path);
        co_return std::unexpected(other("Ambiguous case variations found for path " + find_path));
      }
      resolved = std::move(*fork);
    }
    if (!resolved) co_return std::unexpected(not_found());
    // The fork has already walked the remaining components, so the outer loop must not continue
    // with them.
    co_return std::move(*resolved);
  }
  co_return accumulated;
}

}  // namespace

// Finds the on-disk spelling of path below base and returns it without the base. The table is
// optional: when its longest known prefix matches, that prefix's stored spelling is taken as it is
// and only the components after it are looked up on disk. An empty path comes back empty.
io::IoTask<paths::RepoPath> resolve_path_case(std::string base, paths::RepoPath path, const paths::PathTable* table) {
  std::string accumulated = base;
  std::size_t base_components = base.empty() ? 0 : paths::count_path_components(base);
  paths::RepoPath cursor = path;
  if (table != nullptr) {
    if (auto hit = paths::longest_prefix_lookup(*table, path.text())) {
      accumulated = paths::join_path_texts(accumulated, hit->second).cased;
      // The prefix just added to accumulated must leave the cursor as well, or its components
      // would be resolved a second time.
      cursor.skip_components(hit->first);
    }
  }
  std::vector<std::string> rest;
  while (!cursor.empty()) rest.emplace_back(cursor.next_component());
  auto op = resolve_rest(accumulated, std::move(rest), std::string(path.text()));
  auto resolved = co_await std::move(op);
  if (!resolved) co_return std::unexpected(resolved.error());
  // The resolved text starts with the base's components; the path is what follows them.
  std::string_view tail = *resolved;
  // Cuts one component per round. With the base "repo/work", counted as two, "repo/work/Src/a.txt"
  // becomes "work/Src/a.txt" and then "Src/a.txt". A text without a further slash becomes empty,
  // which is the case where only the base was resolved.
  for (std::size_t k = 0; k < base_components && !tail.empty(); ++k) {
    auto slash = tail.find('/');
    tail = slash == std::string_view::npos ? std::string_view() : tail.substr(slash + 1);
  }
  paths::RepoPath result = paths::path_from_str(tail);
  if (result.text() != path.text() && debug_enabled()) {
    base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Found full path case variation {} for path {} in path {}",
                       result.text(), path.text(), base);
  }
  co_return result;
}

// Narrower than is_gone below, which also accepts NotADirectory.
bool is_plain_not_found(const io::IoError& error) { return error.kind() == io::IoErrorKind::NotFound; }

// Converts to valid UTF-8 and compares with the original bytes; a difference means the path cannot
// be carried as text without loss. The error then holds the converted form, so it can itself be
// printed.
std::expected<std::string, error_set::InvalidPathError> os_path_to_text(const fs::path& path) {
  const std::string& native = path.native();
  std::string text = vellumo::common::text::to_valid_utf8(native);
  if (text != native) return std::unexpected(error_set::InvalidPathError::make(error_set::InvalidPath{text}));
  return text;
}

// Does no work: each call returns an internal error.
std::expected<void, error_set::LoneInternal> freeze_swfs() {
  return std::unexpected(error_set::traced_error_with_context(std::string("SWFS feature not enabled"),
                                                              "Freezing SWFS file system"));
}

// Names that differ only in case hash alike, "README" like "readme". The stack route and the
// paths::lowercase route must agree for ASCII names, since the length alone can decide which one
// is taken. Changing the folding or the hash function would break the match with stored values.
std::uint64_t folded_name_hash(std::string_view name) {
  // Short ASCII names, the common case, are lower-cased on the stack.
  if (name.size() <= 64) {
    std::array<char, 64> folded;
    // Gathers the bits of all bytes, so one test after the loop tells whether any byte was outside
    // ASCII. In that case the stack copy is dropped and the name takes the Unicode route.
    unsigned char high = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
      auto c = static_cast<unsigned char>(name[i]);
      high |= c;
      folded[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : static_cast<char>(c);
    }
    // Only the first name.size() bytes of the array were written, and only those are hashed.
    if ((high & 0x80) == 0) return XXH3_64bits(folded.data(), name.size());
  }
  // Everything else gets full Unicode lower-casing (final sigma included),
  // never case folding: the hash is stored on disk.
  std::string lowered = paths::lowercase(name);
  return XXH3_64bits(lowered.data(), lowered.size());
}

std::expected<std::optional<ScannedEntry>, error_set::InvalidPathError> scan_entry(const io::DirEntry& entry) {
  // An empty optional is a success that means "skip this entry", distinct from the error for a bad
  // name. Links are skipped whether the listing or the metadata marks them.
  if (!entry.info || entry.is_link || entry.info->is_link()) return std::optional<ScannedEntry>();
  // A listed name is a single component: it is checked as text where it
  // lies (the same answer as `os_path_to_text`), with no path built around it.
  if (!vellumo::common::text::is_valid_utf8(entry.name)) {
    return std::unexpected(
        error_set::InvalidPathError::make(error_set::InvalidPath{vellumo::common::text::to_valid_utf8(entry.name)}));
  }
  return std::optional<ScannedEntry>(ScannedEntry{*entry.info, entry.name, folded_name_hash(entry.name)});
}

// Returns a per-user folder below TMPDIR, or below /tmp when the variable is unset or not an
// absolute path, and creates it if needed. The base itself is not created, so a missing one is an
// error from mkdir.
std::expected<fs::path, io::IoError> user_temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp != nullptr && tmp[0] == '/') ? fs::path(tmp) : fs::path("/tmp");
  fs::path folder = base / ("kestrine-" + std::to_string(::getuid()));
  // An existing entry is accepted here only provisionally; the checks below decide whether it can
  // be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io::IoError::last_os_error());
  struct stat st;
  // lstat describes the entry itself, so a link under this name fails the folder test even when it
  // leads to a suitable folder.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io::IoError::last_os_error());
  // The mask 077 covers the group and other bits: mode 0700 leaves 0 and passes, 0750 leaves 050
  // and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(io::IoError::custom(
        io::IoErrorKind::PermissionDenied,
        "refusing temporary folder " + folder.string() + ": not a folder of mode 0700 owned by the user"));
  }
  return folder;
}

// Returns the path of an empty file that already exists, so the name is taken on disk from that
// moment. The descriptor is closed again; the caller opens the file by path and removes it when
// done.
std::expected<fs::path, io::IoError> temporary_file_path(std::string_view name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto folder = user_temporary_folder();
  if (!folder) return std::unexpected(folder.error());
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string file(name);
    file.push_back('-');
    for (int i = 0; i < 16; ++i) {
      std::uint32_t draw;
      // Keeps the choice even over the 62 characters. The top six bits give 0 to 63; the largest
      // accepted draw, 0xF7FFFFFF, gives 61, the last index, and each index owns the same number
      // of draws. Larger draws would read past the letters and digits, so they are drawn again.
      do {
        draw = static_cast<std::uint32_t>(rng());
      } while (draw > 0xF7FFFFFFu);
      file.push_back(kAlphabet[draw >> 26]);
    }
    file += kTemporarySuffix;
    fs::path path = *folder / file;
    // O_EXCL makes the existence check and the creation one step, so two callers cannot both get
    // the same file. Only a name collision leads to another attempt; other errors end the call.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return std::unexpected(io::IoError::last_os_error());
  }
  return std::unexpected(io::IoError::from_errno(EEXIST));
}

base::RetryPolicy fs_retry_policy() { return base::RetryPolicy{2, 500, 0, 10, 0.5f}; }

// Moves every entry of one folder into another, then removes the emptied source.
static io::IoTask<void> unify_folders(fs::path from, fs::path to) {
  // The names are collected first and the reader goes out of scope before the first move, so the
  // listing is not read while its folder changes.
  std::vector<std::string> names;
  {
    auto dir_op = io::read_dir(from);
    auto reader = co_await std::move(dir_op);
    if (!reader) co_return std::unexpected(reader.error());
    for (;;) {
      auto next_op = reader->next_entry();
      auto item = co_await std::move(next_op);
      if (!item) break;
      if (!*item) co_return std::unexpected((*item).error());
      names.push_back((*item)->name);
    }
  }
  for (const auto& name : names) {
    auto child_op = rename_with_fallbacks(from / name, to / name);
    auto child = co_await std::move(child_op);
    // Stops at the first failure. Entries moved before it stay in the target, the others remain in
    // the source, and the source folder is kept.
    if (!child) co_return child;
  }
  auto rm_op = io::remove_dir_all(from);
  // Reached only when every listed entry was moved, as the loop above returns on a failure.
  auto removed = co_await std::move(rm_op);
  if (!removed) co_return removed;
  base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Renamed {} -> {}", from.string(), to.string());
  co_return io::IoResult<void>{};
}

// Tries a plain rename first and looks at the two entries only when that fails. Two files lead to
// replacing the target, two folders to merging entry by entry. From "a, b" into "b, c" the target
// ends with "a, b, c", where a file b is the one from the source.
io::IoTask<void> rename_with_fallbacks(fs::path from, fs::path to) {
  base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Try rename {} -> {}", from.string(), to.string());
  auto op = io::rename(from, to);
  auto renamed = co_await std::move(op);
  if (renamed) {
    base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Renamed {} -> {}", from.string(), to.string());
    co_return renamed;
  }
  auto from_op = io::metadata(from);
  auto from_info = co_await std::move(from_op);
  // From here on the first rename error is no longer reported; when either side cannot be queried,
  // that query's error is the answer.
  if (!from_info) co_return std::unexpected(from_info.error());
  auto to_op = io::metadata(to);
  auto to_info = co_await std::move(to_op);
  if (!to_info) co_return std::unexpected(to_info.error());
  // A mismatch is refused before anything is removed.
  if (from_info->is_dir() != to_info->is_dir()) {
    co_return std::unexpected(
        io::IoError::custom(io::IoErrorKind::Unsupported, "Unable to rename, file/directory mismatch"));
  }
  if (from_info->is_file()) {
    base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Failed rename {} -> {}, replacing", from.string(), to.string());
    auto rm_op = io::remove_file(to);
    auto removed = co_await std::move(rm_op);
    if (!removed) co_return removed;
    auto again_op = io::rename(from, to);
    auto again = co_await std::move(again_op);
    if (!again) {
      base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Failed rename {} -> {}, try copy and delete: {}",
                         from.string(), to.string(), again.error().to_string());
      auto copy_op = io::copy_file(from, to);
      auto copied = co_await std::move(copy_op);
      if (!copied) co_return std::unexpected(copied.error());
      // The source goes only after the copy succeeded. If this removal fails, both files exist and
      // the caller gets the error.
      auto rm_src_op = io::remove_file(from);
      auto rm_src = co_await std::move(rm_src_op);
      if (!rm_src) co_return rm_src;
    }
    base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Renamed {} -> {}", from.string(), to.string());
    co_return io::IoResult<void>{};
  }
  base::kestrine_log(LogLevel::Debug, kFsLogTarget, "Failed rename {} -> {}, try recursive directory unification",
                     from.string(), to.string());
  auto unify_op = unify_folders(from, to);
  co_return co_await std::move(unify_op);
}

DeleteCalls::~DeleteCalls() = default;
// This and the four calls below forward to the io functions of the same names. What counts as
// success and what is tried again is decided in delete_with_write_permission.
io::IoTask<io::FileInfo> DeleteCalls::symlink_metadata(fs::path path) { return io::symlink_metadata(std::move(path)); }
io::IoTask<void> DeleteCalls::remove_file(fs::path path) { return io::remove_file(std::move(path)); }
io::IoTask<void> DeleteCalls::remove_dir(fs::path path) { return io::remove_dir(std::move(path)); }
io::IoTask<void> DeleteCalls::remove_dir_all(fs::path path) { return io::remove_dir_all(std::move(path)); }
io::IoTask<void> DeleteCalls::set_permissions(fs::path path, std::uint32_t attributes) {
  return io::set_permissions(std::move(path), attributes);
}

DeleteCalls& os_delete_calls() {
  // Never destroyed: the workers of the library's runtime remove files on through the exit.
  static DeleteCalls& calls = *new DeleteCalls;
  return calls;
}

namespace {

// A path that is not there, or whose folder became something else.
bool is_gone(const io::IoError& error) {
  return error.kind() == io::IoErrorKind::NotFound || error.kind() == io::IoErrorKind::NotADirectory;
}

}  // namespace

// Success means the entry is not there afterwards, whoever removed it. A failed removal is
// followed by one change of permissions and one more try, whose error is the one returned. calls
// is held by reference across the awaits, so it must outlive the task.
io::IoTask<void> delete_with_write_permission(fs::path path, DeleteOptions options, DeleteCalls& calls) {
  const bool whole_tree = options.folders == DeleteOptions::Folders::WholeTree;
  const RemoveRetryLog& log = options.log;
  // The entry itself: a link is removed, never followed.
  auto meta_op = calls.symlink_metadata(path);
  auto meta = co_await std::move(meta_op);
  if (!meta) {
    if (is_gone(meta.error())) co_return io::IoResult<void>{};
    base::kestrine_log(LogLevel::Debug, log.target, "Delete metadata query failed for {}: {}", path.string(),
                       meta.error().to_string());
    // The kind is unknown, the removal is still tried: unlinking never
    // follows a link, and answers "is a directory" only for a real folder.
    auto file_op = calls.remove_file(path);
    auto removed = co_await std::move(file_op);
    if (!removed && removed.error().kind() == io::IoErrorKind::IsADirectory) {
      auto folder_op = whole_tree ? calls.remove_dir_all(path) : calls.remove_dir(path);
      removed = co_await std::move(folder_op);
    }
    if (removed || is_gone(removed.error())) co_return io::IoResult<void>{};
    co_return removed;
  }
  const bool folder = meta->is_dir();
  const char* what = folder ? "directory" : "file";
  // A plain lambda that returns a task, not a coroutine itself. Each call makes a new task, as one
  // that was awaited cannot be awaited again. Without WholeTree a folder goes through remove_dir,
  // which does not take its contents along.
  auto remove_once = [&]() -> io::IoTask<void> {
    if (!folder) return calls.remove_file(path);
    return whole_tree ? calls.remove_dir_all(path) : calls.remove_dir(path);
  };
  auto first_op = remove_once();
  auto first = co_await std::move(first_op);
  if (first || is_gone(first.error())) co_return io::IoResult<void>{};
  // Folder retries are recorded in any case, file retries only when the caller's log options ask
  // for it.
  if (folder || log.file_retry_record) {
    base::kestrine_log(LogLevel::Debug, log.target, "Error deleting {} {}: {} - retry after setting write permission",
                       what, path.string(), first.error().to_string());
  }
  // The owner's write permission on the entry and on the folder holding it
  // (unlinking needs the folder's). A link keeps its bits: they would be
  // its target's, and the no-follow call refuses one anyway. Failures here
  // only show in the second removal.
  if (!meta->is_link()) {
    auto entry_op = calls.set_permissions(path, meta->attributes & ~io::kAttributeReadOnly);
    (void)co_await std::move(entry_op);
  }
  // A relative name such as "a.txt" has an empty parent, and the root folder is its own parent;
  // neither has a separate holding folder to change.
  if (const fs::path parent = path.parent_path(); !parent.empty() && parent != path) {
    auto parent_op = calls.set_permissions(parent, io::kAttributeDirectory);
    (void)co_await std::move(parent_op);
  }
  auto second_op = remove_once();
  auto second = co_await std::move(second_op);
  if (second || is_gone(second.error())) co_return io::IoResult<void>{};
  if (log.second_failure_record) {
    base::kestrine_log(LogLevel::Debug, log.target, "Error deleting {} with write permissions {}: {}", what,
                       path.string(), second.error().to_string());
  }
  co_return second;
}

// Lists the conditions that may pass by themselves. Kinds not named here, such as NotFound or
// PermissionDenied, count as lasting.
bool is_transient_io_error(const io::IoError& error) {
  switch (error.kind()) {
    case io::IoErrorKind::WouldBlock:
    case io::IoErrorKind::TimedOut:
    case io::IoErrorKind::Interrupted:
    case io::IoErrorKind::ResourceBusy:
      return true;
    default:
      return false;
  }
}

base::RetryPolicy transient_io_policy() { return base::RetryPolicy{10, 10000, 0, 100, 0.5f}; }

io::IoTask<io::FileInfo> write_file_with_retry(fs::path path, io::SharedBytes data, bool sync) {
  // The captures are copies, so each attempt starts a fresh write from the same path, data and
  // sync flag, whatever became of the attempt before it.
  AttemptFactory<io::FileInfo> attempt = [path, data, sync]() { return io::write_file(path, data, sync); };
  auto op = retry_transient_io<io::FileInfo>(std::move(attempt));
  co_return co_await std::move(op);
}

}  // namespace kestrine::fsutil
