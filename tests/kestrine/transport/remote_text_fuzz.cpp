// Fuzz entry for the texts the transport reads from configuration and peers:
// the first byte picks the reader, the rest is its input. Remote URL to gRPC
// endpoint (with and without a port override), auth URL normalisation, the
// redaction of user information, keep-alive settings and metadata values.
// Each answer is checked against what the reader promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestrine/transport/auth/vesk_auth/vesk_auth.h"
#include "kestrine/transport/grpc/metadata.h"
#include "kestrine/transport/grpc/settings.h"
#include "common/url/url.h"

namespace {

const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;

// A broken promise prints the input (hexadecimal) before it stops the run.
void require(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "promise at line %d broken by input:", line);
  for (std::size_t i = 0; i < current_size; ++i) std::fprintf(stderr, " %02x", current_data[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  using namespace kestrine::transport;
  current_data = data;
  current_size = size;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
    case 1: {
      std::optional<std::string_view> port;
      std::string_view remote = text;
      if (data[0] % 5 == 1) {
        const std::size_t split = text.find('\n');
        port = text.substr(0, split);
        remote = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
      }
      auto endpoint = grpc::grpc_endpoint(remote, port);
      if (endpoint) {
        require(endpoint->text.starts_with(endpoint->tls ? "https://" : "http://"));
        require(!endpoint->host.empty());
        require(endpoint->text.find('@') == std::string::npos);
      } else {
        require(endpoint.error().display().starts_with("remote "));
      }
      break;
    }
    case 2: {
      const std::string normalized = auth::normalize_auth_url(text);
      require(normalized.starts_with("https://") || normalized.starts_with("http://"));
      require(auth::normalize_auth_url(normalized) == normalized);
      break;
    }
    case 3: {
      const std::string shown = grpc::redacted_remote(text);
      require(grpc::redacted_remote(shown) == shown);
      // No user-info is left to show.
      require(vellumo::common::url::without_user_info(shown) == shown);
      const auto seconds = grpc::keep_alive_setting(text, std::chrono::seconds(30));
      require(seconds.count() >= 0);
      break;
    }
    case 4: {
      grpc::CallMetadata metadata;
      auto set = grpc::set_authorization(metadata, text);
      if (set && !text.empty()) {
        require(grpc::is_ascii_metadata_value(*metadata.find("authorization")));
      }
      break;
    }
  }
  return 0;
}
