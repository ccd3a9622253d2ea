// Unpacking of gzip-compressed tar archives and zip archives into a folder, so that nothing is
// ever written outside it.
//
// Every entry name is checked and turned into a path under the folder's canonical form by us
// ("/" and "\" both separate; no leading separator, no drive, no ".." that climbs above the
// top); only that absolute name reaches libarchive's disk writer, which runs with its secure
// flags (it refuses to write through a link and replaces a link found at the destination).
// Link entries of tar archives are checked here too, because the disk writer creates any link
// it is given: a link target must be relative, may climb with ".." only before its first name,
// and must resolve inside the folder. Zip archives never create links: a link entry is written
// as a plain file holding the target text.
//
// Archives are streamed: no archive or entry is held in memory as a whole.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumo::utils::archive {

/// The components of an entry name, checked: no NUL byte, not starting with "/" or "\", no
/// component that starts with a drive ("C:..."), "." and empty components dropped, and ".."
/// removing the component before it but never climbing above the top. "/" and "\" both
/// separate. An error is a short reason.
std::expected<std::vector<std::string>, std::string> checked_entry_components(std::string_view name);

/// Checks the target of a link entry that would be created at `link_components` below `root`
/// (a canonical folder): relative, ".." only before the first name and never above `root`, and
/// resolving (through what exists now) inside `root`.
std::expected<void, std::string> check_link_target(const std::filesystem::path& root,
                                                   const std::vector<std::string>& link_components,
                                                   std::string_view target);

struct TarExtractOptions {
  /// Drops each entry's first component (the "package" folder of npm archives); entries with one
  /// component or fewer are skipped.
  bool strip_first_component = false;
};

/// Unpacks the gzip-compressed tar archive read from `archive_fd` (not closed) into `folder`,
/// which must exist. Files are overwritten and keep their recorded modification times;
/// permissions, ownership and extended attributes are not restored; device, FIFO and socket
/// entries are skipped. A refused or unreadable entry ends the run with its text; entries written
/// before stay.
std::expected<void, std::string> extract_tar_gz(int archive_fd, const std::filesystem::path& folder,
                                                 const TarExtractOptions& options = {});

/// Reads the first entry of the gzip-compressed tar archive on `archive_fd` (not closed) whose
/// name is exactly one of `names`, as text of at most `max_bytes`. None when no entry has such a
/// name; an error when the archive cannot be read or the entry is larger than `max_bytes`.
std::expected<std::optional<std::string>, std::string> read_tar_gz_member(int archive_fd,
                                                                         const std::vector<std::string_view>& names,
                                                                         std::size_t max_bytes);

/// The text of a zip entry name that fails `checked_entry_components`.
inline constexpr std::string_view kInvalidZipEntryPathText = "Invalid zip entry path";

/// Unpacks the zip archive read from `archive_fd` (not closed) into `folder`, which must exist,
/// in central-directory order. A name ending in "/" is a folder; every other entry is a file
/// (a link entry holds its target text). Recorded permissions and times are not applied.
std::expected<void, std::string> extract_zip(int archive_fd, const std::filesystem::path& folder);

}  // namespace vellumo::utils::archive
