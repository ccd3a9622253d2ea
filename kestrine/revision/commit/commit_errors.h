// The commit component's own error shapes, shared by its sources.
#pragma once

#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "kestrine/error-set/error_set.h"
#include "kestrine/error-set/sets.h"

namespace kestrine::revision::commit::detail {

using error_set::LibraryErrorKind;

// The failure of `result` with `message` as the context of this step.
template <class T, class E>
std::unexpected<LibraryErrorKind> failed(std::expected<T, E>&& result, std::string_view message,
                                         std::source_location site = std::source_location::current()) {
  return std::unexpected(error_set::convert_error_with_location<LibraryErrorKind>(
      std::move(result.error()), error_set::Location::with_context(site, message)));
}

// An `Internal` error with `message`, traced from the call site.
inline std::unexpected<LibraryErrorKind> internal(std::string_view message,
                                                  std::source_location site = std::source_location::current()) {
  return std::unexpected(LibraryErrorKind(error_set::traced_error(message, site)));
}

}  // namespace kestrine::revision::commit::detail
