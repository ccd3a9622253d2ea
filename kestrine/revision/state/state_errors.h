// The state's error constructors: a fixed text, a store failure under a
// context text (the store's own story kept as the cause), and a context added
// to an error of the library's set.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "kestrine/error-set/sets.h"
#include "kestrine/revision/immutable/immutable.h"
#include "kestrine/storage/index_errors.h"

namespace kestrine::revision::state {

inline error_set::LibraryErrorKind internal_error(std::string_view message,
                                                  std::source_location site = std::source_location::current()) {
  return error_set::LibraryErrorKind(error_set::traced_error(message, site));
}

// Internal: `context`, with the store's error (its whole story) as the cause.
inline error_set::LibraryErrorKind store_failure(std::string_view context, const immutable::StoreError& cause,
                                                 std::source_location site = std::source_location::current()) {
  return error_set::LibraryErrorKind(
      error_set::traced_error_with_context(error_set::StringError(storage::describe(cause)), context, site));
}

// The same error with `context` as its newest trace message (the kind stays).
inline error_set::LibraryErrorKind add_context(error_set::LibraryErrorKind error, std::string_view context,
                                               std::source_location site = std::source_location::current()) {
  return error_set::convert_error_with_location<error_set::LibraryErrorKind>(
      std::move(error), error_set::Location::with_context(site, context));
}

// A failed read of a state header: the store's AddressNotFound or PayloadNotFound
// as it is (its text names what is missing), NotSupported kept as it is (a caller may
// retry elsewhere; it is not an overload), anything else Internal "Failed to
// read state data".
error_set::LibraryErrorKind state_read_error(immutable::StoreError cause,
                                             std::source_location site = std::source_location::current());

}  // namespace kestrine::revision::state
