// Ordinary words that stand where a secret's form or key would: a model's token counts under keys
// whose last word is the plural "tokens", a sentence after "Authorization:", prose after "default
// password" at a line's start, and a JSON string that ends right after a password's key. Each is
// generated over its spellings and places and driven through every path a line leaves the process
// by (the whole text's redaction, the process log's chain, an MCP server's error stream relayed
// over a pipe, the line reader at every split), beside its secret twin (a singular "token", a
// credential glued to the word, a password after "default password", a password inside the
// string). The oracle is a small model of each shape, written apart from the redaction: a plain
// text comes out byte for byte; a twin loses its secret and keeps the rest of its record. The
// matrix is printed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "src/core/logging/log_redaction.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::CellMatrix;
using reader_paths::ChainedLog;
using reader_paths::relayed;

// A generated text and what the model says of it: kept as written (`secret` empty), or its
// secret gone and each of `kept` still there.
struct Case {
  std::string row;
  std::string text;
  std::string secret;
  std::vector<std::string> kept;
  // After a log record's tag (the relay's), the text reads as a sentence and is kept.
  bool sentence_after_tag = false;
};

bool looks_like_credential(std::string_view value) {
  bool letter = false, digit = false;
  for (const char c : value) {
    letter = letter || std::isalpha(static_cast<unsigned char>(c));
    digit = digit || std::isdigit(static_cast<unsigned char>(c));
  }
  return letter && digit;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The model of a key's last word: the name split at "_", "-", "." and a change to a capital.
std::vector<std::string> words_of(std::string_view key) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '_' || c == '-' || c == '.') {
      words.emplace_back();
    } else {
      if (std::isupper(static_cast<unsigned char>(c)) && i > 0 && std::islower(static_cast<unsigned char>(key[i - 1]))) {
        words.emplace_back();
      }
      words.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return words;
}

bool is_decimal_integer(std::string_view value) {
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  if (value.empty()) return false;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A key of these names a secret when its last word is "token", or "tokens" after nothing or after
// a kind of token; "max_tokens", "prompt_tokens" name a count only.
bool model_names_secret(std::string_view key) {
  const auto words = words_of(key);
  if (words.back() == "token") return true;
  if (words.back() != "tokens") return false;
  if (words.size() == 1) return true;
  const std::string& kind = words[words.size() - 2];
  return kind == "access" || kind == "refresh" || kind == "usage";  // "usage.tokens": the member alone
}

std::vector<Case> count_cases() {
  const std::vector<std::string> keys = {"tokens",       "max_tokens", "refresh_tokens", "usage.tokens", "prompt_tokens",
                                         "completion-tokens", "accessTokens", "token", "access_token", "max_token"};
  // "K" the key, "V" the value.
  const std::vector<std::string> layouts = {
      "K: V",         "K:V",          "K=V",           "K = V",       R"({"K": V, "n": 1})",
      R"({"K":"V"})", "usage K=V done", "  K: V",       "K='V';",      R"({"log":"usage K=V"})",
  };
  const std::vector<std::string> values = {"4096", "1024", "-3", "+512", "0", "Zq8w7e6r5t4y", "4096Zq8w", "40.96"};
  std::vector<Case> cases;
  for (const auto& key : keys) {
    for (const auto& layout : layouts) {
      for (const auto& value : values) {
        std::string text = layout;
        text.replace(text.find('K'), 1, key);
        text.replace(text.find('V', text.find(key) + key.size()), 1, value);
        const bool count = words_of(key).back() == "tokens" && is_decimal_integer(value);
        const bool secret = !count && model_names_secret(key);
        // A value of one digit has no piece to look for: its twin is the masked whole.
        if (secret && value.size() < 2) continue;
        Case c{std::string("token count") + (secret ? ", twin masked" : ", kept"), text, secret ? value : "", {}};
        if (secret) c.kept.push_back(key);
        // A name a sentence uses with a colon ("token: 4096") takes a value at a line's start,
        // where it is a header's, and elsewhere only one that looks like a credential.
        c.sentence_after_tag = secret && (key == "token" || key == "tokens") && !looks_like_credential(value) &&
                               layout.find(':') != std::string::npos && layout.find('{') == std::string::npos &&
                               !layout.starts_with("usage");
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

const std::vector<std::string>& sentence_words() {
  static const std::vector<std::string> words = {"failed", "pending", "required", "denied",  "missing", "expired",
                                                 "invalid", "not",    "none",     "granted", "revoked"};
  return words;
}

std::vector<Case> authorization_cases() {
  const std::vector<std::string> headers = {"Authorization: ", "authorization: ", "Proxy-Authorization: ",
                                            "[mcp-stderr:db] Authorization: "};
  const std::vector<std::string> tails = {"", " for user alice", " (waiting for approval)", " by the server."};
  std::vector<Case> cases;
  for (const auto& header : headers) {
    for (const auto& word : sentence_words()) {
      for (const auto& tail : tails) {
        cases.push_back({"authorization sentence, kept", header + word + tail, "", {}});
        // A credential glued to the word, a credential after it, a credential after a scheme
        // after it.
        cases.push_back({"authorization sentence, twin masked", header + word + " Zq8w7e6r5t4y" + tail, "Zq8w7e6r5t4y", {}});
        cases.push_back({"authorization sentence, twin masked", header + word + "Zq8w7e6r" + tail, word + "Zq8w7e6r", {}});
        for (const std::string scheme : {"Bearer", "Basic", "bearer"}) {
          cases.push_back({"authorization sentence, twin masked", header + word + " " + scheme + " Zq8w7e6r5t4y" + tail,
                           "Zq8w7e6r5t4y", {}});
        }
      }
    }
  }
  return cases;
}

std::vector<Case> prose_cases() {
  const std::vector<std::string> words = {"policy", "is", "was", "has", "must", "for", "length", "expired", "changed"};
  // "P" the words after "default password".
  const std::vector<std::string> layouts = {"default password P", "  default password P", "log start\ndefault password P",
                                            R"({"log":"a\ndefault password P"})"};
  const std::vector<std::string> tails = {"", " applies", " set to 12 characters.", "."};
  std::vector<Case> cases;
  for (const auto& layout : layouts) {
    for (const auto& word : words) {
      for (const auto& tail : tails) {
        std::string text = layout;
        text.replace(text.find('P'), 1, word + tail);
        cases.push_back({"default password prose, kept", text, "", {}});
      }
      std::string twin = layout;
      twin.replace(twin.find('P'), 1, word + "Zq8w7e6r");
      cases.push_back({"default password prose, twin masked", twin, word + "Zq8w7e6r", {"default password"}});
    }
    std::string twin = layout;
    twin.replace(twin.find('P'), 1, "Zq8w7e6r5t4y");
    cases.push_back({"default password prose, twin masked", twin, "Zq8w7e6r5t4y", {"default password"}});
  }
  return cases;
}

std::vector<Case> json_string_cases() {
  const std::vector<std::string> keys = {"password", "Password", "passphrase", "secret", "api_key", "DB_PASSWORD"};
  const std::vector<std::string> separators = {":", ": ", "=", " = "};
  // "S" the string's content.
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {R"({"x":"S","y":"v"})", R"("y":"v")"},
      {R"({"x":"S"})", R"({"x":")"},
      {R"(["S","v"])", R"(,"v"])"},
      {R"({"a":{"x":"S"},"y":1})", R"(},"y":1})"},
  };
  std::vector<Case> cases;
  for (const auto& key : keys) {
    for (const auto& separator : separators) {
      for (const auto& [layout, rest] : layouts) {
        std::string text = layout;
        text.replace(text.find('S'), 1, key + separator);
        cases.push_back({"key ending a JSON string, kept", text, "", {}});
        std::string twin = layout;
        twin.replace(twin.find('S'), 1, key + separator + "Zq8w7e6r5t4y");
        cases.push_back({"key ending a JSON string, twin masked", twin, "Zq8w7e6r5t4y", {rest}});
      }
    }
  }
  return cases;
}

// Whether `out`, read from `c` on a path that writes `before` and `after` around each text, is
// what the model says.
bool sound(const Case& c, const std::string& out, const std::string& before, const std::string& after) {
  if (c.secret.empty()) return out == before + c.text + after;
  if (out.find(c.secret) != std::string::npos) return false;
  if (!reader_paths::pieces_in(out, {std::string_view(c.secret)}).empty() && c.secret.size() >= 8) return false;
  for (const auto& kept : c.kept) {
    if (out.find(kept) == std::string::npos) return false;
  }
  return true;
}

TEST(OrdinaryWords, EveryPlainFormIsKeptAndEveryTwinMaskedOnEveryPath) {
  std::vector<Case> cases;
  for (auto* generate : {&count_cases, &authorization_cases, &prose_cases, &json_string_cases}) {
    for (Case& c : generate()) cases.push_back(std::move(c));
  }
  CellMatrix matrix;
  std::size_t failures = 0;
  const auto judge = [&](const Case& c, const std::string& path, const std::string& out, bool ok) {
    auto& cell = matrix[c.row][path];
    ++cell.reads;
    if (ok) {
      ++cell.sound;
    } else if (++failures, cell.reads - cell.sound <= 3) {
      ADD_FAILURE() << path << " / " << c.row << ":\n  text: " << c.text << "\n  out:  " << out;
    }
  };
  for (const Case& c : cases) {
    const std::string whole = redact_secrets(c.text);
    judge(c, "whole text", whole, sound(c, whole, "", ""));
    {
      ChainedLog log;
      spdlog::info("{}", c.text);
      const std::string out = log.text();
      judge(c, "log chain", out, sound(c, out, "", "\n"));
    }
    // The relay reads a line at a time: a text over lines comes out a record per line.
    if (c.text.find('\n') == std::string::npos) {
      const std::string relay = relayed(c.text + "\n");
      Case read = c;
      if (c.sentence_after_tag) read.secret.clear();
      judge(c, "error-stream relay", relay, sound(read, relay, "[mcp-stderr:s] ", "\n"));
    }
    for (std::size_t split = 0; split < c.text.size(); ++split) {
      const std::string out = by_lines(c.text, split);
      judge(c, "line reader, every split", out, sound(c, out, "", "\n"));
    }
  }
  std::printf("%zu texts:\n", cases.size());
  reader_paths::print_and_expect_sound(matrix);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
