/*
 * Flattens a traced error into the C-layout record of the call interface, and drops the strings
 * and arrays such a record owns. Texts and trace entries are built from a const error, so the
 * caller's error keeps its source and trace.
 */
#include "kestrine/error-set/error_detail.h"

#include <vector>

namespace kestrine::error_set {

void kestrine_release(KestrineTraceLocation& location) {
  location.file.drop();
  location.context.drop();
}

void kestrine_release(KestrineErrorDetail& detail) {
  detail.message.drop();
  detail.traceLocations.drop();
}

KestrineErrorDetail error_detail_success() { return KestrineErrorDetail{}; }

base::KestrineArray<KestrineTraceLocation> trace_locations_of(const Trace& trace) {
  std::vector<KestrineTraceLocation> locations;
  locations.reserve(trace.locations.size());
  for (const Location& location : trace.locations) {
    KestrineTraceLocation entry;
    // A null file name is passed on as empty text, so no null pointer reaches the string maker.
    entry.file = base::KestrineString::make(location.file ? location.file : "");
    entry.line = location.line;
    entry.column = location.column;
    if (location.context) {
      entry.context = base::KestrineString::make(*location.context);
    }
    locations.push_back(entry);
  }
  return base::KestrineArray<KestrineTraceLocation>::from_vec(std::move(locations));
}

KestrineErrorDetail error_detail_from(const LoneInternal& error) {
  KestrineErrorDetail detail;
  // A lone Internal has one possible kind, so its code is a constant.
  detail.errorCode = Internal::code;
  detail.message = base::KestrineString::make(display(error));
  detail.traceLocations = trace_locations_of(error.trace);
  return detail;
}

}  // namespace kestrine::error_set
