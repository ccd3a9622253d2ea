/*
 * Renders traces and errors as text and keeps a trace's locations in order of arrival. Because new
 * locations go on at the back, the context search can run backwards and stop at its first hit. The
 * debug texts nest: an error prints its trace, which prints its locations.
 */
#include "kestrine/error-set/traced.h"

#include <cstdio>

namespace kestrine::error_set {

std::string Location::debug() const {
  std::string out = "Location { file: " + debug_quoted(file ? file : "") +
                    ", line: " + std::to_string(line) + ", column: " + std::to_string(column) +
                    ", context: ";
  if (context) {
    out += "Some(" + debug_quoted(*context) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

std::string Trace::debug() const {
  std::string out = "Trace { locations: [";
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (i > 0) out += ", ";
    out += locations[i].debug();
  }
  out += "], overflow: ";
  out += overflow ? "true" : "false";
  out += " }";
  return out;
}

Trace new_trace() {
  Trace trace;
  trace.locations.reserve(TRACE_INITIAL_CAPACITY);
  return trace;
}

void push_trace_location(Trace& trace, Location location) {
  // Testing before the append keeps the size at 16 or below: the 17th push erases the front entry
  // and shifts the other 15 down.
  if (trace.locations.size() >= TRACE_LOCATION_LIMIT) {
    trace.locations.erase(trace.locations.begin());
    trace.overflow = true;
  }
  trace.locations.push_back(std::move(location));
}

const std::string* newest_context(const Trace& trace) {
  for (auto it = trace.locations.rbegin(); it != trace.locations.rend(); ++it) {
    if (it->context) {
      // The pointer borrows the location's shared text, so copy it if the trace may change or go
      // away first.
      return it->context.get();
    }
  }
  return nullptr;
}

std::string StringError::debug() const { return "StringError(" + debug_quoted(message_) + ")"; }

SharedError make_string_error(std::string message) {
  return std::make_shared<const StringError>(std::move(message));
}

std::string DynTraced::debug() const {
  return "Traced { inner: " + (inner ? inner->debug() : std::string("None")) +
         ", trace: " + trace.debug() + " }";
}

std::string DynTraced::display() const { return inner ? inner->display() : std::string(); }

}  // namespace kestrine::error_set
