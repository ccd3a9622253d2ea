// A secret form whose value is a run of bytes ("password: …", "AWS_SECRET_ACCESS_KEY=…",
// "Authorization: Bearer …") standing right before a field whose key, or whose markup tag, is
// written with escapes the field redaction reads decoded (HTML entities, "%XX", JSON's "\u00XX",
// full-width marks), before a `key=value` field of its own, or before a command whose flag takes a
// password or that sets a variable: the form's label never takes the key or the command's first
// word along, so the field keeps its name and loses its secret on every path a text leaves by.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/password_flag_commands.h"

namespace vellumo::core::logging {
namespace {

struct Escape {
  std::string name;
  std::string open_quote;  // also the closing one
  std::string separator;
};

// Every spelling of a quote the field redaction decodes, and of the ":" or "=" after a key.
std::vector<std::string> quote_spellings() {
  return {"&quot;", "&#34;", "&#034;", "&#x22;", "&#X22;", "%22",  "\\u0022", "\\\\u0022",
          "\xEF\xBC\x82" /* full-width quote */, "&apos;", "&#39;", "&#x27;", "%27", "\\u0027"};
}
std::vector<std::string> separator_spellings() {
  return {":", " :", "=", " = ", "%3A", "%3d", "&#58;", "\\u003a", "\xEF\xBC\x9A" /* full-width colon */};
}

// Markup written with escapes: (opening bracket, closing bracket).
std::vector<std::pair<std::string, std::string>> bracket_spellings() {
  return {{"&lt;", "&gt;"}, {"&#60;", "&#62;"}, {"&#x3C;", "&#x3E;"}, {"%3C", "%3E"},
          {"\\u003c", "\\u003e"}, {"\xEF\xBC\x9C", "\xEF\xBC\x9E"} /* full-width */};
}

// The forms whose value runs over the bytes after them, with what may stand between the form's
// separator and the field (nothing, an opening brace, the start of a value).
const std::vector<std::string> kOpeners = {"password: ", "PassWord=", "db_password : ", "AWS_SECRET_ACCESS_KEY=",
                                           "Authorization: Bearer "};
const std::vector<std::string> kBetween = {"", "{", "x1"};
// What stands before the form on its line: an ordinary word, a markup text (a form's value
// after an unquoted attribute), or nothing, at a line's start.
const std::vector<std::string> kBefore = {"see ", "<input value=\"v\" type=", "\n"};

struct Row {
  std::string group;
  std::string text;
  std::string secret;
  bool line_start = false;
};

std::vector<Row> rows() {
  std::vector<Row> out;
  std::size_t id = 0;
  const auto add = [&](const std::string& group, const std::string& field_template,
                       const std::vector<std::string>& betweens = kBetween) {
    for (const auto& opener : kOpeners) {
      for (const auto& between : betweens) {
        for (const auto& before : kBefore) {
          const std::string secret = "zk" + std::to_string(id++) + "q";
          std::string field = field_template;
          field.replace(field.find("$S$"), 3, secret);
          out.push_back({group + " after " + opener, before + opener + between + field + " done", secret,
                         before == "\n"});
        }
      }
    }
  };
  for (const auto& quote : quote_spellings()) {
    for (const auto& separator : separator_spellings()) {
      for (const std::string key : {"api_key", "X-Auth-Token", "pass%77ord"}) {
        add("key " + quote, quote + key + quote + separator + " " + quote + "$S$" + quote + "}");
      }
    }
  }
  // A field of its own as the form's value: a key and "=" ("password: name=X-Api-Key&value=…"),
  // also as a structure's first member; a key glued to a value's bytes ("x1name=") is none.
  for (const std::string field : {"name=X-Api-Key&value=$S$&x=1", "value=$S$&name=X-Auth-Token", "api_key=$S$&x=1",
                                  "access_token=$S$"}) {
    add("field " + field.substr(0, field.find('=') + 1), field, {"", "{", "("});
  }
  // A command as the form's value, its first word what the form would take: every program whose
  // flag takes a password, and the commands that set a variable.
  for (const PasswordFlag& flag : password_flags()) {
    const std::string command = fixtures::password_flag_command(flag);
    add("command " + std::string(flag.after.empty() ? flag.program : flag.after), command + " -x", {""});
  }
  for (const std::string setter : {"export PGPASSWORD", "setx API_KEY", "setenv DB_PASSWORD", "SETX.exe API_KEY"}) {
    add("command " + setter, setter + " $S$ /M", {""});
  }
  for (const auto& [open, close] : bracket_spellings()) {
    for (const std::string tag : {"Password", "ns:ApiKey"}) {
      add("tag " + open, open + tag + close + " $S$ " + open + "/" + tag + close);
    }
  }
  return out;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(EscapedKeys, ASecretFormBeforeAFieldWrittenWithEscapesLeavesTheFieldItsName) {
  struct Tally {
    int rows = 0, read_by_fields = 0, masked = 0, kept_after = 0;
  };
  std::map<std::string, Tally> matrix;
  int failures = 0;
  for (const Row& row : rows()) {
    Tally& tally = matrix[row.group];
    ++tally.rows;
    // The model: the field redaction alone, on the field as the text holds it.
    const std::string alone = redact_secret_fields(row.text);
    const bool read = !holds(alone, row.secret);
    if (!read) continue;
    ++tally.read_by_fields;
    const std::pair<const char*, std::string> paths[] = {{"redact_secrets", redact_secrets(row.text)},
                                                         {"redact_text", redact_text(row.text)},
                                                         {"redact_outgoing_text", redact_outgoing_text(row.text)},
                                                         {"redact_for_report", redact_for_report(row.text)},
                                                         {"redact_jsonl_line", redact_jsonl_line(row.text)}};
    bool masked = true;
    bool kept = true;
    for (const auto& [path, out] : paths) {
      if (holds(out, row.secret)) {
        masked = false;
        if (++failures <= 20) ADD_FAILURE() << path << " keeps the secret of " << row.text << "\n -> " << out;
      }
      // Not over-masked: the word after the field stays where the field redaction keeps it (a
      // password set at a line's start runs to the line's end by its own rule).
      if (!row.line_start && holds(alone, " done") && !holds(out, " done")) {
        kept = false;
        if (++failures <= 20) ADD_FAILURE() << path << " masks the word after " << row.text << "\n -> " << out;
      }
    }
    tally.masked += masked ? 1 : 0;
    tally.kept_after += kept ? 1 : 0;
  }
  std::printf("%-60s %6s %6s %7s %6s\n", "escape, form", "rows", "model", "masked", "kept");
  for (const auto& [group, tally] : matrix) {
    std::printf("%-60s %6d %6d %7d %6d\n", group.c_str(), tally.rows, tally.read_by_fields, tally.masked,
                tally.kept_after);
  }
  EXPECT_EQ(failures, 0);
}

// The model must be able to say "masked" for the spellings at all: each escape is read.
TEST(EscapedKeys, TheFieldRedactionReadsEverySpellingTheTableHolds) {
  for (const auto& quote : quote_spellings()) {
    const std::string text = "see " + quote + "api_key" + quote + ": " + quote + "zk0q" + quote;
    EXPECT_FALSE(holds(redact_secret_fields(text), "zk0q")) << text;
  }
  for (const auto& [open, close] : bracket_spellings()) {
    const std::string text = "see " + open + "Password" + close + " zk0q " + open + "/Password" + close;
    EXPECT_FALSE(holds(redact_secret_fields(text), "zk0q")) << text;
  }
}

}  // namespace
}  // namespace vellumo::core::logging
