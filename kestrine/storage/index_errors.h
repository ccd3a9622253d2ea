// The stores' error (the foundation's local-store set) and the few helpers the
// index code builds its errors with: a message, an I/O error under a context
// message, and a context added at a call site.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "kestrine/error-set/sets.h"
#include "kestrine/io/driver/io_error.h"

namespace kestrine::storage {

using StoreError = error_set::LocalStoreError;
template <typename T>
using StoreResult = std::expected<T, StoreError>;

// Internal, with `message` as its source text.
StoreError index_error(std::string_view message, std::source_location site = std::source_location::current());
// Internal, the I/O error as source, `context` as the first trace message.
StoreError index_io_error(const io::IoError& error, std::string_view context,
                          std::source_location site = std::source_location::current());
// The same error with `context` as its newest trace message.
StoreError with_context(StoreError error, std::string_view context,
                        std::source_location site = std::source_location::current());
// Every context message of the trace, newest first, then the source's text,
// joined by ": " (the whole story, for logs and tests).
std::string describe(const StoreError& error);
std::string describe(const error_set::StorageError& error);

}  // namespace kestrine::storage
