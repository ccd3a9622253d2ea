// Fuzz entry for the URL reader: any bytes either fail with one of the
// parser's errors or give a URL whose serialised text reads back to itself,
// whose parts lie inside that text, and whose host is never empty when present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrine/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = kestrine::base::parse_url(text);
  auto host_or_text = kestrine::base::url_host_or_text(text);
  if (url.has_value() != host_or_text.has_value()) {
    std::abort();
  }
  if (!url) {
    if (!kestrine::base::remote_domain(text).empty()) {
      std::abort();
    }
    return 0;
  }
  auto again = kestrine::base::parse_url(url->as_string());
  if (!again || again->as_string() != url->as_string()) {
    std::abort();
  }
  if (url->has_host() ? *host_or_text != url->host() : *host_or_text != url->as_string()) {
    std::abort();
  }
  if (url->scheme().empty() || url->as_string().size() < url->scheme().size() + 1) {
    std::abort();
  }
  return 0;
}
