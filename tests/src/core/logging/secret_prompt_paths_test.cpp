// The answer to a prompt for a secret, through every path a text leaves the process by (the whole
// text's redaction and a part's, a second redaction, a report's, the process log's chain, the line
// reader at every split of the bytes, the MCP error-stream relay, the next start's snapshot of a
// companion log, a log's tail at every size): the prompts real tools print (sudo, ssh, ssh-keygen,
// openssl, gpg, git's credential helper, mysql, psql, keytool, vault, passwd and others), the
// secret's word anywhere in them, in every spelling (a blank before the colon too), behind a
// record's prefixes and those other loggers write ("myapp - ", "INFO:root:", logfmt's "msg="),
// each with answers of every shape (several words, commas, colons, quotes, brackets, plain words
// no credential's rule takes), on the prompt's line or on the line below (after a line feed, a
// CR LF, a blank line), raw or inside a JSON record.
// The oracle is a small model written apart from the redaction: a prompt's line stays as written
// and its answer is one "[REDACTED]", nothing of it left; a JSON record stays one that parses,
// its message so written. Ordinary lines that name a secret's word, and a prompt asked again (or a
// field of its own, "Content-Type: text/plain") on the line below an unanswered one, come out as
// written. The matrix is printed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::Cell;
using reader_paths::CellMatrix;
using reader_paths::lines_of;
using reader_paths::pieces_in;
using reader_paths::print_and_expect_sound;
using reader_paths::replaced;
using reader_paths::SnapshotFolder;

constexpr std::string_view kSecret = "S3cr3tValue9xQ";
// A secret of plain words, which no rule for a credential's shape takes: only the prompt's reader
// masks it.
constexpr std::string_view kPlainSecret = "horse battery staple";

// Whether any of the secret shows in `out`: a piece of a credential's shape, a word of the plain
// one (whose pieces of four, " sta", also stand in ordinary words around it).
bool shows(std::string_view out, std::string_view secret) {
  if (secret != kPlainSecret) return !pieces_in(out, {secret}).empty();
  for (const std::string_view word : {"horse", "battery", "staple"}) {
    if (out.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// One text and what the model says of it.
struct Row {
  std::string row;       // the matrix's row
  std::string text;
  std::string expected;  // what the output holds: the text with its answer masked, or as written
  std::string labelled;  // or else (when not empty): a password's key and its answer under one label
  bool masked;           // an answer that must go
  bool json = false;     // the text is a JSON record, which must still parse
  std::string_view secret = kSecret;  // what no piece of may show
};

// Counts a read; describes the first two unsound ones of a cell.
void judge(CellMatrix& matrix, const Row& row, const std::string& path, const std::string& out) {
  Cell& cell = matrix[row.row][path];
  ++cell.reads;
  const std::string plain = replaced(out, "\r", "");
  // Each line of `expected` whole in the output: what follows it there is a line's end.
  const auto holds = [&plain](const std::string& expected) {
    for (const std::string& line : lines_of(replaced(expected, "\r", ""))) {
      if (line.empty()) continue;
      bool whole = false;
      for (std::size_t at = plain.find(line); at != std::string::npos && !whole; at = plain.find(line, at + 1)) {
        whole = at + line.size() == plain.size() || plain[at + line.size()] == '\n';
      }
      if (!whole) return false;
    }
    return true;
  };
  const bool sound = (!row.masked || !shows(out, row.secret)) &&
                     (holds(row.expected) || (!row.labelled.empty() && holds(row.labelled)));
  if (sound) {
    ++cell.sound;
  } else if (cell.reads - cell.sound <= 2) {
    ADD_FAILURE() << row.row << " / " << path << "\n  text: " << testing::PrintToString(row.text)
                  << "\n  want: " << testing::PrintToString(row.expected) << "\n  out:  " << testing::PrintToString(out);
  }
}

// Every path a text leaves the process by, each read judged.
void through_every_path(CellMatrix& matrix, const Row& row, const SnapshotFolder& snapshots) {
  reader_paths::through_every_path(
      matrix, row.row, row.text, row.json, row.masked, snapshots,
      [&](const std::string& path, const std::string& out) { judge(matrix, row, path, out); },
      [&](const std::string& out) { return shows(out, row.secret); });
}

// The prompts tools print before they read a secret, by family.
struct Family {
  std::string name;
  std::vector<std::string> prompts;
};
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"sudo", {"[sudo] password for bob:"}},
      {"ssh", {"bob@host's password:", "(bob@host) Password:", "Enter passphrase for key '/home/u/.ssh/id_ed25519':", "Enter PIN for authenticator:",
               "Enter PIN for ECDSA-SK key /home/u/.ssh/id_ecdsa_sk:"}},
      {"ssh-keygen", {"Enter passphrase (empty for no passphrase):", "Enter same passphrase again:",
                      "Enter new passphrase (empty for no passphrase):", "Enter old passphrase:"}},
      {"openssl", {"Enter PEM pass phrase:", "Verifying - Enter PEM pass phrase:", "Enter pass phrase for server.key:",
                   "Enter Export Password:"}},
      {"gpg", {"Enter passphrase:", "Please enter the passphrase to unlock the OpenPGP secret key:"}},
      {"git credential", {"Password for 'https://git.example.com':"}},
      {"mysql", {"Enter password:"}},
      {"psql", {"Password for user postgres:"}},
      {"keytool", {"Enter keystore password:", "Re-enter new password:", "Enter key password for <mykey>:"}},
      {"vault", {"Password (will be hidden):", "Token (will be hidden):"}},
      {"passwd", {"New password:", "Retype new password:", "Current password:"}},
      {"ansible", {"Vault password:", "Vault password (dev):", "SSH password:", "BECOME password[defaults to SSH password]:"}},
      {"other tools", {"Enter password for bob:", "Enter your token:", "Enter your PIN:", "Please enter your password:"}},
      {"other secrets", {"Enter secret key:", "Enter OTP:", "Enter verification code:", "Enter API key:",
                         "Please type your password and press enter:"}},
  };
  return all;
}

// The answers, by shape; `S` stands for the secret, `P` for the secret of plain words.
const std::vector<std::pair<std::string, std::string>>& answers() {
  static const std::vector<std::pair<std::string, std::string>> all = {
      {"one word", "S"},
      {"words after it", "S now"},
      {"words around it", "open S sesame"},
      {"a comma after it", "S, battery staple"},
      {"after a comma", "correct horse, S"},
      {"after a colon", "a:S b"},
      {"in double quotes", "say \"S\" now"},
      {"in brackets", "[x] (S) <y>"},
      {"digits in groups", "12 34 S"},
      {"plain words", "P"},
      {"a word and a comma before plain words", "a, P"},
  };
  return all;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}
// The prompt with a blank before its colon ("Enter password :").
std::string spaced_colon(std::string text) { return text.substr(0, text.size() - 1) + " :"; }

// The answer as written: the secret in place of its mark; and the secret it holds.
std::pair<std::string, std::string_view> answer_written(const std::string& shape) {
  if (shape.find('P') != std::string::npos) return {replaced(shape, "P", std::string(kPlainSecret)), kPlainSecret};
  return {replaced(shape, "S", std::string(kSecret)), kSecret};
}

// Where a password's key that ends the prompt right before its colon begins ("… password:", "…
// passphrase:", "… pass phrase:"), in any letter case; npos when none does.
std::size_t password_key_before_colon(const std::string& prompt) {
  const std::string folded = lower(prompt);
  for (const std::string key : {"password:", "passphrase:", "pass phrase:", "password :", "passphrase :", "pass phrase :"}) {
    if (folded.ends_with(key)) return folded.size() - key.size();
  }
  return std::string::npos;
}

std::string json_escaped(const std::string& raw) {
  return replaced(replaced(replaced(replaced(raw, "\\", "\\\\"), "\"", "\\\""), "\n", "\\n"), "\r", "\\r");
}
std::string json_record(const std::string& message) { return R"({"log":")" + json_escaped(message) + R"(","n":1})"; }

// How an answer stands to its prompt.
struct Placement {
  std::string name;
  std::string between;  // what stands between the prompt's colon and the answer
  bool json;
};
const std::vector<Placement> kPlacements = {{"same line", " ", false},      {"next line", "\n", false},
                                            {"next line, CR LF", "\r\n", false}, {"below a blank line", "\n\n", false},
                                            {"same line, in JSON", " ", true}, {"next line, in JSON", "\n", true}};

// (A time glued to its date, "2027-01-02T07:00:00Z INFO bob@host", reads as a user-info before an
// address: the user-info rules take it, a matter of their own.)
const std::vector<std::string> kPrefixes = {"", "[app] ", "2027-01-02 07:00:00,123 INFO ", "remote: "};

TEST(SecretPromptPaths, APromptsAnswerIsMaskedWholeOnEveryPath) {
  const SnapshotFolder snapshots("secret-prompt-answer");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::size_t prompts = 0;
  for (const Family& family : families()) {
    for (const std::string& as_printed : family.prompts) {
      ++prompts;
      for (const std::string& prompt : {as_printed, upper(as_printed), lower(as_printed), spaced_colon(as_printed)}) {
        for (const std::string& prefix : kPrefixes) {
          for (const auto& [shape, answer] : answers()) {
            for (const Placement& placement : kPlacements) {
              // The model: the prompt's line as written, its answer one mask where it stood.
              const auto [written, secret] = answer_written(answer);
              const std::string message = prefix + prompt + placement.between + written;
              const std::string masked = prefix + prompt + placement.between + "[REDACTED]";
              // (A password's key right before the colon may go with its answer under the form's
              // label, "bob@host's [REDACTED:password]", the line break between them too.)
              std::string labelled;
              if (const std::size_t key = password_key_before_colon(prompt); key != std::string::npos) {
                labelled = prefix + prompt.substr(0, key) + "[REDACTED:password]";
                if (placement.json) labelled = json_record(labelled);
              }
              Row row{family.name + ", " + placement.name + ": masked", placement.json ? json_record(message) : message,
                      placement.json ? json_record(masked) : masked, labelled, true, placement.json, secret};
              ++texts;
              through_every_path(matrix, row, snapshots);
            }
          }
        }
      }
    }
  }
  std::printf("  %zu prompts x 4 spellings x %zu prefixes x %zu answers x %zu placements: %zu texts\n", prompts,
              kPrefixes.size(), answers().size(), kPlacements.size(), texts);
  print_and_expect_sound(matrix);
}

// The prefixes other loggers write before a record's text: a logger's name and a dash, a level
// and a logger's name, Python's "LEVEL:logger:", a logfmt record's message key, bare or with the
// message quoted after a level's field ("level=info msg=\"…\"").
struct RecordForm {
  std::string name;
  std::string before;
  std::string after;
  bool quoted;  // the message stands in logfmt's quotes, its own quotes escaped
};
const std::vector<RecordForm> kRecordForms = {{"a logger's name and a dash", "myapp - ", "", false},
                                              {"a level and a logger's name", "INFO myapp ", "", false},
                                              {"Python's level and logger", "INFO:root:", "", false},
                                              {"a logfmt message key", "msg=", "", false},
                                              {"a logfmt quoted message", "level=info msg=\"", "\"", true}};

TEST(SecretPromptPaths, APromptBehindOtherLoggersPrefixesIsMaskedWhole) {
  const SnapshotFolder snapshots("secret-prompt-record-forms");
  CellMatrix matrix;
  std::size_t texts = 0;
  std::size_t prompts = 0;
  for (const Family& family : families()) {
    for (const std::string& prompt : family.prompts) {
      ++prompts;
      for (const RecordForm& form : kRecordForms) {
        for (const auto& [shape, answer] : answers()) {
          for (const Placement& placement : kPlacements) {
            // (A quoted logfmt message holds its line breaks escaped: the answer stays on its line.)
            if (form.quoted && placement.between != " ") continue;
            // (Glued to a logger's name, "INFO:root:bob@host's", a user's address reads as a
            // user-info with its password before the host: the user-info rules take it.)
            if (form.before.ends_with(':') && prompt.find('@') != std::string::npos) continue;
            const auto [written, secret] = answer_written(answer);
            const auto quoted = [&form](const std::string& raw) { return form.quoted ? replaced(raw, "\"", "\\\"") : raw; };
            const std::string message = form.before + quoted(prompt + placement.between + written) + form.after;
            const std::string masked = form.before + quoted(prompt + placement.between) + "[REDACTED]" + form.after;
            std::string labelled;
            if (const std::size_t key = password_key_before_colon(prompt); key != std::string::npos) {
              labelled = form.before + quoted(prompt.substr(0, key)) + "[REDACTED:password]" + form.after;
              if (placement.json) labelled = json_record(labelled);
            }
            Row row{form.name + ", " + placement.name + ": masked", placement.json ? json_record(message) : message,
                    placement.json ? json_record(masked) : masked, labelled, true, placement.json, secret};
            ++texts;
            through_every_path(matrix, row, snapshots);
          }
        }
      }
    }
  }
  std::printf("  %zu prompts x %zu record forms x %zu answers x placements: %zu texts\n", prompts, kRecordForms.size(),
              answers().size(), texts);
  print_and_expect_sound(matrix);
}

TEST(SecretPromptPaths, LinesThatOnlyNameASecretAndAPromptAskedAgainAreKept) {
  const SnapshotFolder snapshots("secret-prompt-kept");
  CellMatrix matrix;
  std::size_t texts = 0;
  // Lines that name a secret's word, no prompt among them: a sentence, a label of its own
  // ("PIN: required", a policy), a tool's report, a prompt for what is no secret.
  const std::vector<std::string> ordinary = {"the password for bob was changed",
                                             "Password policy: 8 characters",
                                             "PIN: required",
                                             "Username for 'https://git.example.com': alice",
                                             "ssh-agent: passphrase for key accepted",
                                             "Changing password for bob.",
                                             "sudo: a password is required",
                                             "Your password has expired: change it now",
                                             "Token expired: sign in again",
                                             "Enter the room: the door is open",
                                             "(bob@host) Token expired: sign in again",
                                             "Bad passphrase, try again for key /home/u/.ssh/id_rsa",
                                             "exit code: 1",
                                             "Password and username: required",
                                             "Enter the code: see the manual"};
  // Behind a record's prefixes, those other loggers write too.
  std::vector<std::string> prefixes = kPrefixes;
  for (const RecordForm& form : kRecordForms) {
    if (!form.quoted) prefixes.push_back(form.before);
  }
  for (const std::string& line : ordinary) {
    for (const std::string& prefix : prefixes) {
      // (Glued to a logger's name, a user's address reads as a user-info: the user-info rules'.)
      if (prefix.ends_with(':') && line.find('@') != std::string::npos) continue;
      for (const bool json : {false, true}) {
        const std::string text = json ? json_record(prefix + line) : prefix + line;
        Row row{std::string("a line naming a secret's word") + (json ? ", in JSON" : "") + ": kept", text, text, "", false, json};
        ++texts;
        through_every_path(matrix, row, snapshots);
      }
    }
  }
  // A prompt left unanswered, the next one below it (a tool asking again, the answers not echoed),
  // or a field of its own.
  for (const Family& family : families()) {
    for (const std::string& prompt : family.prompts) {
      // (A stream reader holds the lines after an element named as a key, "<mykey>", left open,
      // and masks them: that prompt's rows hold the element's rules, not the prompt's.)
      if (prompt.find('<') != std::string::npos) continue;
      // ("Enter same passphrase again:" below a passphrase's prompt is read by the key rules as a
      // label over the two lines, and masked in part: no secret shows, a matter of its own.)
      for (const std::string& again : {std::string("Retype new password:"), std::string("Please enter your PIN again:"),
                                       std::string("Content-Type: text/plain")}) {
        for (const std::string line_break : {"\n", "\r\n"}) {
          const std::string text = prompt + line_break + again;
          Row row{"a prompt, then another or a field below it: kept", text, text, "", false};
          ++texts;
          through_every_path(matrix, row, snapshots);
        }
      }
    }
  }
  std::printf("  %zu ordinary lines x %zu prefixes x raw/JSON, prompts x prompts asked again below: %zu texts\n",
              ordinary.size(), prefixes.size(), texts);
  print_and_expect_sound(matrix);
}

// A password's key at a line's start or behind a record's tag, its answer after it on the line
// (a form's label, "Password: correct horse, battery staple"): nothing of the secret shows,
// wherever the answer's commas and semicolons put it, on every path and through the field scan
// alone (what a report's redaction runs first, where a comma once ended the answer); a field of
// its own after a comma ("…, user: bob") stays. The model: no piece of the secret; the field
// after the comma kept, the key and the secret's mask before it.
TEST(SecretPromptPaths, APasswordKeysAnswerGoesPastItsCommas) {
  const SnapshotFolder snapshots("secret-prompt-key-answer");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> keys = {"Password", "password", "PASSWORD", "Passphrase", "passwd"};
  const std::vector<std::string> prefixes = {"", "[app] "};
  // (One word and a comma before the rest, "S, next", is the answer whole too: the words after
  // the comma may be the password's as typed.)
  const std::vector<std::string> answers = {"S", "S now", "S, battery staple", "correct horse, S", "a b; S c", "S, next"};
  for (const std::string& key : keys) {
    for (const std::string& prefix : prefixes) {
      for (const std::string& answer : answers) {
        const std::string text = prefix + key + ": " + replaced(answer, "S", s);
        Row row{"a password key's answer: no secret shows", text, "", "", true};
        ++texts;
        through_every_path(matrix, row, snapshots);
        judge(matrix, row, "field scan alone", redact_outgoing_text(row.text));
      }
      const std::string text = prefix + key + ": " + s + ", user: bob";
      Row row{"a password key's answer, then a field of its own: the field kept", text,
              prefix + key + ": [REDACTED], user: bob", prefix + "[REDACTED:password], user: bob", true};
      ++texts;
      through_every_path(matrix, row, snapshots);
      judge(matrix, row, "field scan alone", redact_outgoing_text(row.text));
    }
  }
  std::printf("  %zu keys x %zu prefixes x (%zu answers + a field after one): %zu texts\n", keys.size(), prefixes.size(),
              answers.size(), texts);
  print_and_expect_sound(matrix);
}

// A credential header's name within a sentence before a value of several words ("see the
// X-Api-Key: horse battery staple"): the value goes whole, to its line's end, on every path,
// wherever the secret stands among its words. The model: the sentence up to the name's colon
// stays, one "[REDACTED]" ends the line.
TEST(SecretPromptPaths, AValueOfWordsAfterAHeadersNameInASentenceGoesWhole) {
  const SnapshotFolder snapshots("secret-prompt-header-words");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::string s(kSecret);
  const std::vector<std::string> names = {"X-Api-Key", "X-Auth-Token", "x-api-key", "X-API-KEY"};
  const std::vector<std::string> sentences = {"see the ", "the proxy dropped ", "[app] the proxy dropped "};
  const std::vector<std::string> values = {"horse battery S", "horse S staple", "S battery staple", "S correct horse battery"};
  for (const std::string& name : names) {
    for (const std::string& sentence : sentences) {
      for (const std::string& value : values) {
        for (const bool json : {false, true}) {
          const std::string message = sentence + name + ": " + replaced(value, "S", s);
          const std::string masked = sentence + name + ": [REDACTED]";
          Row row{std::string("a header's name in a sentence, words after it") + (json ? ", in JSON" : "") + ": masked",
                  json ? json_record(message) : message, json ? json_record(masked) : masked, "", true, json};
          ++texts;
          through_every_path(matrix, row, snapshots);
        }
      }
    }
  }
  std::printf("  %zu names x %zu sentences x %zu values x raw/JSON: %zu texts\n", names.size(), sentences.size(),
              values.size(), texts);
  print_and_expect_sound(matrix);
}

// A password's label ("Password: …") and its answer as typed, wherever the label stands: at a
// line's start, behind each record's prefix the redaction knows (a time, a level word, a tag, a
// logger's name, Python's "INFO:root:", logfmt's "msg="), inside a JSON string (behind a time and
// a level there too) and inside logfmt's quoted message; the answer of 1 to 4 words, each apart
// from the one before by a blank, ", ", "; " or written in double quotes after a blank (the first
// word bare, or quoted when it stands alone), the secret at each place among them, a secret of a credential's shape and
// one that is a word with digits. The model: the text before the label and after the line's (the
// value's) end come out as written; between them, the label and one "[REDACTED]", or the form's
// "[REDACTED:password]" in place of both (a quoted answer keeps its quotes); no piece of the secret nor any of the answer's other
// words shows; a second redaction changes nothing; a JSON record still parses. Every text goes
// through the whole text's redaction, a part's, the e-mail forms after it and the field scan
// alone; those of up to three words, their words apart by one kind of mark, go through every
// path a text leaves the process by as well. The matrix is printed.
struct LabelContext {
  std::string name;
  std::string before;
  std::string after;  // from the line's or the value's end on
  bool escaped;       // the answer stands in a string, its quotes escaped
  bool json;
};
const std::vector<LabelContext> kLabelContexts = {
    {"a line's start", "", "\nthe next line stays", false, false},
    {"behind a time", "2027-01-02 10:00:00 ", "\nthe next line stays", false, false},
    {"behind a level word", "INFO ", "\nthe next line stays", false, false},
    {"behind a time and a level", "2027-01-02 10:00:00,123 INFO ", "\nthe next line stays", false, false},
    {"behind a tag", "[app] ", "\nthe next line stays", false, false},
    {"behind a logger's name and a dash", "myapp - ", "\nthe next line stays", false, false},
    {"behind a level and a logger's name", "INFO myapp ", "\nthe next line stays", false, false},
    {"behind Python's level and logger", "INFO:root:", "\nthe next line stays", false, false},
    {"behind logfmt's message key", "msg=", "\nthe next line stays", false, false},
    {"behind logfmt's fields", "ts=2027-01-02T10:00:00Z level=info msg=", "\nthe next line stays", false, false},
    {"inside a JSON string", R"({"msg":")", R"(","n":1})", true, true},
    {"inside a JSON string, behind a time and a level", R"({"msg":"2027-01-02 10:00:00 INFO )", R"(","n":1})", true, true},
    {"inside logfmt's quoted message", R"(level=info msg=")", R"(" n=1)", true, false},
};

// One answer: its text (`S` marks the secret's place) and the other words it holds.
struct LabelAnswerShape {
  std::string text;
  std::size_t words;
  bool one_mark;  // its words apart by one kind of mark alone
};
std::vector<LabelAnswerShape> label_answer_shapes() {
  const std::vector<std::string> fillers = {"12", "34", "zorp", "quux"};
  const std::vector<std::string> separators = {" ", ", ", "; ", " \""};  // the last: the word quoted
  std::vector<LabelAnswerShape> all;
  for (std::size_t words = 1; words <= 4; ++words) {
    std::size_t gaps = 1;
    for (std::size_t i = 1; i < words; ++i) gaps *= separators.size();
    for (std::size_t gap = 0; gap < gaps; ++gap) {
      for (const bool first_quoted : {false, true}) {
        // (An answer that opens with a quote is the quoted string, what follows its close read
        // on its own: "\"S\" not found". Quoted alone, it is the answer whole.)
        if (first_quoted && words > 1) continue;
        for (std::size_t secret = 0; secret < words; ++secret) {
          std::string text;
          std::size_t code = gap;
          bool one_mark = true;
          std::size_t first_kind = separators.size();
          for (std::size_t i = 0; i < words; ++i) {
            const std::string word = i == secret ? "S" : fillers[i];
            if (i == 0) {
              text += first_quoted ? "\"" + word + "\"" : word;
              continue;
            }
            const std::size_t kind = code % separators.size();
            code /= separators.size();
            if (first_kind == separators.size()) first_kind = kind;
            one_mark = one_mark && kind == first_kind;
            text += separators[kind] + word + (kind == separators.size() - 1 ? "\"" : "");
          }
          all.push_back({text, words, one_mark && !first_quoted});
        }
      }
    }
  }
  return all;
}

TEST(SecretPromptPaths, APasswordLabelsWholeAnswerIsMaskedWhereverTheLabelStands) {
  const SnapshotFolder snapshots("secret-prompt-label-answer");
  CellMatrix matrix;
  const std::vector<std::string> labels = {"Password:", "password:", "PASSWORD:", "Password :", "Passphrase:", "passwd:"};
  const std::vector<std::string> secrets = {std::string(kSecret), "hunter2xyz"};
  const std::vector<LabelAnswerShape> shapes = label_answer_shapes();
  std::size_t texts = 0;
  std::size_t every_path = 0;
  for (const LabelContext& context : kLabelContexts) {
    const auto escaped = [&context](const std::string& raw) { return context.escaped ? replaced(raw, "\"", "\\\"") : raw; };
    for (const std::string& label : labels) {
      for (const std::string& secret : secrets) {
        for (const LabelAnswerShape& shape : shapes) {
          const std::string answer = replaced(shape.text, "S", secret);
          const std::string text = context.before + label + " " + escaped(answer) + context.after;
          const std::string row = context.name + ", " + std::to_string(shape.words) + " word" + (shape.words > 1 ? "s" : "");
          ++texts;
          // What of the answer may show: no piece of the secret, none of its other words.
          const auto shows = [&](std::string_view out) {
            if (!pieces_in(out, {secret}).empty()) return true;
            for (const std::string word : {"12", "34", "zorp", "quux"}) {
              if (shape.text.find(word) == std::string::npos) continue;
              for (std::size_t at = out.find(word); at != std::string_view::npos; at = out.find(word, at + 1)) {
                const bool alone_before = at == 0 || !std::isalnum(static_cast<unsigned char>(out[at - 1]));
                const std::size_t after = at + word.size();
                if (alone_before && (after == out.size() || !std::isalnum(static_cast<unsigned char>(out[after])))) return true;
              }
            }
            return false;
          };
          const std::string masked = context.before + label + " [REDACTED]" + context.after;
          const std::string labelled = context.before + "[REDACTED:password]" + context.after;
          const std::string quoted_mask = context.before + label + " " + escaped("\"[REDACTED]\"") + context.after;
          const auto judge_exact = [&](const std::string& path, const std::string& out) {
            Cell& cell = matrix[row][path];
            ++cell.reads;
            if (!shows(out) && (out == masked || out == labelled || out == quoted_mask)) {
              ++cell.sound;
            } else if (cell.reads - cell.sound <= 2) {
              ADD_FAILURE() << row << " / " << path << "\n  text: " << testing::PrintToString(text)
                            << "\n  want: " << testing::PrintToString(masked) << "\n  out:  " << testing::PrintToString(out);
            }
          };
          const std::string once = redact_secrets(text);
          judge_exact("whole text", once);
          {
            Cell& cell = matrix[row]["second redaction changes nothing"];
            ++cell.reads;
            if (const std::string twice = redact_secrets(once); twice == once) {
              ++cell.sound;
            } else if (cell.reads - cell.sound <= 2) {
              ADD_FAILURE() << row << ": unstable\n  text: " << testing::PrintToString(text)
                            << "\n  once: " << testing::PrintToString(once) << "\n  twice: " << testing::PrintToString(twice);
            }
          }
          judge_exact("whole text, e-mail forms after it", redact_text(text));
          judge_exact("part", redact_secrets_in_part(text));
          judge_exact("field scan alone", redact_outgoing_text(text));
          if (context.json) {
            Cell& cell = matrix[row]["JSON record still parses"];
            ++cell.reads;
            if (!nlohmann::json::parse(once, nullptr, false).is_discarded()) ++cell.sound;
          }
          // Every path, for one label and one secret: the text around the answer stays, nothing
          // of the answer shows.
          if (label != "Password:" || secret != kSecret || shape.words > 3 || !shape.one_mark) continue;
          ++every_path;
          const std::string around = context.json ? std::string() : context.before + "\n" + context.after;
          reader_paths::through_every_path(
              matrix, row + ", every path", text, context.json, true, snapshots,
              [&](const std::string& path, const std::string& out) {
                Cell& cell = matrix[row + ", every path"][path];
                ++cell.reads;
                // (The prefix and the text after the value as lines of their own, where the
                // path writes them so: each line of them whole in the output.)
                bool kept = true;
                for (const std::string& line : lines_of(around)) {
                  if (!line.empty() && out.find(line) == std::string::npos) kept = false;
                }
                if (!shows(out) && kept) {
                  ++cell.sound;
                } else if (cell.reads - cell.sound <= 2) {
                  ADD_FAILURE() << row << " / " << path << "\n  text: " << testing::PrintToString(text)
                                << "\n  out:  " << testing::PrintToString(out);
                }
              },
              shows);
        }
      }
    }
  }
  std::printf("  %zu contexts x %zu labels x %zu secrets x %zu answers: %zu texts (%zu of them on every path)\n",
              kLabelContexts.size(), labels.size(), secrets.size(), shapes.size(), texts, every_path);
  print_and_expect_sound(matrix);
}

// The blank between a password's label and its answer, in every spelling a record writes it: one
// space, several, a tab (in a JSON string its escape "\t"), a no-break space, none at all
// ("Password:S"), behind every record's prefix above. Answers, a number first too, of plain words only the label's reading masks. The model: no word
// of the answer shows, the text around the answer stays whole (the label as written, its blank
// kept or taken into the mask, or the label and the answer under one password's mask), and a second redaction changes nothing. The matrix is
// printed.
TEST(SecretPromptPaths, APasswordLabelsAnswerIsMaskedWholeWhateverBlankFollowsItsColon) {
  CellMatrix matrix;
  const std::vector<std::pair<std::string, std::string>> joins = {
      {"one space", " "}, {"two spaces", "  "}, {"a tab", "\t"}, {"a no-break space", "\xc2\xa0"}, {"no blank", ""}};
  const std::vector<std::string> answers = {"horse battery staple", "horse, battery; staple", "hunter2xyz zorp quux", "1234 zorp quux"};
  std::size_t texts = 0;
  for (const LabelContext& context : kLabelContexts) {
    for (const auto& [join_name, raw_join] : joins) {
      const std::string join = context.escaped && raw_join == "\t" ? "\\t" : raw_join;
      for (const std::string& answer : answers) {
        const std::string text = context.before + "Password:" + join + answer + context.after;
        ++texts;
        const auto sound = [&](const std::string& out) {
          for (std::size_t at = 0, next = 0; at <= answer.size(); at = next + 1) {
            next = std::min(answer.find_first_of(" ,;", at), answer.size());
            if (next > at && out.find(answer.substr(at, next - at)) != std::string::npos) return false;
          }
          // (The blank kept before the mask, or taken into it.)
          return out == context.before + "Password:" + join + "[REDACTED]" + context.after ||
                 out == context.before + "Password:[REDACTED]" + context.after ||
                 out == context.before + "[REDACTED:password]" + context.after;
        };
        const std::string once = redact_secrets(text);
        const std::vector<std::pair<std::string, std::string>> outs = {
            {"whole text", once},
            {"part", redact_secrets_in_part(text)},
            {"field scan alone", redact_outgoing_text(text)},
            {"whole text, e-mail forms after it", redact_text(text)}};
        for (const auto& [path, out] : outs) {
          Cell& cell = matrix[context.name + ", " + join_name][path];
          ++cell.reads;
          if (sound(out)) {
            ++cell.sound;
          } else if (cell.reads - cell.sound <= 2) {
            ADD_FAILURE() << context.name << ", " << join_name << " / " << path << "\n  text: " << testing::PrintToString(text)
                          << "\n  out:  " << testing::PrintToString(out);
          }
        }
        Cell& cell = matrix[context.name + ", " + join_name]["second redaction changes nothing"];
        ++cell.reads;
        if (redact_secrets(once) == once) ++cell.sound;
      }
    }
  }
  std::printf("  %zu contexts x %zu blanks x %zu answers: %zu texts\n", kLabelContexts.size(), joins.size(), answers.size(),
              texts);
  print_and_expect_sound(matrix);
}

// A password's label behind every record's prefix the redaction reads (those above, a system
// log's header in its classic and its newer form, with and without the priority, a host and a
// program's tag after a time, a C++ logging library's head, a source file's position, a
// channel's level), alone and two of them stacked; a Unicode blank (U+00A0, U+2007, U+202F,
// U+3000) before the label, between it and its colon, after the colon, or in all three places;
// the ASCII colon or the full-width one (U+FF1A); answers of 1 to 4 words, the secret at each
// place. The model: the prefix and the label come out byte for byte, then one "[REDACTED]" (the
// blank after the colon kept or taken into it), or the form's "[REDACTED:password]" in place of
// the label and the answer; no piece of the secret and none of the answer's words shows; the
// line after it stays; a second redaction changes nothing. The single prefixes, in a raw line
// and inside a JSON string, go through every path a text leaves the process by too, where each
// output must hold the whole text's result. The matrix is printed.
struct LabelPrefix {
  std::string name;
  std::string text;
};
const std::vector<LabelPrefix>& label_prefixes() {
  static const std::vector<LabelPrefix> all = {
      {"a time", "2027-01-02 10:00:00 "},
      {"a level word", "INFO "},
      {"a time and a level", "2027-01-02 10:00:00,123 INFO "},
      {"a tag", "[app] "},
      {"a logger's name and a dash", "myapp - "},
      {"a level and a logger's name", "INFO myapp "},
      {"Python's level and logger", "INFO:root:"},
      {"logfmt's message key", "msg="},
      {"logfmt's fields", "ts=2027-01-02T10:00:00Z level=info msg="},
      {"syslog", "<13>Jan  2 10:00:00 host app[12]: "},
      {"syslog, no priority", "Jan  2 10:00:00 host app[12]: "},
      {"syslog, a tag without its process", "Jan 12 10:00:00 db-1.example.com sshd: "},
      {"syslog, RFC 5424", "<165>1 2027-01-02T10:00:00Z host app 12 - - "},
      {"syslog, RFC 5424 with structured data", "<165>1 2027-01-02T10:00:00.003Z host.example.com app 12 ID47 [exampleSDID@32473 iut=\"3\" eventSource=\"App]\"] "},
      {"a time, then a host and a tag", "2027-01-02T10:00:00+00:00 host app[12]: "},
      {"glog", "I0102 10:00:00.123456  1234 main.cc:12] "},
      {"a source position", "app.py:12: "},
      {"a source position with a column", "src/x.cc:12:5: "},
      {"a channel's level", "local.INFO: "},
      {"a time and a channel's level", "[2027-01-02 10:00:00] production.ERROR: "},
  };
  return all;
}

TEST(SecretPromptPaths, APasswordLabelsAnswerIsMaskedWholeBehindEveryPrefixAndUnicodeBlank) {
  const SnapshotFolder snapshots("secret-prompt-label-prefixes");
  CellMatrix matrix;
  const std::string secret = "hunter2xyz";
  const std::vector<std::string> fillers = {"12", "34", "zorp", "quux"};
  const std::vector<std::pair<std::string, std::string>> blanks = {
      {"U+00A0", "\xc2\xa0"}, {"U+2007", "\xe2\x80\x87"}, {"U+202F", "\xe2\x80\xaf"}, {"U+3000", "\xe3\x80\x80"}};
  const std::vector<std::pair<std::string, std::string>> colons = {{"ASCII colon", ":"}, {"full-width colon", "\xef\xbc\x9a"}};
  // Where the blanks stand: before the label, between it and its colon, after the colon.
  struct Blanks {
    std::string name;
    std::string before, between, after;
  };
  std::vector<Blanks> spellings = {{"ASCII blanks", " ", "", " "}};
  for (const auto& [name, blank] : blanks) {
    spellings.push_back({name + " before the label", blank, "", " "});
    spellings.push_back({name + " before the colon", " ", blank, " "});
    spellings.push_back({name + " after the colon", " ", "", blank});
    spellings.push_back({name + " in all three places", blank, blank, blank});
  }
  // The prefixes alone, then two stacked (a glued one, "msg=", before one that a letter begins).
  struct Prefix {
    std::string name;
    std::string text;
    bool single;
  };
  std::vector<Prefix> prefixes = {{"a line's start", "", true}};
  for (const LabelPrefix& prefix : label_prefixes()) prefixes.push_back({prefix.name, prefix.text, true});
  for (const LabelPrefix& outer : label_prefixes()) {
    for (const LabelPrefix& inner : label_prefixes()) {
      const bool glued = !outer.text.ends_with(' ');
      if (glued && !std::isalpha(static_cast<unsigned char>(inner.text[0])) && inner.text[0] != '[') continue;
      prefixes.push_back({"two stacked", outer.text + inner.text, false});
    }
  }
  std::size_t texts = 0;
  std::size_t every_path = 0;
  for (const Prefix& prefix : prefixes) {
    for (const Blanks& spelling : spellings) {
      // (A glued prefix, "msg=", holds no blank before the label; one stacked pair goes with the
      // ASCII blanks and one Unicode spelling.)
      const bool glued = !prefix.text.empty() && !prefix.text.ends_with(' ');
      if (glued && spelling.before != " ") continue;
      if (!prefix.single && spelling.name != "ASCII blanks" && spelling.name != "U+00A0 in all three places") continue;
      // The blank before the label: the prefix's own last blank, or one that opens the line.
      const std::string before =
          prefix.text.empty() ? (spelling.before == " " ? "" : spelling.before)
                              : glued ? prefix.text : prefix.text.substr(0, prefix.text.size() - 1) + spelling.before;
      for (const auto& [colon_name, colon] : colons) {
        for (const bool json : {false, true}) {
          if (json && !prefix.single) continue;
          const auto escaped = [json](const std::string& raw) { return json ? replaced(raw, "\"", "\\\"") : raw; };
          const std::string open = json ? R"({"msg":")" : "";
          const std::string after = json ? R"(","n":1})" : "\nthe next line stays";
          const std::string label = escaped(before) + "Password" + spelling.between + colon;
          for (std::size_t words = 1; words <= 4; ++words) {
            for (std::size_t at = 0; at < words; ++at) {
              std::string answer;
              for (std::size_t i = 0; i < words; ++i) answer += (i > 0 ? " " : "") + (i == at ? secret : fillers[i]);
              const std::string text = open + label + spelling.after + answer + after;
              ++texts;
              const std::string row = (prefix.single ? prefix.name : "two stacked") + ", " + spelling.name + ", " +
                                      colon_name + (json ? ", in JSON" : "");
              // (A word of the answer is looked for past the prefix, which holds numbers of its own.)
              const auto shows = [&](std::string_view written) {
                if (!pieces_in(written, {secret}).empty()) return true;
                const std::string out = prefix.text.empty() ? std::string(written) : replaced(std::string(written), escaped(before), "");
                for (std::size_t i = 0; i < words; ++i) {
                  if (i == at) continue;
                  for (std::size_t f = out.find(fillers[i]); f != std::string::npos; f = out.find(fillers[i], f + 1)) {
                    const bool alone_before = f == 0 || !std::isalnum(static_cast<unsigned char>(out[f - 1]));
                    const std::size_t end = f + fillers[i].size();
                    if (alone_before && (end == out.size() || !std::isalnum(static_cast<unsigned char>(out[end])))) return true;
                  }
                }
                return false;
              };
              const std::vector<std::string> accepted = {open + label + spelling.after + "[REDACTED]" + after,
                                                         open + label + "[REDACTED]" + after,
                                                         open + escaped(before) + "[REDACTED:password]" + after};
              const auto fail = [&](const std::string& path, const std::string& out) {
                ADD_FAILURE() << row << " / " << path << "\n  text: " << testing::PrintToString(text)
                              << "\n  want: " << testing::PrintToString(accepted[0]) << "\n  out:  " << testing::PrintToString(out);
              };
              const auto judge_exact = [&](const std::string& path, const std::string& out) {
                Cell& cell = matrix[row][path];
                ++cell.reads;
                if (!shows(out) && std::find(accepted.begin(), accepted.end(), out) != accepted.end()) {
                  ++cell.sound;
                } else if (cell.reads - cell.sound <= 2) {
                  fail(path, out);
                }
              };
              const std::string once = redact_secrets(text);
              judge_exact("whole text", once);
              judge_exact("field scan alone", redact_outgoing_text(text));
              {
                Cell& cell = matrix[row]["second redaction changes nothing"];
                ++cell.reads;
                if (const std::string twice = redact_secrets(once); twice == once) {
                  ++cell.sound;
                } else if (cell.reads - cell.sound <= 2) {
                  fail("second redaction", twice);
                }
              }
              // Every path, for the single prefixes and an answer of up to three words: each path's
              // output holds the whole text's result (the label's line, the line after it).
              if (!prefix.single || words > 3 || at + 1 != words) continue;
              ++every_path;
              // (The label's line as the whole text gave it, or in another of the forms the model
              // takes, "[REDACTED:password]" in place of the label and its answer: a path that
              // writes a prefix of its own before the line reads the label behind it.)
              const std::string label_line = lines_of(once).front();
              std::vector<std::string> label_lines = {label_line};
              for (const std::string& form : accepted) label_lines.push_back(lines_of(form).front());
              reader_paths::through_every_path(
                  matrix, row + ", every path", text, json, true, snapshots,
                  [&](const std::string& path, const std::string& out) {
                    Cell& cell = matrix[row + ", every path"][path];
                    ++cell.reads;
                    const std::string plain = replaced(out, "\r", "");
                    bool holds = !shows(out) && std::any_of(label_lines.begin(), label_lines.end(), [&](const std::string& line) {
                      return plain.find(line) != std::string::npos;
                    });
                    if (!json && plain.find("\nthe next line stays") == std::string::npos) holds = false;
                    if (holds) {
                      ++cell.sound;
                    } else if (cell.reads - cell.sound <= 2) {
                      fail(path, out);
                    }
                  },
                  shows);
            }
          }
        }
      }
    }
  }
  std::printf("  %zu prefixes (%zu alone, the rest two stacked) x %zu blank spellings x %zu colons x raw/JSON x answers of 1-4 words"
              " x the secret's place: %zu texts (%zu of them on every path)\n",
              prefixes.size(), label_prefixes().size() + 1, spellings.size(), colons.size(), texts, every_path);
  print_and_expect_sound(matrix);
}

// Lines behind those prefixes that hold no password's label come out as before: a system log's,
// a C++ logging library's and a source position's records of ordinary words (a failed login's
// "Failed password for bob", a policy), and a password's key with one word after it, which the
// key's own form masks as it did ("main.cc:12] password: changed"). The model: each line as
// written, or the key's line with its key and word under the form's mask; on every path.
TEST(SecretPromptPaths, OrdinaryLinesBehindTheNewPrefixesAreKept) {
  const SnapshotFolder snapshots("secret-prompt-label-prefixes-kept");
  CellMatrix matrix;
  std::size_t texts = 0;
  const std::vector<std::string> lines = {"connection from 10.0.0.1 port 22",
                                          "Failed password for bob from 10.0.0.1 port 22 ssh2",
                                          "Accepted publickey for bob from 10.0.0.1 port 22 ssh2",
                                          "password policy: 8 characters",
                                          "the password for bob was changed",
                                          "connected to db in 12 ms"};
  for (const LabelPrefix& prefix : label_prefixes()) {
    for (const std::string& line : lines) {
      for (const bool json : {false, true}) {
        const std::string message = prefix.text + line;
        const std::string text = json ? json_record(message) : message;
        Row row{std::string("an ordinary line behind a prefix") + (json ? ", in JSON" : "") + ": kept", text, text, "", false, json};
        ++texts;
        through_every_path(matrix, row, snapshots);
      }
    }
    const std::string text = prefix.text + "password: changed";
    Row row{"a password's key and one word behind a prefix: masked as before", text, prefix.text + "[REDACTED:password]",
            prefix.text + "password: [REDACTED]", true, false, "changed"};
    ++texts;
    through_every_path(matrix, row, snapshots);
  }
  std::printf("  %zu prefixes x (%zu ordinary lines x raw/JSON + a key's line): %zu texts\n", label_prefixes().size(),
              lines.size(), texts);
  print_and_expect_sound(matrix);
}

// A password's label and a prompt for one ("Password", "Enter password") behind every record's
// prefix above, behind those a reader almost takes for none (a system log's host written as an
// IPv6 address, bare or in brackets; a source position in a Windows path; a level set off by a
// tab; a C++ logging library's head with a thread's name), and at a line's start; its colon ":" or any character drawn as one (the full-width one
// and those the field redaction reads as a colon: U+2236, U+A789, U+FE13, U+FE55, …); a
// character drawn as nothing (U+200B, U+FEFF, U+2060) before the word, inside it, before the
// colon or after it, or none; the answer of three words on the same line, the secret first or
// last, the line ending in a line feed or a CR LF; or the answer alone on the next line, read
// whole and by the line reader at every split of the bytes. The model: the prefix comes out byte
// for byte and the line after stays; the label's line holds the label as written then one
// "[REDACTED]" (the blank after its colon kept or taken into it), or the form's
// "[REDACTED:password]" in place of the label and the answer (a label's only); no piece of the
// secret and none of the answer's words shows; a second redaction changes nothing. The matrix is
// printed.
TEST(SecretPromptPaths, APromptOrLabelBehindEveryPrefixIsMaskedWholeWithEveryDrawnColonAndInvisibleMark) {
  CellMatrix matrix;
  const std::string secret = "Zq8w7e6rXy";
  std::vector<LabelPrefix> prefixes = {{"a line's start", ""}};
  for (const LabelPrefix& prefix : label_prefixes()) prefixes.push_back(prefix);
  for (const LabelPrefix& prefix : std::vector<LabelPrefix>{
           {"syslog, an IPv6 host", "Jan  2 10:00:00 2001:db8::1 app[12]: "},
           {"syslog, an IPv6 host in brackets", "<13>Jan  2 10:00:00 [2001:db8::1] app[12]: "},
           {"a time, then an IPv6 host and a tag", "2027-01-02T10:00:00Z fe80::1 app[12]: "},
           {"a Windows path's position", "C:\\x\\y.py:12: "},
           {"a Windows path's position with slashes", "D:/src/x.cc:12:5: "},
           {"a level and a tab", "INFO\t"},
           {"glog, a thread's name", "I0102 10:00:00.123456 worker-3 main.cc:12] "},
           {"glog, a thread's name of letters", "E20270102 10:00:00.123456 main src/main.cc:12] "},
       }) {
    prefixes.push_back(prefix);
  }
  const std::vector<std::pair<std::string, std::string>> colons = {
      {"U+003A", ":"},        {"U+FF1A", "\xef\xbc\x9a"}, {"U+02F8", "\xcb\xb8"},     {"U+0589", "\xd6\x89"},
      {"U+05C3", "\xd7\x83"}, {"U+0703", "\xdc\x83"},     {"U+0704", "\xdc\x84"},     {"U+16EC", "\xe1\x9b\xac"},
      {"U+1804", "\xe1\xa0\x84"}, {"U+205A", "\xe2\x81\x9a"}, {"U+2236", "\xe2\x88\xb6"}, {"U+A4FD", "\xea\x93\xbd"},
      {"U+A789", "\xea\x9e\x89"}, {"U+FE13", "\xef\xb8\x93"}, {"U+FE30", "\xef\xb8\xb0"}, {"U+FE55", "\xef\xb9\x95"}};
  struct Opening {
    std::string name;
    std::string head, tail;  // the words before the secret's word's last letters, and those letters
    bool label;
  };
  const std::vector<Opening> openings = {{"a label", "Pass", "word", true}, {"a prompt", "Enter pass", "word", false}};
  // Where a character drawn as nothing stands.
  struct Mark {
    std::string name;
    std::string before, inside, before_colon, after_colon;
  };
  const std::vector<Mark> marks = {{"no mark", "", "", "", ""},
                                   {"U+200B before the word", "\xe2\x80\x8b", "", "", ""},
                                   {"U+FEFF before the word", "\xef\xbb\xbf", "", "", ""},
                                   {"U+200B inside the word", "", "\xe2\x80\x8b", "", ""},
                                   {"U+2060 before the colon", "", "", "\xe2\x81\xa0", ""},
                                   {"U+200B after the colon", "", "", "", "\xe2\x80\x8b"}};
  const std::vector<std::string> fillers = {"zorp", "quux"};
  // Whether an answer's word shows past the prefix.
  const auto shows_answer = [&](std::string_view out) {
    if (!pieces_in(out, {secret}).empty()) return true;
    for (const std::string& filler : fillers) {
      for (std::size_t f = out.find(filler); f != std::string_view::npos; f = out.find(filler, f + 1)) {
        const bool alone_before = f == 0 || !std::isalnum(static_cast<unsigned char>(out[f - 1]));
        const std::size_t end = f + filler.size();
        if (alone_before && (end == out.size() || !std::isalnum(static_cast<unsigned char>(out[end])))) return true;
      }
    }
    return false;
  };
  std::size_t texts = 0;
  std::size_t splits = 0;
  for (const LabelPrefix& prefix : prefixes) {
    for (const Opening& opening : openings) {
      for (const auto& [colon_name, colon] : colons) {
        for (const Mark& mark : marks) {
          const std::string before = prefix.text + mark.before;
          const std::string label = before + opening.head + mark.inside + opening.tail + mark.before_colon + colon;
          const std::string row = opening.name + " behind " + prefix.name + ", " + mark.name;
          const auto judge_line = [&](const std::string& path, const std::string& text, const std::string& out,
                                      const std::vector<std::string>& accepted) {
            Cell& cell = matrix[row][path + ", " + colon_name];
            ++cell.reads;
            const std::string rest = out.size() >= prefix.text.size() ? out.substr(prefix.text.size()) : out;
            if (out.starts_with(prefix.text) && !shows_answer(rest) &&
                std::find(accepted.begin(), accepted.end(), out) != accepted.end()) {
              ++cell.sound;
            } else if (cell.reads - cell.sound <= 1) {
              ADD_FAILURE() << row << " / " << path << ", " << colon_name << "\n  text: " << testing::PrintToString(text)
                            << "\n  want: " << testing::PrintToString(accepted.front())
                            << "\n  out:  " << testing::PrintToString(out);
            }
          };
          // The answer on the label's line.
          for (const std::string& line_end : {std::string("\n"), std::string("\r\n")}) {
            for (const bool secret_first : {true, false}) {
              const std::string answer = secret_first ? secret + " zorp quux" : "zorp quux " + secret;
              const std::string after = line_end + "the next line stays";
              const std::string text = label + mark.after_colon + " " + answer + after;
              ++texts;
              std::vector<std::string> accepted = {label + mark.after_colon + " [REDACTED]" + after,
                                                   label + mark.after_colon + "[REDACTED]" + after, label + "[REDACTED]" + after};
              if (opening.label) accepted.push_back(before + "[REDACTED:password]" + after);
              const std::string once = redact_secrets(text);
              judge_line("on its line", text, once, accepted);
              judge_line("on its line, the field scan alone", text, redact_outgoing_text(text), accepted);
              Cell& cell = matrix[row]["on its line, a second redaction changes nothing"];
              ++cell.reads;
              if (const std::string twice = redact_secrets(once); twice == once) {
                ++cell.sound;
              } else if (cell.reads - cell.sound <= 1) {
                ADD_FAILURE() << row << " / second redaction, " << colon_name << "\n  once:  " << testing::PrintToString(once)
                              << "\n  twice: " << testing::PrintToString(twice);
              }
            }
          }
          // The answer alone on the next line (a mark after the colon ends the line's text).
          if (!mark.after_colon.empty()) continue;
          const std::string text = label + "\n" + secret + " zorp quux\nthe next line stays";
          ++texts;
          const std::vector<std::string> accepted = {label + "\n[REDACTED]\nthe next line stays",
                                                     label + "\n[REDACTED]\nthe next line stays\n"};
          const std::string once = redact_secrets(text);
          judge_line("on the next line", text, once, accepted);
          Cell& cell = matrix[row]["on the next line, a second redaction changes nothing"];
          ++cell.reads;
          if (const std::string twice = redact_secrets(once); twice == once) {
            ++cell.sound;
          } else if (cell.reads - cell.sound <= 1) {
            ADD_FAILURE() << row << " / second redaction below, " << colon_name << "\n  once:  " << testing::PrintToString(once)
                          << "\n  twice: " << testing::PrintToString(twice);
          }
          for (std::size_t split = 0; split <= text.size(); ++split) {
            ++splits;
            judge_line("on the next line, the line reader", text, reader_paths::by_lines(text, split), accepted);
          }
        }
      }
    }
  }
  std::printf("  %zu prefixes x %zu openings x %zu colons x %zu marks x (answers on the line: 2 line ends x 2 places;"
              " an answer on the next line): %zu texts, %zu reads of the line reader\n",
              prefixes.size(), openings.size(), colons.size(), marks.size(), texts, splits);
  print_and_expect_sound(matrix);
}

// Lines that hold no password's label or prompt behind the prefixes read above come out as
// written, whatever colon or mark they hold: a failed login's record, a compiler's message about a
// password's variable, a policy, a sentence naming the password, a ratio drawn with U+2236, a
// prompt's question with no colon; whole and through the line reader at every split. The model:
// the text as written. The matrix is printed.
TEST(SecretPromptPaths, OrdinaryLinesBehindTheAlmostReadPrefixesAreKept) {
  CellMatrix matrix;
  const std::vector<LabelPrefix> prefixes = {
      {"syslog, an IPv6 host", "Jan  2 10:00:00 2001:db8::1 sshd[12]: "},
      {"syslog, an IPv6 host in brackets", "<13>Jan  2 10:00:00 [2001:db8::1] app[12]: "},
      {"a Windows path's position", "C:\\x\\y.py:12: "},
      {"glog, a thread's name", "I0102 10:00:00.123456 worker-3 main.cc:12] "},
      {"syslog", "Jan  2 10:00:00 host app[12]: "}};
  const std::vector<std::string> lines = {"Failed password for bob from 10.0.0.1 port 22 ssh2",
                                          "warning: unused variable 'password' [-Wunused-variable]",
                                          "error: 'password' was not declared in this scope",
                                          "password policy\xef\xbc\x9a 8 characters",
                                          "the password for bob was changed",
                                          "ratio 2\xe2\x88\xb6" "1 of pass\xe2\x80\x8bword resets",
                                          "Enter password? no"};
  std::size_t texts = 0;
  for (const LabelPrefix& prefix : prefixes) {
    for (const std::string& line : lines) {
      const std::string text = prefix.text + line + "\nthe next line stays";
      ++texts;
      const auto judge_kept = [&](const std::string& path, const std::string& out) {
        Cell& cell = matrix["an ordinary line behind " + prefix.name][path];
        ++cell.reads;
        if (replaced(out, "\r", "") == text || replaced(out, "\r", "") == text + "\n") {
          ++cell.sound;
        } else if (cell.reads - cell.sound <= 1) {
          ADD_FAILURE() << prefix.name << " / " << path << "\n  text: " << testing::PrintToString(text)
                        << "\n  out:  " << testing::PrintToString(out);
        }
      };
      judge_kept("whole text", redact_secrets(text));
      for (std::size_t split = 0; split <= text.size(); ++split) judge_kept("the line reader", reader_paths::by_lines(text, split));
    }
  }
  std::printf("  %zu prefixes x %zu ordinary lines: %zu texts, each whole and at every split\n", prefixes.size(), lines.size(),
              texts);
  print_and_expect_sound(matrix);
}

// A password's key or label inside a JSON string, its colon any character drawn as one written as
// the string's escape ("Password\\uff1a S", "Password\\u2236 S"), behind no prefix, a level or a
// system log's header, its answer one word: the escape reads as the colon it draws. The model: no
// piece of the secret shows, the record still parses, a second redaction changes nothing. The
// matrix is printed.
TEST(SecretPromptPaths, AKeysColonDrawnAsAnEscapeInAStringMasksItsValue) {
  CellMatrix matrix;
  const std::string secret = "Zq8w7e6rXy";
  const std::vector<std::string> escapes = {"\\uff1a", "\\u02f8", "\\u0589", "\\u05c3", "\\u0703", "\\u0704",
                                            "\\u16ec", "\\u1804", "\\u205a", "\\u2236", "\\ua4fd", "\\ua789",
                                            "\\ufe13", "\\ufe30", "\\ufe55", "\\uFF1A"};
  const std::vector<LabelPrefix> prefixes = {{"no prefix", ""}, {"a level word", "INFO "}, {"syslog", "Jan  2 10:00:00 host app[12]: "}};
  std::size_t texts = 0;
  for (const LabelPrefix& prefix : prefixes) {
    for (const std::string& key : {std::string("Password"), std::string("Enter password"), std::string("db_password")}) {
      for (const std::string& escape : escapes) {
        const std::string text = R"({"msg":")" + prefix.text + key + escape + " " + secret + R"(","n":1})";
        ++texts;
        const std::string once = redact_secrets(text);
        Cell& cell = matrix[key + " behind " + prefix.name]["masked, parses, a second redaction changes nothing"];
        ++cell.reads;
        if (pieces_in(once, {secret}).empty() && nlohmann::json::accept(once) && redact_secrets(once) == once) {
          ++cell.sound;
        } else if (cell.reads - cell.sound <= 1) {
          ADD_FAILURE() << key << " behind " << prefix.name << "\n  text: " << testing::PrintToString(text)
                        << "\n  out:  " << testing::PrintToString(once);
        }
      }
    }
  }
  std::printf("  %zu prefixes x 3 keys x %zu escapes: %zu texts\n", prefixes.size(), escapes.size(), texts);
  print_and_expect_sound(matrix);
}

}  // namespace
}  // namespace vellumo::core::logging
