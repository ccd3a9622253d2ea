// Mount paths of the working-copy filesystem, and two small text helpers used
// on the same paths: file-name sanitising and lossy UTF-16 decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kestrine/error-set/sets.h"

namespace kestrine::base {

// The mount path made absolute by resolving its parent folder (the last
// component itself need not exist). The caller adds "Failed to make mount path".
std::expected<std::filesystem::path, error_set::LoneInternal> swfs_mount_paths(
    const std::filesystem::path& path);

// The path as a NUL-terminated byte string (the terminating zero included).
// The caller adds "Nul terminating mount path".
std::expected<std::string, error_set::LoneInternal> mount_path_cstring(std::filesystem::path path);

// Appends each character of `text` to `out`, or '_' in place of " * / : < > ? \ |,
// of control characters below 32 and of 127.
void sanitize_chars(std::string_view text, std::string& out);
// A name every platform accepts as a file or folder name.
std::string sanitize_file_name(std::string_view text);

enum class Utf16Order { LittleEndian, BigEndian };
// Decodes the bytes after a byte-order mark: surrogate pairs joined, each
// unpaired surrogate U+FFFD, a trailing odd byte ignored.
std::string decode_utf16_lossy(std::span<const std::uint8_t> bytes, Utf16Order order);

}  // namespace kestrine::base
