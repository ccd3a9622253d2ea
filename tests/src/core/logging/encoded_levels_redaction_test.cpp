// A URL carrying a secret, encoded over one to many levels, each level written by one of the ways
// a page, a form or a server writes a text into another (its marks as "%XX", every byte as
// "%XX", its marks as numeric entities with or without their ";" or zero-padded, or as named
// ones, the levels alternating between "%XX" and entities in either order): the model is the
// plain URL's redaction. Whatever the plain URL loses, no 4-byte piece of it survives any writing
// at any level, the words around stay, and a second redaction changes nothing. A word encoded
// past the reading's levels leaves masked. A request target whose path holds a "://" that
// follows no scheme loses its values too.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/logging/log_redaction.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::string("%") + kHex[byte >> 4] + kHex[byte & 15];
}

// A level written as a form's field: every byte but the unreserved ones as "%XX".
std::string percent_marks(const std::string& text) {
  std::string out;
  for (const char c : text) out += is_unreserved(c) ? std::string(1, c) : percent_byte(c);
  return out;
}

// A level written whole: every byte as "%XX".
std::string percent_whole(const std::string& text) {
  std::string out;
  for (const char c : text) out += percent_byte(c);
  return out;
}

bool is_entity_mark(char c) { return !is_unreserved(c) && c != ' '; }

// A level written as markup: "&" and every mark as a numeric entity, in decimal with its ";".
std::string entity_decimal(const std::string& text) {
  std::string out;
  for (const char c : text) out += is_entity_mark(c) ? "&#" + std::to_string(static_cast<int>(c)) + ";" : std::string(1, c);
  return out;
}

// The same as hexadecimal entities zero-padded to well past ten bytes.
std::string entity_padded(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (!is_entity_mark(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += std::string("&#x") + "00000000000000" + kHex[byte >> 4] + kHex[byte & 15] + ";";
  }
  return out;
}

// Decimal entities without their ";" where the byte after is no digit (as a browser reads them).
std::string entity_bare(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!is_entity_mark(c)) {
      out += c;
      continue;
    }
    const bool digit_after = i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    out += "&#" + std::to_string(static_cast<int>(c)) + (digit_after ? ";" : "");
  }
  return out;
}

// Markup's usual writing: "&" as "&amp;", the URL's marks as named entities.
std::string entity_named(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case ':': out += "&colon;"; break;
      case '/': out += "&sol;"; break;
      case '?': out += "&quest;"; break;
      case '@': out += "&commat;"; break;
      case '#': out += "&num;"; break;
      case '=': out += "&equals;"; break;
      case '%': out += "&percnt;"; break;
      default: out += c;
    }
  }
  return out;
}

using Level = std::function<std::string(const std::string&)>;

struct Writing {
  std::string name;
  std::vector<Level> cycle;  // the levels' writings, in turn from the innermost
  std::size_t deepest = 0;   // the most levels written (a whole writing triples the text a level)
};

std::vector<Writing> writings() {
  return {
      {"%marks", {percent_marks}, 20},
      {"%whole", {percent_whole}, 7},
      {"&#dec;", {entity_decimal}, 8},
      {"&#x000;", {entity_padded}, 3},
      {"&#dec", {entity_bare}, 8},
      {"&named;", {entity_named}, 8},
      {"% then &", {percent_marks, entity_decimal}, 12},
      {"& then %", {entity_decimal, percent_marks}, 12},
      {"%whole then &", {percent_whole, entity_bare}, 6},
      {"&amp; then %", {entity_named, percent_marks}, 12},
  };
}

struct Carrier {
  std::string name;
  std::string url;
  std::string secret;
};

// The secrets are of capitals no hexadecimal escape holds, so that a 4-byte piece found in the
// output is the secret's own.
std::vector<Carrier> carriers() {
  return {
      {"password", "https://alice:QWZRTKVNJ@h.example/p", "QWZRTKVNJ"},
      {"password, port", "http://alice:QWZRTKVNJ@10.0.0.5:3128", "QWZRTKVNJ"},
      {"bare user-info", "alice:QWZRTKVNJ@h.example", "QWZRTKVNJ"},
      {"query value", "https://h.example/b/o.bin?X-Expires=1&X-Amz-Signature=QWZRTKVNJ&se=1", "QWZRTKVNJ"},
      {"first query value", "https://h.example/cb?code=QWZRTKVNJ", "QWZRTKVNJ"},
      {"fragment value", "https://h.example/cb#access_token=QWZRTKVNJ", "QWZRTKVNJ"},
      {"target alone", "/s/f.bin?sig=QWZRTKVNJ", "QWZRTKVNJ"},
  };
}

// How many levels a word is read: one encoded deeper leaves masked.
constexpr std::size_t kReadLevels = 16;

bool keeps_piece(const std::string& out, const std::string& secret) {
  for (std::size_t at = 0; at + 4 <= secret.size(); ++at) {
    if (out.find(secret.substr(at, 4)) != std::string::npos) return true;
  }
  return false;
}

std::string encoded(const std::string& text, const Writing& writing, std::size_t levels) {
  std::string out = text;
  for (std::size_t level = 0; level < levels; ++level) out = writing.cycle[level % writing.cycle.size()](out);
  return out;
}

TEST(EncodedLevels, ASecretEncodedAtAnyLevelInAnyWritingLosesWhatThePlainUrlLoses) {
  std::size_t failures = 0;
  std::size_t cases = 0;
  for (const auto& carrier : carriers()) {
    // The model: the plain URL loses its secret.
    const std::string model = redact_secrets("KEEPHEAD " + carrier.url + " KEEPTAIL");
    ASSERT_FALSE(keeps_piece(model, carrier.secret)) << carrier.url;
    std::printf("%-18s", carrier.name.c_str());
    for (const auto& writing : writings()) {
      std::string row;
      for (std::size_t levels = 1; levels <= writing.deepest; ++levels, ++cases) {
        const std::string text = "KEEPHEAD next=" + encoded(carrier.url, writing, levels) + "&b=1 KEEPTAIL";
        const std::string out = redact_secrets(text);
        const bool kept = keeps_piece(out, carrier.secret);
        const bool words = out.starts_with("KEEPHEAD ") && out.ends_with(" KEEPTAIL");
        const bool again = redact_secrets(out) == out;
        const bool cheap = may_need_secret_redaction(text);
        // Within the levels the reading takes, the word is read, not masked.
        const bool read = levels > kReadLevels || out.find("[REDACTED]") == std::string::npos ||
                          model.find("[REDACTED]") != std::string::npos;
        const bool sound = !kept && words && again && cheap && read;
        row += sound ? '.' : kept ? 'K' : !words ? 'W' : !again ? 'A' : !cheap ? 'C' : 'M';
        if (!sound && ++failures <= 10) {
          ADD_FAILURE() << carrier.name << " / " << writing.name << " x" << levels << ": "
                        << text.substr(0, 400) << "\n  -> " << out.substr(0, 400);
        }
      }
      std::printf(" %s:%s", writing.name.c_str(), row.c_str());
    }
    std::printf("\n");
  }
  std::printf("%zu cases (K: kept a piece of the secret, W: lost a word around, A: changed again, C: cheap test missed, "
              "M: masked within the levels read)\n",
              cases);
  EXPECT_EQ(failures, 0u);
}

// Past the levels the reading takes, a word still encoded leaves masked: the model is that
// nothing of it but what the plain URL keeps may come out, and the words around stay.
TEST(EncodedLevels, AWordStillEncodedPastTheReadingsLevelsLeavesMasked) {
  const std::string url = "https://alice:QWZRTKVNJ@h.example/p?sig=XQWVKJZRT";
  for (const std::size_t levels : {17u, 18u, 24u, 40u}) {
    std::string word = url;
    for (std::size_t level = 0; level < levels; ++level) word = percent_marks(word);
    const std::string out = redact_secrets("KEEPHEAD " + word + " KEEPTAIL");
    EXPECT_EQ(out, "KEEPHEAD [REDACTED] KEEPTAIL") << levels;
  }
  // Only the "%" of the ":" encoded again and again: one mark deep down is enough to mask.
  for (const std::size_t levels : {16u, 17u, 30u, 100u}) {
    std::string colon = "%";
    for (std::size_t level = 1; level < levels; ++level) colon += "25";
    const std::string word = "alice" + colon + "3AQWZRTKVNJ@h.example";
    const std::string out = redact_secrets("KEEPHEAD " + word + " KEEPTAIL");
    EXPECT_FALSE(keeps_piece(out, "QWZRTKVNJ")) << levels << ": " << out;
    EXPECT_TRUE(out.starts_with("KEEPHEAD ") && out.ends_with(" KEEPTAIL")) << out;
  }
  // A word read and rewritten keeps what the plain URL keeps: its host and path stay readable.
  const std::string entity_percent = entity_decimal(percent_marks("https://alice:QWZRTKVNJ@h.example/p?sig=XQWVKJZRT"));
  const std::string read = redact_secrets("KEEPHEAD " + entity_percent + " KEEPTAIL");
  EXPECT_NE(read.find("h.example/p"), std::string::npos) << read;
  EXPECT_FALSE(keeps_piece(read, "QWZRTKVNJ") || keeps_piece(read, "XQWVKJZRT")) << read;
  // Texts that merely hold escapes are left as they are, however deep.
  for (const std::string text : {"100%25 done", "rate 5%252F10 ok", "a%2525b", "caf&#233; &amp; bar", "x&#37;y",
                                 "p?a=1&amp;b=2"}) {
    EXPECT_EQ(redact_urls(text), text);
  }
}

// A request target whose path holds a "://" after no scheme (the URL scan takes none there)
// loses its values as any request target does; one after a scheme stays the URL reader's.
TEST(EncodedLevels, ARequestTargetWhosePathHoldsASchemesSlashesLosesItsValues) {
  std::size_t failures = 0;
  for (const std::string path : {"/://corp}", "/://", "/a/://b", "/.://x", "/{://x", "/x}://y/z", "/%://q", "/:\\/\\/h",
                                 "h.example/://x", "/p:///q"}) {
    for (const std::string parameter : {"sig", "X-Amz-Signature", "code"}) {
      const std::string text = "KEEPHEAD GET " + path + "?" + parameter + "=QWZRTKVNJ&x=1 HTTP/1.1 KEEPTAIL";
      const std::string out = redact_secrets(text);
      const bool sound = !keeps_piece(out, "QWZRTKVNJ") && out.starts_with("KEEPHEAD GET ") &&
                         out.ends_with(" HTTP/1.1 KEEPTAIL") && redact_secrets(out) == out &&
                         may_need_secret_redaction(text);
      if (!sound && ++failures <= 10) ADD_FAILURE() << text << "\n  -> " << out;
    }
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
