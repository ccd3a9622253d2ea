// The helper's side of the scoped-token pipe: one request line, one reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text/utf8.h"

namespace vellumo::core::auth {

// The kinds in their declaration order; the kind's name is all the program ever shows of one.
enum class HelperClientError {
  UnsupportedPlatform,  // never reported here: this platform has the transport
  InvalidArgs,
  InvalidEndpoint,
  ConnectFailed,
  WriteFailed,
  ReadFailed,
  ResponseTooLarge,
  ResponseUnterminated,
  InvalidResponse,
};

std::string_view helper_client_error_name(HelperClientError error);

inline constexpr std::string_view kMintRequestLine = "{\"method\":\"mint\"}\n";
inline constexpr std::chrono::seconds kHelperStepDeadline{2};
inline constexpr std::size_t kReplyReadBufferBytes = 256;
inline constexpr std::size_t kReplyLineLimit = 4096;
inline constexpr std::size_t kEndOfStreamReadBytes = 1;

// An owned copy of the endpoint, or InvalidEndpoint.
std::expected<std::string, HelperClientError> validate_pipe_endpoint(std::string_view endpoint);

using common::text::is_valid_utf8;

// Connects to the endpoint's socket, sends the mint request and returns the reply line (line
// feed included).
std::expected<std::string, HelperClientError> mint_scoped_token(std::string_view endpoint);
// The same against an explicit socket path (the endpoint is still checked).
std::expected<std::string, HelperClientError> mint_scoped_token_at(std::string_view endpoint,
                                                                   const std::filesystem::path& socket);

}  // namespace vellumo::core::auth
