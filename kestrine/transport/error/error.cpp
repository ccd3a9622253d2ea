#include "kestrine/transport/error/error.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

namespace kestrine::transport {

using namespace error_set;

TransportError transport_error_disconnected(std::source_location site) {
  return TransportError::make(Disconnected{}, site);
}
TransportError transport_error_slow_down(std::source_location site) {
  return TransportError::make(SlowDown{}, site);
}
TransportError transport_error_not_authorized(std::source_location site) {
  return TransportError::make(NotAuthorized{}, site);
}
TransportError transport_error_not_authenticated(std::source_location site) {
  return TransportError::make(NotAuthenticated{}, site);
}
TransportError transport_error_maintenance(std::source_location site) {
  return TransportError::make(Maintenance{}, site);
}
TransportError transport_error_not_found(std::source_location site) {
  return TransportError::make(NotFound{}, site);
}
TransportError transport_error_address_not_found(base::Address address, std::source_location site) {
  return TransportError::make(AddressNotFound{address}, site);
}
TransportError transport_error_not_supported(std::string operation, std::source_location site) {
  return TransportError::make(NotSupported{std::move(operation)}, site);
}
TransportError transport_error_oversized(std::string context, std::source_location site) {
  return TransportError::make(Oversized{std::move(context)}, site);
}

std::string_view RemoteStatus::code_name(int code) {
  static constexpr std::array<std::string_view, 17> names = {
      "OK",          "CANCELLED",         "UNKNOWN",   "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED",     "INTERNAL",  "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED"};
  if (code < 0 || code >= static_cast<int>(names.size())) {
    return "CODE";
  }
  return names[static_cast<std::size_t>(code)];
}

std::string RemoteStatus::to_string() const {
  std::string name(code_name(code));
  if (name == "CODE") {
    name = fmt::format("CODE({})", code);
  }
  return fmt::format("status: {}, message: {}, details: [{} bytes]", name, base::debug_quoted(message),
                     details.size());
}

namespace {

// The status itself as the source of an Internal.
class StatusError final : public ErrorObject {
 public:
  explicit StatusError(RemoteStatus status) : status_(std::move(status)) {}
  std::string display() const override { return status_.to_string(); }
  std::string debug() const override { return "Status(" + status_.to_string() + ")"; }
  std::type_index type() const override { return typeid(RemoteStatus); }

 private:
  RemoteStatus status_;
};

}  // namespace

TransportError transport_error_from_status(RemoteStatus status, std::source_location site) {
  using namespace status_code;
  switch (status.code) {
    case UNKNOWN:
    case UNAVAILABLE:
      return TransportError::make(Disconnected{}, site);
    case PERMISSION_DENIED:
      return TransportError::make(NotAuthorized{}, site);
    case NOT_FOUND:
      return TransportError::make(NotFound{}, site);
    case RESOURCE_EXHAUSTED:
      return TransportError::make(SlowDown{}, site);
    case FAILED_PRECONDITION:
      if (status.details.size() == sizeof(base::Address)) {
        base::Address address;
        std::memcpy(&address, status.details.data(), sizeof(address));
        return TransportError::make(AddressNotFound{address}, site);
      } else {
        Trace trace = new_trace();
        push_trace_location(trace, Location::with_context(site, REMOTE_REJECTED_CONTEXT));
        SharedError source = std::make_shared<const StatusError>(std::move(status));
        return TransportError(Traced<Internal>{Internal{std::move(source)}, std::move(trace)});
      }
    case OUT_OF_RANGE:
      return TransportError::make(Oversized{std::move(status.message)}, site);
    case UNIMPLEMENTED:
      return TransportError::make(NotSupported{std::move(status.message)}, site);
    default:
      return transport_error_internal(status.to_string(), site);
  }
}

namespace {
template <class Target, class Source>
Target convert_by_kind(Source&& value) {
  DynTraced dynamic = convert_error_variant(std::forward<Source>(value));
  Classified<Target> classified = classify_error<Target>(std::move(dynamic));
  if (auto* claimed = std::get_if<Target>(&classified)) {
    return std::move(*claimed);
  }
  return traced_into_internal<Target>(std::move(std::get<DynTraced>(classified)));
}
}  // namespace

AuthError to_auth_error(TransportError error) { return convert_by_kind<AuthError>(std::move(error)); }

TransportError to_transport_error(AuthError error) { return convert_by_kind<TransportError>(std::move(error)); }

TransportError push_transport_context(TransportError error, std::string_view message, std::source_location site) {
  return convert_error_with_location<TransportError>(std::move(error), Location::with_context(site, message));
}

std::string QuicCommandError::to_string() const {
  switch (kind) {
    case Kind::StreamOpen:
      return "Failed to open bidirectional stream";
    case Kind::ClientMessageTooBig:
      return "The client did not send the message because it is larger than the agreed chunk size";
    case Kind::WriteChunks:
      return "Failed to write chunks to stream";
    case Kind::ReadChunks:
      return "Failed to read chunks from stream";
    case Kind::ServerError:
      return fmt::format("Server returned error code {}", code);
    case Kind::Write:
      return "Failed writing command to stream";
    case Kind::Read:
      return "Failed reading response from stream";
    case Kind::CrytpoError:
      return "A cryptography error has occurred that cannot be retried";
    case Kind::InvalidResponse:
      return "Server sent an invalid response: " + header;
    case Kind::UnexpectedCommand:
      return "Server sent an unexpected response, command not pending: " + header;
    case Kind::Terminated:
      return "Connection terminated";
    case Kind::Permit:
      return "Failed to acquire command permit";
    case Kind::SlowDown:
      return "Slow down";
    case Kind::NotAuthorized:
      return "Not authorized";
    case Kind::NotFound:
      return "Not found";
    case Kind::Oversized:
      return "Oversized fragment rejected by server";
    case Kind::NoReply:
      return "The server sent no reply in time";
  }
  return "Connection terminated";
}

std::string_view quic_command_error_name(QuicCommandError::Kind kind) {
  using K = QuicCommandError::Kind;
  switch (kind) {
    case K::StreamOpen: return "StreamOpen";
    case K::ClientMessageTooBig: return "ClientMessageTooBig";
    case K::WriteChunks: return "WriteChunks";
    case K::ReadChunks: return "ReadChunks";
    case K::ServerError: return "ServerError";
    case K::Write: return "Write";
    case K::Read: return "Read";
    case K::CrytpoError: return "CrytpoError";
    case K::InvalidResponse: return "InvalidResponse";
    case K::UnexpectedCommand: return "UnexpectedCommand";
    case K::Terminated: return "Terminated";
    case K::Permit: return "Permit";
    case K::SlowDown: return "SlowDown";
    case K::NotAuthorized: return "NotAuthorized";
    case K::NotFound: return "NotFound";
    case K::Oversized: return "Oversized";
    case K::NoReply: return "NoReply";
  }
  return "";
}

std::string QuicCommandError::debug() const {
  switch (kind) {
    case Kind::ServerError: return fmt::format("ServerError({})", code);
    case Kind::InvalidResponse:
    case Kind::UnexpectedCommand: return fmt::format("{}({})", quic_command_error_name(kind), header);
    default: return std::string(quic_command_error_name(kind));
  }
}

QuicCommandError quic_command_error_from_status(std::uint32_t code) {
  using K = QuicCommandError::Kind;
  switch (code) {
    case 2:
      return QuicCommandError{K::NotAuthorized, 0, {}};
    case 4:
      return QuicCommandError{K::NotFound, 0, {}};
    case 5:
      return QuicCommandError{K::Oversized, 0, {}};
    case 100:
      return QuicCommandError{K::SlowDown, 0, {}};
    default:
      return QuicCommandError{K::ServerError, code, {}};
  }
}

}  // namespace kestrine::transport
