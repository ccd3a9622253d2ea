// A record escaped into the strings of the records around it, at every depth (a quote at depth
// six and more is escaped by 63 or more backslashes), holding a URL or a user-info beside a
// secret-named field: the URLs and user-infos written first leave every escaped quote at the
// depth it had (no two backslash runs joined, no backslash rewritten, a run of any length read as
// one), so the field after them loses its secret on every outward path.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

std::string json_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The length of the backslash run before each quote of the text, in order: what tells each
// quote's depth of escaping.
std::vector<std::size_t> quote_depths(const std::string& text) {
  std::vector<std::size_t> depths;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '"') continue;
    std::size_t run = 0;
    while (run < at && text[at - 1 - run] == '\\') ++run;
    depths.push_back(run);
  }
  return depths;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Where the URL or user-info stands in the innermost string: `$U$` is it, `$S$` the field's
// secret. A backslash in the string is escaped at every level, so at depth d it is a run of
// 2^d - 1... backslashes: the user-info then stands between two runs.
const std::vector<std::pair<std::string, std::string>> kPlacements = {
    {"before the closing quote", R"({"note": "$U$", "password": ["$S$"]})"},
    {"between backslashes", R"({"note": "C:\$U$\x", "password": ["$S$"]})"},
    {"between backslashes before a quote", R"({"note": "\$U$\", "password": ["$S$"]})"},
    {"inside the array", R"({"password": ["$S$ $U$\"]})"},
    {"after the array", R"({"password": ["$S$"], "n": "\$U$"})"},
};
const std::vector<std::pair<std::string, std::string>> kUserInfos = {
    {"bare, no host", "alice:$P$@"},
    {"bare", "alice:$P$@db"},
    {"special scheme, no slashes", "http:alice:$P$@host/m."},
    {"URL", "https://alice:$P$@host/p"},
    {"blank in password", "corp:pa $P$@10.0.0.5"},
    {"backslash user", "CORP\\alice:$P$@h"},
    {"scheme and backslashes, no host", "h.:\\/\\$P$@"},
    {"scheme, no host", "ftp:\\\\$P$@"},
    {"past a quote escaped deeper", R"(http:\\\\"$P$:800/p?a=1&b=@c#d)"},
    {"past a quote escaped once", R"(http://u:\"$P$@h/p)"},
};

TEST(DeepEscapes, AUserInfoBesideAFieldNeverChangesTheDepthOfAQuoteAtAnyDepth) {
  int failures = 0;
  std::printf("%-36s %-28s %s\n", "placement", "user-info", "depths 0..9 (.: masked, x: kept)");
  std::size_t id = 0;
  for (const auto& [placement, record_form] : kPlacements) {
    for (const auto& [user_info_name, user_info_form] : kUserInfos) {
      std::string line;
      for (std::size_t depth = 0; depth <= 9; ++depth, ++id) {
        const std::string secret = "zd" + std::to_string(id) + "q";
        const std::string password = "zp" + std::to_string(id) + "q";
        std::string user_info = user_info_form;
        user_info.replace(user_info.find("$P$"), 3, password);
        std::string record = record_form;
        record.replace(record.find("$U$"), 3, user_info);
        record.replace(record.find("$S$"), 3, secret);
        for (std::size_t level = 0; level < depth; ++level) record = "{\"a\": \"" + json_escaped(record) + "\"}";
        // The model: the field redaction alone masks the secret; the URL stage keeps every
        // quote at its depth.
        ASSERT_FALSE(holds(redact_secret_fields(record), secret)) << record;
        const std::string urls = redact_urls(record);
        bool ok = quote_depths(urls) == quote_depths(record);
        if (!ok && ++failures <= 10) ADD_FAILURE() << "a quote changed its depth in\n" << record << "\n -> " << urls;
        for (const std::string& out : {redact_secrets(record), redact_outgoing_text(record), redact_jsonl_line(record),
                                       redact_text(record)}) {
          if (holds(out, secret) || holds(out, password)) {
            ok = false;
            if (++failures <= 10) ADD_FAILURE() << "kept a secret of\n" << record << "\n -> " << out;
          }
        }
        line += ok ? '.' : 'x';
      }
      std::printf("%-36s %-28s %s\n", placement.c_str(), user_info_name.c_str(), line.c_str());
    }
  }
  EXPECT_EQ(failures, 0);
}

// A quote after a run of backslashes of any length ends a URL: the run is never read as part
// of its path, however long.
TEST(DeepEscapes, AQuoteAfterALongBackslashRunEndsAUrl) {
  for (const std::size_t run : {1u, 3u, 63u, 64u, 65u, 127u, 1023u}) {
    const std::string text = "see http:alice:zp0q@host/m." + std::string(run, '\\') + "\"tail";
    const std::string out = redact_urls(text);
    EXPECT_FALSE(holds(out, "zp0q")) << run;
    EXPECT_TRUE(holds(out, std::string(run, '\\') + "\"tail")) << run << ": " << out;
    EXPECT_FALSE(holds(out, std::string(run + 1, '\\'))) << run << ": " << out;
  }
}

}  // namespace
}  // namespace vellumo::core::logging
