// The library's error sets. Each is a closed set of kinds with Internal last;
// the order of the kinds only decides the order in which classification tests
// them, and since every kind is a distinct type at most one can match.
#pragma once

#include "kestrine/error-set/error_set.h"

namespace kestrine::error_set {

#define KESTRINE_ERROR_SET(NAME, ...)                        \
  struct NAME##Tag {                                         \
    static constexpr std::string_view name = #NAME;          \
  };                                                         \
  using NAME = ErrorSet<NAME##Tag, __VA_ARGS__>;

// Sets that admit all 46 kinds.
KESTRINE_ERROR_SET(LibraryErrorKind, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(BranchError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(CloneError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(CommitError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(DependencyError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(DirtyError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(FileInfoError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(HistoryError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(LayerError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(LinkError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(MergeError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(RealizeError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(RepositoryError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(RevisionHistoryError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(RevisionInfoError, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(StageError, KESTRINE_ALL_ERROR_KINDS)

// The file obliterate and file write sets: the library's kinds and InvalidAddress.
KESTRINE_ERROR_SET(ObliterateError, InvalidAddress, KESTRINE_ALL_ERROR_KINDS)
KESTRINE_ERROR_SET(FileWriteError, InvalidAddress, KESTRINE_ALL_ERROR_KINDS)

KESTRINE_ERROR_SET(MetadataError, InvalidArguments, FileNotFound, Oversized, NodeNotFound,
                   LinkNotFound, NotFound, WriteRequired, InvalidPath, AddressNotFound,
                   PayloadNotFound, Disconnected, SlowDown, Maintenance, NoRemote,
                   NotAuthenticated, NotAuthorized, NotConnected, NotSupported, Internal)

KESTRINE_ERROR_SET(InstanceError, WriteRequired, NodeNotFound, LinkNotFound, NotFound,
                   FileNotFound, Oversized, InvalidPath, AddressNotFound, PayloadNotFound,
                   Disconnected, SlowDown, Maintenance, NotConnected, NoRemote, NotAuthenticated,
                   NotAuthorized, NotSupported, Internal)

KESTRINE_ERROR_SET(ImmutableError, AddressNotFound, PayloadNotFound, Disconnected,
                   InvalidArguments, Maintenance, NoRemote, NotAuthenticated, NotAuthorized,
                   NotConnected, NotFound, NotSupported, Oversized, SlowDown, Internal)

KESTRINE_ERROR_SET(SharedStoreError, SharedStoreNotFound, AddressNotFound, Disconnected,
                   InvalidPath, Maintenance, NoRemote, NotAuthenticated, NotAuthorized, NotFound,
                   NotSupported, Oversized, PayloadNotFound, SlowDown, Internal)

KESTRINE_ERROR_SET(StorageError, AddressNotFound, PayloadNotFound, NotConnected, Disconnected,
                   SlowDown, Oversized, InvalidArguments, Maintenance, NoRemote,
                   NotAuthenticated, NotAuthorized, NotFound, NotSupported, Internal)

KESTRINE_ERROR_SET(LocalStoreError, AddressNotFound, PayloadNotFound, SlowDown, Oversized,
                   NotFound, Disconnected, NotAuthorized, NotAuthenticated, Maintenance, NoRemote,
                   NotSupported, Internal)

KESTRINE_ERROR_SET(TransportError, Disconnected, SlowDown, NotAuthorized, NotAuthenticated,
                   Maintenance, NotFound, AddressNotFound, NoRemote, NotSupported, Oversized,
                   Internal)

KESTRINE_ERROR_SET(InvalidArgumentsOrWriteRequiredError, InvalidArguments, WriteRequired, RepositoryDamaged,
                   Internal)
KESTRINE_ERROR_SET(InvalidArgumentsOrOversizedError, InvalidArguments, Oversized, Internal)
KESTRINE_ERROR_SET(InvalidArgumentsError, InvalidArguments, Internal)
KESTRINE_ERROR_SET(InvalidPathError, InvalidPath, Internal)
KESTRINE_ERROR_SET(NotSupportedError, NotSupported, Internal)
KESTRINE_ERROR_SET(SlowDownError, SlowDown, Internal)

// The set of the component that starts and reaches the library's background
// service process.
KESTRINE_ERROR_SET(ServiceUnavailableError, ServiceUnavailable, Internal)

#undef KESTRINE_ERROR_SET

// Out-of-line constructors of the storage component's errors; each starts a new
// trace at the caller's location.
StorageError storage_error_slow_down(std::source_location site = std::source_location::current());
StorageError storage_error_oversized(std::string message,
                                     std::source_location site = std::source_location::current());
StorageError storage_error_invalid_arguments(
    std::string message, std::source_location site = std::source_location::current());
LocalStoreError local_store_error_oversized(
    std::string message, std::source_location site = std::source_location::current());
LocalStoreError local_store_internal_error(
    SharedError source, std::source_location site = std::source_location::current());

// The transport component's plain failures: Internal with the message as its
// source, and NoRemote; each starts a new trace at the caller's location.
TransportError transport_error_internal(std::string message,
                                        std::source_location site = std::source_location::current());
TransportError transport_error_no_remote(std::source_location site = std::source_location::current());

// A request the server took and left unanswered past the reply deadline:
// Internal with `message` as its display, as `transport_error_internal`
// makes it, and marked as a time-out so that a caller tells it from a lost
// connection (`is_no_reply`, which the mark survives any context added on
// the way up). A time-out is never a reason to reconnect and ask again: the
// request already had the whole deadline.
TransportError transport_error_no_reply(std::string message,
                                        std::source_location site = std::source_location::current());
bool is_no_reply(const TransportError& error);

}  // namespace kestrine::error_set
