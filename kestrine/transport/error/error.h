// The transport's errors: the constructors of TransportError's kinds, the
// authentication exchange's own set of the same kinds (AuthError), the mapping
// of a remote call's status onto the kinds, the failures of one QUIC storage
// command, and the call-site wrappers that add a context message on the way up.
#pragma once

#include <cstdint>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kestrine/base/types.h"
#include "kestrine/error-set/error_set.h"
#include "kestrine/error-set/sets.h"
#include "kestrine/error-set/wrappers.h"

namespace kestrine::transport {

using error_set::TransportError;

struct AuthErrorTag {
  static constexpr std::string_view name = "AuthError";
};
// The exchange's set: the authentication kinds first, then the transport's own
// in their order. A value passes to and from TransportError by kind.
using AuthError = error_set::ErrorSet<AuthErrorTag, error_set::NotAuthenticated, error_set::NotAuthorized,
                                      error_set::Disconnected, error_set::SlowDown, error_set::Maintenance,
                                      error_set::NotFound, error_set::AddressNotFound, error_set::NoRemote,
                                      error_set::NotSupported, error_set::Oversized, error_set::Internal>;

template <class T>
using TransportOutcome = std::expected<T, TransportError>;
template <class T>
using AuthOutcome = std::expected<T, AuthError>;

// Each starts a new trace holding the caller's location.
TransportError transport_error_disconnected(std::source_location site = std::source_location::current());
TransportError transport_error_slow_down(std::source_location site = std::source_location::current());
TransportError transport_error_not_authorized(std::source_location site = std::source_location::current());
TransportError transport_error_not_authenticated(std::source_location site = std::source_location::current());
TransportError transport_error_maintenance(std::source_location site = std::source_location::current());
TransportError transport_error_not_found(std::source_location site = std::source_location::current());
TransportError transport_error_address_not_found(base::Address address,
                                                 std::source_location site = std::source_location::current());
TransportError transport_error_not_supported(std::string operation,
                                             std::source_location site = std::source_location::current());
TransportError transport_error_oversized(std::string context,
                                         std::source_location site = std::source_location::current());
using error_set::transport_error_internal;
using error_set::transport_error_no_remote;

// A remote call's failure status as the gRPC library reports it: the canonical
// code, the message and the binary details.
struct RemoteStatus {
  int code = 0;
  std::string message;
  std::string details;

  // The canonical code's name ("UNAVAILABLE"; "CODE(n)" outside 0..16).
  static std::string_view code_name(int code);
  // "status: UNAVAILABLE, message: \"...\", details: [N bytes]".
  std::string to_string() const;
};

namespace status_code {
inline constexpr int OK = 0;
inline constexpr int CANCELLED = 1;
inline constexpr int UNKNOWN = 2;
inline constexpr int INVALID_ARGUMENT = 3;
inline constexpr int DEADLINE_EXCEEDED = 4;
inline constexpr int NOT_FOUND = 5;
inline constexpr int ALREADY_EXISTS = 6;
inline constexpr int PERMISSION_DENIED = 7;
inline constexpr int RESOURCE_EXHAUSTED = 8;
inline constexpr int FAILED_PRECONDITION = 9;
inline constexpr int ABORTED = 10;
inline constexpr int OUT_OF_RANGE = 11;
inline constexpr int UNIMPLEMENTED = 12;
inline constexpr int INTERNAL = 13;
inline constexpr int UNAVAILABLE = 14;
inline constexpr int DATA_LOSS = 15;
inline constexpr int UNAUTHENTICATED = 16;
}  // namespace status_code

inline constexpr std::string_view REMOTE_REJECTED_CONTEXT = "remote rejected the request";

// UNKNOWN, UNAVAILABLE: Disconnected; PERMISSION_DENIED: NotAuthorized;
// NOT_FOUND: NotFound; RESOURCE_EXHAUSTED: SlowDown; FAILED_PRECONDITION with
// 48 bytes of details: AddressNotFound of those bytes, with other details:
// Internal "remote rejected the request" over the status; OUT_OF_RANGE:
// Oversized (the message); UNIMPLEMENTED: NotSupported (the message); any other
// code: Internal holding the status's text.
TransportError transport_error_from_status(RemoteStatus status,
                                           std::source_location site = std::source_location::current());

// Between the two sets, kind, payload and trace unchanged.
AuthError to_auth_error(TransportError error);
TransportError to_transport_error(AuthError error);

// The fixed-message wrapper: the error moves into the caller's set (`Target`)
// by kind and gains the caller's location with the message.
template <class Target, class T, class Source>
std::expected<T, Target> with_transport_context(std::expected<T, Source>&& result, std::string_view message,
                                                std::source_location site = std::source_location::current()) {
  return error_set::with_context<Target>(std::move(result), message, site);
}

// The formatting wrapper: a foreign failure becomes Internal with the failure
// as its source and the formatted message on the caller's location.
template <class E, class... Args>
TransportError transport_error_with_context(E failure, error_set::ContextTemplate context, const Args&... args) {
  std::string message = error_set::detail::fill_template(context.text, {error_set::display_arg(args)...});
  return TransportError(error_set::foreign_into_internal(std::move(failure), message, context.site));
}

// A TransportError gains the caller's location with a context message; the
// kind stays (Internal shows the message in its display).
TransportError push_transport_context(TransportError error, std::string_view message,
                                      std::source_location site = std::source_location::current());

// ---------------------------------------------------------------------------
// The failures of one storage command on a QUIC stream.
struct QuicCommandError {
  enum class Kind {
    StreamOpen,
    ClientMessageTooBig,
    WriteChunks,
    ReadChunks,
    ServerError,
    Write,
    Read,
    CrytpoError,
    InvalidResponse,
    UnexpectedCommand,
    Terminated,
    Permit,
    SlowDown,
    NotAuthorized,
    NotFound,
    Oversized,
    NoReply,
  };
  Kind kind = Kind::Terminated;
  std::uint32_t code = 0;  // ServerError
  std::string header;      // InvalidResponse, UnexpectedCommand: the header's debug form

  static QuicCommandError of(Kind kind) { return QuicCommandError{kind, 0, {}}; }
  static QuicCommandError server_error(std::uint32_t code) { return QuicCommandError{Kind::ServerError, code, {}}; }

  std::string to_string() const;
  std::string display() const { return to_string(); }
  // The kind's name, with the code or the header where it has one: "ServerError(101)".
  std::string debug() const;
  friend bool operator==(const QuicCommandError&, const QuicCommandError&) = default;
};

// The kind's name as written in the enumeration ("CrytpoError" included).
std::string_view quic_command_error_name(QuicCommandError::Kind kind);

// 2 NotAuthorized, 4 NotFound, 5 Oversized, 100 SlowDown; any other code
// ServerError holding it.
QuicCommandError quic_command_error_from_status(std::uint32_t code);

}  // namespace kestrine::transport
