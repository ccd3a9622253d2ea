// A working folder's listing read whole in one pass on the calling thread:
// the raw listing (getdents64) in large batches, with one status look-up
// relative to the open folder, never following a link, per entry that may be
// a regular file (a regular file, or an entry whose type the listing does not
// tell). Folders are told by the listing itself; links, FIFOs, sockets and
// devices are left out unlooked-at, as the provider's listing never hands
// them out.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "kestrine/io/driver/io_error.h"
#include "kestrine/revision/fs/fs.h"

namespace kestrine::revision::fs {

// One item of a listing: an entry, or the failure of one look-up or of the
// listing itself (which then ends).
using ListedItem = std::expected<DirEntry, io::IoError>;

// Opens `folder` (as the driver's listing does) and reads all its items in
// listing order, "." and ".." left out. An entry removed before its look-up
// is left out; any other failed look-up is an item of its own and the
// listing goes on; a failed read of the listing is its last item, and so is
// an entry beyond `max_entries` (InvalidData, "folder has more entries than
// allowed"): a folder is held whole in memory, so its size is bounded. The
// failure to open the folder is the answer's error. Blocking.
inline constexpr std::size_t kMaxListedEntries = 4'000'000;
std::expected<std::vector<ListedItem>, io::IoError> list_working_folder_blocking(
    const std::filesystem::path& folder, std::size_t max_entries = kMaxListedEntries);

// How many folders one task lists when a walk reads `folders` listings ahead
// of its folders' own visits: at least 8 (a few hand-offs for many folders),
// and as many as keep the tasks to half the processors, so that the loads
// the walk waits on meanwhile (node blocks, recorded times) still find a
// runtime thread for each of their steps instead of queueing behind listings.
std::size_t folders_per_listing_task(std::size_t folders);

}  // namespace kestrine::revision::fs
