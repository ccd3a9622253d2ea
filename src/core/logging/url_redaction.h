// URLs as they may appear in a text that leaves the process (log line, breadcrumb, report, error
// answer): the user-info is left out and every query and fragment value is replaced by its hash
// ("[hash:" and the first 6 bytes of its SHA-256 in hex, "]"), so a signed or tokened address
// can still be told apart from another without its secret. Parameter names stay as written.
//
// A URL is written from what our URL reader (common/url) makes of it, so that what the program
// fetches and what it logs are one reading, whatever the slashes after the scheme ("http:u:p@h",
// "https:\/\/h" as JSON writes it). An "@" before the query ends a user-info whatever the reader
// makes of the text ("http://carol:12/ss@h/", "http://CORP\alice:PW@h/f" are host "carol" and
// "corp" to it): nothing up to the last such "@" is kept. A text the reader refuses loses
// everything between its scheme and its last "@", and every value after its first "?" or "#". A
// URL with nothing to hide (no "@", "?" or "#") stays as written.
#pragma once

#include <string>
#include <string_view>

namespace vellumo::core::logging {

/// One URL text: the rule every outward text of both programs follows
/// (`common::url::redacted_url`, which Kestrine's display of a remote follows too). Applying it
/// again to a URL the reader takes changes nothing.
std::string url_for_log(std::string_view url);

/// A proxy setting as it is logged: its scheme, host and port as `parse_proxy_url` reads them
/// ("http://10.0.0.5:3128"), never its user-info or path. A setting the reader refuses: its scheme
/// as written and what follows its last "@" up to a "/", "\", "?" or "#".
std::string proxy_for_log(std::string_view proxy);

/// Every URL inside a free text as `url_for_log` writes it, and every user-info written without
/// a scheme ("corp:PW@10.0.0.5:3128": a word whose part before its last "@" holds a ":", or
/// whose words before it, apart by single blanks, begin with a user that is no number and a ":",
/// "corp:pa ss@10.0.0.5") left out; the rest of the text unchanged. A URL begins with a scheme followed by "//" (or "\/"),
/// or with a special scheme (http, https, ws, wss, ftp) and its colon alone, and runs up to the
/// next white space, quote, escaped quote, angle bracket or back-tick — past a quote, bracket or
/// back-tick when an "@" follows it before the next white space or double quote (a password
/// holding "'"), and past single blanks when the URL so far is a scheme and a user-info (a user
/// and a password that is no port) and a word within eight blanks and 128 bytes holds the "@"
/// before a host (a password holding raw blanks, "http://corp:pa ss@10.0.0.5:3128"). A request
/// target written without scheme and host (a word whose part before its "?" holds a "/" and no
/// "://" after a scheme: "GET /bucket/o.bin?X-Amz-Signature=…", "GET /://h?sig=…") has its
/// values hashed as a URL's are. A word
/// holding a mark of a URL's structure (":", "/", "?", "#", "@") written as "%XX" or as an HTML
/// entity ("redirect=https%3A%2F%2Fuser%3APW%40host", "user&#58;PW&#64;host") is read decoded
/// a level at a time until a level reads nothing more ("%253A", "%2525253A", a level encoded
/// whole, "%25%33%41", a "%" written as an entity, "&#37;3A", an entity percent-encoded,
/// "%26%2364%3B": a mark whose "%" or "&" is encoded again counts), and loses what the plain text
/// loses at the level the secret appears, where it stands encoded (entities are read before the
/// URLs, "%XX" after them; a word read again until that changes nothing). A word still encoded
/// after sixteen levels, still changing after sixteen readings, or longer than 1 MiB, leaves as
/// "[REDACTED]". Linear in the text's length.
std::string redact_urls(std::string_view text);

/// Whether `redact_urls` finds a URL, a user-info, a request target or an escaped URL mark in the
/// text (a cheap test before copying a line).
bool holds_url(std::string_view text);

}  // namespace vellumo::core::logging
