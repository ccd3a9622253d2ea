// Feeds arbitrary bytes to the repository URL split and the repository name
// rule. The first byte chooses local-only; a split that succeeds gives a name
// that is not empty and has no '/' at either end, and a remote that is empty
// only for a local-only text without "://"; a name the rule accepts holds
// only the allowed bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/revision/local_repository/local_repository.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool local_only = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = kestrine::revision::local_repository::parse_repository_url(text, local_only);
  const bool has_scheme = text.find("://") != std::string_view::npos;
  if (parsed) {
    if (local_only && !has_scheme) {
      if (!parsed->remote.empty() || parsed->name != text) std::abort();
    } else {
      if (parsed->name.empty() || parsed->name.front() == '/' || parsed->name.back() == '/') std::abort();
      if (parsed->remote.find("://") == std::string::npos) std::abort();
    }
  }
  if (kestrine::revision::repository::valid_repository_name(text)) {
    if (text.empty() || text.size() > 1000) std::abort();
    for (char c : text) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-' || c == '/';
      if (!allowed) std::abort();
    }
  }
  return 0;
}
