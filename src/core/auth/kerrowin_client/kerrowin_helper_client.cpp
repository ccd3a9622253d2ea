/*
 * Performs one request and reply over the helper pipe and returns the reply line, or one error
 * kind for the step that failed. mint_scoped_token finds the socket for an endpoint and hands over
 * to mint_scoped_token_at, which connects, writes, reads up to the line feed and then insists on
 * the end of the stream. Nothing is kept between calls and nothing is retried.
 */
#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

#include <array>

#include "platform/pipe/pipe.h"

namespace vellumo::core::auth {

namespace pipe = platform::pipe;

// There is no default case, so a compiler with switch warnings can point out a new kind that lacks
// a name. A value outside the enumeration falls through to "InvalidResponse".
std::string_view helper_client_error_name(HelperClientError error) {
  switch (error) {
    case HelperClientError::UnsupportedPlatform: return "UnsupportedPlatform";
    case HelperClientError::InvalidArgs: return "InvalidArgs";
    case HelperClientError::InvalidEndpoint: return "InvalidEndpoint";
    case HelperClientError::ConnectFailed: return "ConnectFailed";
    case HelperClientError::WriteFailed: return "WriteFailed";
    case HelperClientError::ReadFailed: return "ReadFailed";
    case HelperClientError::ResponseTooLarge: return "ResponseTooLarge";
    case HelperClientError::ResponseUnterminated: return "ResponseUnterminated";
    case HelperClientError::InvalidResponse: return "InvalidResponse";
  }
  return "InvalidResponse";
}

std::expected<std::string, HelperClientError> validate_pipe_endpoint(std::string_view endpoint) {
  if (!pipe::is_valid_endpoint(endpoint)) return std::unexpected(HelperClientError::InvalidEndpoint);
  return std::string(endpoint);
}

std::expected<std::string, HelperClientError> mint_scoped_token_at(std::string_view endpoint,
                                                                   const std::filesystem::path& socket) {
  auto checked = validate_pipe_endpoint(endpoint);
  if (!checked) return std::unexpected(checked.error());

  // Each connect, write and read gets its own fresh two seconds, so the whole call can last longer
  // than that when the other side is slow.
  auto connection = pipe::connect_socket(socket, pipe::Clock::now() + kHelperStepDeadline);
  if (!connection) return std::unexpected(HelperClientError::ConnectFailed);
  const int fd = connection->get();

  if (!pipe::write_all(fd, kMintRequestLine, pipe::Clock::now() + kHelperStepDeadline)) {
    return std::unexpected(HelperClientError::WriteFailed);
  }

  std::array<char, kReplyReadBufferBytes> buffer{};
  std::string line;
  bool complete = false;
  while (!complete) {
    auto got = pipe::read_some(fd, buffer.data(), buffer.size(), pipe::Clock::now() + kHelperStepDeadline);
    if (!got) return std::unexpected(HelperClientError::ReadFailed);
    // The stream ended before a line feed came, whether or not part of a reply had arrived.
    if (*got == 0) return std::unexpected(HelperClientError::ResponseUnterminated);
    for (std::size_t i = 0; i < *got; ++i) {
      line.push_back(buffer[i]);
      // The line feed counts towards the limit: 4095 bytes plus the line feed pass, while a 4097th
      // byte is refused even if it is the line feed.
      if (line.size() > kReplyLineLimit) return std::unexpected(HelperClientError::ResponseTooLarge);
      if (buffer[i] == '\n') {
        // The line feed must be the last byte of its read; anything behind it means more than one
        // line was sent.
        if (i + 1 != *got) return std::unexpected(HelperClientError::InvalidResponse);
        complete = true;
      }
    }
  }

  // Bytes may also arrive after the read that held the line feed, so one more read has to report
  // the end of the stream. A timeout here means the other side kept the connection open, which
  // counts as a bad reply and not as a failed read.
  char extra = 0;
  auto tail = pipe::read_some(fd, &extra, kEndOfStreamReadBytes, pipe::Clock::now() + kHelperStepDeadline);
  if (!tail) {
    return std::unexpected(tail.error() == pipe::IoFailure::timed_out ? HelperClientError::InvalidResponse
                                                                      : HelperClientError::ReadFailed);
  }
  if (*tail != 0) return std::unexpected(HelperClientError::InvalidResponse);
  // Checked on the whole line, since a multi-byte character may be split between two reads.
  if (!is_valid_utf8(line)) return std::unexpected(HelperClientError::InvalidResponse);
  return line;
}

// mint_scoped_token_at checks the endpoint again because it can be called directly. An endpoint
// that is well formed but yields no socket path counts as ConnectFailed.
std::expected<std::string, HelperClientError> mint_scoped_token(std::string_view endpoint) {
  auto checked = validate_pipe_endpoint(endpoint);
  if (!checked) return std::unexpected(checked.error());
  auto socket = pipe::socket_path(*checked);
  if (!socket) return std::unexpected(HelperClientError::ConnectFailed);
  return mint_scoped_token_at(*checked, *socket);
}

}  // namespace vellumo::core::auth
