#include "kestrine/storage/fragment_checks.h"

#include <fmt/format.h>

namespace kestrine::storage {

std::expected<void, StoreError> check_fragment_sizes(const base::Fragment& fragment, std::source_location site) {
  if (fragment.size_payload > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::local_store_error_oversized(
        fmt::format("fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", fragment.size_payload,
                    base::FRAGMENT_SIZE_THRESHOLD),
        site));
  }
  if ((fragment.flags & 0x1) == 0 && fragment.size_content > base::FRAGMENT_SIZE_THRESHOLD) {
    return std::unexpected(error_set::local_store_error_oversized(
        fmt::format("unfragmented size_content {} exceeds FRAGMENT_SIZE_THRESHOLD {}", fragment.size_content,
                    base::FRAGMENT_SIZE_THRESHOLD),
        site));
  }
  return {};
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
