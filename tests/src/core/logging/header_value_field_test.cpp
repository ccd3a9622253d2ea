// A credential header whose value is itself written as a field (`Authorization: Bearer
// 'api_key': '…'`): every header name in its letter cases, every scheme word (and none), every
// secret-named key, each quoting of the key and of the value, each separator, written as a line
// and inside a JSON string. What must come out is said by a small model:
// - the secret goes, on every path a text leaves by;
// - the header's name and its colon stay where they stood;
// - the words after the field stay, but for a header whose value runs to the line's end (a name
//   ending in token, key, secret, password or passphrase, or a cookie header, also as the key:
//   `Bearer X-Api-Key: …`);
// - a second redaction changes nothing, and the cheap test says the text may need one.
// The matrix of rows by header and scheme is printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/secret_spellings.h"

namespace vellumo::core::logging {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The model of a header whose value runs to the line's end.
bool value_runs_to_line_end(const std::string& header) {
  const std::string name = lower(header);
  for (const std::string ending : {"token", "key", "secret", "password", "passphrase", "cookie"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

std::string json_string_of(const std::string& line) {
  std::string out;
  for (const char c : line) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return "{\"log\":\"" + out + "\"}";
}

TEST(HeaderValueField, AHeaderWhoseValueIsAFieldKeepsItsNameAndLosesTheFieldsSecret) {
  const std::vector<std::string> headers = {"Authorization", "authorization", "AUTHORIZATION", "Proxy-Authorization",
                                            "X-Auth-Token", "Cookie"};
  const std::vector<std::string> schemes = {"Bearer ", "bearer ", "BEARER ", "Basic ", "Token ", ""};
  const std::vector<std::string> keys = {"api_key", "token", "password", "X-Api-Key", "access_token", "client_secret"};
  const std::vector<std::string> key_quotes = {"", "'", "\""};
  const std::vector<std::string> separators = {":", ": ", " : ", "=", " = ", "= ", "=>"};
  const std::vector<std::string> value_quotes = {"", "'", "\""};
  std::map<std::string, std::pair<int, int>> matrix;  // header, scheme -> (rows, words after kept)
  int rows = 0;
  int failures = 0;
  const auto fail = [&](const std::string& what) {
    if (++failures <= 25) ADD_FAILURE() << what;
  };
  for (const auto& header : headers) {
    for (const auto& scheme : schemes) {
      for (const auto& key : keys) {
        for (const auto& key_quote : key_quotes) {
          for (const auto& separator : separators) {
            for (const auto& value_quote : value_quotes) {
              for (const bool json : {false, true}) {
                const std::string secret = "Zq8w" + std::to_string(rows) + "x9K";
                const std::string line = header + ": " + scheme + key_quote + key + key_quote + separator +
                                         value_quote + secret + value_quote + " done";
                const std::string text = json ? json_string_of(line) : line;
                const std::string head = json ? "{\"log\":\"" + header + ":" : header + ":";
                // An unquoted key written as a header's name before a colon is a header line of
                // its own, whose value runs to the line's end too.
                const bool key_is_header = key_quote.empty() && key.find('-') != std::string::npos &&
                                           separator.find(':') != std::string::npos;
                const bool words_kept = !value_runs_to_line_end(header) && !key_is_header;
                const std::pair<const char*, std::string> paths[] = {
                    {"redact_secrets", redact_secrets(text)},
                    {"redact_text", redact_text(text)},
                    {"redact_outgoing_text", redact_outgoing_text(text)},
                    {"redact_for_report", redact_for_report(text)},
                    {"redact_jsonl_line", redact_jsonl_line(text)},
                };
                for (const auto& [path, out] : paths) {
                  if (out.find(secret) != std::string::npos) fail(std::string(path) + " keeps the secret of\n  " + text + "\n -> " + out);
                  if (!out.starts_with(head)) fail(std::string(path) + " loses the header's name of\n  " + text + "\n -> " + out);
                  if (words_kept && out.find(" done") == std::string::npos) {
                    fail(std::string(path) + " masks the words after\n  " + text + "\n -> " + out);
                  }
                }
                const std::string once = redact_secrets(text);
                if (redact_secrets(once) != once) fail("a second redaction changes\n  " + once);
                if (!may_need_secret_redaction(text)) fail("the cheap test passes by\n  " + text);
                auto& cell = matrix[header + " / " + (scheme.empty() ? "(none)" : scheme)];
                ++cell.first;
                if (words_kept) ++cell.second;
                ++rows;
              }
            }
          }
        }
      }
    }
  }
  std::printf("header, scheme: rows (each key x key quote x separator x value quote x line or JSON), words after kept\n");
  for (const auto& [cell, count] : matrix) std::printf("  %-36s %4d rows, %4d keep the words after\n", cell.c_str(), count.first, count.second);
  std::printf("  %d rows, each through five paths\n", rows);
  EXPECT_EQ(failures, 0);
}

// A credential header's value holding a backslash (a password may hold one) at every place in the
// secret: alone, doubled or before "n", "r", "t" or a quote on a line, alone inside a JSON string
// (where it is escaped as two). No piece of the secret of five bytes or more stays, on any path; the
// header's name stays. The matrix of kept pieces by header and place is printed.
TEST(HeaderValueField, AHeaderValueHoldingABackslashLosesAllOfIt) {
  const std::vector<std::string> lines = {"X-Auth-Token: ", "Authorization: Bearer ", "Cookie: sessionid=",
                                          "X-Api-Key: ", "Proxy-Authorization: Basic "};
  const std::string secret = "Zq8wT4m7Yp2K";
  int rows = 0;
  int failures = 0;
  std::map<std::string, int> kept;  // line kind -> rows with a piece kept
  for (const auto& start : lines) {
    for (std::size_t at = 1; at < secret.size(); ++at) {
      for (const std::string escape : {"\\", "\\\\", "\\n", "\\r", "\\t", "\\\""}) {
        for (const bool json : {false, true}) {
          // Written raw on a line (no quote before it there), a backslash is the value's whatever
          // follows it: "\n", "\r", "\t" and "\"" are no JSON escapes there. Inside a JSON string,
          // an escaped backslash before "n", "t" or another backslash reads as doubly escaped
          // JSON's: the value ends there, so only a backslash alone is written in one.
          if (json && escape != "\\") continue;
          const std::string written = secret.substr(0, at) + escape + secret.substr(at);
          const std::string line = start + written + " done";
          const std::string text = json ? json_string_of(line) : line;
          const std::string plain_line = start + secret + " done";
          const std::string plain = json ? json_string_of(plain_line) : plain_line;
          // Each path, with what it makes of the same line without the backslash.
          const std::tuple<const char*, std::string, std::string> paths[] = {
              {"redact_secrets", redact_secrets(text), redact_secrets(plain)},
              {"redact_text", redact_text(text), redact_text(plain)},
              {"redact_outgoing_text", redact_outgoing_text(text), redact_outgoing_text(plain)},
              {"redact_for_report", redact_for_report(text), redact_for_report(plain)},
          };
          bool leak = false;
          for (const auto& [path, out, without] : paths) {
            for (std::size_t from = 0; from + 5 <= secret.size(); ++from) {
              const std::string piece = secret.substr(from, 5);
              if (out.find(piece) == std::string::npos) continue;
              leak = true;
              if (++failures <= 20) ADD_FAILURE() << path << " keeps '" << piece << "' of\n  " << text << "\n -> " << out;
              break;
            }
            // The header's name stays where it stays without the backslash.
            const std::string name = start.substr(0, start.find(':') + 1);
            if (without.find(name) != std::string::npos && out.find(name) == std::string::npos) {
              ADD_FAILURE() << path << " loses " << name << " of " << text << " -> " << out;
            }
          }
          if (leak) ++kept[start + (json ? " (JSON)" : "")];
          ++rows;
        }
      }
    }
  }
  std::printf("a credential header's value holding a backslash: %d rows (5 headers x 11 places x a backslash "
              "in JSON, one, two or one before n, r, t or a quote on a line), each through four paths\n",
              rows);
  for (const auto& start : lines) {
    for (const bool json : {false, true}) {
      const std::string cell = start + (json ? " (JSON)" : "");
      std::printf("  %-36s %s\n", cell.c_str(), kept.count(cell) ? (std::to_string(kept[cell]) + " rows keep a piece").c_str() : "nothing kept");
    }
  }
  EXPECT_EQ(failures, 0);
}

// A bearer header keeps its name and its scheme word: only the credential goes, in the marker the
// bearer form writes. Every credential header's name in its letter cases × the scheme word in its
// cases × each blank (none, a space, a tab, the value folded onto the next line) × where the line
// stands (alone, after words, inside a JSON string), through every path. The model: the text up to
// the scheme word comes out as written (up to the header's colon and blank where only the field
// redaction reads the text, a report's by default, which masks the scheme with its credential as
// it does for every scheme), a "[REDACTED" marker after it, no piece of the token, and the words
// after the token stay.
TEST(HeaderValueField, ABearerHeaderKeepsItsNameAndSchemeAndLosesTheToken) {
  const std::vector<std::string> names = {"Authorization", "authorization", "AUTHORIZATION", "Proxy-Authorization"};
  const std::vector<std::string> schemes = {"Bearer", "bearer", "BEARER"};
  const std::vector<std::string> blanks = {"", " ", "\t", "\n "};
  const std::string token = "eyZq8wT4m7Yp2K.x9Vb3Lc";
  std::map<std::string, std::pair<int, int>> matrix;  // where -> rows, rows as the model says
  int failures = 0;
  for (const auto& name : names) {
    for (const auto& scheme : schemes) {
      for (const auto& blank : blanks) {
        for (const std::string where : {"line", "after words", "JSON string"}) {
          const std::string head = name + ":" + blank + scheme + " ";
          const std::string line = (where == "after words" ? "upstream said " : "") + head + token + " done";
          const std::string text = where == "JSON string" ? json_string_of(line) : line;
          // As the head stands in the text (escaped inside a JSON string).
          const auto as_written = [&](const std::string& part) {
            return where == "JSON string" ? json_string_of(part).substr(9, json_string_of(part).size() - 11) : part;
          };
          const std::tuple<const char*, std::string, bool> paths[] = {
              {"redact_secrets", redact_secrets(text), true},
              {"redact_text", redact_text(text), true},
              {"redact_for_report", redact_for_report(text), false},
          };
          bool as_model = true;
          for (const auto& [path, out, keeps_scheme] : paths) {
            const std::string written_head = as_written(keeps_scheme ? head : name + ":" + blank);
            const std::size_t at = out.find(written_head);
            std::string why;
            if (at == std::string::npos) {
              why = "loses the header's name or scheme";
            } else if (out.compare(at + written_head.size(), 9, "[REDACTED") != 0) {
              why = "writes no marker after the scheme";
            } else if (out.find("done") == std::string::npos) {
              why = "loses the words after the token";
            }
            for (std::size_t from = 0; why.empty() && from + 5 <= token.size(); ++from) {
              if (out.find(token.substr(from, 5)) != std::string::npos) why = "keeps '" + token.substr(from, 5) + "'";
            }
            if (!why.empty()) {
              as_model = false;
              if (++failures <= 20) ADD_FAILURE() << path << " " << why << " of\n  " << text << "\n -> " << out;
            }
          }
          auto& cell = matrix[where];
          ++cell.first;
          if (as_model) ++cell.second;
        }
      }
    }
  }
  std::printf("a bearer header (%zu names x %zu scheme cases x %zu blanks), through three paths:\n", names.size(),
              schemes.size(), blanks.size());
  for (const auto& [where, cell] : matrix) std::printf("  %-14s %3d rows, %3d keep the name and scheme and lose the token\n", where.c_str(), cell.first, cell.second);
  EXPECT_EQ(failures, 0);
}

// A secret-named key whose value stands on the lines below it (a YAML block scalar, a value on
// the next lines, a folded header, a quoted key before a spaced colon): the generated spellings,
// each through every path, against their model (the value's lines lose their secrets; the key's
// line and the sibling after the value stay as written). A second redaction changes nothing. The
// matrix by key and by opener is printed.
TEST(HeaderValueField, AValueOnTheLinesBelowItsKeyLosesEveryLineAndKeepsTheKey) {
  const auto rows = tests::secret_spellings::next_line_values();
  std::map<std::string, std::pair<int, int>> matrix;  // key and opener -> rows, rows as the model says
  int failures = 0;
  for (const auto& row : rows) {
    const std::pair<const char*, std::string> paths[] = {
        {"redact_secrets", redact_secrets(row.written)},
        {"redact_text", redact_text(row.written)},
        {"redact_for_report", redact_for_report(row.written)},
    };
    bool as_model = true;
    for (const auto& [path, out] : paths) {
      std::string why;
      for (const auto& secret : row.secrets) {
        for (std::size_t from = 0; why.empty() && from + 5 <= secret.size(); ++from) {
          if (out.find(secret.substr(from, 5)) != std::string::npos) why = "keeps '" + secret.substr(from, 5) + "'";
        }
      }
      for (const auto& line : row.kept) {
        if (why.empty() && out.find(line) == std::string::npos) why = "loses the line '" + line + "'";
      }
      if (why.empty() && redact_secrets(out) != out) why = "changes again";
      if (!why.empty()) {
        as_model = false;
        if (++failures <= 20) ADD_FAILURE() << path << " " << why << ", " << row.name << ":\n" << row.written << " -> " << out;
      }
    }
    for (const std::string& cell_name : {"key " + row.key, "opener " + row.opener}) {
      auto& cell = matrix[cell_name];
      ++cell.first;
      if (as_model) ++cell.second;
    }
  }
  std::printf("a value on the lines below its key: %zu rows, each through three paths\n", rows.size());
  for (const auto& [cell, count] : matrix) std::printf("  %-28s %3d rows, %3d as the model says\n", cell.c_str(), count.first, count.second);
  EXPECT_EQ(failures, 0);
}

// What the value below a key does not reach: a sibling no deeper than the key, a nested
// mapping's entries (read as fields of their own), a sentence that ends with a colon, an empty
// block. Each stays as written.
TEST(HeaderValueField, LinesBelowAKeyThatAreNotItsValueStay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api_key:\nuser_name: app\n", "user_name: app"},
      {"  api_key: |\n  user_name: app\n", "  user_name: app"},
      {"credentials:\n  user_name: alice\n", "  user_name: alice"},
      {"refresh token:\n  timed out after 30 s\n", "  timed out after 30 s"},
      {"X-Auth-Token:\nDate: Thu, 31 Dec 2026\n", "Date: Thu, 31 Dec 2026"},
      {"db:\n  host: db.internal\n", "  host: db.internal"},
  };
  for (const auto& [text, kept] : cases) {
    const std::string out = redact_secrets(text);
    std::printf("  %-40s -> %s\n", (text.substr(0, text.find('\n')) + " / " + kept).c_str(),
                out.find(kept) != std::string::npos ? "kept" : "LOST");
    EXPECT_NE(out.find(kept), std::string::npos) << text << " -> " << out;
  }
}

}  // namespace
}  // namespace vellumo::core::logging
