// The error detail of the library's call interface: a command's outcome as the
// kind's signed code, the display text and the trace locations, in library-owned
// strings and arrays that the caller releases.
#pragma once

#include <cstdint>
#include <expected>

#include "kestrine/base/kestrine_string.h"
#include "kestrine/error-set/error_set.h"

namespace kestrine::error_set {

// One place an error passed through (C layout).
struct KestrineTraceLocation {
  base::KestrineString file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  base::KestrineString context;  // null when the location has no context
};
// Releases `file` and `context`.
void kestrine_release(KestrineTraceLocation& location);

// The outcome of one command (C layout): errorCode 0 with a null message and no
// locations on success.
struct KestrineErrorDetail {
  std::int32_t errorCode = 0;
  base::KestrineString message;
  base::KestrineArray<KestrineTraceLocation> traceLocations;
};
void kestrine_release(KestrineErrorDetail& detail);

// The per-item outcome carried by some events: five values only.
enum class KestrineErrorCode : std::int32_t {
  None = 0,
  InvalidArguments = 3,
  AddressNotFound = 80,
  Internal = -1,
  SlowDown = 31,
};

KestrineErrorDetail error_detail_success();

// The trace's locations as library-owned records, oldest first (the overflow
// flag is not carried).
base::KestrineArray<KestrineTraceLocation> trace_locations_of(const Trace& trace);

template <class Set>
  requires is_error_set_v<Set>
KestrineErrorDetail error_detail_from(const Set& error) {
  KestrineErrorDetail detail;
  detail.errorCode = error.error_code();
  detail.message = base::KestrineString::make(error.display());
  detail.traceLocations = trace_locations_of(error.trace());
  return detail;
}
KestrineErrorDetail error_detail_from(const LoneInternal& error);

// The detail of an outcome: success or the error's detail.
template <class T, class Set>
KestrineErrorDetail error_detail_of(const std::expected<T, Set>& outcome) {
  if (outcome.has_value()) {
    return error_detail_success();
  }
  return error_detail_from(outcome.error());
}

}  // namespace kestrine::error_set
