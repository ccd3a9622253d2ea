/*
 * Checks JSON text as it arrives in pieces and reports its tokens to a SummaryEvents object,
 * without building a tree or holding the whole body. All progress lives in members, so a piece may
 * end anywhere, even inside an escape, a UTF-8 sequence or a number. feed runs a state machine
 * byte by byte and hands string contents to scan_string, which passes decoded runs to take for
 * sizing, optional copying and image detection. An event that returns false ends the scan just as
 * malformed input does, and the failed state is final. finish must follow the last piece, because
 * only the end of the input can complete a bare number and show whether the text is whole.
 */
#include "src/core/server/model_relay/summary_scanner.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellumo::core::server::model_relay {

namespace {

constexpr std::string_view kDataImagePrefix = "data:image/";
constexpr std::string_view kBase64Marker = ";base64,";  // ';' only at its start

// JSON's own four white space characters; others, such as a form feed, make the scan fail.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where ";base64," starts in `text` (npos when nowhere): a search for its ';' (rare in text, and
// found many bytes at a time), then the rest compared, instead of a comparison at every byte.
std::size_t find_base64_marker(std::string_view text) {
  const std::size_t size = kBase64Marker.size();
  if (text.size() < size) return std::string_view::npos;
  const char* const begin = text.data();
  // The size check above keeps this pointer inside the text.
  const char* const last = begin + (text.size() - size);  // the last place a match may start
  const char* at = begin;
  while (at <= last) {
    // The + 1 is there because `last` is itself a possible start.
    at = static_cast<const char*>(std::memchr(at, ';', static_cast<std::size_t>(last - at) + 1));
    if (at == nullptr) return std::string_view::npos;
    if (std::memcmp(at, kBase64Marker.data(), size) == 0) return static_cast<std::size_t>(at - begin);
    ++at;
  }
  return std::string_view::npos;
}

}  // namespace

SummaryScanner::SummaryScanner(SummaryEvents& events, std::size_t max_depth, bool detect_images)
    : events_(events), max_depth_(max_depth), detect_images_(detect_images) {}

// Returns false so that callers can fail and return in one statement. Nothing leaves the failed
// state again.
bool SummaryScanner::fail() {
  state_ = State::failed;
  return false;
}

bool SummaryScanner::open(bool is_object) {
  // The depth is tested first, so a container beyond the limit is not reported: with a limit of 2,
  // the third bracket of "[[[" fails without an event.
  if (stack_.size() >= max_depth_ || !events_.open(is_object)) return fail();
  stack_.push_back(is_object);
  state_ = is_object ? State::key_or_end : State::value_or_end;
  return true;
}

bool SummaryScanner::close(bool is_object) {
  // Catches both a stray end and a mismatched one, such as "[}".
  if (stack_.empty() || stack_.back() != is_object) return fail();
  stack_.pop_back();
  if (!events_.close()) return fail();
  state_ = State::after_value;
  return true;
}

bool SummaryScanner::value_done() {
  state_ = State::after_value;
  return true;
}

void SummaryScanner::begin_string(bool is_key) {
  in_key_ = is_key;
  // Asked once for each value, after its key was reported and before its first byte is read. Keys
  // are collected without asking.
  wanted_ = is_key || events_.wants_text();
  // The buffer is shared by keys, values and wanted numbers, so a view passed to an event holds
  // only until the next token begins.
  text_.clear();
  size_ = 0;
  prefix_at_ = 0;
  prefix_failed_ = false;
  marker_at_ = 0;
  marker_found_ = false;
  state_ = State::string;
}

bool SummaryScanner::end_string() {
  if (in_key_) {
    if (!events_.key(text_)) return fail();
    state_ = State::colon;
    return true;
  }
  ScannedString value;
  value.size = size_;
  // An unwanted string arrives with its true size but an empty text.
  value.text = wanted_ ? std::string_view(text_) : std::string_view();
  // Both prefix tests are needed: the string "data:im" has not failed, yet only 7 of the 11 prefix
  // bytes matched. The marker alone is enough, wherever it stands in the string.
  value.data_url_image =
      detect_images_ && (marker_found_ || (!prefix_failed_ && prefix_at_ == kDataImagePrefix.size()));
  if (!events_.string(value)) return fail();
  return value_done();
}

// Receives the decoded content in pieces of any length, as runs, escapes and the ends of input
// pieces cut it. The size therefore counts decoded bytes: the escape \n adds 1, not 2.
void SummaryScanner::take(std::string_view decoded) {
  size_ += decoded.size();
  if (wanted_) text_.append(decoded);
  if (in_key_ || !detect_images_) return;
  if (!prefix_failed_ && prefix_at_ < kDataImagePrefix.size()) {
    // Compares no more than both sides have left. After "data:im" prefix_at_ is 7; a following
    // "age/png" is compared in its first 4 bytes and completes the prefix at 11.
    const std::size_t n = std::min(decoded.size(), kDataImagePrefix.size() - prefix_at_);
    if (decoded.substr(0, n) == kDataImagePrefix.substr(prefix_at_, n)) {
      prefix_at_ = static_cast<std::uint8_t>(prefix_at_ + n);
    } else {
      prefix_failed_ = true;
    }
  }
  if (marker_found_) return;
  std::size_t at = 0;
  // A match begun at the end of an earlier piece goes on here, or ends.
  while (marker_at_ > 0 && at < decoded.size()) {
    // The mismatching byte is not consumed, since it may be a new ';'. After ";base" a piece
    // ";base64," fails against '6', resets, and is then found by the search below. The bytes
    // matched before need no second look, as the marker has its ';' only at the start.
    if (decoded[at] != kBase64Marker[marker_at_]) {
      marker_at_ = 0;
      break;
    }
    ++at;
    if (++marker_at_ == kBase64Marker.size()) {
      marker_found_ = true;
      return;
    }
  }
  // The whole piece went into the match, so marker_at_ must stay as it is for the next one.
  if (at == decoded.size()) return;
  const std::string_view rest = decoded.substr(at);
  if (find_base64_marker(rest) != std::string_view::npos) {
    marker_found_ = true;
    return;
  }
  // The start of a match at the end of this piece: only from its last ';' among its last bytes.
  const std::size_t tail_from = rest.size() > kBase64Marker.size() ? rest.size() - (kBase64Marker.size() - 1) : 0;
  // At most 7 bytes matter for a longer piece, since a complete marker of 8 would have been found
  // above.
  const std::string_view end_part = rest.substr(tail_from);
  // An earlier ';' cannot begin a match, because the marker would then contain the later one.
  const std::size_t semicolon = end_part.rfind(';');
  if (semicolon != std::string_view::npos) {
    const std::string_view tail = end_part.substr(semicolon);
    // A piece ending in ";bas" leaves marker_at_ at 4, and the next piece is compared from 'e' on.
    if (kBase64Marker.starts_with(tail)) marker_at_ = static_cast<std::uint8_t>(tail.size());
  }
}

void SummaryScanner::take_code_point(std::uint32_t cp) {
  char out[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  take(std::string_view(out, n));
}

// Reads from `at` and returns the place of the next unread byte; why it stopped is told by state_
// alone. Plain bytes go to take as one run, everything else is left to the states of feed.
std::size_t SummaryScanner::scan_string(std::string_view piece, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  while (at < n) {
    std::size_t run = at;
    // Sixteen, then eight bytes at a time while none of them ends the plain run (a quote, a
    // backslash, a control byte or a byte of a multi-byte sequence), then byte by byte.
#if defined(__SSE2__)
    {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      // The bound keeps the load inside the piece; loadu accepts any alignment.
      while (run + 16 <= n) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + run));
        // A signed compare: a byte of 0x80 or more reads as negative, so "below a space" takes
        // the control bytes and those.
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmpgt_epi8(space, bytes));
        // The block with the stop is not skipped; the loops below find the exact byte in it.
        if (_mm_movemask_epi8(stops) != 0) break;
        run += 16;
      }
    }
#endif
    while (run + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + run, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull;
      constexpr std::uint64_t highs = 0x8080808080808080ull;
      // XOR makes a byte zero where it equals the character searched for, which turns the search
      // into a test for a zero byte.
      const std::uint64_t quote = word ^ (ones * '"');
      const std::uint64_t backslash = word ^ (ones * '\\');
      // A byte of `x` is zero exactly when the same byte of (x - 1) & ~x has its high bit set.
      const std::uint64_t stops = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((word - ones * 0x20) & ~word) | word;
      // Only whether the word holds a stop is used, not where, so the byte order of the machine
      // does not matter.
      if ((stops & highs) != 0) break;
      run += 8;
    }
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    if (run > at) take(piece.substr(at, run - at));
    at = run;
    // The piece ended inside the string. The state is still string, so the next piece goes on from
    // here.
    if (at == n) break;
    const unsigned char c = p[at++];
    if (c == '"') {
      // The result can be dropped, as a refusal is kept in state_, which feed tests before the
      // next byte and once more at its end.
      end_string();
      return at;
    }
    if (c == '\\') {
      state_ = State::escape;
      return at;
    }
    if (c < 0x20) {
      fail();
      return at;
    }
    // The lead byte of a UTF-8 sequence, with the range its first continuation byte must fall in.
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
      utf8_left_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_left_ = 2;
      // Less than A0 would be an overlong form of a code point that fits in two bytes.
      if (c == 0xE0) utf8_low_ = 0xA0;
      // More than 9F would encode a surrogate half, which UTF-8 does not allow.
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_left_ = 3;
      // Less than 90 would be an overlong form of a code point that fits in three bytes.
      if (c == 0xF0) utf8_low_ = 0x90;
      // More than 8F would lie beyond 0x10FFFF.
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      fail();
      return at;
    }
    // The lead byte is passed on alone, since its continuation bytes may come only with the next
    // piece; the utf8 state adds them one at a time.
    take(std::string_view(reinterpret_cast<const char*>(p + at - 1), 1));
    state_ = State::utf8;
    return at;
  }
  return at;
}

// Moves through JSON's number grammar by one byte. `ended` tells that the byte is not part of the
// number, which is complete; a false result means the number is malformed.
bool SummaryScanner::number_byte(unsigned char c, bool& ended) {
  ended = false;
  switch (number_) {
    case Number::minus:
      if (c == '0') number_ = Number::zero;
      else if (is_digit(c)) number_ = Number::integer;
      else return fail();
      return true;
    case Number::zero:
    case Number::integer:
      // After a leading zero no digit is taken: "01" ends the number at 0, and the 1 then fails as
      // something following a value.
      if (number_ == Number::integer && is_digit(c)) return true;
      if (c == '.') number_ = Number::dot;
      else if (c == 'e' || c == 'E') number_ = Number::exponent;
      else ended = true;
      return true;
    case Number::dot:
      // At least one digit must follow the point, so "1." and "1.e5" both fail.
      if (!is_digit(c)) return fail();
      number_ = Number::fraction;
      return true;
    case Number::fraction:
      if (is_digit(c)) return true;
      if (c == 'e' || c == 'E') number_ = Number::exponent;
      else ended = true;
      return true;
    case Number::exponent:
      if (c == '+' || c == '-') number_ = Number::exponent_sign;
      else if (is_digit(c)) number_ = Number::exponent_digits;
      else return fail();
      return true;
    case Number::exponent_sign:
      if (!is_digit(c)) return fail();
      number_ = Number::exponent_digits;
      return true;
    case Number::exponent_digits:
      if (!is_digit(c)) ended = true;
      return true;
  }
  return fail();
}

bool SummaryScanner::number_done() {
  // The text is collected only when the events asked for it at the number's first byte; otherwise
  // they just learn that there was a number.
  if (!(number_wanted_ ? events_.number_text(text_) : events_.number())) return fail();
  return value_done();
}

bool SummaryScanner::value_start(unsigned char c) {
  switch (c) {
    case '{':
      return open(true);
    case '[':
      return open(false);
    case '"':
      begin_string(false);
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    case '-':
      number_ = Number::minus;
      state_ = State::number;
      break;
    default:
      if (!is_digit(c)) return fail();
      number_ = c == '0' ? Number::zero : Number::integer;
      state_ = State::number;
      break;
  }
  // Reached for '-' and for digits. This first byte does not pass through number_byte, so it has
  // to be put into the text here.
  if (state_ == State::number) {
    number_wanted_ = events_.wants_number_text();
    if (number_wanted_) text_.assign(1, static_cast<char>(c));
    return true;
  }
  // The first letter chose the literal, so the comparison in feed goes on at index 1.
  literal_at_ = 1;
  state_ = State::literal;
  return true;
}

bool SummaryScanner::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  std::size_t at = 0;
  while (at < n) {
    // Also catches a failure inside scan_string, which reports it only through state_.
    if (state_ == State::failed) return false;
    const unsigned char c = p[at];
    switch (state_) {
      case State::start:
        // An EF can only begin a byte order mark here and must be followed by BB BF. Any other
        // byte is not consumed but read again as the start of the value.
        if (c == 0xEF) {
          state_ = State::bom_bb;
          ++at;
        } else {
          state_ = State::value;
        }
        break;
      case State::bom_bb:
        if (c != 0xBB) return fail();
        state_ = State::bom_bf;
        ++at;
        break;
      case State::bom_bf:
        if (c != 0xBF) return fail();
        state_ = State::value;
        ++at;
        break;
      case State::value:
      case State::value_or_end:
        ++at;
        if (is_space(c)) break;
        // The end is accepted only right after '['. A comma leads to the state value instead, so
        // "[]" passes and "[1,]" fails.
        if (c == ']' && state_ == State::value_or_end) {
          if (!close(false)) return false;
          break;
        }
        if (!value_start(c)) return false;
        break;
      case State::key_or_end:
      case State::key:
        ++at;
        if (is_space(c)) break;
        if (c == '"') {
          begin_string(true);
          break;
        }
        // In the same way "{}" passes, while {"a":1,} fails at its brace.
        if (c == '}' && state_ == State::key_or_end) {
          if (!close(true)) return false;
          break;
        }
        return fail();
      case State::colon:
        ++at;
        if (is_space(c)) break;
        if (c != ':') return fail();
        state_ = State::value;
        break;
      case State::after_value:
        ++at;
        if (is_space(c)) break;
        // Once the outermost value is complete, only white space may follow.
        if (stack_.empty()) return fail();
        if (c == ',') {
          state_ = stack_.back() ? State::key : State::value;
          break;
        }
        if (c == '}' || c == ']') {
          if (!close(c == '}')) return false;
          break;
        }
        return fail();
      case State::string:
        at = scan_string(piece, at);
        break;
      case State::escape: {
        ++at;
        char decoded = 0;
        switch (c) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case 'u':
            hex_ = 0;
            hex_count_ = 0;
            state_ = State::unicode;
            break;
          default:
            return fail();
        }
        // Still in escape means a one-letter escape was decoded; 'u' has moved on to unicode and
        // yields its character after four digits.
        if (state_ == State::escape) {
          take(std::string_view(&decoded, 1));
          state_ = State::string;
        }
        break;
      }
      case State::unicode:
      case State::low_unicode: {
        ++at;
        const int digit = hex_value(c);
        if (digit < 0) return fail();
        hex_ = (hex_ << 4) | static_cast<std::uint32_t>(digit);
        if (++hex_count_ < 4) break;
        if (state_ == State::unicode) {
          // The first half of a surrogate pair is no character by itself, so it is kept in high_
          // and nothing is taken until the second half arrives.
          if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
            high_ = hex_;
            state_ = State::low_backslash;
            break;
          }
          // A second half without a first one before it.
          if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) return fail();
          take_code_point(hex_);
        } else {
          if (hex_ < 0xDC00 || hex_ > 0xDFFF) return fail();
          take_code_point(0x10000 + ((high_ - 0xD800) << 10) + (hex_ - 0xDC00));
        }
        state_ = State::string;
        break;
      }
      case State::low_backslash:
        ++at;
        if (c != '\\') return fail();
        state_ = State::low_u;
        break;
      case State::low_u:
        ++at;
        if (c != 'u') return fail();
        hex_ = 0;
        hex_count_ = 0;
        state_ = State::low_unicode;
        break;
      case State::utf8:
        ++at;
        if (c < utf8_low_ || c > utf8_high_) return fail();
        take(std::string_view(reinterpret_cast<const char*>(p + at - 1), 1));
        // The narrowed range holds for the first continuation byte only; the later ones may be
        // anything from 80 to BF.
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        if (--utf8_left_ == 0) state_ = State::string;
        break;
      case State::literal:
        ++at;
        if (c != static_cast<unsigned char>(literal_[literal_at_])) return fail();
        if (++literal_at_ < literal_.size()) break;
        // The event is sent only after the last letter matched, so "nul" followed by a comma
        // reports nothing.
        if (!(literal_[0] == 'n' ? events_.null() : events_.boolean(literal_[0] == 't'))) return fail();
        value_done();
        break;
      case State::number: {
        bool ended = false;
        if (!number_byte(c, ended)) return false;
        if (!ended) {
          if (number_wanted_) text_.push_back(static_cast<char>(c));
          ++at;
          break;
        }
        // The byte after the number is read again as what follows it.
        if (!number_done()) return false;
        break;
      }
      case State::failed:
        return false;
    }
  }
  // Covers a failure at the very last byte of the piece, after which the loop does not test the
  // state again.
  return state_ != State::failed;
}

bool SummaryScanner::finish() {
  // A number has no end mark of its own, so a body that is just "12" is reported only here; one
  // cut off as "1e" or "-" fails.
  if (state_ == State::number) {
    const bool complete = number_ == Number::zero || number_ == Number::integer || number_ == Number::fraction ||
                          number_ == Number::exponent_digits;
    if (!complete) return fail();
    if (!number_done()) return false;
  }
  // Requires one complete value with all its containers closed. Empty input, an open string and
  // "[1" all give false.
  return state_ == State::after_value && stack_.empty();
}

}  // namespace vellumo::core::server::model_relay
