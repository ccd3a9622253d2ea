#include "src/core/logging/report_redaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {
namespace {

// The rules as regular expressions, for comparison on short texts only: a backtracking engine
// takes quadratic time or worse on long hostile texts, which is why the redactor scans instead.
std::string reference_redaction(const std::string& text) {
  static const std::regex email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  // A value runs over an "&" unless it begins the next field of a form ("&next=", also after
  // "&amp;") or is markup's entity for a quote or an angle bracket.
  static const std::regex token_field(
      R"re((["']?(?:access_token|refresh_token|provider_token|provider_refresh_token|id_token)["']?\s*[:=]\s*["']?)(?:[^"'&,\s}]|&(?!(?:[Qq][Uu][Oo][Tt];|[Ll][Tt];|[Gg][Tt];|#34;|#60;|#62;|#[Xx]22;|#[Xx]3[Cc];|#[Xx]3[Ee];)|(?:[Aa][Mm][Pp];)?[A-Za-z0-9_.%\-]{1,64}=))+)re");
  // An encrypted token's five segments (its second may be empty) before a signed one's three.
  static const std::regex jwt(
      R"(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)"
      R"(|eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)");
  std::string out = std::regex_replace(text, token_field, "$1[REDACTED]");
  out = std::regex_replace(out, jwt, "[REDACTED]");
  return std::regex_replace(out, email, "[REDACTED:email]");
}

TEST(ReportRedaction, Cases) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text", "plain text"},
      {R"({"access_token":"abc.def","x":1})", R"({"access_token":"[REDACTED]","x":1})"},
      {R"({"refresh_token" : 'v1'})", R"({"refresh_token" : '[REDACTED]'})"},
      {"grant=1&provider_refresh_token=zz9&b=2", "grant=1&provider_refresh_token=[REDACTED]&b=2"},
      {"access_token=ab&cd rest", "access_token=[REDACTED] rest"},
      {"access_token=ab&amp;next=1", "access_token=[REDACTED]&amp;next=1"},
      {"access_token=ab&quot;,x", "access_token=[REDACTED]&quot;,x"},
      {"id_token: tok}", "id_token: [REDACTED]}"},
      {R"({"access_token":""})", R"({"access_token":""})"},
      {"access_token", "access_token"},
      {"bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl end", "bearer [REDACTED] end"},
      {"eyJonly.two", "eyJonly.two"},
      {"jwe eyJhZHI.a2V5.aXY.Y3Q.dGFn end", "jwe [REDACTED] end"},
      {"jwe eyJhZHI..aXY.Y3Q.dGFn end", "jwe [REDACTED] end"},
      {"four eyJa.b.c.d end", "four [REDACTED].d end"},
      {"six eyJa.b.c.d.e.f end", "six [REDACTED].f end"},
      {"empty eyJa..c.d end", "empty eyJa..c.d end"},
      {"mail me at jo.doe+x@example.co.uk today", "mail me at [REDACTED:email] today"},
      {"a@b@c.com", "a@[REDACTED:email]"},
      {"x@host.c", "x@host.c"},
      {"x@.ab", "x@.ab"},
      {"x@a.bc.d9", "[REDACTED:email].d9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_report_text(c.text), c.expected) << c.text;
    EXPECT_EQ(reference_redaction(c.text), c.expected) << "reference: " << c.text;
  }
}

TEST(ReportRedaction, AgreesWithTheRulesOnRandomTexts) {
  // Pieces that make the rules' edge cases likely: names, separators, quotes, dots, "@", "eyJ".
  const std::vector<std::string> pieces = {
      "access_token", "refresh_token", "provider_token", "provider_refresh_token", "id_token",
      "\"", "'", ":", "=", " ", "\t", "&", "&amp;", "&quot;", "&b=", ",", "}", ".", "@", "eyJ", "a", "Zb", "9", "-", "_", "%", "+",
      "co", "x.y", "\n"};
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    ASSERT_EQ(redact_report_text(text), reference_redaction(text)) << text;
  }
}

// A provider's answer that quotes the key it refused ("Incorrect API key provided: …") loses the
// key on both of a report's redactions, the default one (before error capture runs) and the one
// installed once it runs, as on the whole text's: every spelling of its words ("API key",
// "api_key", "Api-Key", "apikey", in any case) × where it stands (bare, in a JSON string, the key
// in quotes, in a JSON string's escaped quotes, escaped twice as a JSON string inside one writes
// them) × what ends the key (a sentence's full stop, a blank, the text's end). The oracle:
// the text with the key, and only the key, written "[REDACTED:api-key]"; an answer that quotes no
// key ("no API key provided.") comes out as written. The matrix is printed.
TEST(ReportRedaction, ARefusedKeyIsMaskedOnTheDefaultAndTheInstalledRedaction) {
  const std::string key = "Zq8w7e6r5t4yX3u2";
  const auto installed = [](std::string_view text) { return redact_text(redact_report_text(redact_outgoing_text(text))); };
  const std::vector<std::pair<std::string, std::function<std::string(std::string_view)>>> paths = {
      {"report, default", [](std::string_view text) { return redact_for_report(text); }},
      {"report, capture running", installed},
      {"whole text", [](std::string_view text) { return redact_secrets(text); }}};
  std::vector<std::string> words;
  for (const std::string api : {"api", "API", "Api"}) {
    for (const std::string gap : {"", " ", "_", "-"}) {
      for (const std::string key_word : {"key", "KEY", "Key"}) {
        for (const std::string provided : {"provided", "PROVIDED"}) words.push_back(api + gap + key_word + " " + provided + ":");
      }
    }
  }
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"full stop", ". You can find your key at the dashboard"}, {"blank", " (rotated)"}, {"text's end", ""}};
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  std::size_t failures = 0;
  for (const auto& words_written : words) {
    for (const auto& [end_name, end] : ends) {
      for (const std::string place : {"bare", "JSON string", "key in quotes", "key in escaped quotes, JSON string",
                                      "key in quotes escaped twice, JSON string"}) {
        const bool json = place.ends_with("JSON string");
        const std::string quote = place == "key in quotes"                   ? "'"
                                  : place.starts_with("key in escaped")      ? "\\\""
                                  : place.starts_with("key in quotes escaped") ? "\\\\\\\""
                                                                               : "";
        const std::string sentence = "Incorrect " + words_written + " " + quote + key + quote + end;
        const std::string text = json ? R"({"error":{"message":")" + sentence + R"(","code":401}})" : sentence;
        std::string expected = text;
        expected.replace(expected.find(key), key.size(), "[REDACTED:api-key]");
        for (const auto& [path, redact] : paths) {
          auto& cell = matrix[place + ", ended by " + end_name][path];
          ++cell.second;
          const std::string out = redact(text);
          if (out == expected) {
            ++cell.first;
          } else if (++failures <= 10) {
            ADD_FAILURE() << path << ":\n  text: " << text << "\n  want: " << expected << "\n  out:  " << out;
          }
        }
      }
    }
  }
  for (const std::string ordinary : {"no API key provided.", "the api_key provided by the user is checked",
                                     R"({"error":"no API key provided"})"}) {
    for (const auto& [path, redact] : paths) {
      auto& cell = matrix["an answer quoting no key"][path];
      ++cell.second;
      if (redact(ordinary) == ordinary) {
        ++cell.first;
      } else if (++failures <= 10) {
        ADD_FAILURE() << path << ": " << ordinary << " -> " << redact(ordinary);
      }
    }
  }
  std::printf("  %zu spellings x %zu ends x 5 places\n", words.size(), ends.size());
  for (const auto& [row, by_path] : matrix) {
    std::printf("  %-40s", row.c_str());
    for (const auto& [path, cell] : by_path) std::printf("  %s %zu/%zu", path.c_str(), cell.first, cell.second);
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
}

// A report filed before error capture runs (or with no redaction installed) passes the same
// whole redaction as one filed while it runs: every secret form of the table, as written and
// inside a JSON string, comes out of the default with its secret gone.
TEST(ReportRedaction, EverySecretFormIsMaskedOnTheDefaultRedactionAsOnTheInstalledOne) {
  set_report_redactor(nullptr);
  const auto installed = [](std::string_view text) { return redact_text(redact_report_text(redact_outgoing_text(text))); };
  std::size_t rows = 0;
  std::size_t sound = 0;
  for (const SecretForm& form : secret_forms()) {
    const std::string sample(form.sample);
    for (const std::string& text : {sample, std::string(R"({"detail":")") + sample + R"("})"}) {
      ++rows;
      const std::string out = redact_for_report(text);
      const bool masked = out.find(form.secret) == std::string::npos;
      if (masked && out == installed(text)) {
        ++sound;
      } else {
        ADD_FAILURE() << form.label << ":\n  text: " << text << "\n  out:  " << out << "\n  installed: " << installed(text);
      }
    }
  }
  std::printf("every secret form x {as written, in a JSON string} on the default report redaction: %zu of %zu sound\n",
              sound, rows);
  EXPECT_EQ(sound, rows);
}

TEST(ReportRedaction, HostileTextsOfOneMebibyteAreHandled) {
  // Runs that make a backtracking matcher retry from every position: each would take minutes
  // there; here every pass reads each byte a bounded number of times.
  const std::size_t size = 1 << 20;
  const std::string letters(size, 'a');
  EXPECT_EQ(redact_report_text(letters), letters);
  std::string at_end = letters + "@";
  EXPECT_EQ(redact_report_text(at_end), at_end);
  std::string starts;
  while (starts.size() < size) starts += "eyJ";
  EXPECT_EQ(redact_report_text(starts), starts);
  std::string names;
  while (names.size() < size) names += "access_token ";
  EXPECT_EQ(redact_report_text(names), names);
  const std::string token_value = "access_token=" + letters;
  EXPECT_EQ(redact_report_text(token_value), "access_token=[REDACTED]");
}

}  // namespace
}  // namespace vellumo::core::logging
