// kerrowin: asks the desktop application, over its helper pipe, for the launch's credential and
// prints the one reply line. Exactly one argument: the pipe endpoint.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "src/core/auth/kerrowin_client/kerrowin_helper_client.h"

namespace {

using vellumo::core::auth::HelperClientError;

int fail(HelperClientError error) {
  std::string line = "kerrowin failed: ";
  line += vellumo::core::auth::helper_client_error_name(error);
  line += '\n';
  std::fputs(line.c_str(), stderr);
  return 1;
}

bool write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (!vellumo::core::auth::is_valid_utf8(argv[i])) return fail(HelperClientError::InvalidArgs);
  }
  if (argc != 2) return fail(HelperClientError::InvalidArgs);
  auto endpoint = vellumo::core::auth::validate_pipe_endpoint(argv[1]);
  if (!endpoint) return fail(endpoint.error());
  auto line = vellumo::core::auth::mint_scoped_token(*endpoint);
  if (!line) return fail(line.error());
  if (!write_stdout(*line)) {
    std::fprintf(stderr, "kerrowin: failed printing to stdout: %s\n", std::strerror(errno));
    return 101;
  }
  return 0;
}
