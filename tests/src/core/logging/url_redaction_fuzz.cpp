// Arbitrary text to the URL and field redaction. It never crashes and stays within a bounded
// size; the log sink's cheap test never misses a text that the redaction would change; a URL the
// reader takes is written the same when it passes again; a password and a query value planted
// around the text, behind any of the schemes' spellings, never come out; and a spelling of the
// generated table (scheme, typo or none; user, `DOMAIN\user` included; a password holding any
// reserved character raw or encoded; plain, quoted, JSON-escaped or nested) with the text for its
// host, and a secret-named field beside the text, lose every planted marker on every path; and a
// secret planted before the text in an array under a secret key, escaped at any depth into the
// strings of structures around it, never survives the field redaction nor the whole outward
// redaction (URLs and user-infos first). A URL percent-encoded whole, with its marks as HTML
// entities, or its target alone, loses the planted password and query value as the plain one does,
// and so does one percent-encoded two to eighteen times over, or encoded level after level with
// entities, "%XX" and levels encoded whole in turn; a target whose path holds "://" loses its
// signature. A YAML value behind a tag or an anchor or under an aliased anchor, and a login file's
// password, lose their planted secret; a part of a text read apart from the rest loses the value
// under any anchor.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/url/url.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/handled_report.h"
#include "src/core/logging/log_redaction.h"
#include "src/core/logging/url_redaction.h"
#include "tests/src/core/logging/secret_spellings.h"

using namespace vellumo::core::logging;

namespace {

constexpr std::string_view kPrefixes[] = {"http:",     "http://",      "HTTPS:\\\\",  "https:\\/\\/",
                                          "ws:///",    "kestrines://", "socks5://",   "ftp:/",
                                          "Http:\\/"};

bool ends_free_text_url(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Every byte as "%XX": a level encoded whole.
std::string percent_whole(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    ((out += '%') += kHex[byte >> 4]) += kHex[byte & 15];
  }
  return out;
}

// Every byte but a letter, a digit and "-._~" as a numeric entity ("&" and "%" included).
std::string entities_of_every_mark(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, c) : "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
  }
  return out;
}

void check_planted(std::string_view text, std::string_view prefix) {
  if (text.find("SECRET") != std::string_view::npos) return;
  const std::string url = std::string(prefix) + "user:PWSECRET@" + std::string(text) + "?k=QSECRET";
  const std::string logged = url_for_log(url);
  if (logged.find("PWSECRET") != std::string::npos || logged.find("QSECRET") != std::string::npos) std::abort();
  for (char c : text) {
    if (ends_free_text_url(c)) return;  // the URL of a free text ends there
  }
  const std::string line = redact_urls("at " + url + " now");
  if (line.find("PWSECRET") != std::string::npos || line.find("QSECRET") != std::string::npos) std::abort();
  // The same URL percent-encoded whole as a field's value, its marks written as HTML entities,
  // and a request target (the text as its path) written without scheme and host.
  namespace table = vellumo::tests::secret_spellings;
  if (text.find_first_of("%&\\?#") != std::string_view::npos) return;
  const std::string written[] = {"redirect=" + table::percent_encoded(url) + "&b=1", "<a href=\"" + table::entity_encoded(url) + "\">",
                                 "GET /" + std::string(text) + "?sig=QSECRET HTTP/1.1"};
  for (const auto& form : written) {
    const std::string out = redact_secrets(form);
    if (out.find("PWSECRET") != std::string::npos || out.find("QSECRET") != std::string::npos) std::abort();
  }
  // Percent-encoded two to eighteen times over (past the levels read, masked), and encoded level
  // after level in the writing the text's first byte picks: a level encoded whole, entities and
  // "%XX" alternating, a "%" written as an entity, an entity percent-encoded.
  std::string encoded = table::percent_encoded(url);
  for (int level = 2; level <= 18; ++level) {
    encoded = table::percent_encoded(encoded);
    const std::string out = redact_secrets("redirect=" + encoded + "&b=1");
    if (out.find("PWSECRET") != std::string::npos || out.find("QSECRET") != std::string::npos) std::abort();
  }
  const unsigned pick = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  std::string mixed = url;
  for (unsigned level = 0; level < 2 + pick % 5 && mixed.size() < 65536; ++level) {
    switch ((pick / 5 + level) % 3) {
      case 0: mixed = table::percent_encoded(mixed); break;
      case 1: mixed = entities_of_every_mark(mixed); break;
      default: mixed = percent_whole(mixed); break;
    }
    const std::string out = redact_secrets("at " + mixed + " now");
    if (out.find("PWSECRET") != std::string::npos || out.find("QSECRET") != std::string::npos) std::abort();
  }
  // A request target whose path holds a scheme's slashes after no scheme.
  const std::string target = redact_secrets("GET /://" + std::string(text) + "?sig=QSECRET HTTP/1.1");
  if (target.find("QSECRET") != std::string::npos) std::abort();
}

// The text's first line beside a YAML value behind a tag or an anchor, or under an anchor an
// alias under a secret key names, and beside a login file's password (a "machine" and a
// "default" entry, the text after the password's first bytes or on the line before): the
// planted secrets never come out.
void check_value_spellings(std::string_view text) {
  if (text.find('z') != std::string_view::npos) return;
  const std::string line(text.substr(0, text.find_first_of("\r\n")));
  const std::string whole(text);
  const std::string texts[] = {
      "config:\n  password: !!str |\n    zy1q" + line + "\n\n    zy2q\n  user: app\n",
      "token: &t !vault >-\n  zy3q" + line + "\nuser: app\n",
      "shared: &k zy4q" + line + "\nother: 1\napi_key: *k\n",
      "shared: &k |\n  zy5q" + line + "\npassword: *k\n",
      "machine h.example.com login a password zy6q" + line + "\n",
      whole + "\ndefault login a password \"zy7q" + line + "\"\n",
  };
  for (const auto& written : texts) {
    const std::string out = redact_secrets(written);
    for (const std::string_view secret : {"zy1q", "zy2q", "zy3q", "zy4q", "zy5q", "zy6q", "zy7q"}) {
      if (out.find(secret) != std::string::npos) std::abort();
    }
  }
  // A part read apart from the rest (a stream's line): the value under any anchor is masked,
  // whatever the text around it, and the masking never grows the text past its labels.
  const std::string parts[] = {"common: &k zy8q" + line + "\n", "values:\n  - &k 'zy8q''" + line + "'\n",
                               "keys: &k\n  user: zy8q" + line + "\n"};
  for (const auto& part : parts) {
    const std::string out = redact_secrets_in_part(part);
    if (out.find("zy8q") != std::string::npos) std::abort();
  }
  const std::string masked = mask_anchored_values(text);
  if (masked.size() > 11 * text.size() + 16) std::abort();
  if (text.find('&') == std::string_view::npos && masked != text) std::abort();
}

bool leaks(const std::string& out, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (!secret.empty() && out.find(secret) != std::string::npos) return true;
  }
  return false;
}

// Every path a text takes out of the process.
void check_paths(const std::string& text, const std::vector<std::string>& secrets) {
  if (leaks(redact_outgoing_text(text), secrets)) std::abort();
  if (leaks(redact_text(text), secrets)) std::abort();
  if (leaks(redact_for_report(text), secrets)) std::abort();
  if (!may_need_redaction(text) && redact_outgoing_text(text) != text) std::abort();
}

void check_spelling(std::string_view choice, std::string_view text) {
  namespace table = vellumo::tests::secret_spellings;
  if (text.find('z') != std::string_view::npos) return;  // the markers begin with "z"
  bool host_safe = !text.empty();
  for (char c : text) {
    if (ends_free_text_url(c)) host_safe = false;
  }
  const auto pick = [&](std::size_t at, std::size_t count) {
    return static_cast<unsigned char>(choice[at]) % count;
  };
  const auto row = table::make_spelling(
      0, pick(0, table::scheme_forms().size()), pick(1, table::user_forms().size()),
      pick(2, table::password_separators().size()), pick(3, table::wrap_forms().size()), (choice[4] & 1) != 0,
      (choice[4] & 2) != 0, host_safe ? std::string(text) : "127.0.0.1:9", "[::1]:9");
  if (leaks(url_for_log(row.url), row.secrets)) std::abort();
  if (leaks(proxy_for_log(row.proxy), row.secrets)) std::abort();
  // The text around the spelling, a word apart.
  check_paths(std::string(text) + " " + row.written + " " + std::string(text), row.secrets);
  const auto fields = table::secret_fields("f");
  const auto& field = fields[pick(5, fields.size())];
  check_paths(std::string(text) + " " + field.written + " " + std::string(text), {field.secret});
  // A JSON-lines record: a member named for a secret, and one holding the spelling.
  nlohmann::json record = {{"msg", row.written}, {"api_key", std::string(text) + "zk0q"}};
  const std::string line = redact_jsonl_line(record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::vector<std::string> all = row.secrets;
  all.push_back("zk0q");
  if (leaks(line, all)) std::abort();
}

// The text inside an array under a secret key, that record escaped into the strings of the
// structures around it (values of keys that name nothing, or keys of structures under secret
// keys, each one a walk reads as a string's text): the planted secret before the text never
// survives, however deep.
// A text as JSON writes it inside a string: quotes, backslashes and controls escaped.
std::string json_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      (out += '\\') += c;
    } else if (byte < 0x20) {
      ((out += "\\u00") += kHex[byte >> 4]) += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

void check_nested(std::string_view choice, std::string_view text) {
  if (text.find('z') != std::string_view::npos) return;
  const auto quoted = [](const std::string& record) { return "\"" + json_escaped(record) + "\""; };
  std::string record = "{\"password\": [\"zn0q" + json_escaped(text) + "\"]}";
  const std::size_t depth = static_cast<unsigned char>(choice[5]) % (text.size() <= 64 ? 10 : 3);
  const bool secret_keys = (choice[4] & 4) != 0;
  for (std::size_t level = 0; level < depth; ++level) {
    record = secret_keys ? "{\"token\": {" + quoted(record) + ": 1}}" : "{\"a\": " + quoted(record) + "}";
  }
  if (leaks(redact_secret_fields(record), {"zn0q"})) std::abort();
  // The whole outward redaction too: the URLs and user-infos it rewrites first never change how
  // deep a quote after them is escaped.
  if (leaks(redact_secrets(record), {"zn0q"})) std::abort();
  if (leaks(redact_outgoing_text(record), {"zn0q"})) std::abort();
  if (leaks(redact_jsonl_line(record), {"zn0q"})) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string redacted = redact_urls(input);
  if (redacted.size() > 20 * input.size() + 16) std::abort();
  if (!holds_url(input) && redacted != input) std::abort();
  if (vellumo::common::url::parse_url(input)) {
    const std::string once = url_for_log(input);
    if (url_for_log(once) != once) std::abort();
  }
  if (!input.empty()) {
    check_planted(input.substr(1), kPrefixes[static_cast<unsigned char>(input[0]) % std::size(kPrefixes)]);
  }
  if (input.size() >= 6 && input.size() < 4096) {
    check_spelling(input.substr(0, 6), input.substr(6));
    check_nested(input.substr(0, 6), input.substr(6));
    check_value_spellings(input.substr(6));
  }
  return 0;
}
