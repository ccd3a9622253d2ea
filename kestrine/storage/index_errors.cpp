/*
 * Builds store errors that carry a trace of call sites and optional context messages, and flattens
 * such a trace into one line of text.
 */
#include "kestrine/storage/index_errors.h"

namespace kestrine::storage {

StoreError index_error(std::string_view message, std::source_location site) {
  return error_set::traced_error_in<StoreError>(message, site);
}

StoreError index_io_error(const io::IoError& error, std::string_view context, std::source_location site) {
  return error_set::traced_error_with_context_in<StoreError>(error, context, site);
}

// Takes the error by value, so a caller's copy stays unchanged unless moved in.
StoreError with_context(StoreError error, std::string_view context, std::source_location site) {
  error_set::push_trace_location(error.trace(), error_set::Location::with_context(site, context));
  return error;
}

namespace {

template <class Error>
std::string describe_error(const Error& error) {
  std::string text;
  const auto& locations = error.trace().locations;
  // Walks backwards because newer locations sit at the end: contexts "read level", then "open
  // group" over source "denied" give "open group: read level: denied".
  for (auto it = locations.rbegin(); it != locations.rend(); ++it) {
    // Locations without a message add no stray separator.
    if (!it->context) continue;
    text += *it->context;
    text += ": ";
  }
  if (auto source = error.source()) {
    text += source->display();
  } else {
    text += error.display();
  }
  return text;
}

}  // namespace

std::string describe(const StoreError& error) { return describe_error(error); }

std::string describe(const error_set::StorageError& error) { return describe_error(error); }

}  // namespace kestrine::storage
