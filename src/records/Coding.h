#pragma once

// Transfer records and their JSON coding.
//
// A record is a plain struct named ...TO with public members in declaration order; optional
// fields are std::optional and start absent. Aggregate records are built field-wise in
// declaration order with braces: `LldpTO{chassis, port}`. Every record type offers:
//
//   toJsonValue<T>(record) -> Json: the present fields, in declaration order
//   toJson<T>(record) -> std::string: compact UTF-8 body, "/" written as "\/"; never fails
//   decode<T>(body, reader) -> Decoded<T>: the whole answer or nothing; never throws
//   decodeValue<T>(json, reader) -> Decoded<T>: the same from an already parsed value
//   decodeList<T>(body, reader) -> Decoded<std::vector<T>>: a JSON array of records
//   dump<T>(record) -> std::string: "TypeName(field: value, ...)" for log lines; absent
//       fields show as nil, present ones as Optional(...), secrets as kMaskText
//
// Reading is strict: a text must be a JSON string, a Boolean true or false, a 64-bit integer a
// JSON number without fraction or exponent; a UUID is 8-4-4-4-12 hex digits in either case; a
// missing or null key leaves an optional field absent and fails a required one; unknown keys
// are ignored. The first fault anywhere fails the whole answer; `Decoded::error` says what was
// wrong and `Decoded::codingPath` where. Bodies nested deeper than kMaxJsonDepth are rejected
// as malformed. Dates follow the reader: JsonReader::server applies decodeServerDate (Date.h),
// JsonReader::plain takes a number of seconds since 2001-01-01T00:00:00Z.
//
// Beside the records: Uuid.h, Date.h (both date rules), AnyJsonValue.h (claims), OptionalForm.h
// (Optional(...) / nil texts for log lines), StringHelpers.h, Bundle.h (version, build number)
// and Defaults.h (the settings store).
//
//   auto erl = decode<EmergencyResponseLocationTO>(body, JsonReader::server);
//   if (!erl) KLOG_ERROR("discover(_:accessToken:completed:)", erl.message());

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/Decoded.h"

namespace kestro {

inline constexpr std::size_t kMaxJsonDepth = 64;

// The text that stands for a secret in log dumps.
inline constexpr std::string_view kMaskText = "<masked>";

template <class T>
Json toJsonValue(const T& record);

template <class T>
std::string toJson(const T& record);

template <class T>
Decoded<T> decode(std::string_view body, JsonReader reader);

template <class T>
Decoded<T> decodeValue(const JsonValue& value, JsonReader reader);

template <class T>
Decoded<std::vector<T>> decodeList(std::string_view body, JsonReader reader);

template <class T>
std::string dump(const T& record);

// Why a body cannot be JSON, found without parsing it: nesting deeper than kMaxJsonDepth, or a
// NUL byte anywhere (the parser would take it for the end of the input). Empty when neither.
// One pass without recursion, safe for any input: every reader of answer bodies checks it first.
std::string jsonBodyFault(std::string_view body);

// Parses a body into a JSON value, refusing what jsonBodyFault finds and malformed JSON, content
// after the value included. On failure `error` holds the description.
std::optional<JsonValue> parseJsonBody(std::string_view body, std::string& error);

// Compact JSON text of a value as the records are written: UTF-8 kept, "/" escaped as "\/",
// invalid UTF-8 replaced instead of failing.
std::string writeJsonText(const Json& value);

}  // namespace kestro
