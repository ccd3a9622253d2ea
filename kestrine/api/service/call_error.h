// The error of a call that goes to a Kestrine service, and how a failed call is
// reported to its caller.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>

#include "kestrine/error-set/traced.h"

namespace kestrine::api::service {

inline constexpr std::string_view SERVICE_LOG_TARGET = "kestrine::remote::service_process";
inline constexpr std::string_view REMOTE_LOG_TARGET = "kestrine::remote";
inline constexpr std::int32_t SERVICE_UNAVAILABLE_CODE = 32;
inline constexpr std::int32_t SERVICE_FAILURE_CODE = -1;

// Either "no service could be reached" (`unavailable`, with its reason) or a
// traced failure of the path: a source text and the trace of the steps it
// passed, each step adding its context message. Context added to either kind
// goes into its trace; the kind never changes.
class ServiceCallError {
 public:
  static ServiceCallError unavailable(std::string reason,
                                      std::source_location site = std::source_location::current());
  // A traced failure whose source is `message`; its trace holds the call site
  // without a message, so `message` is the error's whole text.
  static ServiceCallError failure(std::string message, std::source_location site = std::source_location::current());

  // Adds one location with a context message.
  ServiceCallError& context(std::string_view message, std::source_location site = std::source_location::current());

  bool is_unavailable() const { return unavailable_; }
  // The reason of an `unavailable`, the source's text of a traced failure.
  const std::string& source_text() const { return source_; }
  const error_set::Trace& trace() const { return trace_; }
  // Whether some location of the trace carries `message`.
  bool has_context(std::string_view message) const;

 private:
  ServiceCallError() = default;
  bool unavailable_ = false;
  std::string source_;
  error_set::Trace trace_;
};

template <class T>
using ServiceResult = std::expected<T, ServiceCallError>;

// "Kestrine service unavailable: {reason}"; for a traced failure the newest
// context message of the trace, ": " and the source's text (the source's text
// alone when no location carries a message).
std::string service_call_error_text(const ServiceCallError& error);

// The call's result code for a failure of the path: 32 for `unavailable`, -1
// for every other failure.
std::int32_t service_call_error_code(const ServiceCallError& error);

}  // namespace kestrine::api::service
