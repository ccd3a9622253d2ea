/*
 * Converts the store's info record between its struct and its bytes: three little-endian 32-bit
 * words, magic at offset 0, version at 4 and reserved at 8. Parsing accepts exactly one version,
 * and a separate check tells a newer store from a damaged record.
 */
#include "kestrine/storage/store_info.h"

#include <fmt/format.h>

namespace kestrine::storage {

namespace {

// Reads four bytes unchecked, so callers test the size first. Bytes 04 03 02 01 give 0x01020304.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void write_u32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::array<std::uint8_t, STORE_INFO_SIZE> store_info_bytes(const StoreInfo& info) {
  std::array<std::uint8_t, STORE_INFO_SIZE> out{};
  write_u32(out.data(), info.magic);
  write_u32(out.data() + 4, info.version);
  write_u32(out.data() + 8, info.reserved);
  return out;
}

std::expected<StoreInfo, std::string> parse_store_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < STORE_INFO_SIZE) {
    return std::unexpected(fmt::format("Info file is {} bytes, expected {}", bytes.size(), STORE_INFO_SIZE));
  }
  // Bytes past the record are ignored, and `reserved` is passed on without a check.
  StoreInfo info{read_u32(bytes.data()), read_u32(bytes.data() + 4), read_u32(bytes.data() + 8)};
  if (info.magic != STORE_INFO_MAGIC) {
    return std::unexpected(
        fmt::format("Info file has invalid magic 0x{:08x}, expected 0x{:08x}", info.magic, STORE_INFO_MAGIC));
  }
  if (info.version != STORE_INFO_VERSION) {
    return std::unexpected(
        fmt::format("Info file has unsupported version {}, expected {}", info.version, STORE_INFO_VERSION));
  }
  return info;
}

bool store_info_of_newer_version(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < STORE_INFO_SIZE || read_u32(bytes.data()) != STORE_INFO_MAGIC) return false;
  const std::uint32_t version = read_u32(bytes.data() + 4);
  // The upper bound is inclusive; a version beyond it does not count as newer.
  return version > STORE_INFO_VERSION && version <= MAX_NEWER_STORE_INFO_VERSION;
}

}  // namespace kestrine::storage
