// Checks a stored fragment's header and a caller's buffer against the fragment
// limit before a payload is handed out, and builds the storage errors that carry
// data, among them the mapping of a transport failure onto a storage error.
// The store interfaces' error set is `StoreError`.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>

#include "kestrine/base/types.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::storage {

using StoreError = error_set::LocalStoreError;
using StorageError = error_set::StorageError;

// Oversized "fragment size_payload {} exceeds FRAGMENT_SIZE_THRESHOLD {}", or,
// for a fragment that is not a list, "unfragmented size_content {} exceeds
// FRAGMENT_SIZE_THRESHOLD {}". Sizes equal to the limit pass.
std::expected<void, StoreError> check_fragment_sizes(const base::Fragment& fragment,
                                                     std::source_location site = std::source_location::current());

// Oversized "content of {} bytes exceeds the {} byte destination buffer".
std::expected<void, StoreError> check_destination_size(std::uint64_t content_size, std::uint64_t destination_size,
                                                       std::source_location site = std::source_location::current());

// The size check, then Internal "fragment payload length mismatch: buffer {} vs
// size_payload {}" when the payload's length differs from size_payload.
std::expected<void, StoreError> check_fragment_payload(const base::Fragment& fragment, std::uint64_t payload_length,
                                                       std::source_location site = std::source_location::current());

// The most bytes one content buffer held in memory may take: the machine's
// physical memory. A size taken from a stored or fetched record is checked
// against it before anything is allocated, since a failed allocation ends
// the process instead of throwing.
std::uint64_t in_memory_content_limit();
// Oversized "content window of {} bytes does not fit in memory of {} bytes"
// above that limit.
std::expected<void, StorageError> check_in_memory_size(std::uint64_t size,
                                                       std::source_location site = std::source_location::current());

// A transport failure on a request for `address`: Disconnected and SlowDown keep
// their kind, NotFound and NoRemote become AddressNotFound for the address, every
// other kind becomes NotConnected with the transport error's text. The new
// error's trace starts at the caller.
StorageError storage_error_from_transport(error_set::TransportError error, const base::Address& address,
                                          std::source_location site = std::source_location::current());

StorageError storage_error_address_not_found(const base::Address& address,
                                             std::source_location site = std::source_location::current());
StorageError storage_error_payload_not_found(const base::Hash& hash,
                                             std::source_location site = std::source_location::current());
StorageError storage_error_not_connected(std::string reason,
                                         std::source_location site = std::source_location::current());
StorageError storage_error_disconnected(std::source_location site = std::source_location::current());

StoreError store_error_address_not_found(const base::Address& address,
                                         std::source_location site = std::source_location::current());
StoreError store_error_payload_not_found(const base::Hash& hash,
                                         std::source_location site = std::source_location::current());

}  // namespace kestrine::storage
