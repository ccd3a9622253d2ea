// What the library knows of a file, in the Windows form its callers expect:
// attribute bits, three file times in 100-ns units since 1601, size, reparse
// tag and, when read from an open file, volume serial, link count and index.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace kestrine::io {

inline constexpr std::uint32_t kAttributeReadOnly = 0x1;
inline constexpr std::uint32_t kAttributeDirectory = 0x10;
// A FIFO, socket or device: neither a folder nor a regular file.
inline constexpr std::uint32_t kAttributeDevice = 0x40;
inline constexpr std::uint32_t kAttributeNormal = 0x80;
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;
inline constexpr std::int64_t kFileTimeUnixEpoch = 116444736000000000LL;

struct FileInfo {
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t last_access_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t size = 0;
  std::uint32_t reparse_tag = 0;
  std::optional<std::uint64_t> volume_serial_number;
  std::optional<std::uint64_t> number_of_links;
  std::optional<std::uint64_t> file_index;
  // A regular file the owner may execute (Linux keeps the bit; the library's
  // callers record it and put it back).
  bool executable = false;
  // The permission bits (07777), where read from the file's own stat data.
  std::optional<std::uint16_t> permissions;
  // When the file was made (100-ns units since 1601), where it was asked of
  // the file system (statx) and told: a file made at a name freed by another
  // may be given that one's inode, never its birth time. None from stat data.
  std::optional<std::uint64_t> birth_time;

  bool is_link() const {
    return (attributes & kAttributeReparsePoint) != 0 && (reparse_tag & kReparseTagNameSurrogate) != 0;
  }
  bool is_dir() const { return (attributes & kAttributeDirectory) != 0 && !is_link(); }
  bool is_special() const { return (attributes & kAttributeDevice) != 0 && !is_link(); }
  bool is_file() const { return !is_dir() && !is_link() && !is_special(); }
  bool read_only() const { return (attributes & kAttributeReadOnly) != 0; }

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// Windows file time of a Unix time: ns / 100 + 116444736000000000.
std::uint64_t file_time_from(std::int64_t seconds, std::int64_t nanoseconds);

// Builds the record from stat data; `with_identity` adds serial, links and index.
FileInfo file_info_from_stat(const struct stat& st, bool with_identity);

enum class NameMatch : std::uint8_t { Absent = 0, Exact = 1, Undetermined = 2 };

}  // namespace kestrine::io
