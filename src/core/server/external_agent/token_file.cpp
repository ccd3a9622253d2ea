/*
 * Keeps the external agent token in a file under the app data folder and checks what a request
 * presents. Loading, rotating and deleting derive the same path from that folder, and loading and
 * rotating share one generator and one writer. Reading reports every problem as "no token", which
 * makes loading generate and store a new one.
 */
#include <sodium.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "common/os_error/os_error.h"
#include "common/text/ascii.h"
#include "src/core/fs_atomic/fs_atomic.h"
#include "src/core/server/external_agent/external_agent.h"

namespace vellumo::core::server::external_agent {

namespace fs = std::filesystem;

fs::path external_agent_token_path(const fs::path& app_data_folder) { return app_data_folder / kTokenFileName; }

fs::path external_agent_connections_path(const fs::path& app_data_folder) {
  return app_data_folder / kConnectionsFileName;
}

std::optional<std::string> read_external_agent_token(const fs::path& path) {
  // With O_NOFOLLOW a symlink in the file's place fails to open and so reads as no token.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[1024];
  bool failed = false;
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; it is simply tried again.
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // An oversized file is rejected whole, never cut to a shorter token. The check follows the
    // append, so content can pass the limit by at most one buffer.
    if (content.size() > kTokenFileReadLimit) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  const std::string_view trimmed = common::text::trim(content);
  // A file holding only whitespace counts as having no token.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> write_external_agent_token(const fs::path& path, std::string_view token) {
  std::error_code error;
  // A bare file name has no parent, and creating an empty path would be an error.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(common::os_error_text(error));
  fs_atomic::WriteOptions options;
  // Only the owner may read or write the file.
  options.mode = 0600;
  auto written = fs_atomic::write_file_atomic(path, token, options);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::string generate_external_agent_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The generator is seeded by the system; a failure here is not recoverable.
    randombytes_buf(bytes, sizeof bytes);
  }
  std::string text;
  text.reserve(64);
  // Two digits per byte, zero-padded: 10 becomes "0a", so 32 bytes always give 64 characters.
  for (unsigned char byte : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", byte);
  return text;
}

std::expected<std::string, std::string> load_or_create_external_agent_token(const fs::path& app_data_folder) {
  const fs::path path = external_agent_token_path(app_data_folder);
  // An existing token is returned unchanged; a missing, unreadable, oversized or blank file leads
  // to a new one being written over that path.
  if (auto token = read_external_agent_token(path)) return *token;
  std::string token = generate_external_agent_token();
  if (auto written = write_external_agent_token(path, token); !written) return std::unexpected(written.error());
  return token;
}

std::expected<std::string, std::string> rotate_external_agent_token(const fs::path& app_data_folder) {
  std::string token = generate_external_agent_token();
  // The new token is returned only once it is stored, so a caller never holds one that the file
  // lacks.
  if (auto written = write_external_agent_token(external_agent_token_path(app_data_folder), token); !written)
    return std::unexpected(written.error());
  return token;
}

std::expected<void, std::error_code> delete_external_agent_token(const fs::path& app_data_folder) {
  // ENOENT is success: the file is gone either way, and deleting twice is harmless.
  if (::unlink(external_agent_token_path(app_data_folder).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(common::last_os_error());
  return {};
}

bool constant_time_eq(std::string_view stored, const std::optional<std::string>& presented) {
  // sodium_memcmp takes a single length for both buffers, so the sizes must match before it runs.
  if (!presented || presented->size() != stored.size()) return false;
  if (stored.empty()) return true;
  return sodium_memcmp(stored.data(), presented->data(), stored.size()) == 0;
}

std::optional<std::string> bearer_token_of(const Headers& headers) {
  auto value = headers.find("authorization");
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // Accepts printable ASCII and tab. The cast matters where char is signed: byte 0xe9 would
    // otherwise compare as a negative number.
    if (!((u >= 0x20 && u <= 0x7e) || u == '\t')) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!value->starts_with(kScheme)) return std::nullopt;
  // Drops the seven characters of the scheme and its space, so "Bearer abc" yields "abc"; the rest
  // is not trimmed.
  return std::string(value->substr(kScheme.size()));
}

}  // namespace vellumo::core::server::external_agent
