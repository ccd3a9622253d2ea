// Three ways a secret's value is written that the whole-text redaction reads as its writer meant:
// a YAML value behind a tag or an anchor (or standing elsewhere, under an anchor an alias names),
// a URL percent-encoded more than once, and a login file's password as the file's own reader takes
// it (up to the next blank, or quoted, also for the "default" entry). Each test enumerates its
// rows at run time; the oracle is the secret's bytes, known by construction (no piece of 4 bytes
// of it may come out), and the words planted around it, which must come out as written.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/line_assembler.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {
namespace {

// The first piece of `secret` of `length` bytes found in `out`, or "".
std::string leaked_piece(const std::string& out, const std::string& secret, std::size_t length = 4) {
  if (secret.size() < length) return out.find(secret) == std::string::npos ? "" : secret;
  for (std::size_t at = 0; at + length <= secret.size(); ++at) {
    const std::string piece = secret.substr(at, length);
    if (out.find(piece) != std::string::npos) return piece;
  }
  return "";
}

// A matrix's cells: the rows tried and the rows that leaked or lost a word, by a row's kind.
struct Matrix {
  std::map<std::string, std::pair<std::size_t, std::size_t>> cells;
  std::size_t failures = 0;

  void add(const std::string& cell, bool sound, const std::string& text, const std::string& out) {
    auto& counts = cells[cell];
    ++counts.first;
    if (sound) return;
    ++counts.second;
    if (++failures <= 6) ADD_FAILURE() << cell << "\n" << text << "\n  -> " << out;
  }
  void print(const char* title) const {
    std::size_t rows = 0;
    std::printf("%s\n", title);
    for (const auto& [cell, counts] : cells) {
      std::printf("  %-44s %6zu rows  %s\n", cell.c_str(), counts.first,
                  counts.second == 0 ? "ok" : (std::to_string(counts.second) + " WRONG").c_str());
      rows += counts.first;
    }
    std::printf("  %zu rows\n", rows);
  }
};

// A text through a reader of a child's output, which logs it by whole lines: fed one line at a
// time, or whole at once; `redact_each`: each line handed on is redacted in its turn, as the
// reader's log does.
std::string read_by_lines(const std::string& text, bool by_line, bool redact_each = false) {
  std::string out;
  const auto emit = [&](std::string_view line) { (out += redact_each ? redact_secrets(line) : std::string(line)) += '\n'; };
  common::text::LineAssembler lines(&redact_secrets);
  if (by_line) {
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t feed = text.find('\n', at);
      const std::size_t end = feed == std::string::npos ? text.size() : feed + 1;
      lines.feed(std::string_view(text).substr(at, end - at), emit);
      at = end;
    }
  } else {
    lines.feed(text, emit);
  }
  lines.finish(emit);
  return out;
}

// Every secret key's name the redaction holds, in a few of the ways a settings file writes one.
std::vector<std::string> secret_key_spellings() {
  std::vector<std::string> keys;
  for (const auto& ending : secret_key_endings()) {
    const std::string name(ending.name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    keys.push_back(name);
    keys.push_back("DB_" + upper);
    keys.push_back("app." + name);
  }
  return keys;
}

// A key whose value is a YAML block (every indicator, chomping and indentation ones included, or
// none: the value on the next lines) behind tags and anchors of each kind, at the top of a file
// or inside a mapping, over one line or two with a blank line between: every value line loses
// its text, the key's line keeps its key and the sibling after the value stays.
TEST(ValueSpellings, ATaggedOrAnchoredBlockUnderASecretKeyLosesEveryLine) {
  const std::vector<std::string> prefixes = {"!!str",  "!vault",        "!<tag:yaml.org,2002:str>", "!e!secret",
                                             "&tok",   "&a !!str",      "!!str &a",                 "!!binary"};
  const std::vector<std::string> indicators = {"|", ">", "|-", ">+", "|2", ">-", "| # note", ""};
  Matrix matrix;
  std::size_t id = 0;
  for (const auto& key : secret_key_spellings()) {
    for (const auto& prefix : prefixes) {
      for (const auto& indicator : indicators) {
        for (const std::size_t depth : {0u, 2u}) {
          for (const std::size_t lines : {1u, 2u}) {
            for (const std::string ending : {"\n", "\r\n"}) {
              if (ending == "\r\n" && (lines == 1 || depth == 0)) continue;  // a CRLF file once per shape
              const std::string pad(depth, ' ');
              std::string text = depth == 0 ? "name: app" + ending : "config:" + ending;
              const std::string key_line = pad + key + ": " + prefix + (indicator.empty() ? "" : " " + indicator);
              text += key_line + ending;
              std::vector<std::string> secrets;
              for (std::size_t line = 0; line < lines; ++line) {
                secrets.push_back("Zq8w" + std::to_string(id++) + "x7Kd");
                if (line == 1) text += ending;
                text += pad + "  " + secrets.back() + ending;
              }
              text += pad + "user_name: app" + ending;
              const std::string out = redact_secrets(text);
              bool sound = out.find(pad + key + ": ") != std::string::npos &&
                           out.find(pad + "user_name: app") != std::string::npos;
              for (const auto& secret : secrets) sound = sound && leaked_piece(out, secret).empty();
              matrix.add((prefix + " " + (indicator.empty() ? "(next line)" : indicator)), sound, text, out);
            }
          }
        }
      }
    }
  }
  matrix.print("tag or anchor x block indicator (keys, depths, lines, endings in each cell):");
  EXPECT_EQ(matrix.failures, 0u);
}

// The same blocks through a reader of a child's output, which logs it by whole lines (each read
// one line, or the whole text at once): a tag or an anchor changes nothing there either, every
// value line of a key whose untagged block the reader masks loses its text behind them too. (The
// keys whose untagged block the reader leaves are listed apart: the reader's names, not a tag,
// decide those.)
TEST(ValueSpellings, ATaggedBlockReadLineByLineLosesEveryLine) {
  const std::vector<std::string> prefixes = {"", "!!str", "!vault", "&tok", "&a !!str", "!<tag:yaml.org,2002:str>"};
  const std::vector<std::string> indicators = {"|", ">-", "|+", ""};
  Matrix matrix;
  std::set<std::string> untagged_leaks;
  std::size_t id = 0;
  for (const auto& key : secret_key_spellings()) {
    for (const auto& indicator : indicators) {
      for (const bool by_line : {true, false}) {
        bool untagged_sound = true;
        for (const auto& prefix : prefixes) {
          const std::string secret = "Zq8w" + std::to_string(id++) + "x7Kd";
          const std::string opener = prefix + (prefix.empty() || indicator.empty() ? "" : " ") + indicator;
          const std::string text = "config:\n  " + key + ": " + opener + "\n    " + secret + "\n\n    more " + secret +
                                   "\n  user_name: app\n";
          const std::string out = read_by_lines(text, by_line);
          const bool sound = leaked_piece(out, secret).empty() && out.find("  user_name: app") != std::string::npos;
          if (prefix.empty()) {
            untagged_sound = sound;
            if (!sound) untagged_leaks.insert(key);
            continue;
          }
          if (!untagged_sound) continue;
          matrix.add(prefix + " " + (indicator.empty() ? "(next line)" : indicator), sound, text, out);
        }
      }
    }
  }
  matrix.print("tag or anchor x block indicator, read by lines (keys, read sizes in each cell):");
  std::printf("  keys whose untagged block the reader leaves as well:");
  for (const auto& key : untagged_leaks) std::printf(" %s", key.c_str());
  std::printf("\n");
  EXPECT_EQ(matrix.failures, 0u);
}

// An alias under a secret key stands for a value written elsewhere under its anchor (inline,
// quoted, behind a tag, as a block, as a list's item; before the alias or, for a second alias of
// one anchor, before both): that value loses its text wherever it stands, the anchor's key and
// the alias stay. An alias whose anchor the text does not hold is read as a value.
TEST(ValueSpellings, AnAliasUnderASecretKeyMasksTheAnchoredValue) {
  struct Anchored {
    std::string name;
    std::string written;  // "$S$" stands for the secret
  };
  const std::vector<Anchored> anchors = {
      {"inline", "shared: &tok $S$"},
      {"quoted", "shared: &tok \"$S$ and more\""},
      {"behind a tag", "shared: &tok !!str $S$"},
      {"tag before the anchor", "shared: !!str &tok $S$"},
      {"block", "shared: &tok |\n  $S$\n  second line $S$"},
      {"folded block behind a tag", "shared: &tok !vault >-\n    $S$"},
      {"value on the next line", "shared: &tok\n  $S$"},
      {"list item", "values:\n  - &tok $S$"},
  };
  Matrix matrix;
  std::size_t id = 0;
  for (const auto& key : secret_key_spellings()) {
    for (const auto& anchored : anchors) {
      for (const std::string& alias_line : {key + ": *tok", "  " + key + ": *tok  # shared", "- " + key + ": *tok"}) {
        const std::string secret = "Zq8w" + std::to_string(id++) + "x7Kd";
        std::string value = anchored.written;
        for (auto at = value.find("$S$"); at != std::string::npos; at = value.find("$S$")) value.replace(at, 3, secret);
        const std::string text = "name: app\n" + value + "\nother: 1\n" + alias_line + "\n";
        const std::string out = redact_secrets(text);
        const std::string anchor_word = anchored.name == "list item" ? "- &tok" : "&tok";
        const bool sound = leaked_piece(out, secret).empty() && out.find("other: 1") != std::string::npos &&
                           out.find(anchor_word) != std::string::npos && out.find(key + ": *tok") != std::string::npos;
        matrix.add(anchored.name, sound, text, out);
      }
    }
  }
  matrix.print("anchored value x alias (keys, alias lines in each cell):");
  EXPECT_EQ(matrix.failures, 0u);
  // No anchor: the alias is the value; and a value after "=" that begins with a YAML mark is a
  // value whole.
  for (const std::string text : {"password: *Zq8wx7Kd\n", "password: !Zq8wx7Kd\n", "password: &Zq8wx7Kd\n",
                                 "login with password=&Zq8w x7Kd", "token=!Zq8w x7Kd&next=/"}) {
    const std::string out = redact_secrets(text);
    EXPECT_EQ(leaked_piece(out, "Zq8w"), "") << text << " -> " << out;
  }
}

// A secret that itself begins with a YAML mark ("!", "&", "!!", "*": a password such as
// "!Tr0ub4dor&3", an alias whose anchor the text does not hold) under every secret key's name,
// followed by nothing (then a sibling, or the text's end), by words, by a line that is no entry
// of the mapping, or by a block indented below: read whole or through the line reader, no piece
// of the secret comes out, the key stays, and the lines after that are not the value (the line
// below that is no entry, the sibling) stay as written.
TEST(ValueSpellings, ASecretThatBeginsWithAYamlMarkIsTheValue) {
  struct Follow {
    std::string name;
    std::string written;  // after the secret
    std::vector<std::string> kept;
  };
  const std::vector<Follow> follows = {
      {"nothing, a sibling", "\nuser_name: app\n", {"user_name: app"}},
      {"nothing, the text's end", "", {}},
      {"words", " expires soon\nuser_name: app\n", {"user_name: app"}},
      {"a line that is no entry", "\nretrying in 5s\nuser_name: app\n", {"retrying in 5s", "user_name: app"}},
      {"a block below", "\n  more Bl0ckW0rd\nuser_name: app\n", {"user_name: app"}},
  };
  const std::vector<std::string> marks = {"!", "&", "!!", "*"};
  Matrix matrix;
  std::size_t id = 0;
  for (const auto& key : secret_key_spellings()) {
    for (const auto& mark : marks) {
      for (const auto& follow : follows) {
        for (const int reader : {0, 1, 2}) {  // the whole text, by lines, fed whole to the line reader
          const std::string tag = std::to_string(id++);
          const std::string secret = mark + "Tr0u" + tag + "b4d&3Kq";
          const std::string text = "name: app\n" + key + ": " + secret + follow.written;
          const std::string out = reader == 0 ? redact_secrets(text) : read_by_lines(text, reader == 1, true);
          // The secret's bytes past its mark (the mark alone may stay); the key stays, or a password's
          // line that holds its words goes whole under its label, as an unmarked one does.
          bool sound = leaked_piece(out, secret.substr(mark.size())).empty() && out.find("name: app\n") == 0 &&
                       (out.find(key + ": ") != std::string::npos ||
                        out.find("\n[REDACTED:password]\n") != std::string::npos);
          for (const auto& kept : follow.kept) sound = sound && out.find("\n" + kept + "\n") != std::string::npos;
          matrix.add(mark + " x " + follow.name, sound, text, out);
        }
      }
    }
  }
  matrix.print("secret's first mark x what follows it (keys, readers in each cell):");
  EXPECT_EQ(matrix.failures, 0u);
  // A tag or an anchor that reads as one keeps its value where a value, an indicator or a block
  // follows it; alone on its line with nothing below it, it is masked as the value would be.
  for (const auto& [text, kept] : std::vector<std::pair<std::string, std::string>>{
           {"password: !vault |\n  Zq8wx7Kd\nuser: app\n", "!vault |"},
           {"api_key: &pw !!str Zq8wx7Kd\n", "&pw !!str"},
           {"password: !!binary\n  Zq8wx7Kd\nuser: app\n", "!!binary"},
           {"password: !vault\nuser: app\n", "user: app"}}) {
    const std::string out = redact_secrets(text);
    EXPECT_EQ(leaked_piece(out, "Zq8wx7Kd"), "") << text << " -> " << out;
    EXPECT_NE(out.find(kept), std::string::npos) << text << " -> " << out;
  }
  EXPECT_EQ(redact_secrets("password: !vault\nuser: app\n").find("!vault"), std::string::npos);
}

// Percent-encoding a text `levels` times over, each level writing every byte but a letter, a digit
// and "-._~" as "%XX" (the "%" of the level below too).
std::string encoded(std::string text, std::size_t levels) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t level = 0; level < levels; ++level) {
    std::string out;
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += c;
      } else {
        ((out += '%') += kHex[byte >> 4]) += kHex[byte & 15];
      }
    }
    text = std::move(out);
  }
  return text;
}

// A URL with a user-info and a signed query, percent-encoded 1 to 4 times over as a field's
// value, each mark of its structure (":", "@", "/", "?", "=", "&") at its own level (every mark
// at one level, or one mark a level deeper than the rest), in a few surroundings: the password,
// the user and the query's value never come out; the field's name and the words around stay.
TEST(ValueSpellings, AUrlEncodedSeveralTimesOverLosesItsUserInfoAndQueryValues) {
  const std::string marks = ":@/?=&";
  const std::vector<std::pair<std::string, std::string>> surroundings = {
      {"header line", "HTTP/1.1 302 Found\r\nLocation: $U$\r\nServer: edge"},
      {"form field", "POST body: lang=en&next=$U$"},
      {"json member", "{\"next\": \"$U$\", \"n\": 1}"},
      {"sentence", "redirecting to $U$ now"},
  };
  Matrix matrix;
  std::size_t id = 0;
  for (std::size_t levels = 1; levels <= 4; ++levels) {
    // Which mark sits a level deeper (none: every mark at `levels`).
    for (std::size_t deeper = 0; deeper <= marks.size(); ++deeper) {
      if (levels == 4 && deeper < marks.size()) continue;  // the bound: no level past the fourth
      for (const auto& [place, form] : surroundings) {
        const std::string tag = std::to_string(id++);
        const std::string user = "zu" + tag + "Uq";
        const std::string password = "Zq8w" + tag + "x7Kd";
        const std::string query = "zQ" + tag + "Vq";
        // Written mark by mark: each mark encoded at its level, the words between at the first.
        const std::string plain = "https://" + user + ":" + password + "@files.example.com/s/f.bin?sig=" + query + "&p=1";
        std::string url;
        for (const char c : plain) {
          const std::size_t at = marks.find(c);
          if (at == std::string::npos) {
            url += c;
          } else {
            url += encoded(std::string(1, c), at == deeper ? levels + 1 : levels);
          }
        }
        if (deeper == marks.size()) url = encoded(plain, levels);
        std::string text = form;
        text.replace(text.find("$U$"), 3, url);
        const std::string out = redact_secrets(text);
        // The words before the URL's own (a field's name joined to it may go with a user-info).
        const std::string words = form.substr(0, form.rfind(' ', form.find("$U$")) + 1);
        const bool sound = leaked_piece(out, password).empty() && leaked_piece(out, user).empty() &&
                           leaked_piece(out, query).empty() && out.starts_with(words) &&
                           out.find("files.example.com") != std::string::npos &&
                           out.ends_with(form.substr(form.find("$U$") + 3));
        const std::string cell = "levels " + std::to_string(levels) +
                                 (deeper == marks.size() ? " whole" : std::string(" '") + marks[deeper] + "' deeper");
        matrix.add(cell, sound, text, out);
        // The redaction of its own answer changes nothing.
        EXPECT_EQ(redact_secrets(out), out) << text;
      }
    }
  }
  matrix.print("encoding levels x mark a level deeper (surroundings in each cell):");
  EXPECT_EQ(matrix.failures, 0u);
  // A word whose plain redaction writes nothing of it (a user-info with no host after it) loses
  // it all, at any level.
  for (const std::string text : {R"(<a href="https&#47;&#47;CORP\zu0q&#58;Zq8wx7Kd&#64;\"> \)",
                                 "next=https%253A%252F%252Fzu0q%253AZq8wx7Kd%2540 done"}) {
    EXPECT_EQ(leaked_piece(redact_secrets(text), "Zq8wx7Kd"), "") << text << " -> " << redact_secrets(text);
  }
  // "%25" alone, however many times over, is no URL.
  for (const std::string text : {"100%25 done", "100%2525 done %252541"}) EXPECT_EQ(redact_secrets(text), text);
}

// A login file's entries ("machine" and "default"), their passwords unquoted holding quotes and
// marks, or double-quoted holding blanks and escaped quotes; over one line or several, one entry
// or two: every password goes (up to the next blank, or to its closing quote), the hosts, the
// logins and the entries' other words stay.
TEST(ValueSpellings, ALoginFileEntryLosesItsPasswordAsTheFileReadsIt) {
  struct Password {
    std::string name;
    std::string written;  // as the file writes it
    std::string secret;   // what must not come out (its bytes)
  };
  const std::vector<Password> passwords = {
      {"plain", "Zq8w7e6rK", "Zq8w7e6rK"},
      {"single quote inside", "Zq8w'7e6r", "Zq8w'7e6r"},
      {"double quote inside", "Zq8w\"7e6r", "Zq8w\"7e6r"},
      {"marks inside", "Zq8w,;}7e6r#x", "Zq8w,;}7e6r#x"},
      {"quoted with blanks", "\"Zq8w 7e6r b1c2\"", "Zq8w 7e6r b1c2"},
      {"quoted with an escaped quote", "\"Zq8w\\\"7e6r x9\"", "Zq8w\\\"7e6r x9"},
      {"quoted with a single quote", "\"Zq8w'7e6r\"", "Zq8w'7e6r"},
      {"quoted, its quotes escaped", "\\\"Zq8w 7e6r b1c2\\\"", "Zq8w 7e6r b1c2"},
  };
  const std::vector<std::string> heads = {"machine ftp.example.com", "default"};
  Matrix matrix;
  for (const auto& head : heads) {
    for (const auto& password : passwords) {
      // Gaps as a file writes them, and as a JSON string does (a backslash and a letter).
      for (const std::string gap : {" ", "\t", "\n    ", "\\n", "\\t", "\\n  "}) {
        const bool escaped_gap = gap.find('\\') != std::string::npos;
        // A password quoted with escaped quotes is written so only inside a JSON string.
        if (password.name.find("escaped") != std::string::npos && password.written[0] == '\\' && !escaped_gap) continue;
        for (const bool two : {false, true}) {
          std::string text = head + gap + "login alice" + gap + "password " + password.written + gap + "port 21\n";
          if (two) text = "machine backup.example.com login bob password " + password.written + (escaped_gap ? gap : "\n") + text;
          const std::string out = redact_secrets(text);
          std::string kept_secret = password.secret;  // its pieces that hold no blank
          bool sound = out.find(head) != std::string::npos && out.find("login alice") != std::string::npos &&
                       out.find("port 21") != std::string::npos;
          if (two) sound = sound && out.find("machine backup.example.com login bob") != std::string::npos;
          for (std::size_t begin = 0; begin < kept_secret.size();) {
            const std::size_t end = std::min(kept_secret.find(' ', begin), kept_secret.size());
            sound = sound && leaked_piece(out, kept_secret.substr(begin, end - begin)).empty();
            begin = end + 1;
          }
          matrix.add(head.substr(0, head.find(' ')) + " / " + password.name, sound, text, out);
        }
      }
    }
  }
  // "default" followed by its password alone, at a line's start (or after a JSON string's line
  // break): an entry too; the words after the password stay.
  for (const auto& password : passwords) {
    for (const std::string before : {"", "  ", "host list\n", "{\"netrc\": \"x\\n"}) {
      const bool in_json = before.find('{') != std::string::npos;
      if (password.written[0] == '\\' && !in_json) continue;
      const std::string text = before + "default password " + password.written + (in_json ? "\\nport 21\"}" : "\nport 21\n");
      const std::string out = redact_secrets(text);
      bool sound = out.starts_with(before + "default password ") && out.find("port 21") != std::string::npos;
      for (std::size_t begin = 0; begin < password.secret.size();) {
        const std::size_t end = std::min(password.secret.find(' ', begin), password.secret.size());
        sound = sound && leaked_piece(out, password.secret.substr(begin, end - begin)).empty();
        begin = end + 1;
      }
      matrix.add("default password / " + password.name, sound, text, out);
    }
  }
  matrix.print("login file entry x password spelling (gaps, entry counts in each cell):");
  EXPECT_EQ(matrix.failures, 0u);
  // Prose that reads like an entry stays.
  for (const std::string text : {"the default password policy applies", "by default the password is checked",
                                 "the machine itself was password protected"}) {
    EXPECT_EQ(redact_secrets(text), text);
  }
}

}  // namespace
}  // namespace vellumo::core::logging
