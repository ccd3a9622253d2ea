#include "src/core/auth/response_redaction.h"

#include "src/core/auth/error_page.h"
#include "src/core/auth/page_reading.h"
#include "common/text/utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace vellumo::core::auth {
namespace {

struct RedactionCase {
  std::string name;
  std::string body;
  std::string expected;
};

class RedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(RedactionTest, RedactsTokenValuesAndJwtRuns) { EXPECT_EQ(redact_response_body(GetParam().body), GetParam().expected); }

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyLTEifQ.c2lnbmF0dXJlLXNpZw";

INSTANTIATE_TEST_SUITE_P(
    Bodies, RedactionTest,
    ::testing::Values(
        RedactionCase{"json_field", R"({"access_token":"abc","x":1})", R"({"access_token":"[REDACTED]","x":1})"},
        RedactionCase{"json_spaces_and_escape", R"({"refresh_token" : "a\"b" })", R"({"refresh_token" : "[REDACTED]" })"},
        RedactionCase{"json_every_name",
                      R"({"provider_token":"p","provider_refresh_token":"q","id_token":"r"})",
                      R"({"provider_token":"[REDACTED]","provider_refresh_token":"[REDACTED]","id_token":"[REDACTED]"})"},
        RedactionCase{"json_unterminated", R"({"id_token":"abc)", R"({"id_token":"[REDACTED]")"},
        RedactionCase{"json_escape_at_end", "{\"id_token\":\"abc\\", R"({"id_token":"[REDACTED]")"},
        RedactionCase{"json_not_a_string", R"({"access_token":null})", R"({"access_token":null})"},
        // A longer name is no token field of the scan; as a secret-named field (it ends in
        // "token", or is the plural of a kind of token) the log redaction that follows masks it all
        // the same; a count of tokens keeps its value.
        RedactionCase{"json_other_name", R"({"xaccess_token":"abc","access_tokens":"n","max_tokens":"7"})",
                      R"({"xaccess_token":"[REDACTED]","access_tokens":"[REDACTED]","max_tokens":"7"})"},
        RedactionCase{"json_name_without_colon", R"(["access_token","abc"])", R"(["access_token","abc"])"},
        RedactionCase{"form_fields", "access_token=abc&refresh_token=def xyz",
                      "access_token=[REDACTED]&refresh_token=[REDACTED] xyz"},
        RedactionCase{"form_in_url", "see https://x.test/cb?provider_token=zzz\"", "see https://x.test/cb?provider_token=[REDACTED]\""},
        RedactionCase{"form_after_newline", "a\nid_token=q", "a\nid_token=[REDACTED]"},
        RedactionCase{"form_glued_name", "xaccess_token=abc&access_tokens=n&input_tokens=7",
                      "xaccess_token=[REDACTED]&access_tokens=[REDACTED]&input_tokens=7"},
        // What the scan leaves, the log redaction takes: a user-info, a header line, a key.
        RedactionCase{"log_redaction_after_the_scan",
                      "retry http://u:pw-77@h.example/x\nX-Auth-Token: t0k\nkey sk-ant-abc1",
                      "retry http://h.example/x\nX-Auth-Token: [REDACTED]\nkey [REDACTED:anthropic]"},
        // A user-info across the 600-byte cut: redacted whole before it.
        RedactionCase{"user_info_across_the_cut", std::string(580, 'a') + " http://u:pw-77@h.example/",
                      std::string(580, 'a') + " http://h.example"},
        RedactionCase{"jwt", "note " + kJwt + " end", "note [REDACTED] end"},
        RedactionCase{"jwt_after_short_segment", "abc.defghijkl.mnopqrst.uvwxyzab", "abc.[REDACTED]"},
        RedactionCase{"jwt_segment_too_short", "aaaaaaa.bbbbbbbb.cccccccc", "aaaaaaa.bbbbbbbb.cccccccc"},
        RedactionCase{"jwe_five_segments", "note hdrhdrhd.keykeyke.ivivivi8.ct.tg end", "note [REDACTED] end"},
        RedactionCase{"jwt_then_one_segment", "aaaaaaaa.bbbbbbbb.cccccccc.dd", "[REDACTED].dd"},
        RedactionCase{"jwt_in_json_string", R"({"note":")" + kJwt + R"("})", R"({"note":"[REDACTED]"})"},
        RedactionCase{"plain", "{\"msg\":\"Password is too WEAK\"}", "{\"msg\":\"Password is too WEAK\"}"},
        RedactionCase{"cut_to_600", std::string(700, 'a'), std::string(600, 'a')},
        // The cut never splits a character: 599 bytes and a two-byte letter keep 599 bytes.
        RedactionCase{"cut_at_character", std::string(599, 'a') + "\xc3\xa9" + "zz", std::string(599, 'a')},
        // A token value longer than the result is still redacted, and what follows it shows.
        RedactionCase{"long_value_then_text", R"({"access_token":")" + std::string(5000, 'x') + R"(","msg":"tail"})",
                      R"({"access_token":"[REDACTED]","msg":"tail"})"}),
    [](const auto& info) { return info.param.name; });

// Hostile bodies of 1 MiB: every one completes, is redacted, and is scanned with a bounded
// number of byte looks per byte (a scan that backtracks would need about a million per byte).
struct HostileCase {
  std::string name;
  std::string body;
  std::string result_prefix;
};

std::string repeated(std::string_view unit, std::size_t total) {
  std::string out;
  out.reserve(total + unit.size());
  while (out.size() < total) out.append(unit);
  return out;
}

constexpr std::size_t kMiB = 1u << 20;
constexpr std::size_t kLooksPerByte = 16;

TEST(RedactionScaleTest, HostileBodiesTakeLinearWork) {
  const std::vector<HostileCase> cases = {
      // A body without a blank or a double quote is one word the scan's cut halves: masked.
      {"letters", std::string(kMiB, 'a'), "[REDACTED]"},
      {"json_token_value", R"({"access_token":")" + std::string(kMiB, 'k') + R"(","msg":"tail"})",
       R"({"access_token":"[REDACTED]","msg":"tail"})"},
      {"json_escaped_token_value", R"({"refresh_token":")" + repeated("\\\"", kMiB) + R"("})",
       R"({"refresh_token":"[REDACTED]"})"},
      {"form_token_value", "refresh_token=" + std::string(kMiB, 'v') + "&x=1", "refresh_token=[REDACTED]&x=1"},
      {"jwt_token_value", std::string(kMiB / 2, 'h') + "." + std::string(kMiB / 4, 'p') + "." + std::string(kMiB / 4, 's') + " end",
       "[REDACTED] end"},
      {"near_jwts", repeated("aaaaaaaa.bbbbbbb.", kMiB), "[REDACTED]"},
      {"names_without_colon", repeated("\"access_token\"          ", kMiB), "\"access_token\"          \"access_token\""},
      {"names_without_equals", repeated("&access_toke", kMiB), "[REDACTED]"},
      {"quotes", std::string(kMiB, '"'), std::string(600, '"')},
      {"dots", std::string(kMiB, '.'), "[REDACTED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t examined = 0;
    const auto result = detail::redact_response_body_counted(c.body, &examined);
    EXPECT_LE(examined, kLooksPerByte * c.body.size());
    EXPECT_LE(result.size(), kRedactedBodyLimit);
    EXPECT_EQ(result.substr(0, c.result_prefix.size()), c.result_prefix);
    EXPECT_EQ(redact_response_body(c.body), result);
  }
}

// Many token values in a row: every one is redacted, and each redaction is paid once.
TEST(RedactionScaleTest, ManyTokenValuesAreEachRedacted) {
  const std::string unit = R"({"access_token":"secret-value-1234"},)";
  const std::string body = repeated(unit, kMiB);
  std::size_t examined = 0;
  const auto result = detail::redact_response_body_counted(body, &examined);
  EXPECT_LE(examined, kLooksPerByte * body.size());
  EXPECT_EQ(result.find("secret-value"), std::string::npos);
  EXPECT_EQ(result.substr(0, 32), R"({"access_token":"[REDACTED]"},{")");
}

// An error page longer than the part looked at is cut at a word's end: a URL cut before its "@"
// would keep its user-info, and the redaction shrinks what stands before it into the kept part.
TEST(ErrorPage, ACutNeverHalvesAUserInfo) {
  for (std::size_t shift = 0; shift < 40; shift += 3) {
    std::string page = R"({"a":"http://h/?x=)" + std::string(kErrorPageScanLimit - 30 - shift, 'x');
    page += R"(","b":"http://u:PWSECRET@h/"})";
    const std::string kept = redact_error_page(page);
    EXPECT_EQ(kept.find("u:PW"), std::string::npos) << shift << ": " << kept;
  }
}

// A server's error page shows the request's headers in other shapes than "Name: value": a debug
// page's table (the name in one cell, the value in the next), or the whole page in UTF-16 (a
// byte-order mark, then two bytes a character). The model is the same header written as a line
// in UTF-8, which loses its value; each shape must lose it too (no run of 5 of its characters,
// whatever bytes stand between them).
TEST(ErrorPage, AHeaderShownInATableOrInUtf16LosesItsValueAsItsLineDoes) {
  const std::string secret = "zq9Vb2Lm4Xc7Tk";
  const auto utf16 = [](const std::string& text) {
    std::string out = "\xFF\xFE";
    for (const char c : text) out += std::string{c, '\0'};
    return out;
  };
  // The answer as given: a NUL in it would part what the eye reads whole.
  const auto nul_free = [](std::string text) {
    if (text.find('\0') != std::string::npos) ADD_FAILURE() << "a NUL in the answer";
    return text;
  };
  std::size_t failures = 0;
  for (const std::string name : {"X-Api-Key", "X-Auth-Token", "Authorization", "HTTP_X_API_KEY"}) {
    const std::string line = name + ": " + secret;
    const bool model_masks = redact_error_page(line).find(secret) == std::string::npos;
    const std::vector<std::pair<std::string, std::string>> shapes = {
        {"table", "<table><tr><th>" + name + "</th><td>" + secret + "</td></tr></table>"},
        {"debug table", "<tr><td>" + name + "</td><td class=\"code\"><pre>&#x27;" + secret + "&#x27;</pre></td></tr>"},
        {"utf-16", utf16("HTTP/1.1 401\r\n" + line + "\r\n")},
    };
    for (const auto& [shape, page] : shapes) {
      const std::string out = nul_free(redact_error_page(page));
      const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos;
      std::printf("%-16s %-12s line %s, shape %s\n", name.c_str(), shape.c_str(), model_masks ? "masked" : "kept",
                  masked ? "masked" : "KEPT");
      if (model_masks && !masked && ++failures <= 8) ADD_FAILURE() << name << " / " << shape << ": " << out;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Every shape a page shows a header in as a name cell and a value cell, in every encoding a page
// comes in, whole and with the scan's cut at every byte around the value (a padding field
// before it shrinks to its label, so that what follows the cut is what the answer shows). The
// model is the header written as a line in UTF-8: where the line loses its value, no run of 5 of
// the value's characters comes out; where it keeps it (an ordinary header), the page keeps it too.
TEST(ErrorPage, EveryHeaderCellShapeInEveryEncodingLosesWhatItsLineLoses) {
  const std::string secret = "zq4Hc8Vb2Lm7Xt";
  const std::vector<std::string> names = {"X-Api-Key",      "X-Auth-Token",       "Authorization", "Proxy-Authorization", "Cookie",
                                          "HTTP_X_API_KEY", "HTTP_AUTHORIZATION", "Content-Type",  "Accept-Language"};
  // Each shape, and the value as its line writes it.
  const std::vector<std::tuple<std::string, std::string, std::string>> shapes = {
      {"th td", "<table><tr><th>$N$</th><td>$S$</td></tr></table>", "$S$"},
      {"debug td", "<tr>\n  <td>$N$</td>\n  <td class=\"code\"><pre>&#x27;$S$&#x27;</pre></td>\n</tr>", "'$S$'"},
      {"bearer td", "<tr><td><code>$N$</code></td><td>Bearer $S$</td></tr>", "Bearer $S$"},
      {"dt dd", "<dl><dt>$N$</dt>\n<dd>$S$</dd></dl>", "$S$"},
      {"upper case", "<TR><TH scope=\"row\">$N$</TH><TD>$S$</TD></TR>", "$S$"},
  };
  const auto utf16 = [](const std::string& text, bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : text) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> encodings = {
      {"utf-8", [](const std::string& t) { return t; }},
      {"utf-16le", [&](const std::string& t) { return utf16(t, false, true); }},
      {"utf-16be", [&](const std::string& t) { return utf16(t, true, true); }},
      {"utf-16le bare", [&](const std::string& t) { return utf16(t, false, false); }},
  };
  const auto fill = [](std::string form, const std::string& name, const std::string& value) {
    if (const auto at = form.find("$N$"); at != std::string::npos) form.replace(at, 3, name);
    return form.replace(form.find("$S$"), 3, value);
  };
  // The answer as given: a NUL in it would part what the eye reads whole.
  const auto nul_free = [](std::string text) {
    if (text.find('\0') != std::string::npos) ADD_FAILURE() << "a NUL in the answer";
    return text;
  };
  const auto pieces_kept = [&](const std::string& out) {
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string::npos) return true;
    }
    return false;
  };
  std::size_t failures = 0;
  std::size_t pages = 0;
  std::printf("%-20s", "name (line / page)");
  for (const auto& [shape, form, line] : shapes) std::printf(" %-14s", shape.c_str());
  std::printf("\n");
  for (const auto& name : names) {
    std::printf("%-20s", name.c_str());
    for (const auto& [shape, form, line] : shapes) {
      const bool model_masks = redact_error_page(name + ": " + fill(line, name, secret)).find(secret) == std::string::npos;
      const std::string page = fill(form, name, secret);
      std::size_t bad = 0;
      for (const auto& [encoding, encode] : encodings) {
        // Whole, and cut: the scan's cut falls `shift` bytes (of the encoded page) from the
        // value's first byte.
        const bool wide = encoding != "utf-8";
        const std::size_t scan = wide ? 2 * (2 * kErrorPageScanLimit + 1) : 2 * kErrorPageScanLimit;
        const std::string mark = encoding == "utf-16le" || encoding == "utf-16be" ? "xx" : "";
        std::vector<std::string> texts = {page};
        if (model_masks) {
          for (long shift = -4; shift <= static_cast<long>(secret.size()) + 4; ++shift) {
            const std::size_t value_at = (wide ? 2 : 1) * page.find(secret);
            const std::size_t pad_bytes = scan - mark.size() - value_at - static_cast<std::size_t>(shift + 4) + 4;
            const std::size_t pad_chars = (wide ? pad_bytes / 2 : pad_bytes) - 7;  // "token=" and "\n"
            texts.push_back("token=" + std::string(pad_chars, 'x') + "\n" + page);
          }
        }
        for (const auto& text : texts) {
          ++pages;
          const std::string out = nul_free(redact_error_page(encode(text)));
          const bool ok = model_masks ? !pieces_kept(out) : text.size() > page.size() || out.find(secret) != std::string::npos;
          if (!ok && ++bad && ++failures <= 8) ADD_FAILURE() << name << " / " << shape << " / " << encoding << ": " << out;
        }
      }
      std::printf(" %-6s/ %-6s", model_masks ? "masked" : "kept", bad == 0 ? (model_masks ? "masked" : "kept") : "WRONG");
    }
    std::printf("\n");
  }
  std::printf("%zu pages\n", pages);
  EXPECT_EQ(failures, 0u);
}


// A header's name as pages write it in a cell (a ":" after it, blanks written "&nbsp;" or
// U+00A0, wrapped in markup, a server variable), in every table shape (row-wise, a definition
// list, column-wise under a header row of "<th>" cells or, in a table without any, of "<td>"
// cells, with cells spanning columns, with tables inside cells), in every encoding (UTF-8, UTF-16 with and without its
// mark, also with ideographic blanks U+3000 at its start), through both readers (the error page's
// and the one body redactor). The model is each reader's own answer for the header written as a
// line "Name: value": where it loses the value, no run of 5 of the value's characters comes out;
// where it keeps it, the page keeps it too.
TEST(ErrorPage, EveryWayOfWritingAHeaderNameInEveryTableShapeLosesWhatItsLineLoses) {
  const std::string secret = "zq6Wb3Ln8Ry5Km";
  const std::vector<std::string> names = {"X-Api-Key", "Authorization", "X-Auth-Token", "Cookie", "Content-Type", "Accept"};
  using Spelling = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Spelling>> spellings = {
      {"plain", [](const std::string& n) { return n; }},
      {"colon", [](const std::string& n) { return n + ":"; }},
      {"&nbsp;colon", [](const std::string& n) { return "&nbsp;" + n + "&nbsp;:"; }},
      {"u+a0", [](const std::string& n) { return "\xC2\xA0" + n + "\xC2\xA0"; }},
      {"&#58;", [](const std::string& n) { return "<b>" + n + "</b>&#58;"; }},
      {"$_SERVER", [](const std::string& n) {
         std::string variable = "HTTP_" + n;
         for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return "$_SERVER['" + variable + "']";
       }},
      {"HTTP_", [](const std::string& n) {
         std::string variable = "HTTP_" + n;
         for (char& c : variable) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return variable;
       }},
      {"_ENV &quot;", [](const std::string& n) { return "_ENV[&quot;" + n + "&quot;]"; }},
  };
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"row", "<table><tr><th>$N$</th><td>$S$</td></tr></table>"},
      {"dl", "<dl><dt>$N$</dt><dd>$S$</dd></dl>"},
      {"columns", "<table><tr><th>Host</th><th>$N$</th><th>Via</th></tr>\n<tr><td>h.example</td><td>$S$</td><td>p</td></tr></table>"},
      {"columns thead", "<table><thead><tr><th>$N$</th><th>Host</th></tr></thead><tbody><tr><td>a</td><td>h</td></tr>"
                        "<tr><td>$S$</td><td>h.example</td></tr></tbody></table>"},
      // A first row of "<td>" cells heads the columns of a table without "<th>".
      {"td heads", "<table><tr><td>Host</td><td>$N$</td></tr>\n<tr><td>h.example</td><td>$S$</td></tr></table>"},
      {"td heads first", "<table><tr><td>$N$</td><td>Host</td></tr><tr><td>$S$</td><td>h.example</td></tr></table>"},
      // "colspan" moves the columns after the cell, in the header row and in the rows under it.
      {"colspan head", "<table><tr><th colspan=2>Where</th><th>$N$</th></tr><tr><td>a</td><td>b</td><td>$S$</td></tr></table>"},
      {"colspan row", "<table><tr><th>Host</th><th>Via</th><th>$N$</th></tr><tr><td colspan=\"2\">h</td><td>$S$</td></tr></table>"},
      {"colspan wide", "<table><tr><th COLSPAN='3'>$N$</th><th>Host</th></tr><tr><td>a</td><td>b</td><td>$S$</td><td>h</td></tr></table>"},
      // A table inside a cell has its own columns, and the table around it keeps its own.
      {"nested before", "<table><tr><th>Host</th><th>$N$</th></tr><tr><td><table><tr><td>x</td><td>y</td></tr></table></td>"
                        "<td>$S$</td></tr></table>"},
      {"nested own", "<table><tr><th>Host</th><th>Info</th></tr><tr><td>h</td><td><table><tr><th>$N$</th></tr>"
                     "<tr><td>$S$</td></tr></table></td></tr></table>"},
      {"nested after", "<table><tr><th>$N$</th><th>Host</th></tr><tr><td>a</td><td><dl><dt>Via</dt><dd>p</dd></dl></td></tr>"
                       "<tr><td>$S$</td><td>h</td></tr></table>"},
      {"nested td heads", "<table><tr><td>Host</td><td>Info</td></tr><tr><td>h</td><td><table><tr><td>Via</td><td>$N$</td></tr>"
                          "<tr><td>p</td><td>$S$</td></tr></table></td></tr></table>"},
      // A title row above the column names: the row of names heads the rows after it.
      {"title th td names", "<table><tr><th colspan=2>Request headers</th></tr><tr><td>$N$</td><td>Accept</td></tr>"
                             "<tr><td>$S$</td><td>*/*</td></tr></table>"},
      {"title th td names last", "<table><tr><th colspan=2>Request headers</th></tr><tr><td>Accept</td><td>$N$</td></tr>"
                                  "<tr><td>*/*</td><td>$S$</td></tr></table>"},
      {"title td th names", "<table><tr><td colspan=\"3\">Sent</td></tr><tr><th>Host</th><th>$N$</th><th>Via</th></tr>"
                             "<tr><td>h</td><td>$S$</td><td>p</td></tr></table>"},
      {"two titles td names", "<table><tr><th>Request</th></tr><tr><td>headers sent</td></tr><tr><td>Host</td><td>$N$</td></tr>"
                               "<tr><td>h.example</td><td>$S$</td></tr></table>"},
      {"title thead td names", "<table><thead><tr><th colspan=2>Request headers</th></tr></thead><tbody><tr><td>$N$</td>"
                                "<td>Accept</td></tr><tr><td>a</td><td>b</td></tr><tr><td>$S$</td><td>*/*</td></tr></tbody></table>"},
      // Name and value rows below one that reads as column names: each name still masks its value.
      {"pairs below names", "<table><tr><td>Authorization</td><td>Basic</td></tr><tr><td>$N$</td><td>$S$</td></tr></table>"},
  };
  // UTF-8 (of characters of one to three bytes) as UTF-16.
  const auto wide = [](const std::string& text, bool big_endian, bool mark, std::size_t ideographic) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    const auto unit = [&](unsigned value) {
      const char high = static_cast<char>(value >> 8);
      const char low = static_cast<char>(value & 0xff);
      out += big_endian ? std::string{high, low} : std::string{low, high};
    };
    for (std::size_t i = 0; i < ideographic; ++i) unit(0x3000);
    for (std::size_t at = 0; at < text.size();) {
      const auto byte = static_cast<unsigned char>(text[at]);
      const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : 3;
      unsigned value = length == 1 ? byte : length == 2 ? byte & 0x1f : byte & 0x0f;
      for (std::size_t i = 1; i < length; ++i) value = value << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3f);
      unit(value);
      at += length;
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> encodings = {
      {"utf-8", [](const std::string& t) { return t; }},
      {"16le", [&](const std::string& t) { return wide(t, false, true, 0); }},
      {"16be bare", [&](const std::string& t) { return wide(t, true, false, 0); }},
      {"16le bare U+3000", [&](const std::string& t) { return wide(t, false, false, 1); }},
      {"16be bare 3xU+3000", [&](const std::string& t) { return wide("<p>" + t, true, false, 3); }},
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> readers = {
      {"page", [](const std::string& t) { return redact_error_page(t); }},
      {"body", [](const std::string& t) { return redact_response_body(t); }},
  };
  const auto pieces_kept = [&](const std::string& out) {
    if (out.find('\0') != std::string::npos) return true;
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string::npos) return true;
    }
    return false;
  };
  std::size_t failures = 0;
  std::size_t pages = 0;
  for (const auto& [reader, read] : readers) {
    for (const auto& name : names) {
      const bool model_masks = !pieces_kept(read(name + ": " + secret));
      std::printf("%-5s %-14s line %-6s:", reader.c_str(), name.c_str(), model_masks ? "masked" : "kept");
      for (const auto& [spelling, spell] : spellings) {
        std::string row;
        for (const auto& [shape, form] : shapes) {
          for (const auto& [encoding, encode] : encodings) {
            std::string page = form;
            page.replace(page.find("$N$"), 3, spell(name));
            page.replace(page.find("$S$"), 3, secret);
            const std::string out = read(encode(page));
            ++pages;
            const bool kept = pieces_kept(out);
            const bool sound = model_masks ? !kept : kept;
            row += sound ? '.' : 'x';
            if (!sound && ++failures <= 10) {
              ADD_FAILURE() << reader << " / " << name << " / " << spelling << " / " << shape << " / " << encoding << ": " << out;
            }
          }
        }
        std::printf(" %s:%s", spelling.c_str(), row.c_str());
      }
      std::printf("\n");
    }
  }
  std::printf("%zu pages (a row: the shapes", pages);
  for (const auto& [shape, form] : shapes) std::printf(" %s,", shape.c_str());
  std::printf(" each in utf-8, 16le, 16be bare, 16le bare U+3000, 16be bare 3xU+3000)\n");
  EXPECT_EQ(failures, 0u);
}


// A body in UTF-16 that is not read as such (its start shows no order and nothing names one),
// whole and longer than the scan: neither reader answers a NUL, so the secret's characters stand
// together for the redaction as for the eye.
TEST(ErrorPage, NeitherReaderAnswersTheNulsOfAnUnrecognisedUtf16Body) {
  const std::string secret = "QWZRTKVNJ";
  for (const std::size_t lead : {64, 600, 3000}) {
    for (const std::size_t pad : {0, 5000}) {
      std::string body;
      for (std::size_t i = 0; i < lead; ++i) body += "\x2D\x4E";  // U+4E2D, little-endian
      for (const char c : " Authorization: Bearer " + secret + " ok " + std::string(pad, 'p')) (body += c) += '\0';
      for (const auto& [reader, out] : {std::pair{"page", redact_error_page(body)}, std::pair{"body", redact_response_body(body)}}) {
        EXPECT_EQ(out.find('\0'), std::string::npos) << reader << " " << lead << " " << pad;
        for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
          EXPECT_EQ(out.find(secret.substr(at, 4)), std::string::npos) << reader << " " << lead << " " << pad << ": " << out;
        }
      }
    }
  }
}

// A page whose scan limit falls inside a secret written with NULs between its characters (UTF-16
// not recognised as such): a user-info's password, a key of a form that needs its whole length.
// The NULs are no blanks for the cut, which drops the halved word whole. A long user-info before
// it, masked, brings the cut within the answer's bound. Every cut position over the word (NULs
// aside); the oracle: no 4 bytes of the secret's own part.
TEST(ErrorPage, TheCutOfAPageTakesNoNulForABlank) {
  struct Word {
    std::string before, secret, after;
  };
  const std::vector<Word> words = {{"https://deploy:", "QWZRTKVNJXPL", "@registry.example/v2/"},
                                   {"AKIA", "Z3XAMPLEK3Y1D9Q7", ""}};
  std::size_t pages = 0;
  std::size_t failures = 0;
  for (const auto& word : words) {
    const std::string plain = word.before + word.secret + word.after;
    std::string written;
    for (const char c : plain) (written += c) += '\0';
    for (std::size_t visible = 0; visible <= plain.size(); ++visible) {
      // The scan's end falls `visible` characters into the word, and as far into its raw bytes.
      for (const std::size_t raw : {visible, 2 * visible}) {
        std::string body = "see https://u:";
        body.resize(2 * kErrorPageScanLimit - raw - 1 - 14, 'p');
        body += "@h.example/ ok ";
        body += written + " more text after it";
        const std::string out = redact_error_page(body, "text/html");
        ++pages;
        for (std::size_t piece = 0; piece + 4 <= word.secret.size(); ++piece) {
          if (out.find(word.secret.substr(piece, 4)) != std::string::npos) {
            if (++failures <= 5) ADD_FAILURE() << "cut " << raw << " bytes into " << word.before << ": " << out;
            break;
          }
        }
      }
    }
  }
  std::printf("%zu cut positions over words with NULs, %zu showing the secret\n", pages, failures);
  EXPECT_EQ(failures, 0u);
}

// A page in UTF-16 whose start tells nothing of its order (it opens with non-ASCII characters,
// none of whose bytes is a NUL), named so by its Content-Type, in every spelling of the charset,
// either order, with and without its byte-order mark, also mislabelled. The model: the mark names
// the order; else a label naming an order names it; else "utf-16" and no label take the order
// the start's NULs show (over the first 2048 characters), "utf-16" little-endian when they show
// none. A page read in its own order shows its text (its first characters, its plain word when
// all of it fits); in any case the answer, as given, holds no NUL and no run of 4 of the secret's
// characters.
TEST(ErrorPage, AUtf16PageIsReadInTheOrderItsMarkItsCharsetOrItsStartNames) {
  const std::string secret = "QWZRTKVNJ";
  const std::string tail = " <p>Authorization: Bearer " + secret + "</p>\n<p>zz-visible</p>";
  const std::string lead_char = "\xE4\xB8\xAD";  // U+4E2D, bytes 4E 2D: no NUL on either side
  struct Label {
    std::string content_type;
    int order;  // 0: none named, 1: little-endian, 2: big-endian, 3: either (the bytes tell)
  };
  const std::vector<Label> labels = {
      {"", 0},
      {"text/html", 0},
      {"text/html; charset=utf-8", 0},
      {"text/html; charset=utf-16", 3},
      {"text/html;charset=UTF-16", 3},
      {"text/html; charset=\"Utf-16\"", 3},
      {"text/html; charset='utf-16'", 3},
      {"text/html; charset=utf-16le", 1},
      {"text/html; CHARSET = \"UTF-16LE\" ; q=1", 1},
      {"text/html; a=\"x;charset=utf-8\"; charset=utf-16le", 1},
      {"text/plain; format=flowed; charset=ucs-2", 1},
      {"text/html; charset=utf-16be", 2},
      {"text/html; Charset=UTF-16BE", 2},
      {"text/html; charset=\"utf-16be\"", 2},
  };
  const std::vector<std::size_t> leads = {0, 1, 31, 39, 40, 41, 64, 600, 1300};
  const auto encode = [&](std::size_t lead, bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    const auto unit = [&](unsigned value) {
      const char high = static_cast<char>(value >> 8);
      const char low = static_cast<char>(value & 0xff);
      out += big_endian ? std::string{high, low} : std::string{low, high};
    };
    for (std::size_t i = 0; i < lead; ++i) unit(0x4E2D);
    for (const char c : tail) unit(static_cast<unsigned char>(c));
    return out;
  };
  std::size_t failures = 0;
  std::size_t pages = 0;
  for (const auto& label : labels) {
    std::printf("%-54s", ("\"" + label.content_type + "\"").c_str());
    for (const bool big_endian : {false, true}) {
      std::string row;
      for (const bool mark : {true, false}) {
        for (const std::size_t lead : leads) {
          // What the start's NULs show: ASCII characters (a NUL on one side) against the others.
          const std::size_t window = std::min<std::size_t>(lead + tail.size(), 2048);
          const std::size_t ascii = window - std::min(lead, window);
          const bool shows_order = 2 * ascii >= window;
          // A label's order is borne out by one pair in 128 of the window with its NUL on that
          // order's side (the tail's ASCII; the lead's characters have none), and more than on
          // the other side (none here).
          const bool borne_out = ascii > 0 && ascii * detail::kUtf16NamedShare >= window;
          const bool label_agrees = borne_out && (label.order == 3 || (label.order == 2) == big_endian);
          bool read_big = false;
          bool as_utf16 = true;
          if (mark) {
            read_big = big_endian;
          } else if ((label.order == 1 || label.order == 2) && label_agrees) {
            read_big = label.order == 2;
          } else if (label.order == 3 && label_agrees) {
            read_big = big_endian;
          } else if (shows_order) {
            read_big = big_endian;
          } else {
            as_utf16 = false;
          }
          const bool readable = as_utf16 && read_big == big_endian;
          const std::string out = redact_error_page(encode(lead, big_endian, mark), label.content_type);
          ++pages;
          bool sound = out.find('\0') == std::string::npos;
          for (std::size_t at = 0; at + 4 <= secret.size(); ++at) sound = sound && out.find(secret.substr(at, 4)) == std::string::npos;
          if (readable) {
            std::string first;
            for (std::size_t i = 0; i < std::min<std::size_t>(lead, 100); ++i) first += lead_char;
            sound = sound && out.starts_with(first);
            if (3 * lead + tail.size() < kRedactedBodyLimit) sound = sound && out.find("zz-visible") != std::string::npos;
          }
          row += !sound ? 'x' : readable ? 'r' : '-';
          if (!sound && ++failures <= 10) {
            ADD_FAILURE() << "\"" << label.content_type << "\" " << (big_endian ? "be" : "le") << (mark ? " mark" : " bare")
                          << " lead " << lead << (readable ? " (readable)" : "") << ": " << out.substr(0, 200);
          }
        }
        row += ' ';
      }
      std::printf(" %s: %s", big_endian ? "be" : "le", row.c_str());
    }
    std::printf("\n");
  }
  std::printf("%zu pages (r: read as its text, -: not readable, x: wrong; per order: with mark, bare; leads", pages);
  for (const std::size_t lead : leads) std::printf(" %zu", lead);
  std::printf(")\n");
  EXPECT_EQ(failures, 0u);

  // A page in ASCII or UTF-8 (no NUL in it) under every UTF-16 label, of either parity, the
  // secret at either parity: read as UTF-16, its pairs would be characters that decode straight
  // back to the secret. The model: no 4 bytes of the secret show in the answer, nor in its code
  // points written again as UTF-16 in either order.
  const std::vector<std::string> utf16_labels = {"utf-16", "UTF-16", "utf-16le", "UTF-16LE", "utf-16be", "Utf-16BE",
                                                 "csunicode", "iso-10646-ucs-2", "ucs-2", "UCS-2", "unicode",
                                                 "unicodefeff", "unicodefffe"};
  const std::vector<std::pair<std::string, std::string>> plain_pages = {
      {"ascii", "<p>Authorization: Bearer " + secret + "</p>\n<p>zz-visible</p>"},
      {"ascii-odd", "<p>Authorization: Bearer x" + secret + "</p>\n<p>zz-visible</p>"},
      {"ascii-short", "Authorization: Bearer " + secret},
      {"utf8", "<p>\xC3\xA9\xE4\xB8\xAD Authorization: Bearer " + secret + "</p>\n<p>zz-visible</p>"},
      {"utf8-odd", "<p>\xC3\xA9\xE4\xB8\xAD\xE4\xB8\xAD Authorization: Bearer " + secret + " ok</p>"},
      {"json", "{\"error\":\"bad\",\"token\":\"" + secret + "\"}"},
  };
  const auto as_utf16_bytes = [](const std::string& text, bool big_endian) {
    std::string out;
    common::text::for_each_code_point(text, [&](char32_t cp) {
      const auto unit = [&](unsigned value) {
        const char high = static_cast<char>(value >> 8);
        const char low = static_cast<char>(value & 0xff);
        out += big_endian ? std::string{high, low} : std::string{low, high};
      };
      if (cp >= 0x10000) {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        unit(static_cast<unsigned>(cp));
      }
      return true;
    });
    return out;
  };
  std::size_t plain_failures = 0;
  std::size_t plain = 0;
  for (const auto& [shape, page] : plain_pages) {
    for (const auto& charset : utf16_labels) {
      for (const std::string& content_type : {"text/html; charset=" + charset, "text/plain;charset=\"" + charset + "\""}) {
        const std::string out = redact_error_page(page, content_type);
        ++plain;
        std::string shown;
        for (const std::string& view : {out, as_utf16_bytes(out, false), as_utf16_bytes(out, true)}) {
          for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
            if (view.find(secret.substr(at, 4)) != std::string::npos) shown = secret.substr(at, 4);
          }
        }
        if (!shown.empty() && ++plain_failures <= 10) {
          ADD_FAILURE() << shape << " \"" << content_type << "\" shows " << shown << ": " << out.substr(0, 200);
        }
      }
    }
  }
  std::printf("%zu ASCII/UTF-8 pages under UTF-16 labels (%zu shapes x %zu labels x 2 spellings), %zu wrong\n", plain,
              plain_pages.size(), utf16_labels.size(), plain_failures);
  EXPECT_EQ(plain_failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::auth
