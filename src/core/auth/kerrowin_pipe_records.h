// The records and checks shared by the helper pipe's listener, its start and stop, the caller
// facts and the caller verification.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellumo::core::auth {

enum class PipeErrorKind : std::uint8_t {
  InvalidRequest = 0,
  InvalidEndpoint = 1,
  InvalidRuntimeDir = 2,
  InvalidPeer = 3,
  InvalidVudodProcessBinding = 4,
  InvalidBrokerCaller = 5,
  TransportIo = 6,
};
std::string_view pipe_error_kind_name(PipeErrorKind kind);

inline constexpr std::size_t kPipeErrorDetailLimit = 600;
inline constexpr std::size_t kFactTextMaxBytes = 128;
inline constexpr std::string_view kPipeNamespacePrefix = "\\\\.\\pipe\\";

struct PipeError {
  PipeErrorKind kind = PipeErrorKind::InvalidRequest;
  std::optional<std::string> detail;
  // The kind's name, then ": " and the detail when there is one.
  std::string text() const;
};

PipeError pipe_error(PipeErrorKind kind);
// The detail is cut at the first character boundary at or after byte 600.
PipeError pipe_error_with_detail(PipeErrorKind kind, std::string_view detail);

struct ListenerFacts {
  std::string user;
  std::string session;
};
struct ProcessFacts {
  std::string start_time;
  std::string session;
  std::uint32_t pid = 0;
  bool operator==(const ProcessFacts&) const = default;
};
struct HelperObservation {
  std::string image_path;
  std::string user;
  std::string session;
  std::optional<ProcessFacts> ancestor;
};

std::expected<std::string, PipeError> validate_fact_text(std::string_view text, PipeErrorKind kind);
std::expected<ListenerFacts, PipeError> make_listener_facts(std::string_view user, std::string_view session);
std::expected<ProcessFacts, PipeError> make_process_facts(std::uint32_t pid, std::string_view start_time,
                                                          std::string_view session);
std::expected<HelperObservation, PipeError> make_helper_observation(std::string image_path, std::string_view user,
                                                                    std::string_view session,
                                                                    std::optional<ProcessFacts> ancestor);

// The path unchanged when it is "\\.\pipe\vellumo-kerrowin-" followed by 1 to 96 ASCII letters,
// digits, "-" or "_" (the helper client's rule); else `InvalidEndpoint`.
std::expected<std::string, PipeError> validate_listener_endpoint(std::string_view path);
std::expected<std::string, PipeError> normalize_pipe_path(std::string_view name);
// An absolute path without ".." whose file name, ASCII lower-cased without trailing ".exe",
// is "kerrowin".
bool check_helper_command_path(std::string_view path);
// Paths compared component by component ("\" and "/" alike, "." ignored, case counts).
bool same_path_components(std::string_view a, std::string_view b);

// True for U+0000–U+001F and U+007F–U+009F.
bool is_control_code_point(std::uint32_t cp);

}  // namespace vellumo::core::auth
