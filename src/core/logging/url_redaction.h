// URLs as they may appear in a text that leaves the process (log line, breadcrumb, report, error
// answer): the user-info is left out and every query and fragment value is replaced by its hash
// ("[hash:" and the first 6 bytes of its SHA-256 in hex, "]"), so a signed or tokened address
// can still be told apart from another without its secret. Parameter names stay as written.
//
// A URL is written from what our URL reader (common/url) makes of it, so that what the program
// fetches and what it logs are one reading, whatever the slashes after the scheme ("http:u:p@h",
// "https:\/\/h" as JSON writes it) and wherever the user-info ends. A text the reader refuses
// (a password holding "/", "#" or "?" ends the authority early) loses everything between its
// scheme and its last "@", and every value after its first "?" or "#". A URL with nothing to
// hide (no "@", "?" or "#") stays as written.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// One URL text. Applying it again to a URL the reader takes changes nothing.
std::string url_for_log(std::string_view url);

/// Every URL inside a free text as `url_for_log` writes it; the rest of the text unchanged. A URL
/// begins with a scheme followed by "//" (or "\/"), or with a special scheme (http, https, ws,
/// wss, ftp) and its colon alone, and runs up to the next white space, quote, escaped quote,
/// angle bracket or back-tick. One left-to-right scan: linear in the text's length.
std::string redact_urls(std::string_view text);

/// Whether `redact_urls` finds a URL in the text (a cheap test before copying a line).
bool holds_url(std::string_view text);

}  // namespace vellumo::core::logging
