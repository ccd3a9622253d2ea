// Feeds arbitrary bytes as a request address and as a redirect's location (split at the first
// newline) to the HTTP plug-in's address rules: only http and https addresses pass the table's
// scope, and a resolved redirect that passes is itself an allowed address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/http_scope.h"

namespace {

const std::vector<vellumo::gen::UrlPattern>& allowed() {
  static const std::vector<vellumo::gen::UrlPattern> patterns = [] {
    const vellumo::gen::ScopeValue entries[] = {{{"url", "https://*:*"}}, {{"url", "http://*:*"}}};
    return *vellumo::app::convert_http_scope(entries);
  }();
  return patterns;
}

bool plain_web_address(std::string_view url) {
  auto address = vellumo::gen::parse_page_address(url);
  return address && (address->scheme == "http" || address->scheme == "https");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::app;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(input.find('\n'), input.size());
  const std::string_view base = input.substr(0, split);
  const std::string_view location = split < input.size() ? input.substr(split + 1) : std::string_view();

  const std::span<const vellumo::gen::UrlPattern> none;
  if (http_scope_allows(allowed(), none, base) && !plain_web_address(base)) std::abort();
  if (http_scope_allows(allowed(), allowed(), base)) std::abort();  // a denied pattern always wins
  if (auto next = resolve_redirect(base, location)) {
    if (http_scope_allows(allowed(), none, *next) && !plain_web_address(*next)) std::abort();
  }
  return 0;
}
