// The readers of Blender's printed output on arbitrary bytes: they never crash, a listed
// repository's module is an identifier, and the tail and excerpt stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text/utf8.h"
#include "src/core/blender/installer/blender_installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumo::core::blender::installer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto repositories = parse_repo_list(text)) {
    for (const ListedRepository& repository : *repositories) {
      if (!is_module_identifier(repository.module) || !repository.directory) __builtin_trap();
    }
    (void)choose_listed_repository(*repositories);
  }
  const std::string redacted = redact_paths(text);
  if (!vellumo::common::text::is_valid_utf8(redacted)) __builtin_trap();
  std::size_t characters = 0;
  vellumo::common::text::for_each_code_point(output_tail(text, text), [&](char32_t) { return ++characters, true; });
  if (characters > 2004) __builtin_trap();
  characters = 0;
  vellumo::common::text::for_each_code_point(output_excerpt(text), [&](char32_t) { return ++characters, true; });
  if (characters > 400) __builtin_trap();
  (void)cli_signature_of(text, "user_default", fs::path("/tmp/vellumo-blender-AbC123/vellumo.zip"));
  (void)child_status_of(text);
  (void)classify_install_error(text);
  return 0;
}
