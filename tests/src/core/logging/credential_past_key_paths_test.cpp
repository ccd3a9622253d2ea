// A secret's credential that stands apart from its key's separator, through every path a text
// leaves the process by (the whole text's redaction and a part's, a second redaction, a report's,
// the process log's chain, the line reader at every split of the bytes, the MCP error-stream
// relay, the next start's snapshot of a companion log, a log's tail at every size):
// - a quoted key with its value on the line below, no deeper (`"password":` then the value);
// - a scheme word alone after a secret's key, its credential on the line below (`api_key: Bearer`
//   then the token), behind a record's prefixes and inside a JSON string;
// - a word of prose between a secret's key and its credential (`[app] Token: failed S`), and an
//   authorization's scheme and parameters after such a word (`Authorization: failed Digest …`),
//   behind every prefix and inside a JSON record that must still parse;
// - a command line's header option left open, its value below (`-H 'X-Api-Key:` then `S https://…`).
// The oracle is a small model written apart from the redaction: what a row takes (by the key's
// kind and the line's shape) loses every piece of its secret on every path, the key's line
// before its separator staying as written; what it does not take comes out as written. Prose
// rows (the same words with no credential) keep every word. The matrix is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::Cell;
using reader_paths::CellMatrix;
using reader_paths::lines_of;
using reader_paths::pieces_in;
using reader_paths::print_and_expect_sound;
using reader_paths::relayed;
using reader_paths::replaced;
using reader_paths::SnapshotFolder;

constexpr std::string_view kSecret = "S3cr3tValue9xQ";

// One text and what the model says of it.
struct Row {
  std::string row;     // the matrix's row
  std::string text;
  bool masked;         // the secret must go
  std::string kept;    // what must stay as written, within the output (the key's line up to its value)
  bool json = false;   // the text is a JSON record, which must still parse
  std::vector<std::string> keep = {};  // for a row not masked: the lines that must stay (all when none)
};

// Counts a read; describes the first two unsound ones of a cell.
void judge(CellMatrix& matrix, const Row& row, const std::string& path, const std::string& out) {
  Cell& cell = matrix[row.row][path];
  ++cell.reads;
  const std::string plain = replaced(out, "\r", "");
  bool sound = true;
  if (row.masked) {
    sound = pieces_in(out, {kSecret}).empty() && plain.find(replaced(row.kept, "\r", "")) != std::string::npos;
  } else {
    for (const std::string& line : row.keep.empty() ? lines_of(replaced(row.text, "\r", "")) : row.keep) {
      sound = sound && plain.find(line) != std::string::npos;
    }
  }
  if (sound) {
    ++cell.sound;
  } else if (cell.reads - cell.sound <= 2) {
    ADD_FAILURE() << row.row << " / " << path << "\n  text: " << testing::PrintToString(row.text)
                  << "\n  out:  " << testing::PrintToString(out);
  }
}

// Every path a text leaves the process by, each read judged.
void through_every_path(CellMatrix& matrix, const Row& row, const SnapshotFolder& snapshots) {
  reader_paths::through_every_path(
      matrix, row.row, row.text, row.json, row.masked, snapshots,
      [&](const std::string& path, const std::string& out) { judge(matrix, row, path, out); },
      [&](const std::string& out) { return !pieces_in(out, {kSecret}).empty(); });
}

// The model's kinds of secret key, from the name alone.
enum class Kind { kPassword, kScheme, kCookie, kToken };
Kind kind_of(std::string_view name) {
  std::string folded;
  for (const char c : name) {
    if (c != '_' && c != '-' && c != '.') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (folded.ends_with("password") || folded.ends_with("passwd") || folded.ends_with("passphrase")) return Kind::kPassword;
  if (folded.ends_with("authorization") || folded.ends_with("authorizations")) return Kind::kScheme;
  if (folded.ends_with("cookie") || folded.ends_with("cookies")) return Kind::kCookie;
  return Kind::kToken;
}

// Keys of every kind, as fields name them and as headers do.
const std::vector<std::string> kKeys = {"password", "db_password", "passphrase", "api_key", "apikey", "secret",
                                        "client_secret", "auth_token", "token", "private_key", "authorization",
                                        "authorizations", "X-Api-Key", "X-Auth-Token", "cookie"};

TEST(CredentialPastKeyPaths, AQuotedKeysValueOnTheLineBelowIsMaskedOnEveryPath) {
  const SnapshotFolder snapshots("credential-past-key-quoted");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  for (const std::string& key : kKeys) {
    const Kind kind = kind_of(key);
    // The value's line: the key's own shape (taken), a quoted string (taken by every key), prose
    // (taken below a password's key only: a prompt's answer is echoed so), another member (kept).
    struct Below {
      std::string name;
      std::string line;
      bool taken;
    };
    std::vector<Below> belows = {{"a quoted string", "\"" + s + "\"", true},
                                 {"a mapping's entry", "user: alice", false},
                                 {"prose", "The request was refused", kind == Kind::kPassword}};
    switch (kind) {
      case Kind::kPassword: belows.push_back({"one word", s, true}); break;
      case Kind::kToken: belows.push_back({"one word", s, true}); break;
      case Kind::kCookie: belows.push_back({"a cookie's pair", "sid=" + s, true}); break;
      case Kind::kScheme: belows.push_back({"a scheme and a credential", "Bearer " + s, true}); break;
    }
    for (const Below& below : belows) {
      for (const char quote : {'"', '\''}) {
        for (const std::string separator : {":", " :", ": "}) {
          for (const std::string line_break : {"\n", "\r\n"}) {
            for (const std::string indentation : {"", "  "}) {
              const std::string key_line = indentation + quote + key + quote + separator;
              Row row{std::string("quoted key, ") + (below.taken ? "masked: " : "kept: ") + below.name,
                      key_line + line_break + indentation + below.line, below.taken, key_line};
              ++texts;
              through_every_path(matrix, row, snapshots);
            }
          }
        }
      }
    }
  }
  std::printf("  %zu keys x their lines x 2 quotes x 3 separators x 2 breaks x 2 indentations: %zu texts\n", kKeys.size(), texts);
  print_and_expect_sound(matrix);
}

TEST(CredentialPastKeyPaths, ASchemeWordAloneAfterAKeyTakesTheCredentialBelowOnEveryPath) {
  const SnapshotFolder snapshots("credential-past-key-scheme");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> prefixes = {"", "[app] ", "INFO ", "2027-01-02T07:00:00Z [app] "};
  for (const std::string& key : kKeys) {
    // (A password's key at a line's start takes the words after it whatever they are: its own
    // rows hold it. A cookie's value is a pair, no scheme's.)
    if (kind_of(key) == Kind::kCookie) continue;
    std::vector<std::string> schemes = {"Bearer", "Basic", "bearer", "BASIC"};
    if (kind_of(key) == Kind::kScheme) schemes.push_back("Token");
    for (const std::string& scheme : schemes) {
      for (const std::string& prefix : prefixes) {
        for (const std::string separator : {": ", "="}) {
          for (const std::string trail : {"", "  "}) {
            for (const std::string indentation : {"", "  "}) {
              for (const bool json : {false, true}) {
                for (const bool credential : {true, false}) {
                  if (json && (trail.size() > 0 || !prefix.empty())) continue;
                  const std::string line_break = json ? "\\n" : "\n";
                  const std::string below = credential ? s : "The next line is prose";
                  const std::string key_line = prefix + key + separator;
                  std::string text = key_line + scheme + trail + line_break + indentation + below;
                  if (json) text = R"({"log":")" + text + R"(","n":1})";
                  Row row{std::string("scheme word alone, ") + (credential ? "masked" : "kept") +
                              (json ? ", in a JSON string" : ", raw"),
                          text, credential, key_line, json};
                  // (A password's form relabels its key's line whole.)
                  if (!credential) row.keep = {indentation + below};
                  if (!credential && kind_of(key) != Kind::kPassword) row.keep.push_back(key_line);
                  ++texts;
                  through_every_path(matrix, row, snapshots);
                }
              }
            }
          }
        }
      }
    }
  }
  std::printf("  %zu keys x schemes x %zu prefixes x 2 separators x blanks x indentations x raw/JSON x credential or "
              "prose: %zu texts\n",
              kKeys.size(), prefixes.size(), texts);
  print_and_expect_sound(matrix);
}

TEST(CredentialPastKeyPaths, AWordBetweenAKeyAndItsCredentialIsMaskedBehindEveryPrefix) {
  const SnapshotFolder snapshots("credential-past-key-word");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> names = {"Token", "token", "Secret", "Apikey", "api_key", "password", "Password",
                                          "X-Api-Key", "X_Api_Key", "x_auth_token", "X_Signing_Key", "X-Signing-Key",
                                          "Authorization", "client_secret"};
  const std::vector<std::string> prefixes = {"", "[app] ", "INFO ", "x ", "2027-01-02T07:00:00Z ", "level=info "};
  const std::vector<std::string> words = {"failed", "foo", "none", "Invalid"};
  for (const std::string& name : names) {
    for (const std::string& prefix : prefixes) {
      for (const bool json : {false, true}) {
        const auto wrap = [&](const std::string& line) { return json ? R"({"log":")" + line + R"(","n":1})" : line; };
        // Taken: a word then the credential, a word then a scheme and its credential; an
        // authorization's word then a scheme's parameters.
        std::vector<std::pair<std::string, std::string>> values;
        for (const std::string& word : words) values.emplace_back("a word, then the credential", word + " " + s);
        // The word's comma or colon, the credential's quotes, brackets or a sentence's mark.
        // (A password's form relabels its key's line whole when a mark ends the value.)
        for (const std::string& shaped : {"failed, " + s, "failed: " + s, "failed \"" + s + "\"", "failed '" + s + "'",
                                          "failed (" + s + ")", "failed <" + s + ">", "failed " + s + "!"}) {
          if (kind_of(name) == Kind::kPassword && shaped.ends_with("!")) continue;
          values.emplace_back("a word, then the credential with its marks", json ? replaced(shaped, "\"", "\\\"") : shaped);
        }
        values.emplace_back("a scheme word, then the credential", "Bearer " + s);
        if (kind_of(name) == Kind::kScheme) {
          values.emplace_back("a word, then Digest's parameters", "failed Digest username=alice, response=" + s);
          values.emplace_back("a word, then a scheme and its credential", "denied Token " + s);
        }
        for (const auto& [shape, value] : values) {
          const std::string key_line = prefix + name + ": ";
          Row row{"masked: " + shape + (json ? ", in a JSON record" : ""), wrap(key_line + value), true,
                  wrap(key_line).substr(0, wrap(key_line).size() - (json ? std::string_view(R"(","n":1})").size() : 0)),
                  json};
          ++texts;
          through_every_path(matrix, row, snapshots);
        }
      }
    }
  }
  // A name or a number written in prose after the word (a class's, a file's, a path, a version, a
  // date) is no credential: it stays, behind every prefix that makes the key a sentence's word.
  for (const std::string name : {"Token", "token", "Secret", "api_key", "x_auth_token", "client_secret"}) {
    for (const std::string prefix : {"[app] ", "INFO ", "x ", "level=info ", "2027-01-02T07:00:00Z "}) {
      for (const std::string shape : {"MyClassName", "TokenParser", "settings.json", "README.md", "src/auth/token.cpp",
                                      "vault/path/to/secret", "v1.2.3-beta4", "2.0.1", "2027-01-02"}) {
        for (const bool json : {false, true}) {
          const std::string line = prefix + name + ": invalid " + shape;
          Row row{std::string("kept: a word, then a name or a number") + (json ? ", in a JSON record" : ""),
                  json ? R"({"log":")" + line + R"(","n":1})" : line, false, "", json, {shape}};
          ++texts;
          through_every_path(matrix, row, snapshots);
        }
      }
    }
  }
  // Prose with the same words and no credential keeps every word.
  for (const std::string prose :
       {"the token failed to load", "Bearer tokens are documented", "Authorization: failed for user alice",
        "[app] Token: failed to load", "INFO token: expired at 2027-01-02T07:00:00Z", "x Token: refreshed at startup",
        "[app] Authorization: denied Basic realm", "auth=(user, password)",
        "requests.get(url, auth=(self.user, self.api_key))"}) {
    Row row{"kept: prose", prose, false, ""};
    ++texts;
    through_every_path(matrix, row, snapshots);
  }
  std::printf("  %zu names x %zu prefixes x raw/JSON x value shapes, and prose: %zu texts\n", names.size(),
              prefixes.size(), texts);
  print_and_expect_sound(matrix);
}

TEST(CredentialPastKeyPaths, AHeaderOptionLeftOpenMasksTheValueOnTheLineBelow) {
  const SnapshotFolder snapshots("credential-past-key-option");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> options = {"-H '", "-H \"", "--header '", "--header \"", "curl -s -H '"};
  const std::vector<std::string> headers = {"X-Api-Key", "X-Auth-Token", "Apikey", "X-Signing-Secret"};
  for (const std::string& option : options) {
    for (const std::string& header : headers) {
      for (const std::string tail : {"", " https://x.example/v1", " -v https://x.example/v1", "' https://x.example"}) {
        for (const std::string line_break : {"\n", "\r\n"}) {
          const std::string key_line = option + header + ":";
          Row row{"masked: the value below, then " + std::string(tail.empty() ? "nothing" : tail.starts_with("'") ? "the quote" : "the command"),
                  key_line + line_break + s + tail, true, key_line};
          ++texts;
          through_every_path(matrix, row, snapshots);
        }
      }
      Row prose{"kept: prose below", option + header + ":\nThe request was refused", false, ""};
      ++texts;
      through_every_path(matrix, prose, snapshots);
    }
  }
  std::printf("  %zu options x %zu headers x 4 tails x 2 breaks, and prose: %zu texts\n", options.size(), headers.size(), texts);
  print_and_expect_sound(matrix);
}

// An authorization's value that a word of a sentence begins, any word ("failed", "rejected",
// "Unknown"), then a scheme and its credentials or parameters: the secret goes on every path,
// whatever the scheme's name is written with (digits and "-" too, "AWS4-HMAC-SHA256").
TEST(CredentialPastKeyPaths, AnySentencesWordBeforeAnAuthorizationsSchemeLeavesNoCredential) {
  const SnapshotFolder snapshots("credential-past-key-scheme-after-word");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> keys = {"Authorization", "authorization", "Proxy-Authorization"};
  const std::vector<std::string> words = {"failed", "rejected", "unknown", "Failed", "bad"};
  const std::vector<std::pair<std::string, std::string>> schemes = {
      {"a scheme and its credential", "Token " + s},
      {"a scheme and its credential", "Negotiate " + s},
      {"Digest's parameters", "Digest username=alice, response=" + s},
      {"a signature's parameters", "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20270102/us-east-1/s3/aws4_request, "
                                   "SignedHeaders=host, Signature=" + s}};
  for (const std::string& key : keys) {
    for (const std::string& word : words) {
      for (const auto& [shape, scheme] : schemes) {
        for (const std::string prefix : {"", "[app] "}) {
          for (const bool json : {false, true}) {
            const std::string key_line = prefix + key + ": ";
            const std::string text = json ? R"({"log":")" + key_line + word + " " + scheme + R"(","n":1})"
                                          : key_line + word + " " + scheme;
            Row row{"masked: a word, then " + shape + (json ? ", in a JSON record" : ""), text, true,
                    json ? R"({"log":")" + key_line : key_line, json};
            ++texts;
            through_every_path(matrix, row, snapshots);
          }
        }
      }
    }
  }
  std::printf("  %zu keys x %zu words x %zu schemes x 2 prefixes x raw/JSON: %zu texts\n", keys.size(), words.size(),
              schemes.size(), texts);
  print_and_expect_sound(matrix);
}

// A word of prose and a credential after a key whose value runs on past its first word: a
// header's name within a sentence, a password's key that ends a prompt, a header's name at its
// line's start. Every lead x value (a word, then the credential bare, after the word's comma or
// colon, in quotes or brackets; a scheme word or another word between them; prose alone) x what
// follows on the line x raw/JSON. The model: the credential and the word before it go (the word
// rule), and so does all the value would take without them (its own reading): a header line's
// value runs to the line's end but for a double quote or an angle bracket, which end a bare
// value; a prompt's answer runs to its line's end, whatever marks it holds; a header's name within a sentence takes the word after it alone, the words
// after it kept, unless a word shaped as a credential shows on the line, which is then read as a
// header line. Nothing of the secret shows on any path.
TEST(CredentialPastKeyPaths, AWordAndItsCredentialGoWithAllTheValueRunsOver) {
  const SnapshotFolder snapshots("credential-past-key-runs-over");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  enum class Lead { kSentence, kPrompt, kHeaderLine };
  const std::vector<std::pair<Lead, std::string>> leads = {
      {Lead::kSentence, "see the X-Api-Key: "},          {Lead::kSentence, "please enter your X-Auth-Token: "},
      {Lead::kSentence, "[app] the proxy dropped X-Api-Key: "}, {Lead::kPrompt, "Enter passphrase: "},
      {Lead::kPrompt, "Please enter your password: "},   {Lead::kPrompt, "[app] Confirm new password: "},
      {Lead::kHeaderLine, "X-Api-Key: "},                {Lead::kHeaderLine, "[app] X-Auth-Token: "}};
  struct Value {
    std::string shape;
    std::string text;
    bool word_rule;   // the word and the credential are read together
    bool credential;  // a word shaped as a credential shows
  };
  std::vector<Value> values;
  for (const std::string& marked : {"failed " + s, "failed, " + s, "failed: " + s, "failed '" + s + "'",
                                    "failed \"" + s + "\"", "failed (" + s + ")", "failed <" + s + ">"}) {
    values.push_back({"a word, then the credential", marked, true, true});
  }
  values.push_back({"a scheme's name between", "rejected Token " + s, false, true});
  values.push_back({"another word between", "docs at " + s, false, true});
  values.push_back({"another word between", "docs at '" + s + "'", false, true});
  values.push_back({"prose", "docs", false, false});
  values.push_back({"prose", "opensesame", false, false});
  const std::vector<std::string> endings = {"", " for details", " and retry", ", then retry"};
  const auto json_escaped = [](const std::string& raw) { return replaced(raw, "\"", "\\\""); };
  for (const auto& [lead, key_line] : leads) {
    for (const Value& value : values) {
      for (const std::string& ending : endings) {
        const std::string answer = value.text + ending;
        // Where the value's own reading ends.
        std::size_t runs_to = answer.size();
        if (lead == Lead::kPrompt) {
          runs_to = answer.size();  // a prompt's answer is echoed whole, marks and all
        } else if (lead == Lead::kSentence && !value.credential) {
          runs_to = std::min(answer.size(), answer.find_first_of(" ,"));
        } else {
          runs_to = std::min(answer.size(), answer.find_first_of("\"<"));
        }
        const std::size_t masked_to = std::max(runs_to, value.word_rule ? value.text.size() : 0);
        const std::string expected = key_line + "[REDACTED]" + answer.substr(masked_to);
        const std::string lead_name = lead == Lead::kSentence ? "a header's name within a sentence"
                                      : lead == Lead::kPrompt ? "a prompt's password"
                                                              : "a header line";
        for (const bool json : {false, true}) {
          const auto wrap = [&](const std::string& raw) {
            return json ? R"({"log":")" + json_escaped(raw) + R"(","n":1})" : raw;
          };
          const std::string row = lead_name + ", " + value.shape + (ending.empty() ? "" : ", then words") +
                                  (json ? ", in a JSON record" : "") + ": masked as far as the value runs";
          const std::string text = wrap(key_line + answer);
          Cell& cell = matrix[row]["whole text, as the model says"];
          ++cell.reads;
          const std::string out = redact_secrets(text);
          if (out == wrap(expected)) {
            ++cell.sound;
          } else {
            ADD_FAILURE() << row << "\n  text: " << text << "\n  out:  " << out << "\n  want: " << wrap(expected);
          }
          if (value.credential) {
            through_every_path(matrix, Row{row, text, true, wrap(key_line).substr(0, json ? wrap(key_line).size() - 8 : key_line.size()), json},
                               snapshots);
          }
          ++texts;
        }
      }
    }
  }
  std::printf("  %zu leads x %zu values x %zu endings x raw/JSON: %zu texts\n", leads.size(), values.size(), endings.size(),
              texts);
  print_and_expect_sound(matrix);
}

// A tuple of bare names after a secret's key is kept as code writes it only when its last name
// names the secret as a variable does; a name that merely ends with a secret's word, or a lone
// capitalised one, is a value and goes. The model: the last word of the name (after its last "_"
// or ".", or a small letter and a capital) is a secret's word alone, in small letters, in
// capitals, or capitalised after another word.
TEST(CredentialPastKeyPaths, ATupleKeepsOnlyNamesThatNameTheSecretAsAVariable) {
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::vector<std::string> words = {"password", "secret", "token", "passwd"};
  // Before the word: nothing, an object's or a word's name apart ("self.", "db_"), a word glued
  // to it ("my", "super", "admin").
  const std::vector<std::pair<std::string, bool>> befores = {{"", false},      {"self.", false}, {"db_", false},
                                                             {"my", true},     {"super", true},  {"admin", true}};
  const std::vector<std::string> calls = {"auth=(alice, @)", "requests.get(url, auth=(user, @))", "auth = (self.user, @)"};
  for (const std::string& word : words) {
    for (const auto& [before, glued] : befores) {
      for (const int letter_case : {0, 1, 2}) {  // small, capitals, capitalised
        std::string written = word;
        for (std::size_t at = 0; at < written.size(); ++at) {
          if (letter_case == 1 || (letter_case == 2 && at == 0)) written[at] = static_cast<char>(written[at] - 'a' + 'A');
        }
        const std::string name = before + written;
        // The model: glued in small letters the word is one with what is before it; a lone
        // capitalised word is a value's.
        const bool word_alone = !(glued && letter_case == 0);
        const bool kept = word_alone && !(before.empty() && letter_case == 2);
        for (const std::string& call : calls) {
          const std::string text = replaced(call, "@", name);
          const std::string row = std::string(kept ? "kept: " : "masked: ") + (before.empty() ? "the word alone" : glued ? "a word glued before it" : "a name apart before it") +
                                  (letter_case == 0 ? ", small" : letter_case == 1 ? ", capitals" : ", capitalised");
          ++texts;
          const auto judge_out = [&](const std::string& path, const std::string& out) {
            Cell& cell = matrix[row][path];
            ++cell.reads;
            const bool shown = out.find(", " + name + ")") != std::string::npos;
            if (shown == kept && (!kept || out.find(text) != std::string::npos)) {
              ++cell.sound;
            } else if (cell.reads - cell.sound <= 2) {
              ADD_FAILURE() << row << " / " << path << "\n  text: " << text << "\n  out:  " << out;
            }
          };
          judge_out("whole text", redact_secrets(text));
          judge_out("part", redact_secrets_in_part(text));
          judge_out("report's redaction", redact_for_report(text));
          for (std::size_t split = 0; split <= text.size(); ++split) judge_out("line reader, every split", by_lines(text, split));
          judge_out("error-stream relay", relayed(text + "\n"));
        }
      }
    }
  }
  std::printf("  %zu words x %zu names before x 3 letter cases x %zu calls: %zu texts\n", words.size(), befores.size(),
              calls.size(), texts);
  print_and_expect_sound(matrix);
}

}  // namespace
}  // namespace vellumo::core::logging
