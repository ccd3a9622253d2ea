// The staging sources' two error helpers: a failed step's error with the step's context added,
// and a traced internal error. Internal to the stage component.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kestrine/error-set/wrappers.h"
#include "kestrine/revision/stage/stage.h"

namespace kestrine::revision::stage::detail {

template <class T>
StageResult<T> context_of(StageResult<T> result, std::string_view message,
                          std::source_location site = std::source_location::current()) {
  return error_set::with_context<LibraryErrorKind>(std::move(result), message, site);
}

inline LibraryErrorKind internal(std::string message, std::source_location site = std::source_location::current()) {
  return LibraryErrorKind(error_set::traced_error_owned(std::move(message), site));
}

}  // namespace kestrine::revision::stage::detail
