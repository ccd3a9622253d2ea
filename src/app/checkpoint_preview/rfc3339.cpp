/*
 * Reads the text once from left to right with a cursor, checks the field ranges, then adds up
 * days, time of day and offset in 64-bit seconds. Any mismatch ends the parse with no value. The
 * fraction is kept in nanoseconds until the end and cut, not rounded, to milliseconds.
 */
#include "src/app/checkpoint_preview/rfc3339.h"

#include <cstddef>
#include <string_view>

namespace vellumo::app {
namespace {

// Invariant: the position never passes the end of the text, so the subtraction in digits cannot
// wrap.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  // Needs exactly this many ASCII digits. On failure the position stays put, but the output may
  // hold a partial number.
  bool digits(std::size_t count, int& out) {
    if (text.size() - at < count) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    at += count;
    return true;
  }
  // Moves on only after a match, so a caller can try another character at the same place, as the
  // sign check does.
  bool literal(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool either(char a, char b) { return literal(a) || literal(b); }
};

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Years start in March here, so a leap day falls at the year's end. For 1970-01-01 the year
  // becomes 1969, era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years: January of year 0 becomes year -1, which belongs to era -1,
  // not 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<std::int64_t> rfc3339_to_epoch_ms(std::string_view text) {
  Cursor in{text};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!in.digits(4, year) || !in.literal('-') || !in.digits(2, month) || !in.literal('-') || !in.digits(2, day))
    return std::nullopt;
  if (!in.either('T', 't')) return std::nullopt;
  if (!in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) || !in.literal(':') || !in.digits(2, second))
    return std::nullopt;
  // The month is checked first because days_in_month uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::int64_t nanos = 0;
  if (in.literal('.')) {
    std::size_t count = 0;
    while (in.at < text.size() && text[in.at] >= '0' && text[in.at] <= '9') {
      // Digits past the ninth are read but dropped, which also keeps the number from overflowing.
      if (count < 9) nanos = nanos * 10 + (text[in.at] - '0');
      ++count;
      ++in.at;
    }
    if (count == 0) return std::nullopt;
    // Pads to nine digits: ".5" becomes 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (!in.either('Z', 'z')) {
    const bool plus = in.literal('+');
    if (!plus && !in.literal('-')) return std::nullopt;
    int offset_hours = 0, offset_minutes = 0;
    if (!in.digits(2, offset_hours) || !in.literal(':') || !in.digits(2, offset_minutes)) return std::nullopt;
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (plus ? 1 : -1);
  }
  if (in.at != text.size()) return std::nullopt;
  // A leap second counts as the last second of its minute, one second longer.
  if (second == 60) {
    // So 23:59:60.5 becomes second 59 plus 1500 ms.
    second = 59;
    nanos += 1'000'000'000;
  }
  // The offset is subtracted to reach UTC: 01:00:00+01:00 on 1970-01-01 gives 0.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 +
                               hour * 3600 + minute * 60 + second - offset_seconds;
  return seconds * 1000 + nanos / 1'000'000;
}

}  // namespace vellumo::app
