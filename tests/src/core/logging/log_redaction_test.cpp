#include "src/core/logging/log_redaction.h"
#include "src/core/logging/field_redaction.h"
#include "common/text/utf8.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace vellumo::core::logging {
namespace {

TEST(LogRedaction, ReplacesEachFormByItsLabel) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"mail bob.smith+x@example.co.uk today", "mail [REDACTED:email] today"},
      {"url ?u=bob%40example.com&x=1", "url ?u=[REDACTED:email]&x=1"},
      {"Authorization: Bearer eyJhbGciOi.eyJzdWIiOi.c2ln rest", "Authorization: Bearer [REDACTED:bearer] rest"},
      {"token eyJhbGciOi.eyJzdWIiOi.c2ln", "token [REDACTED:jwt]"},
      {"k=sk-ant-api03-abc_DEF", "k=[REDACTED:anthropic]"},
      {"k=sk-proj-abc123", "k=[REDACTED:openai-project]"},
      {"k=sk-abc123Xyz456Uvw789Rst012", "k=[REDACTED:openai-legacy]"},
      // A name holding "sk-" is no key: a key has 20 characters or more of a random mix after it.
      {"task-sk-1234 and sk-learn stay", "task-sk-1234 and sk-learn stay"},
      {"sk-learn-intelex-compat-layer stays", "sk-learn-intelex-compat-layer stays"},
      {"glpat-Zq8w7e6r5t4yX3u2i1o0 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",
       "[REDACTED:gitlab] [REDACTED:huggingface]"},
      {"sessionid=zq8w7e6r5t4yx3u2i1o0pa9s8d7f6g5h; theme=dark", "sessionid=[REDACTED:session-cookie]; theme=dark"},
      {"sk_live_abc123 sk_test_x rk_live_y rk_test_z whsec_w",
       "[REDACTED:stripe-secret-live] [REDACTED:stripe-secret-test] [REDACTED:stripe-restricted-live] "
       "[REDACTED:stripe-restricted-test] [REDACTED:stripe-webhook]"},
      {"sb_secret_ab-c_d", "[REDACTED:supabase-service]"},
      {"ghp_abc gho_x ghu_y ghs_z ghr_w", "[REDACTED:github] [REDACTED:github] [REDACTED:github] [REDACTED:github] "
                                          "[REDACTED:github]"},
      {"AKIAABCDEFGHIJKL and AKIASHORT", "[REDACTED:aws-access] and AKIASHORT"},
      {"AWS_SECRET_ACCESS_KEY = abc/def+g", "[REDACTED:aws-secret]"},
      // A label's answer is the rest of its line, whatever its commas ("hunter2, next" may be the
      // password as typed): it goes whole, to the field redaction's mask.
      {"PassWord: hunter2, next", "PassWord: [REDACTED]"},
      {"PassWord: hunter2Zq8w", "[REDACTED:password]"},
      // A ")" that plainly ends the value is none of it; one inside it is.
      {"connect (password: hunter2) failed", "connect ([REDACTED:password]) failed"},
      {"opts (password=hun)ter2) x", "opts ([REDACTED:password]) x"},
      // A run of closing marks inside the value is of it; only a run that plainly ends it is not.
      {"login password=Zq8w))e6r5t4yAbCd ok", "login [REDACTED:password] ok"},
      {"login password=Zq8w)]e6r5t4yAbCd ok", "login [REDACTED:password] ok"},
      {"login password=Zq8w)}e6r5t4yAbCd ok", "login [REDACTED:password] ok"},
      {"call(f(password=Zq8w7e6r)) ok", "call(f([REDACTED:password])) ok"},
      {"{password=Zq8w7e6r}) ok", "{[REDACTED:password]}) ok"},
      {"plain text stays", "plain text stays"},
      {"xsk-abc stays", "xsk-abc stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.text), c.expected) << c.text;
}

// A run of blank lines after a password's key is read in one pass, however it breaks its lines: the
// matcher never reaches its limit (where it would, the rest of the text is masked, never let
// through), so the line after the password's below the run keeps its words as it does after one
// blank line. The model: the text with one blank line, which keeps them.
TEST(LogRedaction, ARunOfBlankLinesAfterAPasswordsKeyKeepsTheLinesAfterIt) {
  const std::string after = "hunter2\nthe words after it stay";
  const std::string model = redact_text("password:\n\n" + after);
  std::string matrix = "blank lines after 'password:' (line break x count: kept / masked):\n";
  int wrong = 0;
  for (const std::string br : {"\n", "\r\n", "\r", "\n\r"}) {
    for (const int count : {1, 2, 8, 16, 24, 32, 40, 64}) {
      std::string run;
      for (int i = 0; i < count; ++i) run += br;
      const std::string text = "password:" + run + after;
      const std::string got = redact_text(text);
      const bool kept = got.find(after.substr(after.find(' '))) != std::string::npos;
      matrix += "  " + std::string(br == "\n" ? "LF" : br == "\r\n" ? "CRLF" : br == "\r" ? "CR" : "LFCR") + " x" +
                std::to_string(count) + ": " + (kept ? "kept" : "masked") + "\n";
      if (!kept) ++wrong;
    }
  }
  std::printf("%s", matrix.c_str());
  EXPECT_NE(model.find(after.substr(after.find(' '))), std::string::npos) << model;
  EXPECT_EQ(wrong, 0) << matrix;
}

// A password's value ends at the "&" that begins the next field of a form body or a query, so
// that the fields after it (a path the user needs to read the error) stay; a text redacted once
// comes out of a second redaction unchanged (a report redacts the log lines it quotes again).
TEST(LogRedaction, APasswordFieldKeepsTheFieldsAfterItAndASecondPassChangesNothing) {
  const struct {
    std::string text;
    std::string kept;  // what the redaction must leave of the text
  } cases[] = {
      {"login user=alice&password=hunter2&redirect=/home/alice/scene.blend failed",
       "&redirect=/home/alice/scene.blend failed"},
      {"GET https://h/login?password=hunter2&next=/home/alice/scene.blend 401", "&next="},
      {"jdbc:postgresql://db:5432/app?user=app&password=hunter2&ssl=true", "&ssl="},
  };
  for (const auto& c : cases) {
    const std::string once = redact_text(c.text);
    EXPECT_EQ(once.find("hunter2"), std::string::npos) << once;
    EXPECT_NE(once.find(c.kept), std::string::npos) << "lost \"" << c.kept << "\": " << once;
    EXPECT_EQ(redact_text(once), once) << "twice: " << c.text;
  }
}

TEST(LogRedaction, PrivateKeyBlocksAreLazy) {
  const std::string block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIB\nabc\n-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(redact_text("a\n" + block + "\nmid\n" + block + "\nz"),
            "a\n[REDACTED:private-key]\nmid\n[REDACTED:private-key]\nz");
}

TEST(LogRedaction, SecretsOnlyKeepsAddresses) {
  EXPECT_EQ(redact_secrets("bob@example.com sk-abc123Xyz456Uvw789Rst012"), "bob@example.com [REDACTED:openai-legacy]");
}

TEST(Tails, StartOnACharacterBoundary) {
  const std::string three = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte characters
  auto tail = tail_at_char_boundary(three, 3);
  EXPECT_EQ(tail.text, "\xC3\xA9");
  EXPECT_TRUE(tail.cut);
  tail = tail_at_char_boundary("short", 10);
  EXPECT_EQ(tail.text, "short");
  EXPECT_FALSE(tail.cut);

  EXPECT_EQ(redacted_tail(std::nullopt, 10), std::nullopt);
  // The label is longer than the address it replaced: the result is cut again to the limit, at a
  // line's start (none here: nothing is left), so that no line the cut halves is shown.
  auto redacted = redacted_tail(std::string("x a@b.io"), 10);
  ASSERT_TRUE(redacted);
  EXPECT_EQ(*redacted, "");
  EXPECT_EQ(*redacted_tail(std::string("ab\nx a@b.io\nok\n"), 15), "ok\n");
  EXPECT_EQ(*redacted_tail(std::string("ab\nx a@b.io\nok\n"), 23), "x [REDACTED:email]\nok\n");
  // A cut tail begins after its first line feed, so that no line the cut halved is shown (an
  // address, a user-info, a field whose name the cut took away): one without any is empty.
  EXPECT_EQ(*redacted_tail(std::string("see me at bob@example.com"), 10), "");
  EXPECT_EQ(*redacted_tail(std::string("GET http://u:PWSECRET@h/f failed"), 19), "");
  EXPECT_EQ(*redacted_tail(std::string("GET http://u:PWSECRET@h/f failed\nnext"), 12), "next");
  // Also when the text is itself the end of a longer one.
  EXPECT_EQ(*redacted_tail(std::string("ey\": \"k3yV4lu3\"\nnext"), 100, true), "next");
  EXPECT_EQ(*redacted_tail(std::string("ey\": \"k3yV4lu3\"\nnext"), 100, false), "ey\": \"k3yV4lu3\"\nnext");
  // A private key the cut halved loses its body; one the text leaves open too.
  EXPECT_EQ(*redacted_tail(std::string("a\nMIIEvQIB\nAQEFAASC\n-----END PRIVATE KEY-----\nafter"), 100, true), "after");
  EXPECT_EQ(*redacted_tail(std::string("x\n-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIB\nAQEFAASC"), 100),
            "x\n-----BEGIN RSA PRIVATE KEY-----\n[REDACTED]");
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// A JSON-lines record: every text and number under a secret-named key goes, arrays and objects
// included; other texts pass the secret forms; keys, null and booleans stay.
TEST(LogRedaction, JsonRecordsLoseEverythingUnderASecretNamedKey) {
  const std::string line =
      R"({"headers":{"Authorization":["Bearer t1",{"v":"t2","n":7}],"X-Api-Key":"k1","Accept":"json"},)"
      R"("pairs":[["Accept","json"],["X-Api-Key","k2"]],)"
      R"("records":[{"value":"c1","name":"Cookie"},{"name":"Accept","value":"text/html"}],)"
      R"("password":null,"note":"key sk-abc123Xyz456Uvw789Rst012","token":[true]})";
  // A credential header's pair or name/value record loses its value; another header's keeps it.
  EXPECT_EQ(redact_jsonl_line(line),
            R"({"headers":{"Accept":"json","Authorization":["[REDACTED]",{"n":"[REDACTED]","v":"[REDACTED]"}],)"
            R"("X-Api-Key":"[REDACTED]"},"note":"key [REDACTED:openai-legacy]",)"
            R"("pairs":[["Accept","json"],["X-Api-Key","[REDACTED]"]],"password":null,)"
            R"("records":[{"name":"Cookie","value":"[REDACTED]"},{"name":"Accept","value":"text/html"}],"token":[true]})");
}

}  // namespace
}  // namespace vellumo::core::logging

namespace vellumo::core::logging {
namespace {

// The first piece of 5 bytes or more of `secret` in `out`.
std::string piece_of(std::string_view out, std::string_view secret) {
  for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
    if (out.find(secret.substr(at, 5)) != std::string_view::npos) return std::string(secret.substr(at, 5));
  }
  return {};
}

// Every secret form of the table masks its own sample under its own label, inside a sentence, and
// the words around it stay.
TEST(SecretForms, EachFormMasksItsSampleUnderItsLabel) {
  for (const SecretForm& form : secret_forms()) {
    const std::string text = "before " + std::string(form.sample) + " after";
    const std::string out = redact_secrets(text);
    std::printf("  %-34s %s\n", std::string(form.label).c_str(), out.c_str());
    EXPECT_EQ(piece_of(out, form.secret), "") << out;
    EXPECT_NE(out.find(form.label), std::string::npos) << out;
    EXPECT_TRUE(out.starts_with("before ") && out.ends_with(" after")) << out;
  }
}

// Ordinary sentences (and the counts and flags that look like the forms) keep their words.
TEST(SecretForms, OrdinaryTextsKeepTheirWords) {
  const std::vector<std::string> texts = {
      "refresh token: timed out",
      "[mcp] auth: failed after 3 tries",
      "Bad credentials: check the settings",
      R"({"max_tokens": 100, "input_tokens": 5, "output_tokens": 7, "token_type": "bearer"})",
      "max_tokens=100 --max-tokens 100 --token-file /tmp/t --no-color",
      "the API key is missing; run with --verbose",
      "--password --verbose",
      "bot 12345: started",
      "see https://hooks.example/services/abc and the webhooks page",
      "asking about AIzawa and xoxo and ASIAN food",
      "a secret of the trade, a password policy, a cookie banner",
      "Login failed - token: expired; auth: Failed, pass: 3 of 5",
      "values a,b;c {x} (y) [z], render_pass=Combined bypass=1",
      R"(<label for="password">Password</label> <p>token</p> <input name="q" value="v">)",
      "gcc -pthread -pipe -pedantic; 100%25 done %41%42",
      R"(WWW-Authenticate: Digest realm="api", nonce="n1")",
      "see http://host:8080 and mail me at noon, then http://h:x/ y@z",
      // Near-misses of a value-first record, a user-info holding blanks, a password line, an
      // entity-encoded key and a secret element over lines.
      R"({"value": "text/html", "name": "Accept"}, {"value": "3", "name": "token_count"} value=1&name=page)",
      "at 10:30 mail ops@example.com; note: write to ops@example.com",
      "password policy: at least 12 characters\npassword reset requested by admin",
      "&quot;theme&quot;:&quot;dark&quot; &amp; &lt;b&gt;bold&lt;/b&gt; &#169; &#x22;n&#x22;",
      "<PasswordPolicy>\n  min 12\n</PasswordPolicy>",
      // Near-misses of a login file's entry and of a provider's answer quoting a key.
      "the machine learning model: password reset sent; machine h login u",
      "the machine itself was password protected",
      "No API key provided. Set one in the settings",
      // A database client's answer whether it sent a password.
      "ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: YES)",
      "Access denied for user 'app'@'10.0.0.5' (using password: NO) retrying",
      // A certificate and a public key written in Base64 whole, as a kubeconfig holds them.
      "client-certificate-data: LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSURkekNDQWwrZ0F3SUJBZ0lFCi0tLS0tRU5EIENFUlRJRklDQVRFLS0tLS0K",
      R"({"pub":"LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUlJQklqQU5CZ2txCi0tLS0tRU5EIFBVQkxJQyBLRVktLS0tLQo="})",
  };
  for (const auto& text : texts) EXPECT_EQ(redact_secrets(text), text);
}

// A login file's entry, its words in every order "password" may stand in among "login",
// "account" and "port", apart by a blank, a tab or a line break (an entry over several lines):
// the password goes, the host and the other words stay.
TEST(SecretForms, ALoginFileEntryLosesItsPasswordInEveryOrderAndLayout) {
  const std::string secret = "zq5Nt7Rc2Wm9Kd";
  const std::vector<std::string> others = {"login alice", "account ops", "port 2121"};
  std::size_t rows = 0;
  std::size_t failures = 0;
  for (const std::string gap : {" ", "\t", "\n  "}) {
    for (std::size_t before = 0; before <= others.size(); ++before) {
      std::string entry = "machine ftp.example.com";
      for (std::size_t i = 0; i < before; ++i) entry += gap + others[i];
      entry += gap + "password " + secret;
      for (std::size_t i = before; i < others.size(); ++i) entry += gap + others[i];
      const std::string out = redact_secrets(entry + "\n");
      ++rows;
      bool kept_words = out.find("machine ftp.example.com") != std::string::npos;
      for (const auto& other : others) kept_words = kept_words && out.find(other) != std::string::npos;
      const bool sound = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos && kept_words;
      std::printf("  gap %-4s password after %zu words: %s\n", gap == "\t" ? "tab" : gap == " " ? "sp" : "nl", before, sound ? "ok" : "WRONG");
      if (!sound && ++failures <= 5) ADD_FAILURE() << entry << "\n  -> " << out;
    }
  }
  std::printf("%zu entries\n", rows);
  EXPECT_EQ(failures, 0u);
}

// Every ending of a secret key's name, in each of its spellings: written as a JSON member, a
// quoted key, a `key=value` pair, a flag and a header line, its value goes; as a parsed JSON
// member too.
TEST(SecretForms, EveryKeyEndingMasksItsValueInEachForm) {
  std::size_t rows = 0;
  for (const auto& ending : secret_key_endings()) {
    const std::string name(ending.name);
    for (const std::string& key : {name, "DB_" + name, name + "s", "X-" + name}) {
      if (ending.name == "token" && key == name + "s") continue;  // a count ("tokens" alone is below)
      const std::vector<std::string> forms = {"{\"" + key + "\": \"v4lu3Zq9w8\"}", "{'" + key + "': 'v4lu3Zq9w8'}",
                                              "a=1&" + key + "=v4lu3Zq9w8&b=2", "run --" + key + " v4lu3Zq9w8 --x",
                                              "{\"" + key + "\": [\"v4lu3Zq9w8\"]}"};
      for (const auto& text : forms) {
        const std::string out = redact_secrets(text);
        EXPECT_EQ(piece_of(out, "v4lu3Zq9w8"), "") << text << " -> " << out;
        ++rows;
      }
      nlohmann::json value = {{key, "v4lu3Zq9w8"}};
      redact_json_value(value);
      EXPECT_EQ(value[key], "[REDACTED]") << key;
    }
  }
  EXPECT_EQ(redact_secrets(R"({"tokens": ["v4lu3Zq9w8"], "access_tokens": "v4lu3Zq9w8"})"),
            R"({"tokens": ["[REDACTED]"], "access_tokens": "[REDACTED]"})");
  for (const auto ending : secret_header_endings()) {
    const std::string text = "X-Signing-" + std::string(ending) + ": v4lu3Zq9w8 and more";
    const std::string out = redact_secrets(text);
    EXPECT_EQ(piece_of(out, "v4lu3Zq9w8"), "") << text << " -> " << out;
    EXPECT_TRUE(out.starts_with("X-Signing-")) << out;
  }
  std::printf("  %zu key endings x spellings x forms: %zu texts, every value masked\n", secret_key_endings().size(),
              rows);
}

// A header's name written with "=" instead of its colon ("X-Auth-Key=…", a header passed as a
// setting) or with an arrow ("X-Auth-Token -> …", a printed mapping; glued to the name, after it
// quoted), in every form such a pair is written: each header ending after prefixes, and names
// of ordinary headers. The model is the header written as a line, "Name: value": where it loses
// its value, each form loses it (no run of 5 of its characters); where it keeps it, each keeps
// it. The name stays in every case.
TEST(SecretForms, AHeaderNameWrittenWithAnEqualsSignLosesWhatItsLineLoses) {
  const std::string value = "v4lu3Zq9w8";
  std::vector<std::string> names = {"X-Request-Id", "Content-Type", "X-Forwarded-For", "Accept-Language", "X-Api-Key"};
  for (const auto ending : secret_header_endings()) {
    std::string word(ending);
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    for (const std::string prefix : {"X-Auth-", "X-Signing-", "Upload-", "x-"}) names.push_back(prefix + word);
  }
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"bare", "$N$=$V$ then more"},        {"form", "a=1&$N$=$V$&b=2"}, {"flag", "run --header $N$=$V$ --x"},
      {"spaced", "set $N$ = $V$ now"},      {"arrow", "{$N$=>'$V$'}"},           {"quoted", "cfg $N$=\"$V$\" ok"},
      {"map", "headers: $N$ -> $V$, next"}, {"glued", "headers: $N$->$V$, next"},
      {"qmap", "headers: {\"$N$\" -> \"$V$\"}"}, {"qglued", "h '$N$'->'$V$' ok"},
  };
  std::size_t failures = 0;
  std::printf("  %-22s %-7s", "name", "line");
  for (const auto& [form, text] : forms) std::printf(" %-7s", form.c_str());
  std::printf("\n");
  for (const auto& name : names) {
    const bool model_masks = piece_of(redact_secrets(name + ": " + value), value).empty();
    std::printf("  %-22s %-7s", name.c_str(), model_masks ? "masked" : "kept");
    for (const auto& [form, pattern] : forms) {
      std::string text = pattern;
      text.replace(text.find("$N$"), 3, name);
      text.replace(text.find("$V$"), 3, value);
      const std::string out = redact_secrets(text);
      const bool masked = piece_of(out, value).empty();
      const bool sound = masked == model_masks && out.find(name) != std::string::npos;
      std::printf(" %-7s", !sound ? "WRONG" : masked ? "masked" : "kept");
      if (!sound && ++failures <= 8) ADD_FAILURE() << text << " -> " << out;
    }
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
  // A sentence's arrow after a word that names a secret, not written as a header's, stays.
  for (const std::string text : {"token -> refreshed", "auth -> login page", "password -> reset mail sent", "token->refreshed",
                                  "\"password\" -> \"reset\"", "step-by-step->done"}) {
    EXPECT_EQ(redact_secrets(text), text);
  }
}

// The text with every "s" and "k" (in either case) written as the other letters a caseless
// pattern takes for them: U+017F and U+212A.
std::string other_letters(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == 's' || c == 'S') {
      out += "\xC5\xBF";
    } else if (c == 'k' || c == 'K') {
      out += "\xE2\x84\xAA";
    } else {
      out += c;
    }
  }
  return out;
}

// The chain's cheap test promises "true for every text the redaction changes": over generated
// spellings of the redaction's own forms — every key ending with a separator or a blank at every
// position inside it, in three letter cases, in each written form, and every secret form's
// sample in each letter case — a text the redaction changes is never one the test passes by.
TEST(SecretForms, TheCheapTestFindsEveryTextTheRedactionChanges) {
  std::vector<std::string> names;
  for (const auto& ending : secret_key_endings()) names.emplace_back(ending.name);
  for (const auto ending : secret_header_endings()) names.emplace_back(ending);
  const auto key_forms = [](const std::string& key) -> std::vector<std::pair<std::string, std::string>> {
    return {{"key=value", "connecting with " + key + "=Hunt3rTw0Val"},
            {"json", "{\"" + key + "\": \"Hunt3rTw0Val\"}"},
            {"escaped json", "{\\\"" + key + "\\\":\\\"Hunt3rTw0Val\\\"}"},
            {"quoted", "{'" + key + "': 'Hunt3rTw0Val'}"},
            {"header line", "HTTP/1.1 401\nX-" + key + ": Hunt3rTw0Val"},
            {"line start", key + ": Hunt3rTw0Val"},
            {"flag", "spawned --" + key + " Hunt3rTw0Val"},
            {"array", "{\"" + key + "\": [\"Hunt3rTw0Val\"]}"}};
  };
  // form -> (changed, missed)
  std::map<std::string, std::pair<std::size_t, std::size_t>> matrix;
  std::vector<std::string> missed;
  const auto check = [&](const std::string& form, const std::string& text) {
    if (redact_secrets(text) == text) return;
    auto& cell = matrix[form];
    ++cell.first;
    if (!may_need_secret_redaction(text)) {
      ++cell.second;
      if (missed.size() < 8) missed.push_back(text);
    }
  };
  const auto cased = [](std::string text, int variant) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (variant == 1 || (variant == 2 && i == 0)) text[i] = static_cast<char>(std::toupper(text[i]));
    }
    return text;
  };
  std::size_t spellings = 0;
  for (const auto& name : names) {
    for (int variant = 0; variant < 3; ++variant) {
      for (std::size_t at = 0; at < name.size(); ++at) {
        for (const std::string separator : {"", "_", "-", ".", " "}) {
          if (at == 0 && !separator.empty()) continue;
          const std::string spelled = cased(name.substr(0, at), variant) + separator + cased(name.substr(at), variant);
          for (const std::string& key : {spelled, "DB_" + spelled, spelled + "s"}) {
            ++spellings;
            for (const auto& [form, text] : key_forms(key)) check(form, text);
          }
        }
      }
    }
  }
  for (std::size_t index = 0; index < secret_forms().size(); ++index) {
    const SecretForm& form = secret_forms()[index];
    for (int variant = 0; variant < 4; ++variant) {
      // The fourth: the letters a caseless pattern also takes for "s" and "k".
      const std::string sample = !form.folded ? std::string(form.sample)
                                 : variant == 3 ? other_letters(form.sample)
                                                : cased(std::string(form.sample), variant);
      // A form is told by its label, its fixed parts and its place (two forms may write one
      // label, and hold the same fixed parts).
      const std::string name =
          std::string(form.label) + " " + std::string(form.needles) + " #" + std::to_string(index);
      check(name, "at " + sample + " then");
      check(name, "{\"note\":\"" + sample + "\"}");
    }
  }
  std::printf("  %zu key spellings x %zu forms, and %zu secret forms:\n", spellings, key_forms("k").size(),
              secret_forms().size());
  std::size_t all_missed = 0;
  for (const auto& [form, cell] : matrix) {
    std::printf("    %-34s %5zu changed by the redaction, %zu passed by the cheap test\n", form.c_str(), cell.first,
                cell.second);
    all_missed += cell.second;
    EXPECT_GT(cell.first, 0u) << form;
  }
  for (const auto& text : missed) std::printf("    e.g. %s\n", text.c_str());
  EXPECT_EQ(all_missed, 0u);
  EXPECT_EQ(matrix.size(), key_forms("k").size() + secret_forms().size());
}

// The quick path of the secret forms (a form is tried only on a text that holds one of its fixed
// parts) writes what trying every form on every text writes, over generated texts: every form's
// sample in each letter case and with the other letters a caseless pattern takes for "s" and
// "k", alone and inside each near-miss; every two samples together; texts drawn from the forms'
// fixed parts, pieces of their samples, labels and separators; and samples before or behind a
// megabyte of near-misses (where the matcher no longer looks ahead for a character every match
// needs), behind a fixed part of their form too.
TEST(SecretForms, TheQuickPathWritesWhatTryingEveryFormWrites) {
  const auto spellings = [](std::string_view sample) {
    std::string lower(sample);
    std::string upper(sample);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string first_other(sample);
    const std::size_t s_at = first_other.find_first_of("sS");
    if (s_at != std::string::npos) first_other.replace(s_at, 1, "\xC5\xBF");
    return std::vector<std::string>{std::string(sample), lower, upper, other_letters(sample), first_other};
  };
  const std::vector<std::string> near_misses = {
      "", "password=", "Authorization: ", "http://u:p@", "{\"token\": \"", "hooks.slack.com/", "-----BEGIN ",
      "\xC5\xBF", "sk-", "bot123456:", "[REDACTED:bearer] ", "eyJ.eyJ.", "AKIA", "\n"};
  struct Group {
    std::size_t texts = 0;
    std::size_t changed = 0;
    std::size_t differ = 0;
  };
  std::map<std::string, Group> groups;
  std::map<std::string, std::size_t> labelled;  // label -> texts whose output holds it
  std::vector<std::string> differing;
  const auto compare = [&](const std::string& group, const std::string& text) {
    const std::string quick = redact_secrets(text);
    const std::string every = redact_secrets_trying_every_form(text);
    Group& cell = groups[group];
    ++cell.texts;
    if (every != text) ++cell.changed;
    if (quick != every) {
      ++cell.differ;
      if (differing.size() < 8) differing.push_back(text.substr(0, 120));
    }
    for (const SecretForm& form : secret_forms()) {
      if (every.find(form.label) != std::string::npos && text.find(form.label) == std::string::npos) {
        ++labelled[std::string(form.label)];
      }
    }
  };
  for (const SecretForm& form : secret_forms()) {
    for (const std::string& sample : spellings(form.sample)) {
      compare("a sample", sample);
      for (const std::string& before : near_misses) {
        for (const std::string& after : {std::string(), std::string(" then"), before}) {
          compare("inside a near-miss", before + sample + after);
        }
      }
    }
    for (const SecretForm& other : secret_forms()) compare("two samples", std::string(form.sample) + " " + std::string(other.sample));
  }
  std::vector<std::string> pieces = {" ", "=", ": ", "/", "\n", "\"", ",", "_", "-", "\xC5\xBF", "\xE2\x84\xAA", "@", "AA",
                                     "[REDACTED:password]", "Zq8w7e6r5t4y3u2i1o0p", "7312456789", "BEGIN", "END"};
  for (const SecretForm& form : secret_forms()) {
    std::string_view needles = form.needles;
    while (!needles.empty()) {
      const std::size_t bar = needles.find('|');
      const std::string needle(needles.substr(0, bar));
      pieces.push_back(needle);
      for (const std::string& spelled : spellings(needle)) pieces.push_back(spelled);
      needles = bar == std::string_view::npos ? std::string_view() : needles.substr(bar + 1);
    }
    for (std::size_t at = 0; at < form.sample.size(); at += 5) pieces.emplace_back(form.sample.substr(at, 5));
  }
  std::mt19937 draw(20261231);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t count = 1 + draw() % 24;
    for (std::size_t i = 0; i < count; ++i) text += pieces[draw() % pieces.size()];
    compare("drawn", text);
  }
  for (const SecretForm& form : secret_forms()) {
    std::string text;
    while (text.size() < 1100 * 1024) text += form.folded ? "pass" : "ws:'";
    compare("behind a megabyte", text + " " + std::string(form.sample) + " then");
    compare("before a megabyte", std::string(form.sample) + " " + text);
    compare("around a megabyte", std::string(form.needles.substr(0, form.needles.find('|'))) + " " + text + " " +
                                     std::string(form.sample));
  }
  std::printf("  %-20s %6s %8s %6s\n", "texts", "count", "changed", "differ");
  std::size_t all_differ = 0;
  for (const auto& [group, cell] : groups) {
    std::printf("  %-20s %6zu %8zu %6zu\n", group.c_str(), cell.texts, cell.changed, cell.differ);
    all_differ += cell.differ;
    EXPECT_GT(cell.changed, 0u) << group;
  }
  for (const SecretForm& form : secret_forms()) {
    std::printf("    %-34s in %zu outputs\n", std::string(form.label).c_str(), labelled[std::string(form.label)]);
    EXPECT_GT(labelled[std::string(form.label)], 0u) << form.label;
  }
  for (const auto& text : differing) std::printf("    differs: %s\n", text.c_str());
  EXPECT_EQ(all_differ, 0u);
}

// A private key loses its body in every format a tool writes one in, and also when the text
// that holds it ends before its END line (a record quoting the start of a key file): the PEM
// forms, the SSH2 form of "---- BEGIN … ----" lines, PuTTY's key file.
TEST(LogRedaction, APrivateKeyLosesItsBodyInEveryFormatAndWhenLeftOpen) {
  const std::vector<std::string> body = {"MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEA", "Kq2Zt9Lm4Np7Rs1Vw3Xy6Ab8Cd0Ef5GhZq9sEcReTbO"};
  const std::string lines = body[0] + "\n" + body[1] + "\n";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"PEM", "-----BEGIN PRIVATE KEY-----\n" + lines + "-----END PRIVATE KEY-----\n"},
      {"PEM left open", "key file starts: -----BEGIN PRIVATE KEY-----\n" + lines},
      {"SSH2", "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"k\"\n" + lines + "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n"},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-rsa\nEncryption: none\nComment: k\nPublic-Lines: 1\nAAAAB3NzaC1yc2E\nPrivate-Lines: 2\n" +
                    lines + "Private-MAC: 5d41402abc4b2a76b9719d911017c592\n"},
  };
  std::size_t failures = 0;
  for (const auto& [name, text] : texts) {
    const std::string out = redact_secrets(text);
    bool kept = false;
    for (const auto& line : body) kept = kept || out.find(line.substr(0, 12)) != std::string::npos || out.find(line.substr(20)) != std::string::npos;
    std::printf("%-18s %s\n", name.c_str(), kept ? "BODY KEPT" : "masked");
    if (kept && ++failures <= 5) ADD_FAILURE() << name << ": " << out;
  }
  EXPECT_EQ(failures, 0u);
}

// Every white-space character of Unicode may stand around a header's or a field's separator and
// after a scheme word (a page decoded from "&nbsp;", a value pasted from a document): the model
// is the ASCII blank, with which each form loses its secret.
TEST(LogRedaction, EveryUnicodeBlankAroundASeparatorMasksAsTheAsciiBlankDoes) {
  const std::vector<std::pair<std::string, std::string>> blanks = {
      {"U+0020", " "},           {"U+0009", "\t"},          {"U+00A0", "\xC2\xA0"},     {"U+1680", "\xE1\x9A\x80"},
      {"U+2000", "\xE2\x80\x80"}, {"U+2007", "\xE2\x80\x87"}, {"U+2009", "\xE2\x80\x89"}, {"U+202F", "\xE2\x80\xAF"},
      {"U+205F", "\xE2\x81\x9F"}, {"U+3000", "\xE3\x80\x80"}};
  const std::vector<std::string> forms = {"X-Auth-Token$B$: $S$", "X-Api-Key$B$:$B$$S$", "api_key$B$=$B$$S$",
                                          "token$B$:$B$$S$", "Bearer$B$$S$"};
  const auto fill = [](std::string form, const std::string& blank, const std::string& secret) {
    for (auto at = form.find("$B$"); at != std::string::npos; at = form.find("$B$")) form.replace(at, 3, blank);
    return form.replace(form.find("$S$"), 3, secret);
  };
  std::size_t failures = 0;
  std::printf("%-8s", "blank");
  for (std::size_t f = 0; f < forms.size(); ++f) std::printf(" form%zu", f);
  std::printf("\n");
  for (const auto& [name, blank] : blanks) {
    std::printf("%-8s", name.c_str());
    for (const auto& form : forms) {
      const std::string secret = "zq7Lm4Xc9Vb2";
      // The model: with the ASCII blank the form loses its secret.
      const bool model_masks = redact_secrets(fill(form, " ", secret)).find(secret) == std::string::npos;
      const std::string out = redact_secrets(fill(form, blank, secret));
      const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos;
      std::printf("  %s", model_masks == masked ? "ok " : "BAD");
      if (model_masks && !masked && ++failures <= 8) ADD_FAILURE() << name << ": " << out;
    }
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
}

// The full-width ':' and '=' stand for the ASCII ones between a secret-named key and its value;
// so do the other characters Unicode draws as a colon or an equals sign (a small form, a
// presentation form, the ratio sign, the modifier letter colon). The model is the ASCII
// separator, with which each form loses its secret.
TEST(LogRedaction, EveryLookAlikeOfAColonOrAnEqualsSignSeparatesAsTheAsciiOneDoes) {
  const std::vector<std::tuple<std::string, std::string, char>> separators = {
      {"U+FF1A", "\xEF\xBC\x9A", ':'}, {"U+FE55", "\xEF\xB9\x95", ':'}, {"U+FE13", "\xEF\xB8\x93", ':'},
      {"U+2236", "\xE2\x88\xB6", ':'}, {"U+A789", "\xEA\x9E\x89", ':'}, {"U+FF1D", "\xEF\xBC\x9D", '='},
      {"U+FE66", "\xEF\xB9\xA6", '='}, {"U+207C", "\xE2\x81\xBC", '='}};
  const std::string secret = "zq3Tk8Vb2Lm4Xc";
  std::size_t failures = 0;
  for (const auto& [name, separator, ascii] : separators) {
    for (const std::string key : {"password", "api_key", "X-Auth-Token"}) {
      const std::string plain = key + std::string(1, ascii) + " " + secret;
      const bool model_masks = redact_secrets(plain).find(secret) == std::string::npos;
      const std::string out = redact_secrets(key + separator + " " + secret);
      const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos;
      std::printf("%-7s %-13s %s\n", name.c_str(), key.c_str(), model_masks == masked ? "ok" : "KEPT");
      if (model_masks && !masked && ++failures <= 8) ADD_FAILURE() << name << ": " << out;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// Every character of the look-alike table, in the place of the ASCII character it is drawn as, in
// each form a blank or a separator stands in: the model is the ASCII spelling, with which the form
// loses its secret (or, a sentence, keeps its words). The output is valid UTF-8, a second
// redaction changes nothing, and the cheap test says "maybe" for the written form.
TEST(LogRedaction, EveryLookAlikeInTheTableReadsAsItsAsciiCharacter) {
  const auto utf8 = [](char32_t cp) {
    std::string out;
    common::text::append_utf8(out, cp);
    return out;
  };
  // "$B$" takes a blank, "$C$" a colon, "$E$" an equals sign; the ASCII ones stand elsewhere.
  const std::vector<std::string> forms = {"X-Auth-Token$B$:$B$$S$", "Authorization:$B$Bearer$B$$S$",
                                          "Bearer$B$$S$",           "login failed password$C$ $S$",
                                          "api_key$B$$E$$B$$S$",    "{\"token\"$C$$B$\"$S$\"}",
                                          "db_password$E$$S$ done", "refresh token$C$ timed out",
                                          "password$B$$C$ first $S$", "[db] password $E$ first $S$"};
  const auto fill = [](std::string form, const std::string& blank, const std::string& colon, const std::string& equals,
                       const std::string& secret) {
    for (const auto& [mark, by] : {std::pair<std::string, std::string>{"$B$", blank}, {"$C$", colon}, {"$E$", equals}}) {
      for (auto at = form.find(mark); at != std::string::npos; at = form.find(mark)) form.replace(at, 3, by);
    }
    const auto at = form.find("$S$");
    return at == std::string::npos ? form : form.replace(at, 3, secret);
  };
  const std::string secret = "zq9Wd3Kp7Rt2Vn";
  const std::string kept_words = "timed out";
  std::size_t failures = 0;
  std::size_t rows = 0;
  std::printf("%-7s %c", "char", ' ');
  for (std::size_t f = 0; f < forms.size(); ++f) std::printf(" f%zu", f);
  std::printf("\n");
  for (const LookAlike& look : look_alike_characters()) {
    const std::string written = utf8(look.code_point);
    const std::string blank = look.ascii == ' ' ? written : " ";
    const std::string colon = look.ascii == ':' ? written : ":";
    const std::string equals = look.ascii == '=' ? written : "=";
    std::printf("U+%04X  %c", static_cast<unsigned>(look.code_point), look.ascii);
    for (const auto& form : forms) {
      if (form.find(look.ascii == ' ' ? "$B$" : look.ascii == ':' ? "$C$" : "$E$") == std::string::npos) {
        std::printf("  -");
        continue;
      }
      ++rows;
      const std::string model = redact_secrets(fill(form, " ", ":", "=", secret));
      const bool model_masks = model.find(secret) == std::string::npos;
      const std::string text = fill(form, blank, colon, equals, secret);
      const std::string out = redact_secrets(text);
      const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos;
      const bool words_kept = model.find(kept_words) == std::string::npos || out.find(kept_words) != std::string::npos;
      const bool sound = masked == model_masks && words_kept && common::text::is_valid_utf8(out) &&
                         redact_secrets(out) == out && may_need_secret_redaction(text);
      std::printf(" %s", sound ? "ok" : "XX");
      if (!sound && ++failures <= 8) ADD_FAILURE() << std::hex << static_cast<unsigned>(look.code_point) << ": " << text << " -> " << out;
    }
    std::printf("\n");
  }
  std::printf("%zu rows\n", rows);
  EXPECT_EQ(failures, 0u);
}

// A password's value written bare ends before the next field whose key is written with escaped
// quotes, also where that field's separator is a character drawn as a colon or an equals sign: the
// next field keeps its name and loses its secret. The model is the ASCII separator.
TEST(LogRedaction, ABareValueEndsBeforeAFieldWhoseSeparatorIsALookAlike) {
  const auto utf8 = [](char32_t cp) {
    std::string out;
    common::text::append_utf8(out, cp);
    return out;
  };
  const std::string secret = "zq9Wd3Kp7Rt2Vn";
  std::size_t failures = 0;
  for (const LookAlike& look : look_alike_characters()) {
    if (look.ascii == ' ') continue;
    for (const std::string quote : {"&#34;", "&quot;", "%22"}) {
      const auto text = [&](const std::string& separator) {
        return "password=v4lu3One" + quote + "api_key" + quote + separator + secret;
      };
      const std::string model = redact_secrets(text(std::string(1, look.ascii)));
      const bool model_masks = model.find(secret) == std::string::npos && model.find("api_key") != std::string::npos;
      const std::string out = redact_secrets(text(utf8(look.code_point)));
      const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos &&
                          out.find("api_key") != std::string::npos && out.find("v4lu3One") == std::string::npos;
      std::printf("U+%04X %-7s %s\n", static_cast<unsigned>(look.code_point), quote.c_str(), model_masks == masked ? "ok" : "KEPT");
      if (model_masks && !masked && ++failures <= 8) ADD_FAILURE() << out;
    }
  }
  EXPECT_EQ(failures, 0u);
}

// A URL's query values leave hashed and its user-info goes; the same URL written another way — a
// request target without scheme and host (as an error page or a server's log line quotes it), or
// percent-encoded whole as another field's value — keeps neither. The model is the URL written
// plainly.
TEST(LogRedaction, AQueryOrUserInfoWrittenWithoutItsSchemeOrEncodedLosesItsSecretAsThePlainUrl) {
  const std::string secret = "zq8Kd2Q7mX4vLw";
  struct Row {
    std::string name, plain, written;
  };
  std::vector<Row> rows;
  for (const std::string param : {"X-Amz-Signature", "X-Goog-Signature", "sig", "Signature", "code", "client_assertion"}) {
    const std::string target = "/bucket/o.bin?X-Expires=1&" + param + "=" + secret + "&se=2";
    rows.push_back({"request target " + param, "GET https://h.example" + target, "Request URL: " + target});
  }
  rows.push_back({"percent-encoded URL", "redirect=https://user:" + secret + "@host.example/x",
                  "redirect=https%3A%2F%2Fuser%3A" + secret + "%40host.example%2Fx"});
  std::size_t failures = 0;
  for (const auto& row : rows) {
    const bool model_masks = redact_secrets(row.plain).find(secret) == std::string::npos;
    const std::string out = redact_secrets(row.written);
    const bool masked = out.find(secret.substr(0, 5)) == std::string::npos && out.find(secret.substr(5)) == std::string::npos;
    std::printf("%-36s plain %s, written %s\n", row.name.c_str(), model_masks ? "masked" : "kept", masked ? "masked" : "KEPT");
    if (model_masks && !masked && ++failures <= 8) ADD_FAILURE() << row.name << ": " << out;
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
