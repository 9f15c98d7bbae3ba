/*
 * Converts between Date's seconds since 2001 and calendar dates through day counts since 1970, for
 * log text, ISO 8601 text and the two JSON date rules. The server rule turns integer milliseconds
 * into whole-second text and then parses that text like any string, so sub-second milliseconds are
 * dropped. Parsing is strict: it needs fixed-width fields and a fraction and a zone, and it
 * refuses trailing text and leap seconds.
 */
#include "records/Date.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace kestro {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the previous year and the leap day
  // falls last.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of that March-based year: March 1 gives 0, January 1 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and
  // 4*146097+135080-719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  // Floors the division for negative day counts, so each era starts on a March 1.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes days[m - 1], so m must be 1 to 12. parseInternetDateTime checks the month range
  // earlier in the same condition.
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

struct Split {
  Civil civil;
  unsigned hour, minute, second;
};

Split splitSeconds(std::int64_t secondsSince1970) {
  std::int64_t days = secondsSince1970 / 86400;
  std::int64_t rest = secondsSince1970 % 86400;
  // Floors toward the earlier day: -1 second gives days -1 and rest 86399, which is 1969-12-31
  // 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  return {civilFromDays(days), static_cast<unsigned>(rest / 3600),
          static_cast<unsigned>(rest / 60 % 60), static_cast<unsigned>(rest % 60)};
}

std::string yearText(std::int64_t year) {
  char buf[32];
  // Pads years 0 to 9999 to four digits; other years print as they are, with a sign when negative.
  if (year >= 0 && year <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  else
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(year));
  return buf;
}

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, unsigned& out) {
  if (pos + count > text.size()) return false;
  unsigned value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Seconds since 1970 beyond which a date is not shown as a calendar date.
constexpr double kCalendarLimit = 1e15;

}  // namespace

std::string Date::description() const {
  // Floors to whole seconds before splitting: 0.7 seconds after the reference date still shows as
  // 2001-01-01 00:00:00 +0000.
  const double since1970 = std::floor(timeIntervalSince1970());
  // Values that are not finite, or too large for a calendar, are shown as raw seconds instead.
  if (!std::isfinite(since1970) || std::fabs(since1970) > kCalendarLimit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g seconds since 2001-01-01 00:00:00 +0000",
                  timeIntervalSinceReferenceDate);
    return buf;
  }
  const Split s = splitSeconds(static_cast<std::int64_t>(since1970));
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%02u-%02u %02u:%02u:%02u +0000", s.civil.month, s.civil.day,
                s.hour, s.minute, s.second);
  return yearText(s.civil.year) + buf;
}

std::string internetDateTimeText(std::int64_t secondsSince1970) {
  const Split s = splitSeconds(secondsSince1970);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u.000Z", s.civil.month, s.civil.day,
                s.hour, s.minute, s.second);
  return yearText(s.civil.year) + buf;
}

std::optional<Date> parseInternetDateTime(std::string_view text) {
  std::size_t pos = 0;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The "." is required, so "2024-05-01T10:00:00Z" without a fraction gives no value.
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second) || !expect(text, pos, '.'))
    return std::nullopt;
  double fraction = 0;
  double scale = 0.1;
  std::size_t fractionDigits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    fraction += (text[pos] - '0') * scale;
    scale /= 10;
    ++pos;
    ++fractionDigits;
  }
  // More than nine fraction digits gives no value, just like an empty fraction.
  if (fractionDigits == 0 || fractionDigits > 9) return std::nullopt;
  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    unsigned oh = 0, om = 0;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The offset is subtracted below, so a text ending in T10:00:00.5+02:00 becomes 08:00:00.5
    // UTC.
    offset = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Checked only after the whole text parses. Second 60 is refused, and day 29 of February is
  // accepted only in leap years.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The fraction is added after the whole-second shift to the 2001 reference.
  return Date{static_cast<double>(seconds) - Date::kReferenceDateSince1970 + fraction};
}

Decoded<Date> decodeServerDate(const JsonValue& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get_ref<const std::string&>();
  } else if (value.is_number_integer()) {
    std::optional<std::int64_t> millis;
    // Unsigned is tested first, since unsigned JSON integers also count as integers. A value above
    // the signed range leaves millis empty, so the text stays empty and the decode fails.
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        millis = static_cast<std::int64_t>(u);
    } else {
      millis = value.get<std::int64_t>();
    }
    if (millis) text = internetDateTimeText(*millis / 1000);
  }
  if (auto date = parseInternetDateTime(text)) return {date, {}, {}};
  return {std::nullopt, "Cannot decode date string " + text, {}};
}

Decoded<Date> decodePlainDate(const JsonValue& value) {
  // Any number works, with or without a fraction; integers become doubles.
  if (value.is_number()) return {Date{value.get<double>()}, {}, {}};
  return {std::nullopt,
          std::string("Expected a number of seconds since 2001-01-01 for a date, found ") +
              value.type_name(),
          {}};
}

}  // namespace kestro
