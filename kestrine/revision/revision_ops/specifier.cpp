// The specifier grammar: pure text work, no repository access.
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "kestrine/base/log.h"
#include "kestrine/revision/revision_ops/revision_ops.h"

namespace kestrine::revision::revision_ops {

using base::LogLevel;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The size check comes first so that `b[i]` stays in range. Only ASCII a-z is folded, so other
// bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// An unsigned 64-bit decimal; the text says why when it is not one.
std::expected<std::uint64_t, std::string> read_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty number"));
  // Checked before the conversion because `from_chars` stops at the first foreign character and
  // still succeeds: "12x" would give 12. The loop also lets the message name the character.
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(fmt::format("invalid digit '{}'", c));
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551615 still fits; one more is reported here instead of wrapping.
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large"));
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(std::string("invalid number"));
  return value;
}

// The default argument is evaluated at the call, so the error carries the caller's location, not
// this helper's.
LibraryErrorKind not_found(std::string_view specifier,
                           std::source_location site = std::source_location::current()) {
  return LibraryErrorKind::make(error_set::RevisionNotFound{std::string(specifier)}, site);
}

}  // namespace

// Offline and local win over remote: with both set the answer is still LocalOnly.
ResolveMode resolve_mode_of(const api::KestrineGlobalArgs& globals) {
  if (globals.offline || globals.local) return ResolveMode::LocalOnly;
  if (globals.remote) return ResolveMode::RemoteOnly;
  return ResolveMode::Both;
}

bool is_full_signature_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// `text` is the part being parsed, while `specifier` is the whole input and serves only the
// not-found errors: for "main@12x" the text is "12x" but the error names "main@12x".
OpsResult<RevisionSelector> parse_revision_signature(std::string_view text, std::string_view specifier) {
  RevisionSelector selector;
  if (equals_ascii_nocase(text, "LATEST") || equals_ascii_nocase(text, "HEAD")) return selector;
  // Both flags start false for empty text, so "main@" falls through to the malformed case at the
  // end.
  bool all_digits = !text.empty();
  bool all_hex = !text.empty();
  for (char c : text) {
    all_digits = all_digits && is_digit(c);
    all_hex = all_hex && is_hex(c);
  }
  // Digits alone are a revision number, never a hash prefix: "1234" is revision 1234. Exactly 64
  // digits are left for the signature check below.
  if (all_digits && text.size() != 64) {
    auto number = read_u64(text);
    if (!number) {
      base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Invalid revision number {}: {}", text, number.error());
      return std::unexpected(not_found(specifier));
    }
    selector.kind = RevisionSelector::Kind::Number;
    selector.number = *number;
    return selector;
  }
  if (is_full_signature_text(text)) {
    auto hash = base::hash_from_hex(text);
    if (!hash) return std::unexpected(not_found(specifier));
    selector.kind = RevisionSelector::Kind::Signature;
    selector.signature = *hash;
    return selector;
  }
  // What gets here holds at least one hex letter and is not 64 long, such as "abc123". It gets its
  // own error so that the caller learns which forms are accepted.
  if (all_hex) {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Partial revision hash signature {} is not supported",
                       text);
    return std::unexpected(LibraryErrorKind::make(error_set::NotSupported{fmt::format(
        "partial revision hash signature {} - give the whole {} character signature, a revision number, or "
        "<branch>@<revision number>",
        text, 64)}));
  }
  base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Malformed revision specifier {}", text);
  return std::unexpected(not_found(specifier));
}

// The offset is split off first, then the branch: "main@12~3" gives offset 3, branch text "main"
// and number 12.
OpsResult<ParsedSpecifier> parse_revision_specifier(std::string_view specifier) {
  // Tested before anything is copied; the error keeps just the first 64 bytes of the oversized
  // text.
  if (specifier.size() > MAX_SPECIFIER_LENGTH) {
    base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Malformed revision specifier of {} bytes",
                       specifier.size());
    return std::unexpected(not_found(specifier.substr(0, 64)));
  }
  ParsedSpecifier parsed;
  // The first tilde splits, so a second one lands in the offset text and fails as a digit:
  // "12~1~2" is refused.
  const std::size_t tilde = specifier.find('~');
  if (tilde == std::string_view::npos) {
    parsed.base = std::string(specifier);
  } else {
    parsed.base = std::string(specifier.substr(0, tilde));
    std::string_view offset_text = specifier.substr(tilde + 1);
    // A bare trailing tilde means one step: "12~" equals "12~1".
    if (offset_text.empty()) {
      parsed.offset = 1;
    } else {
      std::string_view digits = offset_text;
      // One plus sign is dropped, so "~+3" is 3; "~+" leaves an empty number and "~-3" an invalid
      // digit, both refused.
      if (digits.front() == '+') digits.remove_prefix(1);
      auto offset = read_u64(digits);
      if (!offset) {
        base::kestrine_log(LogLevel::Info, REVISION_LOG_TARGET, "Malformed revision offset {}: {}", offset_text,
                           offset.error());
        return std::unexpected(not_found(specifier));
      }
      parsed.offset = *offset;
    }
  }
  // `direct` is set just for a bare signature. One behind a branch, as in "main@" plus 64 hex
  // digits, takes the path below and keeps its branch text.
  if (is_full_signature_text(parsed.base)) {
    auto hash = base::hash_from_hex(parsed.base);
    if (!hash) return std::unexpected(not_found(specifier));
    parsed.direct = true;
    parsed.selector.kind = RevisionSelector::Kind::Signature;
    parsed.selector.signature = *hash;
    return parsed;
  }
  // These views point into `parsed.base`, which must stay unchanged until the selector is parsed.
  std::string_view base_view = parsed.base;
  std::string_view signature_text = base_view;
  // Without an '@' the whole base is read as a revision, so a lone branch name such as "main" is
  // refused. "@12" leaves the branch text empty, just as "12" does.
  const std::size_t at = base_view.find('@');
  if (at != std::string_view::npos) {
    parsed.branch_text = std::string(base_view.substr(0, at));
    signature_text = base_view.substr(at + 1);
  }
  auto selector = parse_revision_signature(signature_text, specifier);
  if (!selector) return std::unexpected(std::move(selector.error()));
  parsed.selector = *selector;
  return parsed;
}

}  // namespace kestrine::revision::revision_ops
