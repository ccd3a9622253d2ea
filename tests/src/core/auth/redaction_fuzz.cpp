// Feeds arbitrary bytes to the response-body redactor: the result never exceeds its limit nor holds
// a NUL, a UTF-8 body stays UTF-8, and the scan's work stays linear in the body's length. The same
// bytes as an error page, in UTF-8 and in UTF-16, after a header's name cell and a planted value:
// the answer stays within its limit and valid UTF-8, and never shows the value; nor does it under a
// server variable's cell or in a column under a header row, nor in UTF-16 without its mark (also
// opening with characters whose bytes show no order, read by the charset its Content-Type names,
// the bytes' first line being that Content-Type). An error page's answer, as given, holds no NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "common/text/utf8.h"
#include "src/core/auth/error_page.h"
#include "src/core/auth/response_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::size_t examined = 0;
  const auto result = vellumo::core::auth::detail::redact_response_body_counted(body, &examined);
  if (result.size() > vellumo::core::auth::kRedactedBodyLimit || result.find('\0') != std::string::npos) std::abort();
  if (examined > 16 * size + 64) std::abort();
  if (vellumo::common::text::is_valid_utf8(body) && !vellumo::common::text::is_valid_utf8(result)) std::abort();
  if (size > 64 * 1024) return 0;
  const std::string page = vellumo::core::auth::redact_error_page(body);
  if (page.size() > vellumo::core::auth::kRedactedBodyLimit + 64) std::abort();
  if (page.find('\0') != std::string::npos) std::abort();
  // The bytes' first line as the page's Content-Type, the rest as the page.
  const std::size_t line_end = body.find('\n');
  const std::string_view content_type = body.substr(0, line_end == std::string_view::npos ? 0 : line_end);
  const std::string labelled = vellumo::core::auth::redact_error_page(body.substr(content_type.size()), content_type);
  if (labelled.size() > vellumo::core::auth::kRedactedBodyLimit + 64 || labelled.find('\0') != std::string::npos) std::abort();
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
  // 48 characters U+4E2D (bytes 2D 4E) first: only the charset tells the order.
  std::string unordered;
  for (int i = 0; i < 48; ++i) unordered += "\x2D\x4E";
  for (const char c : columns) (unordered += c) += '\0';
  const std::pair<std::string, std::string_view> pages[] = {
      {planted, ""}, {wide, ""}, {server, ""}, {columns, ""}, {bare, ""}, {unordered, "text/html; charset=\"UTF-16\""}};
  // Bytes that write the planted value themselves (NULs left out, as the page's reading leaves
  // them) can show it in a cell of their own.
  std::string flat(body);
  std::erase(flat, '\0');
  const bool writes_planted = flat.find("zqPLA") != std::string::npos || flat.find("PLANTq") != std::string::npos;
  for (const auto& [text, type] : pages) {
    const std::string out = vellumo::core::auth::redact_error_page(text, type);
    if (out.find('\0') != std::string::npos) std::abort();
    if (!writes_planted && (out.find("zqPLA") != std::string::npos || out.find("PLANTq") != std::string::npos)) std::abort();
    if (!vellumo::common::text::is_valid_utf8(out) && (text == wide || text == bare || text == unordered)) std::abort();
  }
  return 0;
}
