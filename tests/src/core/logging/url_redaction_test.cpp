#include "src/core/logging/url_redaction.h"

#include <string>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "common/text/line_assembler.h"

#include "common/digest/sha256.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/secret_spellings.h"

namespace vellumo::core::logging {
namespace {

std::string hashed(std::string_view value) { return "[hash:" + common::digest::sha256_hex(value, 6) + "]"; }

TEST(UrlRedaction, LeavesOutUserInfoAndHashesEveryQueryAndFragmentValue) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://host/a/b", "https://host/a/b"},
      {"https://host", "https://host"},
      {"https://alice:hunter2@host:8443/p", "https://host:8443/p"},
      {"http://user@host?x=1", "http://host/?x=" + hashed("1")},  // as read: the root path is there
      {"https://a@b:c@host/p", "https://host/p"},  // the last "@" ends the user-info
      {"https://s3.example/f.bin?X-Amz-Signature=abc123&X-Amz-Expires=60",
       "https://s3.example/f.bin?X-Amz-Signature=" + hashed("abc123") + "&X-Amz-Expires=" + hashed("60")},
      {"https://h/p?token=t1&empty=&bare", "https://h/p?token=" + hashed("t1") + "&empty=&" + hashed("bare")},
      {"https://h/cb#access_token=tok&state=s", "https://h/cb#access_token=" + hashed("tok") + "&state=" + hashed("s")},
      {"https://h/p?a=1#f", "https://h/p?a=" + hashed("1") + "#" + hashed("f")},
      {"https://h/p?", "https://h/p?"},
      {"no scheme here", "no scheme here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.expected) << c.url;
    EXPECT_EQ(url_for_log(url_for_log(c.url)), c.expected) << "twice: " << c.url;  // a log line may pass twice
  }
}

// A URL is written as our reader reads it, whatever the slashes after its scheme; what the reader
// refuses keeps nothing before its last "@" and no value after its "?" or "#".
TEST(UrlRedaction, HidesTheSecretsOfEveryFormTheReaderTakesOrRefuses) {
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      // Read with any number of slashes (or backslashes) after a special scheme.
      {"http:alice:PW@host/m.bin?token=T", "http://host/m.bin?token=" + hashed("T")},
      {"https:/alice:PW@host/p", "https://host/p"},
      {"https:///alice:PW@host/p#access_token=F", "https://host/p#access_token=" + hashed("F")},
      {R"(HTTP:\\alice:PW@Host\p?x=1)", "http://host/p?x=" + hashed("1")},
      {"ftp:corp:PW@127.0.0.1:9", "ftp://127.0.0.1:9"},
      // JSON's escaped slashes.
      {R"(https:\/\/cdn.example\/f.bin?X-Amz-Signature=S)", "https://cdn.example//f.bin?X-Amz-Signature=" + hashed("S")},
      // A password holding "/", "#" or "?" ends the authority early: the reader refuses the rest.
      {"http://carol:pa/ss@host/", "http://host"},
      // A "?" or "#" before the last "@" may as well open a query or fragment whose value holds
      // the "@": what follows the "@" is taken for values.
      {"http://carol:pa#ss@host/", "http://" + hashed("host/")},
      {"http://corp:PA/SS@10.0.0.5:3128", "http://10.0.0.5:3128"},
      {"http://carol:pa?ss@host/p?x=1", "http://" + hashed("host/p?x=1")},  // not a plain parameter name
      {"https://h:bad/p?email=a@b.c&sig=S", "https://" + hashed("b.c") + "&sig=" + hashed("S")},
      {"https://h:bad/p?sig=S#f", "https://h:bad/p?sig=" + hashed("S") + "#" + hashed("f")},
      // An "@" before the query ends a user-info, whatever the reader makes of the text: host
      // "carol", port 12 and path "/ss@h/" to it, a password "12/ss" to its writer.
      {"http://carol:12/ss@h/", "http://h"},
      {"http://CORP\\alice:PW@host/f.bin", "http://host/f.bin"},
      {"http:\\/\\/CORP\\\\alice:PW@h\\/f", "http://h//f"},
      {"http://h/r/http://u:PW@i/f?x=1", "http://i/f?x=" + hashed("1")},
      // A query value holding a URL: a name that is not plain makes its part a value.
      {"https://h/r?next=http://u:P&W@i/f", "https://h/r?next=" + hashed("http://u:P") + "&" + hashed("W@i/f")},
      // No scheme the reader knows: everything up to the last "@" goes too.
      {"corp:PW@10.0.0.5:3128", "10.0.0.5:3128"},
      {"kestrines:alice:PW@store/x", "store/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_log(c.url), c.expected) << c.url;
    EXPECT_EQ(url_for_log(url_for_log(c.url)), c.expected) << "twice: " << c.url;
  }
}

TEST(UrlRedaction, FindsUrlsInsideFreeTextAndLeavesTheRestAlone) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"Using proxy http://u:pw@10.0.0.1:3128 for URL https://h/f?sig=s1 now",
       "Using proxy http://10.0.0.1:3128 for URL https://h/f?sig=" + hashed("s1") + " now"},
      {"'https://h/?k=v' and \"wss://x:y@h/?a=b\"", "'https://h/?k=" + hashed("v") + "' and \"wss://h/?a=" + hashed("b") + "\""},
      {"(see <https://h/p?q=1>)", "(see <https://h/p?q=" + hashed("1") + ">)"},
      {"kestrines://alice:hunter2@store.example:443/repo", "kestrines://store.example:443/repo"},
      {"a :// b and 9://h?x=1", "a :// b and 9://h?x=1"},  // no scheme that begins with a letter
      {"end https://u:p@h", "end https://h"},
      {"", ""},
      // A special scheme needs no slashes; another scheme's colon alone begins no URL.
      {"Downloading from original URL: http:alice:PW@host/m.bin?token=T",
       "Downloading from original URL: http://host/m.bin?token=" + hashed("T")},
      {"Using proxy http:corp:PW@127.0.0.1:9 for URL Https:/h/f?sig=s1",
       "Using proxy http://127.0.0.1:9 for URL https://h/f?sig=" + hashed("s1")},
      // A user-info without a scheme goes too ("xhttp:u@h" is user "xhttp" with password "u"); an
      // address does not.
      {"key:value, xhttp:u@h, mailto:a@b.example", "key:value, h, mailto:a@b.example"},
      // Also one whose scheme a cut took away.
      {"tail ://svc:PW@db/prod and //svc:PW@db/x", "tail db/prod and db/x"},
      {"proxy corp:PW@10.0.0.5:3128 and CORP\\alice:P/W@h:1/p?sig=S", "proxy 10.0.0.5:3128 and h:1/p?sig=" + hashed("S")},
      {"GET https://h/f?a=1 failed via corp:PW@10.0.0.5:3128", "GET https://h/f?a=" + hashed("1") + " failed via 10.0.0.5:3128"},
      // A URL inside another's path, a password holding a quote.
      {"GET http://h/r/http://u:PW@i/f", "GET http://i/f"},
      {"GET http://u:pa'ss@h/f and 'http://v:pa'ss@h/g'", "GET http://h/f and 'http://h/g'"},
      // An error page in JSON: escaped slashes, and an escaped quote that ends the URL.
      {R"({"retry":"https:\/\/cdn.example\/f?X-Amz-Signature=S1","note":"see \"http://h/?k=v\" now"})",
       R"({"retry":"https://cdn.example//f?X-Amz-Signature=)" + hashed("S1") + R"(","note":"see \"http://h/?k=)" +
           hashed("v") + R"(\" now"})"},
      {"Invalid proxy URL 'http://corp:PA/SS@10.0.0.5:3128': invalid port number",
       "Invalid proxy URL 'http://10.0.0.5:3128': invalid port number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_urls(c.text), c.expected) << c.text;
    // The log sink copies only the lines in which the cheap test finds a URL: it finds every one
    // that the redaction changes (each row here has something to hide or no URL at all).
    EXPECT_EQ(holds_url(c.text), redact_urls(c.text) != c.text) << c.text;
  }
}

// The log and report redaction runs the URL pass first: a password in a URL's user-info is gone
// whole, not half taken for an e-mail address.
TEST(UrlRedaction, IsPartOfTheLogAndReportRedaction) {
  EXPECT_EQ(redact_text("GET https://bob:pw@example.com/x?token=abc failed"),
            "GET https://example.com/x?token=" + hashed("abc") + " failed");
  EXPECT_EQ(redact_secrets("proxy socks5://u:secret@proxy.example.org"), "proxy socks5://proxy.example.org");
  // Without slashes the URL pass still takes the user-info whole, before the e-mail pattern sees it.
  EXPECT_EQ(redact_text("GET http:bob:pw@example.com/x failed"), "GET http://example.com/x failed");
}

// Every spelling of the generated table through every pure path a text takes out of the
// process: the URL and proxy log forms, a log line as the log sink writes it, the log tail and
// snapshot redaction, and a handled report's detail. No planted marker survives any of them.
TEST(UrlRedaction, NoPlantedSecretOfAnySpellingSurvivesAnyPath) {
  namespace spellings = vellumo::tests::secret_spellings;
  using Path = std::function<std::string(const spellings::Spelling&)>;
  const std::vector<std::pair<std::string, Path>> paths = {
      {"url_for_log", [](const auto& row) { return url_for_log(row.url); }},
      {"proxy_for_log", [](const auto& row) { return proxy_for_log(row.proxy); }},
      {"log line", [](const auto& row) { return redact_outgoing_text("GET https://h/x?a=1 via " + row.written + " now"); }},
      {"log tail", [](const auto& row) { return redact_text("[info] " + row.written + "\n"); }},
      {"report detail", [](const auto& row) { return redact_for_report("failed: " + row.written); }},
  };
  const auto rows = spellings::every_spelling("127.0.0.1:9", "[::1]:9");
  std::map<std::string, std::map<std::string, std::pair<int, int>>> matrix;  // path -> wrap -> (clean, all)
  int failures = 0;
  for (const auto& row : rows) {
    for (const auto& [path, run] : paths) {
      const std::string out = run(row);
      std::string leaked;
      for (const auto& secret : row.secrets) {
        if (out.find(secret) != std::string::npos) leaked += secret + " ";
      }
      auto& cell = matrix[path][row.wrap_form];
      ++cell.second;
      if (leaked.empty()) {
        ++cell.first;
      } else if (++failures <= 30) {
        ADD_FAILURE() << path << " leaks " << leaked << "of " << row.name << "\n  in:  " << row.written
                      << "\n  out: " << out;
      }
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("%zu spellings (schemes x users x password characters x wraps x hosts):\n", rows.size());
  for (const auto& [path, wraps] : matrix) {
    std::printf("  %-14s", path.c_str());
    for (const auto& [wrap, cell] : wraps) std::printf(" %s %d/%d", wrap.c_str(), cell.first, cell.second);
    std::printf("\n");
  }

  // The fields whose key names a secret, alone and beside a URL, through the text paths; those
  // written as a JSON document also through the parsed paths (a JSON-lines record, its tail, a
  // breadcrumb's data), which read the same rules from the parsed value.
  int field_rows = 0, parsed_rows = 0;
  for (const auto& field : spellings::secret_fields("u")) {
    for (const auto& text : {field.written, "see http://h/p?x=1 " + field.written + " end"}) {
      const std::string outs[] = {redact_outgoing_text(text), redact_text(text), redact_for_report(text)};
      for (const auto& out : outs) EXPECT_EQ(out.find(field.secret), std::string::npos) << field.name << ": " << out;
      ++field_rows;
    }
    nlohmann::json parsed = nlohmann::json::parse(field.written, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_structured()) continue;
    redact_json_value_with(parsed, &redact_text);
    const std::string outs[] = {redact_jsonl_line(field.written), redacted_jsonl_tail(field.written + "\n", 4096, false).value_or(""),
                                parsed.dump()};
    for (const auto& out : outs) EXPECT_EQ(out.find(field.secret), std::string::npos) << field.name << " (parsed): " << out;
    ++parsed_rows;
  }
  std::printf("%d secret-named field spellings x 3 text paths, %d of them JSON x 3 parsed paths: none survives\n",
              field_rows, parsed_rows);
}

// A URL written another way than whole and plain: its target alone (after a method, a field's
// "=", JSON's "\/"), its host without the scheme, percent-encoded whole or from its "?" on as
// another field's value, its marks written as HTML entities. The model is the plain URL: every
// marker the plain URL loses, each writing loses too; the words around it stay; a second
// redaction changes nothing; the cheap test says "maybe". Ordinary texts that only look like
// these writings (a path without a query, a question after a slash, an escaped mark that
// decodes to no URL) are left as they are.
TEST(UrlRedaction, AUrlWrittenAnotherWayLosesWhatThePlainUrlLoses) {
  namespace spellings = vellumo::tests::secret_spellings;
  struct Url {
    std::string name, scheme_and_host, target;
  };
  std::vector<Url> urls;
  for (const auto& parameter : spellings::signed_parameters()) {
    urls.push_back({"signed " + parameter, "https://h.example", "/b/o.bin?X-Expires=1&" + parameter + "=zS1q&se=zS2q"});
  }
  urls.push_back({"user-info", "https://zU1q:zP1q@h.example", "/x"});
  urls.push_back({"user-info and token", "https://zU1q:zP1q@h.example", "/cb?code=zS1q#state=zS2q"});
  urls.push_back({"bare user-info", "zU1q:zP1q@h.example", "/x"});
  const std::vector<std::string> markers = {"zU1q", "zP1q", "zS1q", "zS2q"};
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    return text;
  };
  using Writing = std::function<std::string(const Url&)>;
  const std::vector<std::pair<std::string, Writing>> writings = {
      {"target", [](const Url& u) { return "GET " + u.target + " HTTP/1.1"; }},
      {"target=", [](const Url& u) { return "Request-URI=" + u.target; }},
      {"json target", [&](const Url& u) { return "{\"path\":\"" + replaced(u.target, "/", "\\/") + "\"}"; }},
      {"no scheme", [](const Url& u) { return "fetch " + u.scheme_and_host.substr(u.scheme_and_host.find("//") == std::string::npos ? 0 : u.scheme_and_host.find("//") + 2) + u.target; }},
      {"percent whole", [](const Url& u) { return "redirect=" + spellings::percent_encoded(u.scheme_and_host + u.target) + "&b=1"; }},
      {"percent query", [](const Url& u) {
         const std::size_t question = u.target.find('?');
         if (question == std::string::npos) return "next=" + spellings::percent_encoded(u.scheme_and_host + u.target);
         return "next=" + u.target.substr(0, question) + spellings::percent_encoded(u.target.substr(question));
       }},
      {"entities", [](const Url& u) { return "<a href=\"" + spellings::entity_encoded(u.scheme_and_host + u.target) + "\">"; }},
      {"entity @", [&](const Url& u) { return replaced(u.scheme_and_host, "@", "&#64;") + u.target; }},
  };
  std::size_t failures = 0;
  std::printf("%-28s", "url \\ writing");
  for (const auto& [name, write] : writings) std::printf(" %-13s", name.c_str());
  std::printf("\n");
  for (const auto& url : urls) {
    const std::string model = redact_secrets(url.scheme_and_host + url.target);
    std::printf("%-28s", url.name.c_str());
    for (const auto& [name, write] : writings) {
      const std::string text = "KEEPHEAD " + write(url) + " KEEPTAIL";
      const std::string out = redact_secrets(text);
      std::string kept;
      for (const auto& marker : markers) {
        if (model.find(marker) == std::string::npos && out.find(marker) != std::string::npos) kept += marker + " ";
      }
      const bool words = out.starts_with("KEEPHEAD ") && out.ends_with(" KEEPTAIL");
      const bool again = redact_secrets(out) == out;
      const bool cheap = out == text || may_need_secret_redaction(text);
      const bool sound = kept.empty() && words && again && cheap;
      std::printf(" %-13s", sound ? "ok" : !kept.empty() ? "KEPT" : !words ? "WORDS" : !again ? "AGAIN" : "CHEAP");
      if (!sound && ++failures <= 10) ADD_FAILURE() << url.name << " / " << name << ": " << text << "\n  -> " << out;
    }
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);

  // Texts that only look like those writings.
  for (const std::string text : {"see /usr/lib/x and docs/page#intro", "and/or? yes", "what? /tmp/x", "C:\\dir\\file?x=1",
                                 "100%3A done", "alice&#64;example.com wrote", "a/b? then", "rate 5%2F10 ok"}) {
    EXPECT_EQ(redact_urls(text), text);
  }
}

// A text as JSON writes it inside a string (its quotes and backslashes escaped), quoted.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A secret field written inside the strings of the structures around it, at every depth of
// escaping: under keys that name nothing, its record escaped into their values
// (`{"a":"{\"b\":\"{\\\"password\\\":…}\"}"}`), and under secret keys, its record escaped into
// the key of the structure under each (`{"token":{"{\"token\":{…:1}}":1}}`: each structure is
// one a walk reads as a string's text, walked again on its own). The value is a string, an array,
// an object or both nested. The model: the secret never survives a path; a text whose walks stay
// within the bound keeps its words after the structure, one past it loses everything from the
// string the deepest structure opens in.
TEST(FieldRedaction, ASecretFieldEscapedIntoTheStringsAroundItLosesItsValueAtEveryDepth) {
  const std::string secret = "Zs3cr3tV4lu3";
  const std::vector<std::pair<std::string, std::string>> values = {
      {"string", json_string(secret)},
      {"array", "[" + json_string(secret) + "]"},
      {"object", "{\"v\": " + json_string(secret) + "}"},
      {"nested", "[[" + json_string(secret) + ", {\"w\": [" + json_string(secret) + "]}]]"},
  };
  using Path = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Path>> paths = {
      {"fields", [](const std::string& t) { return redact_secret_fields(t); }},
      {"outgoing", [](const std::string& t) { return redact_outgoing_text(t); }},
      {"secrets", [](const std::string& t) { return redact_secrets(t); }},
      {"log tail", [](const std::string& t) { return redact_text(t); }},
      {"report", [](const std::string& t) { return redact_for_report(t); }},
      {"stream lines",
       [](const std::string& t) {
         common::text::LineAssembler lines(&redact_secrets);
         std::string out;
         const auto add = [&](std::string_view line) { out += redact_secrets(line) + "\n"; };
         lines.feed(t + "\n", add);
         lines.finish(add);
         return out;
       }},
  };
  constexpr std::size_t kDeepest = 11;
  // family / value -> the depths whose words after the structure stayed, and those masked
  std::map<std::string, std::pair<std::string, std::string>> matrix;
  std::size_t failures = 0;
  for (const bool secret_keys : {false, true}) {
    for (const auto& [kind, value] : values) {
      std::string record = "{\"password\": " + value + "}";
      for (std::size_t depth = 0; depth <= kDeepest; ++depth) {
        // The walks the structure takes: one for each structure under a secret key around the
        // record, one for the record's own array or object.
        const std::size_t walks = (secret_keys ? depth : 0) + (kind == "string" ? 0 : 1);
        const bool tail_kept = walks <= kMaxStructureWalks;
        const std::string text = "KEEPHEAD " + record + " KEEPTAIL";
        for (const auto& [path, run] : paths) {
          const std::string out = run(text);
          const bool leaks = out.find(secret) != std::string::npos;
          const bool kept = out.find("KEEPTAIL") != std::string::npos;
          const bool bound_told = path == "report" || path == "stream lines" || kept == tail_kept;
          if ((leaks || !bound_told || out.find("KEEPHEAD") == std::string::npos) && ++failures <= 10) {
            ADD_FAILURE() << (secret_keys ? "secret keys" : "plain keys") << " / " << kind << " / depth " << depth
                          << " / " << path << ": " << (leaks ? "the secret survives" : "the bound is not as told")
                          << "\n  in:  " << text.substr(0, 300) << "\n  out: " << out.substr(0, 300);
          }
        }
        auto& cell = matrix[std::string(secret_keys ? "secret keys" : "plain keys") + " / " + kind];
        (tail_kept ? cell.first : cell.second) += std::to_string(depth) + " ";
        // A JSON-lines record of it, parsed: every string under the secret key goes.
        nlohmann::json parsed = nlohmann::json::parse(record, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded());
        EXPECT_EQ(redact_jsonl_line(record).find(secret), std::string::npos) << record;
        record = secret_keys ? "{\"token\": {" + json_string(record) + ": 1}}" : "{\"a\": " + json_string(record) + "}";
      }
    }
  }
  EXPECT_EQ(failures, 0u);
  std::printf("a secret field escaped 0..%zu deep x %zu paths (at most %zu walks):\n", kDeepest, paths.size(),
              kMaxStructureWalks);
  for (const auto& [row, depths] : matrix) {
    std::printf("  %-22s words after it kept at depths %s| masked past the bound at %s\n", row.c_str(),
                depths.first.c_str(), depths.second.empty() ? "none " : depths.second.c_str());
  }
}

// What the field redaction keeps and what it masks.
TEST(FieldRedaction, MasksTheValuesOfSecretNamedFieldsOnly) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"({"password": "p\"w", "user": "bob"})", R"({"password": "[REDACTED]", "user": "bob"})"},
      {R"({"Api_Key":"k1","max_tokens":4096,"token_type":"bearer"})",
       R"({"Api_Key":"[REDACTED]","max_tokens":4096,"token_type":"bearer"})"},
      {"grant=x&client_secret=s3&token=t&x=1", "grant=x&client_secret=[REDACTED]&token=[REDACTED]&x=1"},
      {R"(detail {\"access_token\":\"a\\\"b\",\"n\":1})", R"(detail {\"access_token\":\"[REDACTED]\",\"n\":1})"},
      {"{'secretKey': 'v', 'ok': 1}", "{'secretKey': '[REDACTED]', 'ok': 1}"},
      {"Authorization: Basic dXM6cHc= next", "Authorization: [REDACTED] next"},
      {"AUTHORIZATION=abc", "AUTHORIZATION=[REDACTED]"},
      {"--passwd=hunter2 -v", "--passwd=[REDACTED] -v"},
      // A sentence keeps its words; null, booleans, objects, hashes and labels stay.
      {"refresh token: timed out", "refresh token: timed out"},
      {"secret_store_path=/data/s token_count=3", "secret_store_path=/data/s token_count=3"},
      {R"({"token":null,"secret":true,"password":{"a":1},"apikey":""})",
       R"({"token":null,"secret":true,"password":{"a":1},"apikey":""})"},
      {"https://h/?token=[hash:0123456789ab]", "https://h/?token=[hash:0123456789ab]"},
      {"password=[REDACTED]", "password=[REDACTED]"},
      {R"({"password":"cut)", R"({"password":"[REDACTED])"},
      // Every string inside an array or object under a secret-named key; its keys stay.
      {R"({"request_headers": {"Authorization": ["Bearer t0k", "x"]}, "n": "kept"})",
       R"({"request_headers": {"Authorization": ["[REDACTED]", "[REDACTED]"]}, "n": "kept"})"},
      {R"({"token": [{"value": "a1", "kind": "b2"}, ["c3"]], "after": "d4"})",
       R"({"token": [{"value": "[REDACTED]", "kind": "[REDACTED]"}, ["[REDACTED]"]], "after": "d4"})"},
      {R"({\"headers\":{\"X-Api-Key\":[\"k1\",\"k2\"]}})", R"({\"headers\":{\"X-Api-Key\":[\"[REDACTED]\",\"[REDACTED]\"]}})"},
      {"{'Authorization': ['Basic dXM6cHc=']}", "{'Authorization': ['[REDACTED]']}"},
      // Past the nesting bound, the rest of the text goes.
      {"token=[" + std::string(200, '[') + "\"deep\"] tail", "token=" + std::string(128, '[') + "[REDACTED]"},
      // Header lines keep their name and lose their value, wherever the line stands.
      {"X-Auth-Token: abc123 def", "X-Auth-Token: [REDACTED]"},
      {"Unauthorized X-Auth-Token: abc123", "Unauthorized X-Auth-Token: [REDACTED]"},
      {"HTTP/1.1 401\r\nx-goog-api-key: k9 z\r\nVia: p", "HTTP/1.1 401\r\nx-goog-api-key: [REDACTED]\r\nVia: p"},
      {"Cookie: sessionid=abc; csrftoken=def", "Cookie: [REDACTED]"},
      {"Set-Cookie: sid=abc; Path=/; HttpOnly\nnext line", "Set-Cookie: [REDACTED]\nnext line"},
      {"Proxy-Authorization: Basic dXM6cHc= next", "Proxy-Authorization: [REDACTED] next"},
      {"Token: abc\nrefresh token: timed out", "Token: [REDACTED]\nrefresh token: timed out"},
      {R"(<p>X-Signing-Secret: s3cr3t</p>)", R"(<p>X-Signing-Secret: [REDACTED]</p>)"},
      // More secret names, and JSON escaped twice.
      {R"({"passphrase": "open sesame", "private_key": "MIIEvQ"})", R"({"passphrase": "[REDACTED]", "private_key": "[REDACTED]"})"},
      {R"({\\\"api_key\\\":\\\"v\\\\\\\"q\\\"})", R"({\\\"api_key\\\":\\\"[REDACTED]\\\"})"},
      // The credentials after Bearer or Basic, wherever they stand; words after them stay.
      {"sent Bearer eyJhb.c2ln-x to h", "sent Bearer [REDACTED] to h"},
      {"retry with basic dXNlcjpwYXNz==, then", "retry with basic [REDACTED], then"},
      {"Bearer token expired; Basic authentication failed", "Bearer token expired; Basic authentication failed"},
      {R"(WWW-Authenticate: Bearer realm="api")", R"(WWW-Authenticate: Bearer realm="api")"},
      // A token name as an identifier takes a colon mid-line; a word of a sentence only before a
      // credential.
      {"cb: access_token: ya29Zq8 expires_in: 3599", "cb: access_token: [REDACTED] expires_in: 3599"},
      {"got refreshToken: R3fr for x", "got refreshToken: [REDACTED] for x"},
      {"[tag] token: T0k3nV4lu3 ok; failed - token: expired", "[tag] token: [REDACTED] ok; failed - token: expired"},
      {"servers:\n  - token: abc def\n  - name: x", "servers:\n  - token: [REDACTED]\n  - name: x"},
      // A credential header beside its value: pair, tuple, record.
      {R"({"name": "X-Api-Key", "value": "k3y"}, {"name": "Accept", "value": "*/*"})",
       R"({"name": "X-Api-Key", "value": "[REDACTED]"}, {"name": "Accept", "value": "*/*"})"},
      {"name=X-Api-Key&value=k3y&x=1", "name=X-Api-Key&value=[REDACTED]&x=1"},
      {R"([["X-Api-Key", "k3y"], ["Accept", "a"]])", R"([["X-Api-Key", "[REDACTED]"], ["Accept", "a"]])"},
      {"[('Authorization', 'Token k3y')]", "[('Authorization', '[REDACTED]')]"},
      // A "," or ";" inside a bare value is of it; one before a blank or the next key ends it.
      {"password=ab,cd;ef user=app", "password=[REDACTED] user=app"},
      {"host=db;password=x1;user=app, next", "host=db;password=[REDACTED];user=app, next"},
      {"{password=ab}cd} (token=t1) [secret=s1],", "{password=[REDACTED]} (token=[REDACTED]) [secret=[REDACTED]],"},
      // Schemes with parameters: all of them.
      {R"(Authorization: Digest username="u", response="r1", nc=1 next)", "Authorization: [REDACTED] next"},
      {"Authorization: AWS4-HMAC-SHA256 Credential=AK/1/s3, SignedHeaders=host, Signature=5d6 next",
       "Authorization: [REDACTED] next"},
      // A header's value that a quote ends holds another header, whose value goes on past it.
      {R"(x "ac-ess_token: a1 Authorization: Digest username="u", response="r1", nc=1 next)",
       R"(x "ac-ess_token: [REDACTED] next)"},
      {R"(token: Authorization: Digest username="u", response="r1", nc=1 token:)", "token: [REDACTED] token:"},
      // An array under a secret key that opens inside a string a misplaced quote made: walked again.
      {R"(passwd:[" {"h": {"X-Api-Key": ["k1"]}} passwd:[")",
       R"(passwd:["[REDACTED]"h"[REDACTED]"X-Api-Key"[REDACTED]"[REDACTED]"[REDACTED]")"},
      {R"(pass:[' {"h": {"X-Api-Key": ["k1"]}} pass:[':)", R"(pass:[' {"h": {"X-Api-Key": ["[REDACTED]"]}} pass:[':)"},
      // Markup.
      {"<Error><Password>x1 y</Password><Code>7</Code></Error>",
       "<Error><Password>[REDACTED]</Password><Code>7</Code></Error>"},
      {"<s:Error><ns:Password>x1</ns:Password><ns:Code>7</ns:Code>",
       "<s:Error><ns:Password>[REDACTED]</ns:Password><ns:Code>7</ns:Code>"},
      {R"(<input type="hidden" name="api_key" value="k3y"><input value="v" name="q">)",
       R"(<input type="hidden" name="api_key" value="[REDACTED]"><input value="v" name="q">)"},
      {R"(<meta name="csrf-token" content="c5rf"><label for="password">Password</label>)",
       R"(<meta name="csrf-token" content="[REDACTED]"><label for="password">Password</label>)"},
      // Escaped and encoded spellings, read decoded.
      {"pass%77ord=x1&y=2 access%5Ftoken%3Dt1%26z%3D3", "pass%77ord=[REDACTED]&y=2 access%5Ftoken%3D[REDACTED]%26z%3D3"},
      {R"({"pass\u0077ord": "x1", "n": "%41"})", R"({"pass\u0077ord": "[REDACTED]", "n": "%41"})"},
      {"at \uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1A\uFF58\uFF11 next",
       "at \uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44\uFF1A[REDACTED] next"},
      // "pass" alone or as a constant's last word; a database client's "-p".
      {R"({"pass": "x1"} DB_PASS=x2 render_pass=Combined bypass=1 pass: 3 of 5)",
       R"({"pass": "[REDACTED]"} DB_PASS=[REDACTED] render_pass=Combined bypass=1 pass: 3 of 5)"},
      {"mysql -u root -px1 db; gcc -pthread -pipe", "mysql -u root -p[REDACTED] db; gcc -pthread -pipe"},
      // A header quoted in a command line ends at its closing quote, single or double: the rest of
      // the command (the address it was sent to) stays.
      {"curl -H 'X-Api-Key: k3y' https://api.example.com/v1/models -o m.json",
       "curl -H 'X-Api-Key: [REDACTED]' https://api.example.com/v1/models -o m.json"},
      {"curl -H 'Cookie: sid=s1d' -H 'Accept: */*' https://h/x",
       "curl -H 'Cookie: [REDACTED]' -H 'Accept: */*' https://h/x"},
      // A line naming the file a secret is read from keeps the path and what went wrong with it.
      {"secret: /home/alice/.config/app/secret.key not found", "secret: /home/alice/.config/app/secret.key not found"},
      {"auth: /etc/app/auth.json: invalid JSON at line 3", "auth: /etc/app/auth.json: invalid JSON at line 3"},
      {R"(credential: C:\Users\alice\cred.json: The system cannot find the file specified.)",
       R"(credential: C:\Users\alice\cred.json: The system cannot find the file specified.)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secret_fields(c.text), c.expected) << c.text;
    EXPECT_EQ(redact_secret_fields(c.expected), c.expected) << "twice: " << c.text;
    if (c.expected != c.text) {
      EXPECT_TRUE(may_hold_secret_field(c.text)) << c.text;
    }
  }
}

// Texts the fuzz entry found to end a redaction with an exception (a header in a single-quoted
// argument whose value begins with the quote): each is redacted on every path without one, and
// where it plainly holds a secret (a URL's password, a credential header's value), that goes.
TEST(FieldRedaction, TextsThatOnceEndedARedactionAreRedacted) {
  struct Row {
    std::string text;
    bool masked;  // whether the whole redaction must take "PA/SS" out
  };
  const Row rows[] = {
      {std::string("Invalid[proxy UR[ 'http\xfa://corp:PA/SS@10.0Vtoken:"), true},
      {"curl -H 'X-Api-Key: 'PA/SS' https://x/y", true},
      {"run 'token: 'PA/SS", false},
      {"'Authorization: '", false},
      {"'X-Auth-Token: ''PA/SS'", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string out;
    EXPECT_NO_THROW(out = redact_outgoing_text(row.text));
    if (row.masked) {
      EXPECT_EQ(out.find("PA/SS"), std::string::npos) << out;
    }
    EXPECT_NO_THROW((void)redact_secret_fields(row.text));
    EXPECT_NO_THROW((void)redact_text(row.text));
    EXPECT_NO_THROW((void)redact_for_report(row.text));
  }
}

}  // namespace
}  // namespace vellumo::core::logging
