#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/Decoded.h"

namespace kestro {

// A JSON value of any kind, kept with its kind: the claims and refresh-token information of
// the authentication result. Integers are signed unless too large, then unsigned; every other
// number is a double.
class AnyJsonValue {
public:
  enum class Kind { null, boolean, signedInteger, unsignedInteger, doubleNumber, text, list, map };
  using List = std::vector<AnyJsonValue>;
  using Map = std::map<std::string, AnyJsonValue>;

  AnyJsonValue() = default;  // null
  static AnyJsonValue null() { return AnyJsonValue(); }
  static AnyJsonValue boolean(bool v) { return AnyJsonValue(Value(std::in_place_index<1>, v)); }
  static AnyJsonValue signedInteger(std::int64_t v) {
    return AnyJsonValue(Value(std::in_place_index<2>, v));
  }
  static AnyJsonValue unsignedInteger(std::uint64_t v) {
    return AnyJsonValue(Value(std::in_place_index<3>, v));
  }
  static AnyJsonValue doubleNumber(double v) {
    return AnyJsonValue(Value(std::in_place_index<4>, v));
  }
  static AnyJsonValue text(std::string v) {
    return AnyJsonValue(Value(std::in_place_index<5>, std::move(v)));
  }
  static AnyJsonValue list(List v) {
    return AnyJsonValue(Value(std::in_place_index<6>, std::move(v)));
  }
  static AnyJsonValue map(Map v) {
    return AnyJsonValue(Value(std::in_place_index<7>, std::move(v)));
  }

  // Reading never fails: every JSON value has one of the kinds.
  static AnyJsonValue fromJson(const JsonValue& json);
  Json toJson() const;

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  std::optional<bool> boolValue() const;
  std::optional<std::int64_t> signedValue() const;
  std::optional<std::uint64_t> unsignedValue() const;
  std::optional<double> doubleValue() const;
  const std::string* textValue() const { return std::get_if<5>(&value_); }
  const List* listValue() const { return std::get_if<6>(&value_); }
  const Map* mapValue() const { return std::get_if<7>(&value_); }

  // The text form: integers as decimal digits (with "-" when negative), a text as itself;
  // null, Booleans, doubles, lists and maps as a text that is never a plain decimal integer
  // ("null", "true", "2.0", compact JSON for lists and maps).
  std::string description() const;

  friend bool operator==(const AnyJsonValue& a, const AnyJsonValue& b);

private:
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string,
                             List, Map>;
  explicit AnyJsonValue(Value v) : value_(std::move(v)) {}
  Value value_;
};

}  // namespace kestro
