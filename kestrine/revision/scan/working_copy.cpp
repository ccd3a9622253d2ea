#include "kestrine/revision/scan/working_copy.h"

#include <iterator>
#include <utility>
#include <vector>

#include "kestrine/base/memory/reused_list.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/dir.h"
#include "kestrine/io/driver/driver.h"
#include "kestrine/storage/dir_entries.h"

namespace kestrine::revision::scan {

namespace {

LibraryErrorKind internal_with_cause(std::string cause, std::string_view context,
                                     std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_with_context(error_set::StringError(std::move(cause)), context, site));
}

// A folder or a file; links, FIFOs, sockets and devices are none (the scan
// passes them over as staging does).
std::optional<WorkingEntry> entry_of(const io::FileInfo& info, std::string name, std::uint64_t hash) {
  WorkingEntry entry;
  entry.name = std::move(name);
  entry.name_hash = hash;
  switch (storage::classify_dir_entry(info)) {
    case storage::DirEntryKind::Directory:
      entry.kind = WorkingEntryKind::Directory;
      return entry;
    case storage::DirEntryKind::File:
      entry.kind = WorkingEntryKind::File;
      entry.size = info.size;
      entry.mtime = fsutil::file_time_to_unix_ms(info.last_write_time);
      entry.executable = info.executable;
      return entry;
    case storage::DirEntryKind::SymbolicLink:
    case storage::DirEntryKind::Special:
      break;
  }
  return std::nullopt;
}

// The listing into `gathered`, a list kept from folder to folder (cleared first): false when
// the path cannot be listed as a folder.
std::expected<bool, LibraryErrorKind> gather_working_folder(const std::filesystem::path& folder,
                                                            base::ReusedList<WorkingEntry>& gathered) {
  gathered.clear();
  auto listed = io::visit_folder_blocking(folder, MAX_DIRECTORY_ENTRIES, [&](const io::FolderEntryView& listed_entry) {
    WorkingEntry entry;
    switch (listed_entry.kind) {
      case io::FolderEntry::Kind::Directory:
        entry.kind = WorkingEntryKind::Directory;
        break;
      case io::FolderEntry::Kind::File:
        entry.kind = WorkingEntryKind::File;
        entry.size = listed_entry.size;
        entry.mtime = fsutil::file_time_to_unix_ms(listed_entry.last_write_time);
        entry.executable = listed_entry.executable;
        break;
      case io::FolderEntry::Kind::Link:
      case io::FolderEntry::Kind::Special:
        return;  // links, FIFOs, sockets and devices: passed over as staging does
    }
    // A name that is not text is handed on as listed: the scan leaves it out.
    entry.name_hash = fsutil::folded_name_hash(listed_entry.name);
    entry.name.assign(listed_entry.name);
    gathered.push_back(std::move(entry));
  });
  if (!listed) {
    if (listed.error().kind() == io::IoErrorKind::InvalidData && !listed.error().has_os_error()) {
      return std::unexpected(LibraryErrorKind(error_set::traced_error_owned(
          "Directory " + folder.string() + " has more than " + std::to_string(MAX_DIRECTORY_ENTRIES) + " entries")));
    }
    if (!listed.error().has_os_error()) {
      // The folder opened but its listing broke off: what was read is not all
      // of it, and files left unread must not count as deleted.
      return std::unexpected(internal_with_cause(listed.error().to_string(), "Failed to read directory entry"));
    }
    return false;  // not a folder, or not one we may read
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind> list_working_folder(
    const std::filesystem::path& folder) {
  // The listing and its look-ups run here, on the scan's own thread: one
  // folder is a few system calls per entry, cheaper than a hand-off. Each
  // entry goes straight from the listing's buffer into its WorkingEntry, in
  // the thread's own list, and the answer takes them at its exact size (a
  // folder's listing may be held a while: it is read ahead of its scan).
  thread_local base::ReusedList<WorkingEntry> gathered;
  struct Release {
    base::ReusedList<WorkingEntry>& list;
    ~Release() {
      list.clear();
      // A huge folder's room is not kept for every later one.
      constexpr std::size_t kKeptRoom = 4096;
      list.release_above(kKeptRoom);
    }
  } release{gathered};
  auto listed = gather_working_folder(folder, gathered);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::optional<std::vector<WorkingEntry>>();
  return std::optional<std::vector<WorkingEntry>>(
      std::vector<WorkingEntry>(std::make_move_iterator(gathered.begin()), std::make_move_iterator(gathered.end())));
}

WorkingFileSystem::~WorkingFileSystem() = default;

LibraryErrorKind swfs_feature_disabled() { return LibraryErrorKind(error_set::traced_error(SWFS_FEATURE_DISABLED_TEXT)); }
LibraryErrorKind swfs_handle_closed() { return LibraryErrorKind(error_set::traced_error(SWFS_HANDLE_CLOSED_TEXT)); }

boost::asio::awaitable<std::expected<std::optional<std::vector<WorkingEntry>>, LibraryErrorKind>>
OsWorkingFileSystem::list_directory(std::filesystem::path folder) {
  co_return list_working_folder(folder);
}

boost::asio::awaitable<std::expected<PathFacts, LibraryErrorKind>> OsWorkingFileSystem::path_facts(
    std::filesystem::path path) {
  PathFacts facts;
  auto symlink_metadata_awaitable = io::symlink_metadata(path);
  auto info = co_await std::move(symlink_metadata_awaitable);
  if (!info || info->is_link()) co_return facts;
  auto name = fsutil::os_path_to_text(path.filename());
  if (!name) co_return std::unexpected(internal_with_cause(name.error().display(), "Unusable directory entry"));
  auto entry = entry_of(*info, *name, fsutil::folded_name_hash(*name));
  if (!entry) co_return facts;  // a FIFO, a socket or a device: nothing the scan reads
  facts.entry = std::move(*entry);
  facts.kind = facts.entry.kind == WorkingEntryKind::Directory ? PathFacts::Kind::Directory : PathFacts::Kind::File;
  co_return facts;
}

boost::asio::awaitable<bool> OsWorkingFileSystem::is_repository_root(std::filesystem::path folder) {
  auto is_repository_root_awaitable = scan::is_repository_root(std::move(folder));
  co_return co_await std::move(is_repository_root_awaitable);
}

boost::asio::awaitable<bool> is_repository_root(std::filesystem::path folder) {
  auto symlink_metadata_awaitable = io::symlink_metadata(folder / ".kestrine");
  auto info = co_await std::move(symlink_metadata_awaitable);
  co_return info && info->is_dir();
}

boost::asio::awaitable<file_times::FileTimeResult<file_times::ContentComparison>>
OsContentComparer::compare_file_with_stored(const paths::RepoPath& path, const base::Address& address,
                                            std::uint64_t size, const file_times::ContentProbe&,
                                            storage::FileHashes& hashes) {
  auto op = file_times::compare_with_stored_content(root_, repository_->revision_store(), path, hashes, address, size);
  co_return co_await std::move(op);
}

}  // namespace kestrine::revision::scan
