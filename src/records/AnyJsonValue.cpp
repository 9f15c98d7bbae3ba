/*
 * Converts between the parsed JSON type and AnyJsonValue recursively, and gives typed accessors, a
 * text form and equality over the stored variant. The variant's alternative index follows the Kind
 * enumerator order (1 bool up to 7 map), which every switch and std::get here relies on.
 */
#include "records/AnyJsonValue.h"

#include <limits>

#include "records/OptionalForm.h"

namespace kestro {

AnyJsonValue AnyJsonValue::fromJson(const JsonValue& json) {
  switch (json.type()) {
    case JsonValue::value_t::boolean: return boolean(json.get<bool>());
    case JsonValue::value_t::number_integer: return signedInteger(json.get<std::int64_t>());
    case JsonValue::value_t::number_unsigned: {
      const auto u = json.get<std::uint64_t>();
      // Unsigned values up to INT64_MAX become signed, so 9 and 9u read alike; only values from
      // 2^63 up stay unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return signedInteger(static_cast<std::int64_t>(u));
      return unsignedInteger(u);
    }
    case JsonValue::value_t::number_float: return doubleNumber(json.get<double>());
    case JsonValue::value_t::string: return text(json.get<std::string>());
    case JsonValue::value_t::array: {
      List items;
      items.reserve(json.size());
      for (const auto& element : json) items.push_back(fromJson(element));
      return list(std::move(items));
    }
    case JsonValue::value_t::object: {
      Map members;
      // A key met again replaces the earlier value, and the map orders members by key.
      for (const auto& [key, value] : json.items()) members.insert_or_assign(key, fromJson(value));
      return map(std::move(members));
    }
    // Null and any other JSON kind, such as binary or discarded, read as null.
    default: return null();
  }
}

Json AnyJsonValue::toJson() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return std::get<1>(value_);
    case Kind::signedInteger: return std::get<2>(value_);
    case Kind::unsignedInteger: return std::get<3>(value_);
    case Kind::doubleNumber: return std::get<4>(value_);
    case Kind::text: return std::get<5>(value_);
    case Kind::list: {
      Json array = Json::array();
      for (const auto& item : std::get<6>(value_)) array.push_back(item.toJson());
      return array;
    }
    case Kind::map: {
      Json::object_t object;
      for (const auto& [key, item] : std::get<7>(value_))
        appendUniqueMember(object, key, item.toJson());
      return Json(std::move(object));
    }
  }
  return nullptr;
}

std::optional<bool> AnyJsonValue::boolValue() const {
  // Each accessor gives a value only for its exact kind, with no conversion between number kinds,
  // so a signed 5 gives no doubleValue.
  if (auto v = std::get_if<1>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::int64_t> AnyJsonValue::signedValue() const {
  if (auto v = std::get_if<2>(&value_)) return *v;
  return std::nullopt;
}

std::optional<std::uint64_t> AnyJsonValue::unsignedValue() const {
  if (auto v = std::get_if<3>(&value_)) return *v;
  return std::nullopt;
}

std::optional<double> AnyJsonValue::doubleValue() const {
  if (auto v = std::get_if<4>(&value_)) return *v;
  return std::nullopt;
}

std::string AnyJsonValue::description() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return std::get<1>(value_) ? "true" : "false";
    case Kind::signedInteger: return std::to_string(std::get<2>(value_));
    case Kind::unsignedInteger: return std::to_string(std::get<3>(value_));
    case Kind::doubleNumber: return doubleText(std::get<4>(value_));
    case Kind::text: return std::get<5>(value_);
    case Kind::list:
    // The replace handler substitutes invalid UTF-8 in texts instead of throwing during the dump.
    case Kind::map: return toJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return {};
}

bool operator==(const AnyJsonValue& a, const AnyJsonValue& b) {
  // Kinds must match, so signed 1, unsigned 1 and double 1.0 all differ; maps compare keys and
  // values in order.
  return a.value_ == b.value_;
}

}  // namespace kestro
