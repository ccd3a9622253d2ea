// Feeds arbitrary bytes to the response-body redactor: the result never exceeds its limit, a
// UTF-8 body stays UTF-8, and the scan's work stays linear in the body's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text/utf8.h"
#include "src/core/auth/response_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t examined = 0;
  const auto result = vellumo::core::auth::detail::redact_response_body_counted(body, &examined);
  if (result.size() > vellumo::core::auth::kRedactedBodyLimit) std::abort();
  if (examined > 16 * size + 64) std::abort();
  if (vellumo::common::text::is_valid_utf8(body) && !vellumo::common::text::is_valid_utf8(result)) std::abort();
  return 0;
}
