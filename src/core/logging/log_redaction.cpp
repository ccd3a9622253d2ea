#include "src/core/logging/log_redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <span>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "common/text/line_assembler.h"
#include "common/text/utf8.h"
#include "src/core/logging/field_redaction.h"
#include "src/core/logging/url_redaction.h"

namespace vellumo::core::logging {

namespace {

struct Rule {
  const char* pattern;
  std::string_view label;
};

// Applied in this order; a later pattern sees the labels of the earlier ones. Each form names the
// fixed parts one of which every match holds (the cheap test looks for them) and a text it masks.
constexpr SecretForm kSecretForms[] = {
    {R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----.*?-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----)",
     "[REDACTED:private-key]", "PRIVATE KEY", false,
     "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n-----END OPENSSH PRIVATE KEY-----",
     "b3BlbnNzaC1rZXktdjE"},
    {R"((?i)authorization:\s*bearer\s+[^\s'"]+)", "[REDACTED:bearer]", "bearer", true,
     "Authorization: Bearer 9f8e7d6c5b4a3928", "9f8e7d6c5b4a3928"},
    {R"(\beyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", "[REDACTED:jwt]", "eyJ", false,
     "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJlX3Y", "c2lnbmF0dXJlX3Y"},
    {R"(\bsk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-live]", "sk_live_", false, "key sk_live_51Hx9Zq8w7e6",
     "51Hx9Zq8w7e6"},
    {R"(\bsk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-secret-test]", "sk_test_", false, "key sk_test_51Hx9Zq8w7e6",
     "51Hx9Zq8w7e6"},
    {R"(\brk_live_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-live]", "rk_live_", false,
     "key rk_live_51Hx9Zq8w7e6", "51Hx9Zq8w7e6"},
    {R"(\brk_test_[A-Za-z0-9]+)", "[REDACTED:stripe-restricted-test]", "rk_test_", false,
     "key rk_test_51Hx9Zq8w7e6", "51Hx9Zq8w7e6"},
    {R"(\bwhsec_[A-Za-z0-9]+)", "[REDACTED:stripe-webhook]", "whsec_", false, "signing whsec_Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\bsb_secret_[A-Za-z0-9_-]+)", "[REDACTED:supabase-service]", "sb_secret_", false,
     "key sb_secret_Zq8w7e6r5t4y", "Zq8w7e6r5t4y"},
    {R"(\bsk-ant-[A-Za-z0-9_-]+)", "[REDACTED:anthropic]", "sk-ant-", false, "key sk-ant-api03-Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\bsk-proj-[A-Za-z0-9_-]+)", "[REDACTED:openai-project]", "sk-proj-", false, "key sk-proj-Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\bsk-[A-Za-z0-9_-]+)", "[REDACTED:openai-legacy]", "sk-", false, "key sk-Zq8w7e6r5t4y", "Zq8w7e6r5t4y"},
    {R"(\b(?:(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]+|github_pat_[A-Za-z0-9_]+))", "[REDACTED:github]",
     "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_", false, "Bad credentials: github_pat_11ABCD0_Zq8w7e6r5t4y",
     "Zq8w7e6r5t4y"},
    {R"(\b(?:AKIA|ASIA)[A-Z0-9]{12,})", "[REDACTED:aws-access]", "AKIA|ASIA", false, "signing with ASIAZ3XAMPLEK3Y1D9Q7",
     "Z3XAMPLEK3Y1D9Q7"},
    {R"((?i)aws_secret_access_key\s*=\s*[^\s"']+)", "[REDACTED:aws-secret]", "aws_secret_access_key", true,
     "AWS_SECRET_ACCESS_KEY = Zq8w7e6r/5t4y+u3", "Zq8w7e6r/5t4y+u3"},
    {R"(\b(?:xox[abposr]|xapp)-[A-Za-z0-9-]+)", "[REDACTED:slack]", "xox|xapp-", false,
     "invalid_auth for xoxb-1234567890-Zq8w7e6r5t4y", "Zq8w7e6r5t4y"},
    {R"(\bAIza[0-9A-Za-z_-]{30,})", "[REDACTED:google-api]", "AIza", false,
     "API key not valid: AIzaSyZq8w7e6r5t4y3u2i1o0pZq8w7e6r5t4y3", "Zq8w7e6r5t4y3u2i1o0p"},
    // A bot's token (its number, a colon and its secret), also in a URL's path ("/bot<token>/").
    {R"(\b(?:bot)?[0-9]{6,12}:AA[A-Za-z0-9_-]{20,})", "[REDACTED:telegram]", ":AA", false,
     "GET https://api.telegram.org/bot7312456789:AAHZq8w7e6r5t4y3u2i1o0p/getMe", "HZq8w7e6r5t4y3u2i1o0p"},
    // An incoming webhook's address holds its secret in its path: what follows the host's fixed part.
    {R"((?i)(?:(?<=hooks\.slack\.com/)(?:services|workflows|triggers)|(?<=discord\.com/api/webhooks)|)"
     R"((?<=discordapp\.com/api/webhooks)|(?<=webhook\.office\.com/webhookb2)|(?<=hooks\.zapier\.com/hooks/catch))/)"
     R"([A-Za-z0-9_@./-]+)",
     "[REDACTED:webhook]", "hooks.slack.com|/api/webhooks|webhook.office.com|hooks.zapier.com", true,
     "POST https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/Zq8w7e6r5t4y3u2i 404", "Zq8w7e6r5t4y3u2i"},
    // A "," or "}" inside the value ("password=ab,cd", "{password=ab}cd}") is of the value; one
    // before a blank, a mark that ends a value, the next field's key or the text's end is not. A
    // value that is a header's name ("password: Authorization: Digest …") is left to the field
    // redaction, which masks that header's value too; an angle bracket ends it (markup), and so
    // does an "&" before the next field of a form body or a query ("password=x&next=/home").
    {R"((?i)password\s*[:=]\s*(?![A-Za-z0-9_.-]{1,64}:(?:\s|$))(?:[^\s,"'}<>&]|&(?![A-Za-z0-9_.%-]{1,64}=))(?:[^\s,"'}<>&]|,(?![\s,;&"'}\])<>\\]|[A-Za-z0-9_.-]{1,64}[ \t]*[=:]|$)|)"
     R"(\}(?![\s,;&"'}\])<>\\]|$)|&(?![A-Za-z0-9_.%-]{1,64}=))*)",
     "[REDACTED:password]", "password", true, "PassWord: hunter2Zq8w, next", "hunter2Zq8w"},
};

constexpr Rule kEmailRules[] = {
    {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[REDACTED:email]"},
    {R"(\b[A-Za-z0-9._%+-]+%40[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[REDACTED:email]"},
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct Compiled {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::string_view label;
};

template <class Form>
std::vector<Compiled> compile(std::span<const Form> rules) {
  std::vector<Compiled> compiled;
  for (const Form& rule : rules) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error(std::string("redaction pattern does not compile: ") + rule.pattern);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
    compiled.push_back({std::unique_ptr<pcre2_code, CodeDeleter>(code), rule.label});
  }
  return compiled;
}

const std::vector<Compiled>& secret_patterns() {
  static const std::vector<Compiled> compiled = compile(std::span<const SecretForm>(kSecretForms));
  return compiled;
}

const std::vector<Compiled>& email_patterns() {
  static const std::vector<Compiled> compiled = compile(std::span<const Rule>(kEmailRules));
  return compiled;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Replaces every non-overlapping match, leftmost first, by the literal label.
std::string apply(const Compiled& rule, std::string text) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(pcre2_match_data_create_from_pattern(rule.code.get(), nullptr));
  std::string out;
  std::size_t start = 0;
  bool replaced = false;
  while (start <= text.size()) {
    const int found = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                                  PCRE2_NO_UTF_CHECK, match.get(), nullptr);
    if (found < 0) break;
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(match.get());
    out.append(text, start, range[0] - start);
    out.append(rule.label);
    replaced = true;
    if (range[1] == range[0]) {
      // An empty match (none of the patterns gives one) moves on by one character.
      if (range[1] >= text.size()) {
        start = text.size() + 1;
        break;
      }
      std::size_t next = range[1] + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      out.append(text, range[1], next - range[1]);
      start = next;
    } else {
      start = range[1];
    }
  }
  if (!replaced) return text;
  if (start < text.size()) out.append(text, start, std::string::npos);
  return out;
}

std::string apply_all(const std::vector<Compiled>& rules, std::string text) {
  for (const Compiled& rule : rules) text = apply(rule, std::move(text));
  return text;
}

// The patterns work on valid UTF-8; any invalid sequence becomes U+FFFD first.
std::string valid_text(std::string_view text) {
  return common::text::is_valid_utf8(text) ? std::string(text) : common::text::to_valid_utf8(text);
}

}  // namespace

// URLs and user-infos first (whole, before the e-mail forms could take a "password@host" for an
// address), the secret forms (with their own labels), then the values of secret-named fields.
std::string redact_secrets(std::string_view text) {
  return redact_secret_fields(apply_all(secret_patterns(), redact_urls(valid_text(text))));
}

std::string redact_text(std::string_view text) { return apply_all(email_patterns(), redact_secrets(text)); }

namespace {

bool contains_folded(std::string_view text, std::string_view lower_needle) {
  if (text.size() < lower_needle.size()) return false;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < lower_needle.size()) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_needle[j]) break;
      ++j;
    }
    if (j == lower_needle.size()) return true;
  }
  return false;
}

// Whether one of the secret forms may match: each form's fixed parts are looked for.
bool may_hold_secret_form(std::string_view text) {
  for (const SecretForm& form : kSecretForms) {
    std::string_view needles = form.needles;
    while (!needles.empty()) {
      const std::size_t bar = needles.find('|');
      const std::string_view needle = needles.substr(0, bar);
      if (form.folded ? contains_folded(text, needle) : text.find(needle) != std::string_view::npos) return true;
      needles = bar == std::string_view::npos ? std::string_view() : needles.substr(bar + 1);
    }
  }
  return false;
}

}  // namespace

std::span<const SecretForm> secret_forms() { return kSecretForms; }

bool may_need_secret_redaction(std::string_view text) { return may_need_redaction(text) || may_hold_secret_form(text); }

CharTail tail_at_char_boundary(std::string_view text, std::size_t n) {
  std::size_t start = text.size() > n ? text.size() - n : 0;
  while (start != 0 && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return CharTail{text.substr(start), start != 0};
}

namespace {

// A tail that begins inside a private key written over several lines (an END marker with no
// BEGIN before it) begins after that END line; a block the text leaves open (a BEGIN line with no
// END after it) keeps its BEGIN line and loses every line after it.
std::string_view without_halved_key_blocks(std::string_view tail, std::string& masked) {
  std::size_t start = 0;
  bool opened = false;  // a BEGIN line was seen
  bool open = false;
  std::size_t open_line_end = 0;
  std::size_t line_start = 0;
  for (std::size_t at = 0; at <= tail.size(); ++at) {
    if (at < tail.size() && tail[at] != '\n') continue;
    const std::string_view line = tail.substr(line_start, at - line_start);
    line_start = at + 1;
    if (common::text::opens_private_key_block(line)) {
      opened = open = true;
      open_line_end = at;
    } else if (common::text::closes_private_key_block(line)) {
      if (!opened && line.find("-----BEGIN ") == std::string_view::npos) start = std::min(at + 1, tail.size());
      open = false;
    }
  }
  if (!open) return tail.substr(start);
  masked.assign(tail.substr(start, open_line_end - start));
  masked += "\n[REDACTED]";
  return masked;
}

}  // namespace

std::optional<std::string> redacted_tail(const std::optional<std::string>& text, std::size_t n, bool cut) {
  if (!text) return std::nullopt;
  CharTail tail = tail_at_char_boundary(*text, n);
  if (tail.cut || cut) {
    // A tail that begins inside a line may begin after a field's name, a URL's scheme or a
    // user-info's ":" (what marks the secret that follows): it begins after its first line feed,
    // and a tail without one is empty.
    const std::size_t feed = tail.text.find('\n');
    tail.text = feed == std::string_view::npos ? std::string_view() : tail.text.substr(feed + 1);
  }
  std::string masked;
  std::string redacted = redact_text(without_halved_key_blocks(tail.text, masked));
  if (redacted.size() > n) redacted = std::string(tail_at_char_boundary(redacted, n).text);
  return redacted;
}

namespace {

constexpr std::size_t kJsonLineMaxDepth = 128;

// The deepest nesting of arrays and objects in `line`, outside strings (a cheap check before
// parsing, so that no parse or write of a hostile line goes deeper than the limit).
std::size_t nesting_depth(std::string_view line) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

namespace {

bool is_kept_secret_text(const nlohmann::json& value) {
  const auto& text = value.get_ref<const std::string&>();
  return text.empty() || text.starts_with("[REDACTED");
}

}  // namespace

void redact_json_value(nlohmann::json& value) { redact_json_value_with(value, &redact_secrets); }

void redact_json_value_with(nlohmann::json& value, std::string (*redact)(std::string_view)) {
  // (value, under a secret-named key): every text and number under such a key goes whole.
  std::vector<std::pair<nlohmann::json*, bool>> pending{{&value, false}};
  while (!pending.empty()) {
    auto [current, secret] = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      if (!secret) {
        *current = redact(current->get_ref<const std::string&>());
      } else if (!is_kept_secret_text(*current)) {
        *current = "[REDACTED]";
      }
    } else if (current->is_number()) {
      if (secret) *current = "[REDACTED]";
    } else if (current->is_object()) {
      for (auto& [key, child] : current->items()) pending.emplace_back(&child, secret || names_secret(key));
    } else if (current->is_array()) {
      for (auto& child : *current) pending.emplace_back(&child, secret);
    }
  }
}

std::string redact_jsonl_line(std::string_view line) {
  if (nesting_depth(line) <= kJsonLineMaxDepth) {
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) {
      redact_json_value(value);
      return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  return redact_secrets(line);
}

std::optional<std::string> redacted_jsonl_tail(const std::optional<std::string>& text, std::size_t n,
                                               bool drop_first_line) {
  if (!text) return std::nullopt;
  const CharTail tail = tail_at_char_boundary(*text, n);
  std::string_view t = tail.text;
  if (drop_first_line || tail.cut) {
    const auto feed = t.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;
    t.remove_prefix(feed + 1);
  }
  if (t.empty()) return std::nullopt;
  std::string joined;
  std::string_view rest = t;
  bool first = true;
  while (!rest.empty()) {
    const auto feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!first) joined += '\n';
    joined += redact_jsonl_line(line);
    first = false;
  }
  if (!joined.empty() && t.ends_with('\n')) joined += '\n';
  if (joined.empty()) return std::nullopt;
  const CharTail again = tail_at_char_boundary(joined, n);
  std::string_view u = again.text;
  if (again.cut) {
    const auto feed = u.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;
    u.remove_prefix(feed + 1);
  }
  if (u.empty()) return std::nullopt;
  return std::string(u);
}

}  // namespace vellumo::core::logging
