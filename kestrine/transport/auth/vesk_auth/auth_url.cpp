#include <cctype>
#include <string>
#include <string_view>

#include "kestrine/base/types.h"
#include "kestrine/base/url.h"
#include "kestrine/transport/auth/vesk_auth/vesk_auth.h"

namespace kestrine::transport::auth {

namespace {

bool is_loopback_host(std::string_view host) {
  if (host == "[::1]") {
    return true;
  }
  if (host.size() == 9) {
    std::string lowered(host);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "localhost") {
      return true;
    }
  }
  // The parser writes an IPv4 host as four decimal parts.
  if (!host.starts_with("127.")) {
    return false;
  }
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

bool has_user_information(std::string_view text) {
  const std::size_t start = text.find("://");
  if (start == std::string_view::npos) {
    return false;
  }
  std::string_view rest = text.substr(start + 3);
  const std::size_t end = rest.find_first_of("/?#");
  return rest.substr(0, end).find('@') != std::string_view::npos;
}

}  // namespace

std::string normalize_auth_url(std::string_view auth_url) {
  const std::size_t split = auth_url.find("://");
  if (split == std::string_view::npos) {
    return "https://" + std::string(auth_url);
  }
  const std::string_view scheme = auth_url.substr(0, split);
  if (scheme == "https") {
    return std::string(auth_url);
  }
  if (scheme == "http") {
    auto parsed = base::parse_url(auth_url);
    if (parsed && parsed->scheme() == "http" && !has_user_information(auth_url) && is_loopback_host(parsed->host())) {
      return std::string(auth_url);
    }
  }
  return "https://" + std::string(auth_url.substr(split + 3));
}

std::string repository_resource_name(const RepositoryId& id) { return "quorvil-" + base::fmt_hex(id); }

}  // namespace kestrine::transport::auth
