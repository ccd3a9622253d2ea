// Vendors' standalone tokens (GitLab's personal, deploy and runner tokens, Hugging Face's and an
// organisation's, Groq, xAI, Google OAuth's access and refresh tokens, the first OpenAI form), an
// Azure shared access signature (after its key's name, or a bare query's), an encrypted token
// (JWE) and an unsigned one, and session cookies written without a cookie header, as programs
// print them; and secret-named keys with an invisible character inside the name: generated over
// each vendor's shape (lengths
// around the shortest taken, alphabets with and without a random mix, a run the vendor's
// alphabet breaks) and the places a word stands in (a sentence, a field's value, a JSON string,
// after a member's dot, glued behind a name, in brackets), each through every path a line leaves
// the process by: the whole text's redaction, the process log's chain, an MCP server's error
// stream relayed over a pipe, the line reader at every split of the text; and the whole text's
// redaction once more, which changes nothing. The oracle is a small model of each shape, written
// apart from the patterns: where it sees a token, the output is the text with the token (or the
// signature, or the cookie's value) replaced by its label; where it sees none, the text comes
// out as written. The matrices are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <spdlog/spdlog.h>

#include "src/core/logging/handled_report.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/report_redaction.h"
#include "tests/src/core/logging/reader_paths.h"

namespace vellumo::core::logging {
namespace {

using reader_paths::by_lines;
using reader_paths::ChainedLog;
using reader_paths::relayed;

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A vendor token's shape: its prefix, the characters of its random part, the shortest random part
// taken, whether dotted parts may follow it.
struct Shape {
  std::string name;
  std::string prefix;
  std::string label;
  std::string alphabet;
  std::size_t shortest;
  bool dotted;
  // Characters other than a word's that, standing before the prefix, make it no token's (a
  // path's "/" before "1//0").
  std::string glued = "";
};

const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"OpenAI first form", "sk-", "[REDACTED:openai-legacy]", kAlnum + "_-", 20, false},
      {"GitLab personal", "glpat-", "[REDACTED:gitlab]", kAlnum + "_-", 20, true},
      {"Hugging Face", "hf_", "[REDACTED:huggingface]", kAlnum, 34, false},
      {"Groq", "gsk_", "[REDACTED:groq]", kAlnum, 52, false},
      {"xAI", "xai-", "[REDACTED:xai]", kAlnum, 50, false},
      {"Google OAuth", "ya29.", "[REDACTED:google-oauth]", kAlnum + "_-", 30, true},
      {"GitLab deploy", "gldt-", "[REDACTED:gitlab-deploy]", kAlnum + "_-", 20, true},
      {"GitLab runner", "glrt-", "[REDACTED:gitlab-runner]", kAlnum + "_-", 20, true},
      {"Hugging Face organisation", "api_org_", "[REDACTED:huggingface-org]", kAlnum, 30, false},
      {"Google OAuth refresh", "1//0", "[REDACTED:google-oauth-refresh]", kAlnum + "_-", 41, false, "/.-"},
  };
  return all;
}

// The model: where a token of `shape` begins at `at` (its prefix there), its end; npos when the
// word there is none. A token stands at a word's start, its random part is at least the shortest
// run of the alphabet and holds a digit or letters of both cases; dotted parts of the alphabet
// after it are its own.
std::size_t token_end(const Shape& shape, std::string_view text, std::size_t at) {
  if (!text.substr(at).starts_with(shape.prefix) ||
      (at > 0 && (is_word(text[at - 1]) || shape.glued.find(text[at - 1]) != std::string::npos))) {
    return std::string_view::npos;
  }
  const auto in_alphabet = [&](char c) { return shape.alphabet.find(c) != std::string::npos; };
  std::size_t end = at + shape.prefix.size();
  bool digit = false, upper = false, lower = false;
  while (end < text.size() && in_alphabet(text[end])) {
    digit = digit || (text[end] >= '0' && text[end] <= '9');
    upper = upper || (text[end] >= 'A' && text[end] <= 'Z');
    lower = lower || (text[end] >= 'a' && text[end] <= 'z');
    ++end;
  }
  if (end - at - shape.prefix.size() < shape.shortest || !(digit || (upper && lower))) return std::string_view::npos;
  while (shape.dotted && end + 1 < text.size() && text[end] == '.' && in_alphabet(text[end + 1])) {
    ++end;
    while (end < text.size() && in_alphabet(text[end])) ++end;
  }
  return end;
}

// The model of a session cookie's value: an id of 8 characters or more that is not a word or
// words of letters (no digit, no other mark but "_", "-" and ".", no run of more than 12 letters).
bool model_session_id(std::string_view value) {
  if (value.size() < 8) return false;
  std::size_t run = 0;
  for (const char c : value) {
    if (is_letter(c)) {
      if (++run > 12) return true;
    } else if (c == '_' || c == '-' || c == '.') {
      run = 0;
    } else {
      return true;
    }
  }
  return false;
}

// A text of `n` characters cycled from `from`.
std::string cycled(std::string_view from, std::size_t n) {
  std::string out;
  while (out.size() < n) out += from[out.size() % from.size()];
  return out;
}

struct Case {
  std::string group;
  std::string text;
  std::string expected;         // the whole text's redaction, by the model
  std::vector<std::string> secrets;  // what a masked case must not show (5 bytes of it)
};

std::string replaced(std::string_view text, std::size_t begin, std::size_t end, std::string_view label) {
  return std::string(text.substr(0, begin)) + std::string(label) + std::string(text.substr(end));
}

std::vector<Case> token_cases() {
  // Random parts: a mix of both cases and digits, both cases alone, one case alone, digits and
  // one case (a hexadecimal id), and a mix that an "_" breaks short of the shortest run.
  const std::string mix = "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1M";
  const std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> bodies = {
      {"mix, one short", [&](std::size_t n) { return cycled(mix, n - 1); }},
      {"mix, shortest", [&](std::size_t n) { return cycled(mix, n); }},
      {"mix, longer", [&](std::size_t n) { return cycled(mix, n + 13); }},
      {"both cases", [](std::size_t n) { return cycled("ZqWeRtYuIoPaSdFgHjKlXcVbNm", n); }},
      {"one case", [](std::size_t n) { return cycled("qwertyuiopasdfghjklzxcvbnm", n + 5); }},
      {"digits, one case", [](std::size_t n) { return cycled("9f8e7d6c5b4a3", n); }},
      {"mix broken by _", [&](std::size_t n) { return cycled(mix, n - 4) + "_" + cycled(mix, 8); }},
      {"dotted tail", [&](std::size_t n) { return cycled(mix, n) + ".01.Hb4Nc7Jd2"; }},
  };
  const std::vector<std::pair<std::string, std::string>> places = {
      {"sentence", "the server refused T, retrying"},
      {"field value", "got=T;next=1"},
      {"JSON string", R"({"note":"T","n":1})"},
      {"after a member's dot", "self.T()"},
      {"glued behind a name", "cache_T here"},
      {"brackets", "(T)."},
  };
  std::vector<Case> cases;
  for (const Shape& shape : shapes()) {
    for (const auto& [body_name, body] : bodies) {
      const std::string random = body(shape.shortest);
      const std::string token = shape.prefix + random;
      for (const auto& [place_name, place] : places) {
        const std::size_t at = place.find('T');
        const std::string text = place.substr(0, at) + token + place.substr(at + 1);
        const std::size_t end = token_end(shape, text, at);
        Case c{shape.name + (end == std::string::npos ? ", kept" : ", masked"), text,
               end == std::string::npos ? text : replaced(text, at, end, shape.label), {}};
        if (end != std::string::npos) c.secrets.push_back(random.substr(0, 16));
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

// The model over a whole text: left to right, a token of any shape where one begins, passed whole.
std::string modelled_tokens(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::string_view::npos;
    const Shape* found = nullptr;
    for (const Shape& shape : shapes()) {
      end = token_end(shape, text, at);
      if (end != std::string_view::npos) {
        found = &shape;
        break;
      }
    }
    if (found == nullptr) {
      out += text[at++];
    } else {
      out += found->label;
      at = end;
    }
  }
  return out;
}

// A vendor's prefix written over and over ("sk-sk-sk-…", "hf_hf_…"), then nothing, a random mix
// or a word, in a sentence and in a JSON string.
std::vector<Case> prefix_run_cases() {
  const std::string mix = "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1M";
  std::vector<Case> cases;
  for (const Shape& shape : shapes()) {
    const std::vector<std::pair<std::string, std::string>> tails = {
        {"nothing", ""},
        {"mix", cycled(mix, shape.shortest)},
        {"word", cycled("qwertyuiopasdfghjklzxcvbnm", shape.shortest + 5)},
    };
    for (const std::size_t repeats : {2u, 3u, 9u}) {
      std::string run;
      for (std::size_t i = 0; i < repeats; ++i) run += shape.prefix;
      for (const auto& [tail_name, tail] : tails) {
        for (const std::string place : {"the server refused T, retrying", R"({"note":"T","n":1})"}) {
          const std::size_t at = place.find('T');
          const std::string text = place.substr(0, at) + run + tail + place.substr(at + 1);
          const std::string expected = modelled_tokens(text);
          Case c{shape.name + " prefix run, " + (expected == text ? "kept" : "masked"), text, expected, {}};
          if (tail_name == "mix" && expected != text) c.secrets.push_back(tail.substr(0, 16));
          cases.push_back(std::move(c));
        }
      }
    }
  }
  return cases;
}

std::vector<Case> cookie_cases() {
  // The frameworks' own names; Flask's plain "session" is a cookie's name only in a cookie jar's
  // entry and a cookie file's line.
  const std::vector<std::string> names = {"sessionid",       "JSESSIONID",  "PHPSESSID",    "connect.sid",
                                          "ASP.NET_SessionId", "laravel_session", "_session_id", "rack.session",
                                          "ci_session",      "session"};
  const std::vector<std::string> values = {
      "q8w7e6r5t4y3u2i1o0pa9s8d7f6g5h4j",          // Django
      "9F8E7D6C5B4A39281706F5E4D3C2B1A0.node0",    // a servlet container, with its node
      "zq8w7e6r5t4yx3u2i1o0pa9s8d",                // PHP
      "s%3AZq8w7e6r5t4yX3u2.Ab9Cd8Ef7Gh6%2BIj5Kl4", // Express, signed
      "0000Zq8w7e6r5t4yX3u2i1o:-1",                // a session id with its clone's number
      "qwertyuiopasdfghjkl",                       // letters only, longer than a word
      "",
      "deleted",
      "invalid_or_expired",
      "not-a-session-value",
      "ab12cd",
  };
  // "N" the name, "V" the value.
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"cookie jar's entry", "  File \"app.py\", line 9: <Cookie N=V for example.com/>"},
      {"client's trace, quoted", "* Added cookie N=\"V\" for domain example.com, path /, expire 0"},
      {"cookie file", "example.com\tFALSE\t/\tFALSE\t0\tN\tV"},
      {"pairs after a status", "login answered 200, jar holds N=V; Path=/"},
      {"end of a sentence", "kept N=V."},
      {"JSON string", R"({"jar":"N=V","n":1})"},
      {"setting, colon", "cookies loaded: N: V"},
      {"JSON member", R"({"N": "V", "n": 1})"},
      {"setting, spaced equals", "N = V"},
  };
  const auto plainly_a_cookie = [](std::string_view layout_name) {
    return layout_name == "cookie jar's entry" || layout_name == "cookie file";
  };
  std::vector<Case> cases;
  for (const auto& name : names) {
    for (const auto& value : values) {
      for (const auto& [layout_name, layout] : layouts) {
        std::string text = layout;
        text.replace(text.find('N'), 1, name);
        const std::size_t at = text.find('V', text.find(name) + name.size());
        text.replace(at, 1, value);
        const bool masked = model_session_id(value) && (name != "session" || plainly_a_cookie(layout_name));
        Case c{std::string("session cookie") + (name == "session" ? " (Flask)" : "") + (masked ? ", masked" : ", kept"),
               text,
               masked ? replaced(text, at, at + value.size(), "[REDACTED:session-cookie]") : text, {}};
        if (masked) c.secrets.push_back(value);
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

std::vector<Case> signature_cases() {
  const std::string sig = "Zq8w7e6r5t4yX3u2i1o0pA%2Bs8d7f6%3D";
  const std::vector<std::vector<std::string>> orders = {
      {"sig=S", "sv=2022-11-02", "se=2027-01-01T00:00:00Z"},
      {"sv=2022-11-02", "ss=b", "sig=S", "sp=rl"},
      {"sv=2022-11-02", "srt=sco", "se=2027-01-01T00:00:00Z", "sig=S"},
  };
  const std::vector<std::pair<std::string, std::string>> layouts = {
      {"connection string", "AccountName=acct;SharedAccessSignature=P;EndpointSuffix=core.windows.net"},
      {"connection string, other case", "accountname=acct;sharedaccesssignature = P"},
      {"scheme and fields", "event hub answered: SharedAccessSignature P&skn=send"},
      {"quoted", R"(conn "SharedAccessSignature=P" refused)"},
  };
  std::vector<Case> cases;
  for (const auto& order : orders) {
    std::string fields;
    for (const auto& field : order) fields += (fields.empty() ? "" : "&") + field;
    for (const auto& [layout_name, layout] : layouts) {
      std::string text = layout;
      text.replace(text.find('P'), 1, fields);
      const std::size_t at = text.find("sig=S") + 4;
      text.replace(at, 1, sig);
      cases.push_back({"shared access signature", text, replaced(text, at, at + sig.size(), "[REDACTED:azure-sas]"),
                       {sig.substr(0, 20)}});
    }
  }
  // Without the key's name, a "sig=" is none of its.
  const std::string bare = "query sv=2022-11-02&sig=plain&sp=rl";
  cases.push_back({"shared access signature, kept", bare, bare, {}});
  return cases;
}

std::vector<Case> encrypted_token_cases() {
  const std::string header = "eyJhbGciOiJSU0EtT0FFUCIsImVuYyI6IkEyNTZHQ00ifQ";
  const std::vector<std::string> tokens = {
      header + ".Kq2Zt9Lm4Np7Rs1V.Iv3u2i1o0pAb.Ct9Zq8w7e6r5t4y3u2i.Tg8w7e6r5t4y",
      header + "..Iv3u2i1o0pAb.Ct9Zq8w7e6r5t4y3u2i.Tg8w7e6r5t4y",  // a directly shared key
  };
  std::vector<Case> cases;
  for (const auto& token : tokens) {
    for (const std::string place : {"token T rejected", R"({"jwe":"T"})", "see T."}) {
      const std::size_t at = place.find('T');
      const std::string text = place.substr(0, at) + token + place.substr(at + 1);
      cases.push_back({"encrypted token", text, replaced(text, at, at + token.size(), "[REDACTED:jwe]"),
                       {"Ct9Zq8w7e6r5t4y3u2i", "Tg8w7e6r5t4y"}});
    }
  }
  return cases;
}

bool in_base64url(char c) { return is_word(c) || c == '-'; }

// The model of a token of two parts and an empty signature at `at` (its header's run after "eyJ"
// of 16 characters or more, a dot, its claims' "eyJ" and 7 or more, the trailing dot ending the
// word): where it ends, its dot included; npos where none begins.
std::size_t unsigned_token_end(std::string_view text, std::size_t at) {
  constexpr auto npos = std::string_view::npos;
  if (at > 0 && is_word(text[at - 1])) return npos;
  std::size_t end = at;
  for (const std::size_t shortest : {16u, 7u}) {
    if (!text.substr(end).starts_with("eyJ")) return npos;
    const std::size_t run = end + 3;
    end = run;
    while (end < text.size() && in_base64url(text[end])) ++end;
    if (end - run < shortest || end == text.size() || text[end] != '.') return npos;
    ++end;
  }
  return end < text.size() && in_base64url(text[end]) ? npos : end;
}

// The model of a bare query's shared access signature: whether the text holds a "sig=" (not the
// end of a longer name) whose value
// is 40 characters of Base64 or more (a percent-encoded mark one of them, up to its padding) in a
// query (a run without blanks, quotes, ";" or markup) that holds a version's field, "sv=" and a
// date.
bool holds_bare_signature(std::string_view text) {
  const auto ends_query = [](char c) { return std::string_view(" \t\r\n;\"'<>\\").find(c) != std::string_view::npos; };
  for (std::size_t sig = text.find("sig="); sig != std::string_view::npos; sig = text.find("sig=", sig + 1)) {
    if (sig > 0 && (is_word(text[sig - 1]) || std::string_view(".%-").find(text[sig - 1]) != std::string_view::npos)) continue;
    std::size_t begin = sig;
    while (begin > 0 && !ends_query(text[begin - 1])) --begin;
    std::size_t end = sig;
    while (end < text.size() && !ends_query(text[end])) ++end;
    std::size_t units = 0;
    for (std::size_t i = sig + 4; i < end && text[i] != '&' && text[i] != '='; ++i) {
      if (text.substr(i, 3) == "%3D") break;
      if (!is_letter(text[i]) && !(text[i] >= '0' && text[i] <= '9') && text[i] != '+' && text[i] != '/' && text[i] != '%') break;
      if (text[i] == '%') i += 2;
      ++units;
    }
    if (units < 40) continue;
    const std::string_view query = text.substr(begin, end - begin);
    for (std::size_t field = 0; field <= query.size();) {
      std::size_t next = query.find('&', field);
      if (next == std::string_view::npos) next = query.size();
      std::string_view f = query.substr(field, next - field);
      if (!f.empty() && (f.front() == '?' || f.front() == '(')) f.remove_prefix(1);
      while (!f.empty() && std::string_view(".,:!?)]}").find(f.back()) != std::string_view::npos) f.remove_suffix(1);
      const auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i) {
          if (i >= f.size() || f[i] < '0' || f[i] > '9') return false;
        }
        return true;
      };
      if (f.size() == 13 && f.starts_with("sv=") && digits(3, 4) && f[7] == '-' && digits(8, 2) && f[10] == '-' &&
          digits(11, 2)) {
        return true;
      }
      field = next + 1;
    }
  }
  return false;
}

// A token written with its two first parts and an empty signature ("eyJ….eyJ…." and its trailing
// dot), beside a signed one: the header's run (after its "eyJ") from one short of the shortest
// header's 16 characters, the claims' run from one short of the shortest claims' 7, in each
// place a word stands in, the trailing dot before a blank, a mark, the text's end or more of the
// alphabet (then it is a signed token). The model: a signed token goes whole; an unsigned one
// goes with its dot when both runs are long enough and the dot ends the word.
std::vector<Case> unsigned_token_cases() {
  const std::string mix = "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1M";
  const std::vector<std::pair<std::string, std::string>> places = {
      {"sentence", "server took T retrying"}, {"sentence's end", "server took T"}, {"JSON string", R"({"t":"T","n":1})"},
      {"after a member's dot", "self.T()"}, {"glued behind a name", "cache_T here"}, {"brackets", "(T)"},
      {"then a word", "got Tnext"},
  };
  std::vector<Case> cases;
  for (const std::size_t header : {15u, 16u, 30u}) {
    for (const std::size_t claims : {6u, 7u, 40u}) {
      const std::string token = "eyJ" + cycled(mix, header) + ".eyJ" + cycled(mix.substr(7), claims) + ".";
      for (const auto& [place_name, place] : places) {
        const std::size_t at = place.find('T');
        const std::string text = place.substr(0, at) + token + place.substr(at + 1);
        const bool glued = at > 0 && is_word(text[at - 1]);
        const std::size_t end = at + token.size();
        const bool signed_token = end < text.size() && is_word(text[end]);
        std::size_t masked_end = std::string::npos;
        if (!glued && signed_token) {
          masked_end = end;
          while (masked_end < text.size() && (is_word(text[masked_end]) || text[masked_end] == '-')) ++masked_end;
        } else {
          masked_end = unsigned_token_end(text, at);
        }
        const bool masked = masked_end != std::string::npos;
        Case c{std::string(signed_token ? "signed token" : "unsigned token") + (masked ? ", masked" : ", kept"), text,
               masked ? replaced(text, at, masked_end, "[REDACTED:jwt]") : text, {}};
        if (masked) c.secrets.push_back(cycled(mix.substr(7), claims).substr(0, 7));
        cases.push_back(std::move(c));
      }
    }
  }
  return cases;
}

// A shared access signature written as a bare query, no key's name before it: the service
// version's field ("sv=" and a date) before or after the signature, other fields between them or
// around them, the signature from one short of the shortest taken (40 characters of Base64, its
// marks percent-encoded or not) to a real one's 44 with its padding, and without its version
// (none, or one that is no date), the query ending a sentence or standing in brackets or a list.
// The model: the signature goes when it is long enough and the query holds a version's field, at
// most 16 fields away (a sentence's marks after the query are none of its); every other field stays.
std::vector<Case> bare_signature_cases() {
  const std::vector<std::pair<std::string, std::string>> signatures = {
      {"39, one short", "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1"},
      {"40", "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1M"},
      {"44 with padding", "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq+W/="},
      {"44 percent-encoded", "Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq%2BW%2F%3D"},
      {"empty", ""},
      {"a word", "plain"},
  };
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"dated", "sv=2021-08-06"}, {"undated", "sv=1"}, {"none", ""}};
  const std::vector<std::string> others = {"ss=b", "srt=sco", "sp=rwdlac", "se=2027-01-01T00:00:00Z", "spr=https"};
  const std::vector<std::pair<std::string, std::string>> places = {
      {"sentence", "SAS made: Q"}, {"JSON string", R"({"sas":"Q","n":1})"}, {"after a question mark", "use ?Q then"},
      {"quoted", "token 'Q' issued"}, {"sentence's full stop", "SAS made: Q."}, {"in a list", "made Q, then"},
      {"in brackets", "token (Q) issued"}};
  std::vector<Case> cases;
  for (const auto& [sig_name, sig] : signatures) {
    for (const auto& [version_name, version] : versions) {
      // The signature's place among the fields: first, after the version, last; or first with
      // the version last.
      for (const int order : {0, 1, 2, 3}) {
        std::vector<std::string> fields;
        if (order == 0 || order == 3) fields.push_back("sig=" + sig);
        if (!version.empty() && order != 3) fields.push_back(version);
        if (order == 1) fields.push_back("sig=" + sig);
        fields.insert(fields.end(), others.begin(), others.end());
        if (order == 2) fields.push_back("sig=" + sig);
        if (!version.empty() && order == 3) fields.push_back(version);
        std::string query;
        for (const auto& field : fields) query += (query.empty() ? "" : "&") + field;
        for (const auto& [place_name, place] : places) {
          const std::size_t q = place.find('Q');
          const std::string text = place.substr(0, q) + query + place.substr(q + 1);
          const bool masked = holds_bare_signature(text);
          const std::size_t at = text.find("sig=") + 4;
          Case c{std::string("bare signature") + (masked ? ", masked" : ", kept"), text,
                 masked ? replaced(text, at, at + sig.size(), "[REDACTED:azure-sas]") : text, {}};
          if (masked) c.secrets.push_back(sig.substr(0, 20));
          cases.push_back(std::move(c));
        }
      }
    }
  }
  return cases;
}

std::string leaked_piece(std::string_view out, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (std::size_t at = 0; at + 5 <= secret.size(); ++at) {
      if (out.find(secret.substr(at, 5)) != std::string_view::npos) return secret.substr(at, 5);
    }
  }
  return {};
}

TEST(StandaloneTokens, EveryShapeComesOutAsItsModelSaysOnEveryPath) {
  std::vector<Case> cases;
  for (auto* generate : {&token_cases, &prefix_run_cases, &cookie_cases, &signature_cases, &encrypted_token_cases,
                         &unsigned_token_cases, &bare_signature_cases}) {
    for (Case& c : generate()) cases.push_back(std::move(c));
  }
  // group -> path -> (sound, all)
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  std::size_t failures = 0;
  const auto judge = [&](const Case& c, const std::string& path, const std::string& out, bool sound) {
    auto& cell = matrix[c.group][path];
    ++cell.second;
    sound = sound && leaked_piece(out, c.secrets).empty();
    if (sound) {
      ++cell.first;
    } else if (++failures <= 20) {
      ADD_FAILURE() << path << " / " << c.group << ":\n  text:     " << c.text << "\n  expected: " << c.expected
                    << "\n  out:      " << out;
    }
  };
  std::size_t splits = 0;
  for (const Case& c : cases) {
    splits += c.text.size();
    const std::string whole = redact_secrets(c.text);
    judge(c, "whole text", whole, whole == c.expected);
    // A report redacts the log lines it quotes again: a label stays as it is.
    const std::string again = redact_secrets(whole);
    judge(c, "second pass", again, again == whole);
    {
      ChainedLog log;
      spdlog::warn("{}", c.text);
      const std::string out = log.text();
      judge(c, "log chain", out, out == c.expected + "\n");
    }
    const std::string relay = relayed(c.text + "\n");
    judge(c, "error-stream relay", relay, relay == "[mcp-stderr:s] " + c.expected + "\n");
    std::size_t sound_splits = 0;
    std::string wrong;
    for (std::size_t split = 0; split < c.text.size(); ++split) {
      const std::string out = by_lines(c.text, split);
      if (out == c.expected + "\n") {
        ++sound_splits;
      } else if (wrong.empty()) {
        wrong = out;
      }
    }
    judge(c, "line reader, every split", wrong, sound_splits == c.text.size());
  }
  std::printf("%zu texts x 5 paths (the line reader at every split of each: %zu reads):\n", cases.size(), splits);
  for (const auto& [group, paths] : matrix) {
    std::printf("  %-34s", group.c_str());
    for (const auto& [path, cell] : paths) std::printf("  %s %zu/%zu", path.c_str(), cell.first, cell.second);
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
  // The model sees both sides of every group it generates.
  for (const Shape& shape : shapes()) {
    EXPECT_TRUE(matrix.count(shape.name + ", masked") && matrix.count(shape.name + ", kept")) << shape.name;
  }
}

// Ordinary texts that hold a form's prefix or name in words, names and flags: the model sees no
// token in any, and each comes out as written on every path (the whole text's redaction, the
// process log's chain, the error-stream relay, the line reader at every split).
TEST(StandaloneTokens, OrdinaryTextsHoldingAPrefixKeepTheirWords) {
  const std::vector<std::string> texts = {
      "loaded hf_foo from the cache",
      "self.hf_model = AutoModel.from_pretrained(name)",
      "HF_HOME=/data/hf_cache hf_transfer enabled",
      "pip install xai-sdk; import xai_sdk",
      "task-sk-1234 failed; see sk-learn and scikit-learn",
      "pip install sk-learn-intelex-compat-layer",
      "a gsk_ prefix marks a Groq key; gsk_test is a fixture",
      "glpat- tokens expire; glpat-xxxxxxxxxxxxxxxxxxxx is a placeholder",
      "ya29.tokens are short-lived; ya29.a0 was cut",
      "set sessionid= on logout; sessionid=deleted; Max-Age=0",
      "JSESSIONID=expired PHPSESSID=none connect.sid=invalid_or_expired",
      "sessionid is missing from the request",
      "mcp_session_id=q8w7e6r5t4y3u2i1o0pa9s8d7f6g5h4j session_count=3 user_session_id=9F8E7D6C5B4A3928",
      "session=q8w7e6r5t4y3u2i1o0pa9s8d opened; session: 9F8E7D6C5B4A3928 resumed",
      "session_id: 9F8E7D6C5B4A3928 closed after 30s",
      "the SharedAccessSignature field is empty; sig=abc stays",
      "eyJ is where a token begins: eyJhbGc.x.y.z",
      // Near-misses of a GitLab deploy or runner token, an organisation's token, a refresh token,
      // an unsigned token and a bare query's signature.
      "gldt- and glrt- prefixes; gldt-xxxxxxxxxxxxxxxxxxxx and glrt-RUNNERTOKENPLACEHOLDER",
      "api_org_name=acme api_org_id=42 self.api_org_settings",
      "ratio 1//2 of 7//3; x = 10//0; 1//0 is a ZeroDivisionError",
      "GET https://cdn.example.com/v1//0abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ/x 404",
      "copied to file:///1//0Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq-Wn_Bv",
      "1//0qwertyuiopasdfghjklzxcvbnmqwertyuiopasdfghjkl is a long word",
      "eyJ begins a header: eyJhbGciOiJub25lIn0.eyJ. was cut; eyJ.eyJ. too",
      "a header alone: eyJhbGciOiJub25lIn0. then eyJhbG.eyJzdWI.",
      "query sv=1&sig= sent; sv=2021-08-06&sig=&sp=r; sv=2021-08-06&sig=short",
      "sig=Zq8w7e6r5t4yX3u2i1o0pA9s8d7f6g5h4j3k2l1Mq%2BWn%3D alone, no version",
  };
  std::map<std::string, std::pair<std::size_t, std::size_t>> matrix;  // path -> (kept, all)
  for (const auto& text : texts) {
    for (const Shape& shape : shapes()) {
      for (std::size_t at = text.find(shape.prefix); at != std::string::npos; at = text.find(shape.prefix, at + 1)) {
        ASSERT_EQ(token_end(shape, text, at), std::string::npos) << "the model sees a token in: " << text;
      }
    }
    for (std::size_t at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
      ASSERT_EQ(unsigned_token_end(text, at), std::string::npos) << "the model sees a token in: " << text;
    }
    ASSERT_FALSE(holds_bare_signature(text)) << "the model sees a signature in: " << text;
    const auto judge = [&](const std::string& path, const std::string& out, const std::string& expected) {
      auto& cell = matrix[path];
      ++cell.second;
      if (out == expected) {
        ++cell.first;
      } else {
        ADD_FAILURE() << path << ": " << text << "\n  -> " << out;
      }
    };
    judge("whole text", redact_secrets(text), text);
    {
      ChainedLog log;
      spdlog::warn("{}", text);
      judge("log chain", log.text(), text + "\n");
    }
    judge("error-stream relay", relayed(text + "\n"), "[mcp-stderr:s] " + text + "\n");
    for (std::size_t split = 0; split < text.size(); ++split) judge("line reader, every split", by_lines(text, split), text + "\n");
  }
  std::printf("  %zu ordinary texts kept as written:\n", texts.size());
  for (const auto& [path, cell] : matrix) std::printf("    %-26s %zu/%zu\n", path.c_str(), cell.first, cell.second);
}

// A secret-named key with a character drawn as nothing inside its name (a soft hyphen, a zero-width
// space or joiner, a word joiner, a byte order mark, a variation selector, a tag character, a
// direction control) at every position of the name, written raw or, inside a JSON string, as
// JSON's "\uXXXX" (a surrogate pair past the first plane), in each layout a field is written in; beside names that are no secret's
// with the same characters in them. Through every path (the whole text's redaction and a second
// pass, the process log's chain, the error-stream relay, the line reader at every split). The
// model folds the invisible character out of the name and asks whether the name is one of the
// secret names it was built from: a secret's value loses every piece of 5 bytes and its name
// stays byte for byte as written; any other text comes out as written.
TEST(SecretNames, AnInvisibleCharacterInsideANameLeavesItSecretOnEveryPath) {
  const std::vector<std::string> secret_names = {"password", "passphrase", "api_key", "client_secret", "DB_PASSWORD"};
  const std::vector<std::string> other_names = {"username", "passport", "hostname", "keyboard"};
  // (name, its UTF-8, JSON's escape of it)
  const std::vector<std::tuple<std::string, std::string, std::string>> invisibles = {
      {"U+00AD soft hyphen", "\xC2\xAD", "\\u00ad"},         {"U+200B zero-width space", "\xE2\x80\x8B", "\\u200B"},
      {"U+200C zero-width non-joiner", "\xE2\x80\x8C", "\\u200c"}, {"U+200D zero-width joiner", "\xE2\x80\x8D", "\\u200d"},
      {"U+2060 word joiner", "\xE2\x81\xA0", "\\u2060"},      {"U+FEFF byte order mark", "\xEF\xBB\xBF", "\\ufeff"},
      {"U+034F grapheme joiner", "\xCD\x8F", "\\u034f"},      {"U+180E vowel separator", "\xE1\xA0\x8E", "\\u180e"},
      {"U+202E direction override", "\xE2\x80\xAE", "\\u202e"}, {"U+FE0F variation selector", "\xEF\xB8\x8F", "\\ufe0f"},
      {"U+E0041 tag letter", "\xF3\xA0\x81\x81", "\\udb40\\udc41"},
  };
  const std::string value = "Zq8w7e6r5t4y";
  // "N" the name, "V" the value; whether the layout is a JSON string (where an escape may stand).
  const std::vector<std::pair<std::string, bool>> layouts = {
      {"N=V", false}, {"N = V", false}, {"N: V", false}, {"cfg N=\"V\" loaded", false},
      {R"({"N": "V", "n": 1})", false}, {R"({"log":"N=V"})", true}, {R"({"N":"V"})", true},
      // The value on the lines below the key (YAML's).
      {"N:\n  V\nnext: 1", false}, {"N: |\n  V\nnext: 1", false}, {R"({"log":"N:\n  V\nnext: 1"})", true},
      // A quoted scalar and a flow over lines, the value on the second.
      {"N: \"a b\n  V\"\nnext: 1", false}, {"N: [a,\n  V]\nnext: 1", false},
  };
  // A name whose last word, after the invisible character, is "password" alone is read there by
  // the password's own form too, which writes its label over that word and the value: the rest
  // of the name stays as written. (U+180E, a blank in Unicode's older tables, is a blank to the
  // matcher: after the word, it is a blank before the separator.)
  const auto name_kept = [&](std::string name, const std::string& out) {
    if (out.find(name) != std::string::npos) return true;
    if (name.ends_with("\xE1\xA0\x8E")) name.resize(name.size() - 3);
    std::size_t word = name.size();
    while (word > 0 && std::isalpha(static_cast<unsigned char>(name[word - 1]))) --word;
    std::string last = name.substr(word);
    for (char& ch : last) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool after_invisible = word > 0 && static_cast<unsigned char>(name[word - 1]) >= 0x80;
    return last == "password" && (word == 0 || after_invisible) &&
           out.find(name.substr(0, word) + "[REDACTED:password]") != std::string::npos;
  };
  struct Named {
    std::string row;
    std::string text;
    std::string name;  // as written
    std::string decoded;  // with JSON's escape decoded (a JSON string whose lines are read decoded is written so)
    bool secret;
    std::string bare;  // the name without the invisible character
    std::size_t at;    // where the character stands in it
  };
  std::vector<Named> cases;
  for (const bool secret : {true, false}) {
    for (const std::string& name : secret ? secret_names : other_names) {
      for (const auto& [char_name, raw, escaped] : invisibles) {
        for (std::size_t at = 0; at <= name.size(); ++at) {
          for (const auto& [layout, json] : layouts) {
            for (const bool escape : {false, true}) {
              if (escape && (!json || escaped.empty())) continue;
              const std::string written = name.substr(0, at) + (escape ? escaped : raw) + name.substr(at);
              std::string text = layout;
              text.replace(text.find('N'), 1, written);
              text.replace(text.find('V', text.find(written) + written.size()), 1, value);
              cases.push_back({std::string(secret ? "secret name" : "other name") + (escape ? ", escaped" : ", raw") +
                                   (secret ? ", masked" : ", kept"),
                               text, written, name.substr(0, at) + raw + name.substr(at), secret, name, at});
            }
          }
        }
      }
    }
  }
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  std::size_t failures = 0;
  const auto judge = [&](const Named& c, const std::string& path, const std::string& out, const std::string& before,
                         const std::string& after) {
    auto& cell = matrix[c.row][path];
    ++cell.second;
    const bool sound = c.secret ? leaked_piece(out, {value}).empty() && (name_kept(c.name, out) || name_kept(c.decoded, out))
                                : out == before + c.text + after;
    if (sound) {
      ++cell.first;
    } else if (++failures <= 20) {
      ADD_FAILURE() << path << " / " << c.row << ":\n  text: " << c.text << "\n  out:  " << out;
    }
  };
  for (const Named& c : cases) {
    const std::string whole = redact_secrets(c.text);
    judge(c, "whole text", whole, "", "");
    judge(c, "second pass", redact_secrets(whole), "", "");
    {
      ChainedLog log;
      spdlog::warn("{}", c.text);
      judge(c, "log chain", log.text(), "", "\n");
    }
    // The relay (a pipe and a runtime per text) reads each character and layout with the
    // character first, in the middle and last in the name.
    // (The relay tags each line: a text over lines is read by the line reader below.)
    if ((c.at == 0 || c.at == c.bare.size() / 2 || c.at == c.bare.size()) && c.text.find('\n') == std::string::npos) {
      judge(c, "error-stream relay", relayed(c.text + "\n"), "[mcp-stderr:s] ", "\n");
    }
    for (std::size_t split = 0; split < c.text.size(); ++split) judge(c, "line reader, every split", by_lines(c.text, split), "", "\n");
  }
  std::printf("%zu names x %zu invisible characters x every position x %zu layouts: %zu texts\n",
              secret_names.size() + other_names.size(), invisibles.size(), layouts.size(), cases.size());
  for (const auto& [row, paths] : matrix) {
    std::printf("  %-32s", row.c_str());
    for (const auto& [path, cell] : paths) std::printf("  %s %zu/%zu", path.c_str(), cell.first, cell.second);
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
}

// The report texts' redaction as the program installs it once error capture runs.
std::string installed_report_redaction(std::string_view text) {
  return redact_text(redact_report_text(redact_outgoing_text(text)));
}

// A bearer or basic header, or a provider's answer quoting the key it refused, with the credential
// (or a line of prose) on the next line, the break
// written raw, escaped as a JSON string escapes it, escaped twice (a string written in one), or
// as an escaped line separator; the header bare or inside a JSON "log" string; through the whole
// text's redaction, a part's, a report's default redaction (whole and cut short) and the one
// installed once error capture runs, the process log's chain, the error-stream relay and the line reader at every split. The model: a next line whose first word reads as a credential (8 characters or
// more with a digit, a capital after its first letter or a symbol of a token's alphabet) is
// masked, no piece of 5 bytes of it in any output; prose keeps its words (but for a first word
// glued to the scheme by a break read as none); no label is broken (as many "[" as "]"). The
// matrix is printed.
TEST(StandaloneTokens, AHeaderCredentialOnTheNextLineIsMaskedRawOrEscapedAndProseStays) {
  const std::vector<std::pair<std::string, std::string>> schemes = {
      {"Authorization: Bearer", "Zq8w7e6r5t4yX3u2i1o0"},
      {"Authorization: Basic", "dXNlcjpaOHc3ZTZyNXQ0"},
      {"Incorrect API key provided:", "Zq8w7e6r5t4yX3u2i1o0"}};
  const std::vector<std::pair<std::string, std::string>> breaks = {
      {"raw LF", "\n"}, {"raw CRLF", "\r\n"}, {"escaped LF", "\\n"}, {"escaped CRLF", "\\r\\n"},
      {"escaped twice", "\\\\n"}, {"escaped separator", "\\u2028"}};
  const std::vector<std::string> proses = {"The next line is prose", "(see the dashboard)"};
  std::map<std::string, std::map<std::string, std::pair<std::size_t, std::size_t>>> matrix;
  std::size_t failures = 0;
  for (const auto& [scheme, credential] : schemes) {
    for (const auto& [break_name, line_break] : breaks) {
      for (const bool in_json : {false, true}) {
        std::vector<std::string> nexts = proses;
        nexts.insert(nexts.begin(), credential);
        for (const std::string& next : nexts) {
          const std::string header = scheme + line_break + next;
          const std::string text = in_json ? R"({"log":")" + header + R"(","n":1})" : header;
          const std::string first_word = next.substr(0, next.find(' '));
          const bool masked = reader_paths::model_reads_as_credential(first_word);
          const std::string row = scheme + ", " + break_name + (in_json ? ", JSON string" : ", bare") +
                                  (masked ? ", credential" : ", prose");
          const auto judge = [&](const std::string& path, const std::string& out, std::size_t cut = 0) {
            const std::string kept = in_json ? next : next.substr(0, next.size() - cut);
            auto& cell = matrix[row][path];
            ++cell.second;
            bool sound = std::count(out.begin(), out.end(), '[') == std::count(out.begin(), out.end(), ']');
            if (masked) {
              sound = sound && leaked_piece(out, {credential}).empty();
            } else {
              // Where the break is read as none (a backslash outside a string, one escaped twice, a
              // separator's escape), the scheme word and the first word are one header value,
              // masked whole: the words after it stay.
              const bool read_as_break = line_break.front() != '\\' || (in_json && line_break.find("\\\\") == std::string::npos && line_break != "\\u2028");
              sound = sound && out.find(read_as_break ? kept : kept.substr(kept.find(' '))) != std::string::npos;
            }
            if (sound) {
              ++cell.first;
            } else if (++failures <= 20) {
              ADD_FAILURE() << row << " / " << path << ":\n  text: " << text << "\n  out:  " << out;
            }
          };
          judge("whole text", redact_secrets(text));
          judge("part", redact_secrets_in_part(text));
          // A report's text, whole or cut short: by its default redaction (the field redaction,
          // the report's passes, then the refused key's form: a header's field is read there
          // before any form), and by the one installed once error capture runs.
          judge("report text", redact_for_report(text));
          judge("report text, cut 4 bytes short", redact_for_report(text.substr(0, text.size() - 4)), 4);
          judge("report text, capture running", installed_report_redaction(text));
          {
            ChainedLog log;
            spdlog::warn("{}", text);
            judge("log chain", log.text());
          }
          judge("error-stream relay", relayed(text + "\n"));
          for (std::size_t split = 0; split < text.size(); ++split) judge("line reader, every split", by_lines(text, split));
        }
      }
    }
  }
  for (const auto& [row, paths] : matrix) {
    std::printf("  %-48s", row.c_str());
    for (const auto& [path, cell] : paths) std::printf("  %s %zu/%zu", path.c_str(), cell.first, cell.second);
    std::printf("\n");
  }
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace vellumo::core::logging
