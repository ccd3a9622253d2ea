// The redaction of a secret-named key and its value written as a log line writes it: every key
// (the password's name in each letter case, names that end with it, other secret names) with
// every separator, quoted or not, at a line's start, after a log record's tag or after another
// word, as it stands and JSON-escaped inside a record, with each value shape (a plain secret, one
// holding an "&", a file's path) and each rest of the line (none, a command, the next field of a
// form, words). The expected text of each row is written by a small model of the rules:
// - an "&" ends a value only before the next field ("&next=…"); any other is of the value;
// - an unquoted value that names a file is kept, with what is said of it;
// - the password's name alone (any case) is written as the pattern's label, key and value
//   together; any other key (`PGPASSWORD`, `DB_PASSWORD`) stays whole, its value goes;
// - at a line's start (or after a record's tag) a password written with a colon or with blanks
//   after its "=" runs over the words after it, up to a flag; `NAME=value` ends at its first
//   blank; another secret key with a colon at a line's start is a header: its value runs to the
//   line's end;
// - inside a JSON string, its escaped line break ("\n", "\r\n") ends the line: every value and
//   every password's words end there, and what follows it stays.
// Each group prints its matrix: the rows of each separator and place, by what the model said.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/text/character_reference.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"

namespace vellumo::core::logging {
namespace {

enum class Place { kLineStart, kAfterTag, kAfterWord };
enum class Value { kPlain, kAmpersand, kPath };

struct Row {
  std::string key;
  std::string separator;
  bool quoted = false;
  Place place = Place::kLineStart;
  bool json = false;  // inside a record's JSON string, its quotes escaped
  Value value = Value::kPlain;
  std::string tail;
};

const std::vector<std::string>& bare_password_keys() {
  static const std::vector<std::string> keys = {"password", "Password", "PASSWORD", "pAsSwOrD"};
  return keys;
}
const std::vector<std::string>& named_password_keys() {
  static const std::vector<std::string> keys = {"PGPASSWORD", "DB_PASSWORD", "db.password", "smtpPassword",
                                                "MYSQLPASSWORD", "passwd"};
  return keys;
}
const std::vector<std::string>& other_secret_keys() {
  static const std::vector<std::string> keys = {"token", "api_key", "client_secret", "ACCESS_TOKEN"};
  return keys;
}
const std::vector<std::string> kSeparators = {"=", ":", ": ", "= ", "=>"};
const std::vector<std::string> kTails = {"", " psql -h db", "&next=/home/alice", " not found"};
// The rests of a line inside a JSON string that begin with its escaped line break.
const std::vector<std::string> kJsonBreakTails = {"\\nnext words", "\\r\\nnext words"};

bool begins_with_json_break(const std::string& tail) { return tail.starts_with("\\n") || tail.starts_with("\\r"); }

std::string value_text(Value value) {
  switch (value) {
    case Value::kPlain: return "S3cr3tVa1ue";
    case Value::kAmpersand: return "S3cr3t&Va1ue";
    case Value::kPath: return "/srv/u/pw.txt";
  }
  return {};
}

const char* place_name(Place place) {
  switch (place) {
    case Place::kLineStart: return "line start";
    case Place::kAfterTag: return "after tag";
    case Place::kAfterWord: return "after word";
  }
  return "?";
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

bool names_password(const std::string& key) {
  const std::string name = lower(key);
  return name.ends_with("password") || name.ends_with("passwd");
}

std::string place_text(Place place) {
  switch (place) {
    case Place::kLineStart: return "";
    case Place::kAfterTag: return "[mcp-stderr:db] ";
    case Place::kAfterWord: return "env ";
  }
  return {};
}

// The line around the row's field, and the record it stands in.
std::string wrapped(const Row& row, const std::string& line) {
  if (!row.json) return "started\n" + line + "\nnext: ok";
  std::string escaped;
  for (const char c : line) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  // A JSON string's "\n" begins a line as a line feed does.
  return R"({"log":"started)" + std::string(row.place == Place::kAfterWord ? " " : "\\n") + escaped + "\"}";
}

std::string written(const Row& row) {
  const std::string value = value_text(row.value);
  return wrapped(row, place_text(row.place) + row.key + row.separator + (row.quoted ? "\"" + value + "\"" : value) +
                          row.tail);
}

// What the model says of a row.
enum class Outcome { kValueOnly, kOverWords, kHeaderLine, kFileKept };
const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kValueOnly: return "value";
    case Outcome::kOverWords: return "words";
    case Outcome::kHeaderLine: return "line";
    case Outcome::kFileKept: return "file";
  }
  return "?";
}

struct Expected {
  Outcome outcome;
  std::string text;
};

// The model. `patterns`: the secret forms run before the fields (`redact_secrets`), which write
// the password's name alone as their label; without them (`redact_outgoing_text`) every key stays.
Expected model(const Row& row, bool patterns) {
  const bool line_start = row.place != Place::kAfterWord;
  const bool colon = row.separator.find(':') != std::string::npos;
  const bool spaced = colon || row.separator.ends_with(' ');
  const bool password = names_password(row.key);
  const bool line_break = begins_with_json_break(row.tail);
  if (row.value == Value::kPath && !row.quoted && (row.tail.empty() || row.tail[0] == ' ' || line_break)) {
    return {Outcome::kFileKept, written(row)};
  }
  Outcome outcome = Outcome::kValueOnly;
  std::string kept = row.tail;
  if (!row.quoted && line_start && spaced && password) {
    // The words up to a flag go with the value.
    outcome = Outcome::kOverWords;
    const std::size_t flag = kept.find(" -");
    if (!line_break) kept = kept.starts_with("&") ? kept : (flag == std::string::npos ? "" : kept.substr(flag));
  } else if (!row.quoted && row.place == Place::kLineStart && colon && !password) {
    outcome = Outcome::kHeaderLine;
    if (!line_break) kept.clear();
  }
  const bool label = patterns && !row.quoted && lower(row.key) == "password" && row.separator.find('>') == std::string::npos;
  std::string field;
  if (label) {
    field = "[REDACTED:password]";
  } else {
    const std::string quote = row.quoted ? (row.json ? "\\\"" : "\"") : "";
    field = row.key + row.separator + quote + "[REDACTED]" + quote;
  }
  std::string line = place_text(row.place) + field + kept;
  // `wrapped` escapes quotes: the field's are escaped already.
  if (!row.json) return {outcome, "started\n" + line + "\nnext: ok"};
  return {outcome, R"({"log":"started)" + std::string(row.place == Place::kAfterWord ? " " : "\\n") + line + "\"}"};
}

// The first piece of 5 bytes or more of `secret` in `out`.
std::string piece_of(std::string_view out, std::string_view secret) {
  for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
    if (out.find(secret.substr(at, 5)) != std::string_view::npos) return std::string(secret.substr(at, 5));
  }
  return {};
}

std::vector<Row> every_row() {
  std::vector<Row> rows;
  std::vector<std::string> keys = bare_password_keys();
  keys.insert(keys.end(), named_password_keys().begin(), named_password_keys().end());
  keys.insert(keys.end(), other_secret_keys().begin(), other_secret_keys().end());
  for (const auto& key : keys) {
    for (const auto& separator : kSeparators) {
      for (const bool quoted : {false, true}) {
        for (const Place place : {Place::kLineStart, Place::kAfterTag, Place::kAfterWord}) {
          for (const bool json : {false, true}) {
            for (const Value value : {Value::kPlain, Value::kAmpersand, Value::kPath}) {
              for (const auto& tail : kTails) rows.push_back({key, separator, quoted, place, json, value, tail});
              if (!json) continue;
              for (const auto& tail : kJsonBreakTails) rows.push_back({key, separator, quoted, place, json, value, tail});
            }
          }
        }
      }
    }
  }
  return rows;
}

// Runs the rows `wanted` picks through both outward redactions, checks each against the model
// and prints the matrix: for each separator and place, the rows of each outcome.
void check_rows(const char* title, const std::function<bool(const Row&)>& wanted) {
  std::map<std::string, std::map<std::string, int>> matrix;
  int rows = 0;
  for (const Row& row : every_row()) {
    if (!wanted(row)) continue;
    const std::string text = written(row);
    for (const bool patterns : {true, false}) {
      const Expected expected = model(row, patterns);
      const std::string out = patterns ? redact_secrets(text) : redact_outgoing_text(text);
      EXPECT_EQ(out, expected.text) << (patterns ? "redact_secrets" : "redact_outgoing_text") << " of\n  " << text;
      if (expected.outcome != Outcome::kFileKept) {
        EXPECT_EQ(piece_of(out, value_text(row.value)), "") << text << "\n -> " << out;
      }
      EXPECT_EQ(patterns ? redact_secrets(out) : redact_outgoing_text(out), out) << "twice: " << text;
      if (patterns) {
        EXPECT_EQ(redact_secrets_trying_every_form(text), out) << text;
        const std::string cell = "sep '" + row.separator + "' " + place_name(row.place) + (row.json ? " json" : "") +
                                 (begins_with_json_break(row.tail) ? " \\n" : "");
        ++matrix[cell][std::string(outcome_name(expected.outcome)) + (row.quoted ? "/q" : "")];
      }
    }
    ++rows;
  }
  std::printf("  %s: %d rows, each through both redactions\n", title, rows);
  for (const auto& [cell, outcomes] : matrix) {
    std::printf("    %-26s", cell.c_str());
    for (const auto& [outcome, count] : outcomes) std::printf(" %s=%d", outcome.c_str(), count);
    std::printf("\n");
  }
  EXPECT_GT(rows, 0);
}

// A value holding an "&" not followed by a field's name and "=" keeps it as its own character;
// the "&" of the next field ends it, and that field stays.
TEST(KeyValueRedaction, AnAmpersandEndsAValueOnlyBeforeTheNextField) {
  check_rows("values with an ampersand", [](const Row& row) { return row.value == Value::kAmpersand; });
  // The same in a query, a form body and markup.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"token=ab&cd", "token=[REDACTED]"},
      {"POST a=1&token=ab&cd&next=/home now", "POST a=1&token=[REDACTED]&next=/home now"},
      {"api_key=ab&cd&amp;next=1", "api_key=[REDACTED]&amp;next=1"},
      {"<a href=\"x?token=ab&cd\">", "<a href=\"x?token=[REDACTED]\">"},
      {"secret=ab&quot; rest", "secret=[REDACTED]&quot; rest"},
      {"password=ab&cd&e=1", "[REDACTED:password]&e=1"},
      {"password=ab&amp;e=1", "[REDACTED:password]&amp;e=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.expected) << c.text;
}

// The one rule of an "&" in a value written bare: the password's secret form and the field
// redaction end the value at the same "&". Every spelling after the "&" (a field's name of each
// length and alphabet, after markup's "&amp;", markup's entities in each letter case, an "&" that
// begins nothing) under the password's name (the form's and the fields') and other secret names
// (the fields' alone). A small model says whether the value ends there; every path keeps what
// follows the value and nothing of it.
TEST(KeyValueRedaction, EveryAmpersandSpellingEndsAValueAtTheSamePlaceOnEveryPath) {
  // The model: the next field (its name, markup's "amp;" before it or not, of 1 to 64 letters,
  // digits or "_.%-", then "="), or markup's entity for a quote or an angle bracket (any case).
  const auto model_ends = [](const std::string& after) {
    std::string name = lower(after.substr(0, 4)) == "amp;" ? after.substr(4) : after;
    std::size_t length = 0;
    while (length < name.size() && (std::isalnum(static_cast<unsigned char>(name[length])) ||
                                    std::string_view("_.%-").find(name[length]) != std::string_view::npos)) {
      ++length;
    }
    if (length >= 1 && length <= 64 && length < name.size() && name[length] == '=') return true;
    std::string folded = lower(after.substr(0, 6));
    for (const std::string entity : {"quot;", "lt;", "gt;", "#34;", "#60;", "#62;", "#x22;", "#x3c;", "#x3e;"}) {
      if (folded.starts_with(entity)) return true;
    }
    return false;
  };
  const std::vector<std::string> afters = {
      "next=1", "n=1", std::string(64, 'x') + "=1", std::string(65, 'x') + "=1", "a.b_c-d%2E=1", "amp;next=1",
      "AMP;next=1", "quot; rest", "QUOT; rest", "Quot;x", "lt;b", "gt; rest", "#34;", "#x22;", "#X22;", "#60;",
      "#62;", "#x3C;", "cd", "cd rest", "=1", "1x=2", "cd&next=1", "#35;", "apos; rest"};
  const std::vector<std::string> keys = {"password", "PassWord", "api_key", "DB_PASSWORD", "token", "client_secret"};
  std::map<std::string, std::pair<int, int>> matrix;  // after -> (rows, ends there)
  for (const auto& key : keys) {
    for (const auto& after : afters) {
      const std::string text = "connect " + key + "=Zq8wV4l&" + after + " tail";
      const bool ends = model_ends(after);
      // What follows the value: from the "&" on, or from the first blank after it (an "&" later
      // in the value is the model's again).
      std::string kept;
      if (ends) {
        kept = "&" + after + " tail";
      } else {
        const std::string rest = after + " tail";
        const std::size_t next = rest.find('&');
        const std::size_t blank = rest.find(' ');
        kept = next != std::string::npos && next < blank && model_ends(rest.substr(next + 1)) ? rest.substr(next)
                                                                                            : rest.substr(blank);
      }
      const bool form = lower(key) == "password";
      const std::string with_forms = "connect " + (form ? std::string("[REDACTED:password]") : key + "=[REDACTED]") + kept;
      const std::string fields_only = "connect " + key + "=[REDACTED]" + kept;
      EXPECT_EQ(redact_secrets(text), with_forms) << text;
      EXPECT_EQ(redact_secrets_trying_every_form(text), with_forms) << text;
      EXPECT_EQ(redact_outgoing_text(text), fields_only) << text;
      EXPECT_EQ(ends_value_at_ampersand(text, text.find('&')), ends) << text;
      auto& cell = matrix[after.size() > 20 ? std::to_string(after.size() - 2) + " x's=1" : after];
      ++cell.first;
      if (ends) ++cell.second;
    }
  }
  std::printf("  what follows an \"&\" in a value: rows, the value ends there (model)\n");
  for (const auto& [after, cell] : matrix) std::printf("    &%-16s %d rows, %s\n", after.c_str(), cell.first, cell.second ? "ends" : "of the value");
}

// Inside a JSON string, its escaped line break ("\n", "\r\n", "\r") ends a value written bare,
// and what follows it stays; a value that is a string of its own (a secret-named member, a
// quoted value) ends where its string ends, line breaks and all. An escaped backslash before an
// "n" ("\\n", a backslash and the letter) is no line break: a bare value runs on over it, but a
// header's, which ends at an escaped backslash (doubly escaped JSON's line break). Outside a
// string (a parsed record's text) a backslash is no escape: both values run on over it. Every form
// and break; a small model says which side each row stands on, and the table is printed.
TEST(KeyValueRedaction, AJsonLineBreakEndsABareValueAndAStringEndsAQuotedOne) {
  enum class Side { kBare, kHeader, kString };
  const struct {
    std::string name;
    std::string written;  // "$S$" the secret, "$B$" the break
    Side side;
  } forms[] = {
      {"key=value", R"({"log":"sent api_key=$S$$B$next words"})", Side::kBare},
      {"token key, colon", R"({"log":"found token: $S$$B$next words"})", Side::kBare},
      {"password=value", R"({"log":"sent password=$S$$B$next words"})", Side::kBare},
      {"named password", R"({"log":"sent DB_PASSWORD=$S$$B$next words"})", Side::kBare},
      {"password at a line's start", R"({"log":"x\npassword: $S$$B$next words"})", Side::kBare},
      {"bearer header", R"({"log":"Authorization: Bearer $S$$B$next words"})", Side::kBare},
      {"access key's secret", R"({"log":"AWS_SECRET_ACCESS_KEY=$S$$B$next words"})", Side::kBare},
      {"secret flag", R"({"log":"run --api-key $S$$B$next words"})", Side::kBare},
      {"program's password flag", R"({"log":"run mysql -u root -p$S$$B$next words"})", Side::kBare},
      {"set variable", R"({"log":"run setx API_KEY $S$$B$next words"})", Side::kBare},
      {"header line", R"({"log":"X-Auth-Token: $S$$B$next words"})", Side::kHeader},
      {"cookie header", R"({"log":"Cookie: sid=$S$$B$next words"})", Side::kHeader},
      {"secret-named member", R"({"password":"$S$$B$next words"})", Side::kString},
      {"quoted value in a string", R"({"log":"api_key=\"$S$$B$next words\""})", Side::kString},
  };
  const struct {
    std::string written;
    bool line_break;
  } breaks[] = {{R"(\n)", true}, {R"(\r\n)", true}, {R"(\r)", true}, {R"(\\n)", false}, {R"(\\\n)", true}};
  std::map<std::string, std::string> table;  // form -> one mark per break
  for (const auto& form : forms) {
    for (const auto& line_break : breaks) {
      const std::string secret = "Zq8wV4lu3";
      std::string text = form.written;
      text.replace(text.find("$S$"), 3, secret);
      text.replace(text.find("$B$"), 3, line_break.written);
      // The model: the words after stay where the break ends the value. A parsed record's string
      // is read with its escapes undone, and is raw text (no quote before the value on its line):
      // a backslash there is the value's, "\n" no break; only a line break the escapes stood
      // for ends the value.
      const auto kept_by = [&](bool parsed) {
        if (form.side == Side::kString) return false;
        if (parsed) return line_break.line_break;
        return form.side == Side::kHeader || line_break.line_break;
      };
      using Redaction = std::string (*)(std::string_view);
      const std::pair<const char*, Redaction> paths[] = {{"redact_secrets", &redact_secrets},
                                                         {"redact_outgoing_text", &redact_outgoing_text},
                                                         {"redact_jsonl_line", &redact_jsonl_line}};
      for (const auto& [path, redact] : paths) {
        const std::string out = redact(text);
        const bool kept = kept_by(redact == &redact_jsonl_line);
        EXPECT_EQ(piece_of(out, secret), "") << path << " of " << text << "\n -> " << out;
        EXPECT_EQ(out.find("next words") != std::string::npos, kept) << path << " of " << text << "\n -> " << out;
        EXPECT_EQ(redact(out), out) << path << " twice: " << text;
      }
      table[form.name] += kept_by(false) ? " kept " : " gone ";
    }
  }
  std::printf("  the words after a value and a JSON string's break (\\n, \\r\\n, \\r, \\\\n, \\\\\\n):\n");
  for (const auto& [name, marks] : table) std::printf("    %-28s%s\n", name.c_str(), marks.c_str());
}

// An unquoted value naming a file is no secret under any key: the password's spellings keep it
// as the other secret names do (a quoted one, or one the next field's "&" follows, goes).
TEST(KeyValueRedaction, AValueNamingAFileIsKeptUnderThePasswordsNameToo) {
  check_rows("values naming a file", [](const Row& row) { return row.value == Value::kPath; });
  // A value that only begins with "/" is no file name: a secret may be written so.
  for (const std::string key : {"password", "secret", "token", "DB_PASSWORD"}) {
    for (const std::string value : {"/Zq8w.7e6r", "/Zq8w7e6r", "/Zq8w/7e6r"}) {
      for (const std::string separator : {"=", ": "}) {
        const std::string text = key + separator + value + " not found";
        const std::string out = redact_secrets(text);
        EXPECT_EQ(out.find("Zq8w"), std::string::npos) << text << " -> " << out;
        EXPECT_EQ(out.find("7e6r"), std::string::npos) << text << " -> " << out;
      }
    }
  }
}

// A key whose name ends with the password's (`PGPASSWORD`, `DB_PASSWORD`, `smtpPassword`) is
// written whole, only its value goes.
TEST(KeyValueRedaction, ANameEndingWithThePasswordsStaysWhole) {
  check_rows("names ending with the password's", [](const Row& row) {
    return row.value == Value::kPlain && names_password(row.key) && lower(row.key) != "password";
  });
  EXPECT_EQ(redact_secrets("PGPASSWORD=S3cr3tVa1ue psql -h db"), "PGPASSWORD=[REDACTED] psql -h db");
  EXPECT_EQ(redact_secrets("env PGPASSWORD=S3cr3tVa1ue psql -h db"), "env PGPASSWORD=[REDACTED] psql -h db");
}

// At a line's start a password's value runs over the words after it only when written with a
// colon or with blanks after its "=" (up to a flag or the next key); `NAME=value` ends at its
// first blank, as after another word.
TEST(KeyValueRedaction, APasswordAtALinesStartRunsOverWordsOnlyAfterAColonOrABlank) {
  check_rows("plain values before each rest of the line", [](const Row& row) { return row.value == Value::kPlain; });
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"password=hunter2 x", "[REDACTED:password] x"},
      {"password: my pass phrase", "[REDACTED:password]"},
      {"password= my pass phrase --verbose", "[REDACTED:password] --verbose"},
      {"password: my pass phrase user=app", "[REDACTED:password] user=app"},
      {"DB_PASSWORD: my pass phrase -v", "DB_PASSWORD: [REDACTED] -v"},
      {"[mcp-stderr:db] PGPASSWORD=S3cr3tVa1ue psql -h db", "[mcp-stderr:db] PGPASSWORD=[REDACTED] psql -h db"},
      // Inside a JSON string the words end at its next line break; an escaped backslash before
      // an "n" is a character of a word.
      {R"({"log":"x\npassword: my pass phrase\nnext: ok"})", R"({"log":"x\n[REDACTED:password]\nnext: ok"})"},
      {R"({"log":"x\nDB_PASSWORD: my pass phrase\nnext: ok"})", R"({"log":"x\nDB_PASSWORD: [REDACTED]\nnext: ok"})"},
      {R"({"log":"x\npassword: my pass\\nphrase\nnext: ok"})", R"({"log":"x\n[REDACTED:password]\nnext: ok"})"},
      {R"({"log":"x\nDB_PASSWORD: my pass\\nphrase\nnext: ok"})", R"({"log":"x\nDB_PASSWORD: [REDACTED]\nnext: ok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.expected) << c.text;
}

// A key's letter written as a numeric reference padded with leading zeros ("pass&#00000119;ord",
// "pass&#x0000077ord") is read as far as any reader of references reads one: every letter of the
// name, every padding up to the reach, decimal and hexadecimal, with its ";" and without. The
// model: a reference that fits the reach stands for its letter, so the key is the password's and
// its value goes (a ";"-less one before a digit of its base stands for another character).
TEST(KeyValueRedaction, AKeysLetterWrittenAsAZeroPaddedReferenceIsReadUpToTheReach) {
  constexpr std::string_view kSecret = "Zq8wV4lu3X";
  const std::string name = "password";
  std::size_t cases = 0, masked = 0;
  for (std::size_t letter = 0; letter < name.size(); ++letter) {
    for (const std::string_view end : {";", ""}) {
      for (const bool hexadecimal : {false, true}) {
        char digits[8];
        std::snprintf(digits, sizeof digits, hexadecimal ? "%x" : "%d", name[letter]);
        for (std::size_t zeros = 0;; ++zeros) {
          const std::string reference =
              std::string(hexadecimal ? "&#x" : "&#") + std::string(zeros, '0') + digits + std::string(end);
          if (reference.size() > common::text::kCharacterReferenceReach) break;
          // Without its ";", a reference runs on over the digits after it ("&#x70a…" is U+070A).
          const char next = letter + 1 < name.size() ? name[letter + 1] : '=';
          if (end.empty() && (hexadecimal ? std::isxdigit(static_cast<unsigned char>(next)) != 0 : next >= '0' && next <= '9')) {
            break;
          }
          const std::string text =
              "login " + name.substr(0, letter) + reference + name.substr(letter + 1) + "=" + std::string(kSecret) + " ok";
          const std::string out = redact_secrets(text);
          ++cases;
          if (out.find(kSecret.substr(0, 4)) == std::string::npos && out.find(" ok") != std::string::npos) {
            ++masked;
          } else {
            ADD_FAILURE() << text << " -> " << out;
          }
        }
      }
    }
  }
  std::printf("zero-padded references in a key: %zu/%zu masked\n", masked, cases);
  EXPECT_EQ(masked, cases);
}

}  // namespace
}  // namespace vellumo::core::logging
