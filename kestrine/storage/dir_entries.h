// Listing a working-copy folder: the next usable entry of an open listing,
// named (repository path text, folded name hash) and classified. Entries the
// scan passes over (links, entries without information) are skipped silently.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>

#include "kestrine/error-set/sets.h"
#include "kestrine/fsutil/fsutil.h"
#include "kestrine/io/driver/driver.h"

namespace kestrine::storage {

inline constexpr std::string_view NAME_NOT_TEXT_CONTEXT = "A directory entry names what is not text";

// Special: a FIFO, socket or device, which no working-copy code opens.
enum class DirEntryKind : std::uint8_t { Directory, SymbolicLink, File, Special };

// From the raw attributes: a name-surrogate reparse point is a link, else the
// directory attribute makes a directory, the device attribute a special entry,
// anything else is a file.
DirEntryKind classify_dir_entry(const io::FileInfo& info);

struct ClassifiedDirEntry {
  fsutil::ScannedEntry entry;
  DirEntryKind kind = DirEntryKind::File;
};

// The next entry, none at the end of the listing. A name that is not text
// fails with the context above; the listing stays usable and the next call
// goes on with the following entry.
boost::asio::awaitable<std::expected<std::optional<ClassifiedDirEntry>, error_set::InvalidPathError>> next_dir_entry(
    io::DirReader& listing);

}  // namespace kestrine::storage
