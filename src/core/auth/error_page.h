// A peer's answer body as it may end an error text (and so a log line, a report or an answer):
// its first bytes through the log redaction (URLs without user-info or query values, provider
// keys, e-mail addresses), then through the one body redactor (token values, JWT-shaped runs,
// cut to `kRedactedBodyLimit` bytes). A body of megabytes costs no more than its first few KiB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/core/auth/response_redaction.h"

namespace vellumo::core::auth {

// How much of a body is looked at, and as much again as a look-ahead redacted with it: every
// byte of the answer comes from within the first twice this many bytes, whatever the labels add.
inline constexpr std::size_t kErrorPageScanLimit = 4096;

/// A page in UTF-16 (its byte-order mark, a UTF-16 charset named by the answer's Content-Type,
/// or NULs in every other byte of its start) is read as the text it writes, and answered in UTF-8;
/// no NUL of a page reaches the answer. A header the page shows in a table (its name in one
/// cell, its value in the next: "<th>X-Api-Key</th><td>…</td>", "<dt>…</dt><dd>…</dd>") loses
/// the value cell's content where the same header written as a line loses its value.
std::string redact_error_page(std::string_view body, std::string_view content_type = {});

}  // namespace vellumo::core::auth
