// URLs as they may appear in a text that leaves the process (log line, breadcrumb, report, error
// answer): the user-info is left out and every query and fragment value is replaced by its hash
// ("[hash:" and the first 6 bytes of its SHA-256 in hex, "]"), so a signed or tokened address
// can still be told apart from another without its secret. Scheme, host, port, path and the
// parameter names stay as written. Applying it again changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// One URL text ("scheme://…"); a text without "://" is answered unchanged.
std::string url_for_log(std::string_view url);

/// Every URL inside a free text (a scheme, "://", then up to the next white space, quote,
/// angle bracket or back-tick) as `url_for_log` writes it; the rest of the text unchanged.
/// One left-to-right scan: linear in the text's length.
std::string redact_urls(std::string_view text);

}  // namespace vellumo::core::logging
