/*
 * Compares sizes from fragment records, buffers and windows with their limits, and builds the
 * storage errors that carry an address, a hash or a reason. The checks look at numbers only, never
 * at payload bytes, and return an empty expected when the sizes fit. The payload check starts with
 * the header check, and the memory check rests on a limit worked out once per process. Functions
 * that make errors take the caller's source location and pass it on, so an error points at the
 * calling code and not at these helpers.
 */
#include "kestrine/storage/fragment_checks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>

namespace kestrine::storage {

std::expected<void, StoreError> check_fragment_sizes(const base::Fragment& fragment, std::source_location site) {
  if (fragment.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::local_store_error_oversized(
        fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", fragment.size_payload,
                    base::FRAGMENT_SIZE_THRESHOLD),
        site));
  }
  // Bit 0 marks a fragment list. A list's size_content is the size of the whole content below it
  // and may be far above the threshold, so only size_payload limits a list. For a plain fragment
  // both sizes are held to the same limit.
  if ((fragment.flags & 0x1) == 0 && fragment.size_content > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::local_store_error_oversized(
        fmt::format("unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}", fragment.size_content,
                    base::FRAGMENT_SIZE_THRESHOLD),
        site));
  }
  return {};
}

std::uint64_t in_memory_content_limit() {
  // A function-local static is initialised once, even when several threads come here first; later
  // calls only read the number.
  static const std::uint64_t limit = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 when it cannot answer. Half the 64-bit range then stands in for the limit,
    // so ordinary sizes pass and only absurd ones, from 2^63 up, are refused.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max() / 2;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  }();
  return limit;
}

std::expected<void, StorageError> check_in_memory_size(std::uint64_t size, std::source_location site) {
  const std::uint64_t limit = in_memory_content_limit();
  if (size <= limit) return {};
  return std::unexpected(error_set::storage_error_oversized(
      fmt::format("content window of {} bytes does not fit in memory of {} bytes", size, limit), site));
}

std::expected<void, StoreError> check_destination_size(std::uint64_t content_size, std::uint64_t destination_size,
                                                       std::source_location site) {
  if (content_size > destination_size) {
    return std::unexpected(error_set::local_store_error_oversized(
        fmt::format("content of {} bytes exceeds the {} byte destination buffer", content_size, destination_size),
        site));
  }
  return {};
}

std::expected<void, StoreError> check_fragment_payload(const base::Fragment& fragment, std::uint64_t payload_length,
                                                       std::source_location site) {
  // The header goes first, so a record with an oversized size_payload is reported as Oversized
  // even when the buffer's length differs from it too.
  if (auto sizes = check_fragment_sizes(fragment, site); !sizes) return sizes;
  if (payload_length != fragment.size_payload) {
    return std::unexpected(error_set::traced_error_in<StoreError>(
        fmt::format("fragment payload length mismatch: buffer {} vs size_payload {}", payload_length,
                    fragment.size_payload),
        site));
  }
  return {};
}

StorageError storage_error_from_transport(error_set::TransportError error, const base::Address& address,
                                          std::source_location site) {
  if (error.holds<error_set::Disconnected>()) return StorageError::make(error_set::Disconnected{}, site);
  if (error.holds<error_set::SlowDown>()) return StorageError::make(error_set::SlowDown{}, site);
  // After this mapping a caller can no longer tell a missing address from a missing remote; code
  // that needs the difference must look at the transport error before converting it.
  if (error.holds<error_set::NotFound>() || error.holds<error_set::NoRemote>()) {
    return StorageError::make(error_set::AddressNotFound{address}, site);
  }
  return StorageError::make(error_set::NotConnected{error.display()}, site);
}

StorageError storage_error_address_not_found(const base::Address& address, std::source_location site) {
  return StorageError::make(error_set::AddressNotFound{address}, site);
}

StorageError storage_error_payload_not_found(const base::Hash& hash, std::source_location site) {
  return StorageError::make(error_set::PayloadNotFound{hash}, site);
}

StorageError storage_error_not_connected(std::string reason, std::source_location site) {
  return StorageError::make(error_set::NotConnected{std::move(reason)}, site);
}

StorageError storage_error_disconnected(std::source_location site) {
  return StorageError::make(error_set::Disconnected{}, site);
}

StoreError store_error_address_not_found(const base::Address& address, std::source_location site) {
  return StoreError::make(error_set::AddressNotFound{address}, site);
}

StoreError store_error_payload_not_found(const base::Hash& hash, std::source_location site) {
  return StoreError::make(error_set::PayloadNotFound{hash}, site);
}

}  // namespace kestrine::storage
