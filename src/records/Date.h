#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/Decoded.h"

namespace kestro {

// An instant, held like the platform's date: seconds since 2001-01-01T00:00:00Z.
struct Date {
  static constexpr double kReferenceDateSince1970 = 978307200.0;

  double timeIntervalSinceReferenceDate = 0;

  static Date fromTimeIntervalSince1970(double seconds) {
    return Date{seconds - kReferenceDateSince1970};
  }
  double timeIntervalSince1970() const {
    return timeIntervalSinceReferenceDate + kReferenceDateSince1970;
  }

  // "2024-05-01 10:00:00 +0000": UTC, whole seconds.
  std::string description() const;

  friend bool operator==(const Date&, const Date&) = default;
};

// Parses an ISO 8601 internet date and time with fractional seconds: yyyy-MM-ddTHH:mm:ss, "."
// and 1 to 9 fraction digits, then "Z" or an offset +HH:MM / -HH:MM. A text without the
// fraction or without the zone gives no value.
std::optional<Date> parseInternetDateTime(std::string_view text);

// yyyy-MM-ddTHH:mm:ss.000Z for whole seconds since 1970 (UTC).
std::string internetDateTimeText(std::int64_t secondsSince1970);

// The date rule of ApiClient's reader, for one JSON value that is neither missing nor null:
// a string is the date text; an integer within the signed 64-bit range counts as milliseconds
// since 1970, truncated toward zero to whole seconds and written as the date text; anything
// else gives the empty text. A text that does not parse fails with
// "Cannot decode date string " followed by the text.
Decoded<Date> decodeServerDate(const JsonValue& value);

// The plain reader's date rule: a JSON number of seconds since 2001-01-01T00:00:00Z.
Decoded<Date> decodePlainDate(const JsonValue& value);

}  // namespace kestro
