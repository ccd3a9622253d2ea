/*
 * Scans a failure text for an address of a fixed shape and returns its hash part, trying later
 * matches when one does not fit.
 */
#include "src/core/checkpoints/kestrine/engine/missing_state.h"

#include "common/text/hex.h"

namespace vellumo::core::checkpoints::kestrine::engine {

std::optional<std::string> revision_of_missing_state(std::string_view text) {
  constexpr std::string_view kNotFound = "Address not found: ";
  constexpr std::size_t kHashDigits = 64;
  constexpr std::size_t kContextDigits = 32;
  constexpr std::size_t kAddressLength = kHashDigits + 1 + kContextDigits;
  for (std::size_t at = text.find(kNotFound); at != std::string_view::npos; at = text.find(kNotFound, at + 1)) {
    const std::size_t start = at + kNotFound.size();
    // substr stops at the end of the text, so a cut-off address fails the size check: 64 + 1 + 32
    // = 97 characters are needed.
    const std::string_view address = text.substr(start, kAddressLength);
    if (address.size() != kAddressLength || address[kHashDigits] != '-') continue;
    // The address ends there: a longer run of digits is no address of the store's.
    const std::size_t after = start + kAddressLength;
    if (after < text.size() && common::text::hex_digit_value(text[after]) >= 0) continue;
    const std::string_view hash = address.substr(0, kHashDigits);
    const std::string_view context = address.substr(kHashDigits + 1);
    // A candidate that fails here only moves the search on; a context with a non-zero digit is not
    // a revision's state.
    if (!common::text::is_lower_hex(hash, kHashDigits) || hash.find_first_not_of('0') == std::string_view::npos ||
        context.find_first_not_of('0') != std::string_view::npos) {
      continue;
    }
    return std::string(hash);
  }
  return std::nullopt;
}

}  // namespace vellumo::core::checkpoints::kestrine::engine
