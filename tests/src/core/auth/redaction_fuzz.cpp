// Feeds arbitrary bytes to the response-body redactor: the result never exceeds its limit, a
// UTF-8 body stays UTF-8, and the scan's work stays linear in the body's length. The same bytes
// as an error page, in UTF-8 and in UTF-16, after a header's name cell and a planted value: the
// answer stays within its limit and valid UTF-8, and never shows the value; nor does it under a
// server variable's cell or in a column under a header row, nor in UTF-16 without its mark.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/utf8.h"
#include "src/core/auth/error_page.h"
#include "src/core/auth/response_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t examined = 0;
  const auto result = vellumo::core::auth::detail::redact_response_body_counted(body, &examined);
  if (result.size() > vellumo::core::auth::kRedactedBodyLimit) std::abort();
  if (examined > 16 * size + 64) std::abort();
  if (vellumo::common::text::is_valid_utf8(body) && !vellumo::common::text::is_valid_utf8(result)) std::abort();
  if (size > 64 * 1024) return 0;
  const std::string page = vellumo::core::auth::redact_error_page(body);
  if (page.size() > vellumo::core::auth::kRedactedBodyLimit + 64) std::abort();
  if (vellumo::common::text::is_valid_utf8(body) && !vellumo::common::text::is_valid_utf8(page)) std::abort();
  const std::string planted = "<tr><th>X-Api-Key</th><td>zqPLANTq" + std::string(body) + "</td></tr>";
  std::string wide = "\xFF\xFE";
  for (const char c : planted) (wide += c) += '\0';
  // The same value under a server variable's cell, and in a column under a header row, the page
  // in UTF-16 without its mark and with an ideographic blank (U+3000) first.
  const std::string server = "<tr><td>$_SERVER['HTTP_X_API_KEY']</td><td>zqPLANTq" + std::string(body) + "</td></tr>";
  const std::string columns = "<table><tr><th>Host</th><th>Authorization&nbsp;:</th></tr><tr><td>h</td><td>zqPLANTq" +
                              std::string(body) + "</td></tr></table>";
  std::string bare = std::string("\0\x30", 2);
  for (const char c : columns) (bare += c) += '\0';
  for (const auto& text : {planted, wide, server, columns, bare}) {
    std::string out = vellumo::core::auth::redact_error_page(text);
    std::erase(out, '\0');
    if (out.find("zqPLA") != std::string::npos || out.find("PLANTq") != std::string::npos) std::abort();
    if (!vellumo::common::text::is_valid_utf8(out) && (text == wide || text == bare)) std::abort();
  }
  return 0;
}
