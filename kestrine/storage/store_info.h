// The immutable store's "info" file: 12 little-endian bytes (magic "IS_I",
// version 0, a reserved word written as 0xFFFFFFFF). Only the first 12 bytes
// are read; a longer file is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kestrine::storage {

inline constexpr std::uint32_t STORE_INFO_MAGIC = 0x495F5349;  // "IS_I"
inline constexpr std::uint32_t STORE_INFO_VERSION = 0;
inline constexpr std::uint32_t STORE_INFO_RESERVED = 0xFFFFFFFF;
inline constexpr std::size_t STORE_INFO_SIZE = 12;

struct StoreInfo {
  std::uint32_t magic = STORE_INFO_MAGIC;
  std::uint32_t version = STORE_INFO_VERSION;
  std::uint32_t reserved = STORE_INFO_RESERVED;
  friend bool operator==(const StoreInfo&, const StoreInfo&) = default;
};

// The bytes of a new info file.
std::array<std::uint8_t, STORE_INFO_SIZE> store_info_bytes(const StoreInfo& info = {});

// The record, or the text of what is wrong: "Info file is {} bytes, expected
// {}", "Info file has invalid magic 0x{:08x}, expected 0x{:08x}", "Info file
// has unsupported version {}, expected {}".
std::expected<StoreInfo, std::string> parse_store_info(std::span<const std::uint8_t> bytes);

// The highest version a newer program's info file is taken to hold.
inline constexpr std::uint32_t MAX_NEWER_STORE_INFO_VERSION = 255;

// Whether the bytes are a whole info file of a newer version (the magic, a version above ours and
// at most MAX_NEWER_STORE_INFO_VERSION): what is refused as newer rather than taken for damage.
bool store_info_of_newer_version(std::span<const std::uint8_t> bytes);

}  // namespace kestrine::storage
