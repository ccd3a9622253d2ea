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
// secret: alone or doubled on a line, alone inside a JSON string (where it is escaped as two). No piece of the secret of five bytes or more stays, on any path; the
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
      // (A double quote ends a header's value, a JSON string's end, with or without a backslash.)
      for (const std::string escape : {"\\", "\\\\", "\\n", "\\t"}) {
        for (const bool json : {false, true}) {
          // Written on a line, a backslash before "n" or "t" reads as JSON's escape of a line break
          // or a tab (text already escaped); inside a JSON string, an escaped backslash before "n",
          // "t" or another backslash reads as doubly escaped JSON's: the value ends there.
          if (!json && escape.size() == 2 && escape[1] != '\\') continue;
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
              "in JSON, one or two on a line), each through four paths\n",
              rows);
  for (const auto& start : lines) {
    for (const bool json : {false, true}) {
      const std::string cell = start + (json ? " (JSON)" : "");
      std::printf("  %-36s %s\n", cell.c_str(), kept.count(cell) ? (std::to_string(kept[cell]) + " rows keep a piece").c_str() : "nothing kept");
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vellumo::core::logging
