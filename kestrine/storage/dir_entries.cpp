/*
 * Pulls entries from an open listing until the scan yields one a caller can use, then returns it
 * with a kind derived from the file information the scan already holds.
 */
#include "kestrine/storage/dir_entries.h"

namespace kestrine::storage {

DirEntryKind classify_dir_entry(const io::FileInfo& info) {
  // The link test comes first because a link to a folder can carry the directory attribute too.
  if (info.is_link()) return DirEntryKind::SymbolicLink;
  if ((info.attributes & io::kAttributeDirectory) != 0) return DirEntryKind::Directory;
  if (info.is_special()) return DirEntryKind::Special;
  return DirEntryKind::File;
}

boost::asio::awaitable<std::expected<std::optional<ClassifiedDirEntry>, error_set::InvalidPathError>> next_dir_entry(
    io::DirReader& listing) {
  while (true) {
    auto item = co_await listing.next_entry();
    if (!item) co_return std::optional<ClassifiedDirEntry>();
    if (!*item) {
      co_return std::unexpected(error_set::InvalidPathError(
          error_set::traced_error_with_context(std::move(item->error()), "failed to read directory entry")));
    }
    auto scanned = fsutil::scan_entry(**item);
    if (!scanned) {
      co_return std::unexpected(error_set::convert_error_with_location<error_set::InvalidPathError>(
          std::move(scanned.error()),
          error_set::Location::with_context(std::source_location::current(), NAME_NOT_TEXT_CONTEXT)));
    }
    if (!scanned->has_value()) continue;
    // The kind is worked out before the next line moves the entry, and its `info`, into the
    // result.
    const DirEntryKind kind = classify_dir_entry((*scanned)->info);
    co_return std::optional<ClassifiedDirEntry>(ClassifiedDirEntry{std::move(**scanned), kind});
  }
}

}  // namespace kestrine::storage
