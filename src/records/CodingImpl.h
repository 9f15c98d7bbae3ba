/*
 * Walks each record's fields() tuple with folds to read, write and dump it. Reading throws Failure
 * with the current coding path at the first fault, and decodeJson turns that into a Decoded.
 * Writing builds a JSON object of the present fields, and dumping builds the TypeName(...) text.
 * The container and record overloads call one another recursively, so a record type only needs
 * fields() and typeName. A Reader carries the date rule and the path, and Step extends and
 * restores the path around every nested read.
 */
#pragma once

// The generic reading, writing and dumping of records, driven by each record's fields().
// Included only by the library's own sources; callers see Coding.h.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/AnyJsonValue.h"
#include "records/Coding.h"
#include "records/Date.h"
#include "records/Field.h"
#include "records/OptionalForm.h"
#include "records/Uuid.h"

namespace kestro::coding {

// Any type with a static fields() and a typeName is read, written and dumped field by field.
template <class T>
concept Record = requires {
  T::fields();
  T::typeName;
};

template <class T>
concept RawEnum = std::is_enum_v<T> && requires {
  EnumCases<T>::all;
};

// Tells the field loops whether a member may be absent: optional members are skipped when empty on
// writing and reset when their key is missing or null on reading.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Thrown inside a read and caught at its top; never leaves the library.
struct Failure {
  std::string description;
  std::string path;
};

class Reader {
public:
  explicit Reader(JsonReader rule) : rule_(rule) {}
  JsonReader rule() const { return rule_; }

  // The path is copied into Failure before unwinding starts, so the Step destructors that shrink
  // path_ afterwards do not lose it.
  [[noreturn]] void fail(std::string description) { throw Failure{std::move(description), path_}; }
  const std::string& path() const { return path_; }

  // Extends the coding path for the duration of one nested read.
  class Step {
  public:
    // Keys join with ".": "company" and then "name" gives "company.name".
    Step(Reader& r, std::string_view key) : r_(r), size_(r.path_.size()) {
      if (!r.path_.empty()) r.path_.push_back('.');
      r.path_.append(key);
    }
    // Indices join without a dot: "[2]" at the top level, "items[2]" below a key.
    Step(Reader& r, std::size_t index) : r_(r), size_(r.path_.size()) {
      r.path_ += "[" + std::to_string(index) + "]";
    }
    // Cuts the path back to the saved length, whether the nested read returned or threw.
    ~Step() { r_.path_.resize(size_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

  private:
    Reader& r_;
    std::size_t size_;
  };

private:
  JsonReader rule_;
  std::string path_;
};

inline std::string found(const JsonValue& j) {
  return std::string(", found ") + j.type_name();
}

// ---- reading -------------------------------------------------------------------------------

inline void read(const JsonValue& j, std::string& out, Reader& r) {
  if (!j.is_string()) r.fail("Expected a string" + found(j));
  out = j.get_ref<const std::string&>();
}

inline void read(const JsonValue& j, bool& out, Reader& r) {
  if (!j.is_boolean()) r.fail("Expected true or false" + found(j));
  out = j.get<bool>();
}

inline void read(const JsonValue& j, std::int64_t& out, Reader& r) {
  // Non-negative integers arrive as unsigned, so a value above the signed range, such as
  // 9223372036854775808, fails here instead of wrapping.
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      r.fail("Number does not fit a signed 64-bit integer");
    out = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    out = j.get<std::int64_t>();
  } else {
    // Floats such as 1.0 or 1e3 land here, because the parsed value does not hold them as
    // integers.
    r.fail("Expected a whole number without fraction or exponent" + found(j));
  }
}

inline void read(const JsonValue& j, double& out, Reader& r) {
  if (!j.is_number()) r.fail("Expected a number" + found(j));
  out = j.get<double>();
}

inline void read(const JsonValue& j, Uuid& out, Reader& r) {
  if (!j.is_string()) r.fail("Expected a UUID string" + found(j));
  auto uuid = Uuid::parse(j.get_ref<const std::string&>());
  if (!uuid) r.fail("Attempted to decode UUID from invalid UUID string.");
  out = *uuid;
}

inline void read(const JsonValue& j, Date& out, Reader& r) {
  // The reader's rule picks the date format, and the message from the Date rule becomes the
  // failure.
  Decoded<Date> date = r.rule() == JsonReader::server ? decodeServerDate(j) : decodePlainDate(j);
  if (!date) r.fail(std::move(date.error));
  out = *date.value;
}

inline void read(const JsonValue& j, AnyJsonValue& out, Reader&) {
  // No check and no Step here: the value is handed to AnyJsonValue::fromJson as it is.
  out = AnyJsonValue::fromJson(j);
}

template <RawEnum E>
void read(const JsonValue& j, E& out, Reader& r) {
  if (!j.is_string()) r.fail("Expected a string" + found(j));
  const auto& raw = j.get_ref<const std::string&>();
  auto value = fromRawValue<E>(raw);
  // An unknown raw value fails the read, and quotedText shows that value in the message.
  if (!value) r.fail("Cannot initialize from invalid raw value " + quotedText(raw));
  out = *value;
}

// Declared ahead of their definitions so that each container reader and record reader can call the
// others, for example a vector of records inside a record.
template <class T>
void read(const JsonValue& j, std::vector<T>& out, Reader& r);
template <class V>
void read(const JsonValue& j, std::map<std::string, V>& out, Reader& r);
template <Record R>
void read(const JsonValue& j, R& out, Reader& r);

template <class T>
void read(const JsonValue& j, std::vector<T>& out, Reader& r) {
  if (!j.is_array()) r.fail("Expected an array" + found(j));
  out.clear();
  out.reserve(j.size());
  std::size_t index = 0;
  for (const auto& element : j) {
    Reader::Step step(r, index++);
    // Each element starts value-initialized and is moved into the vector only after it reads
    // without a fault.
    T value{};
    read(element, value, r);
    out.push_back(std::move(value));
  }
}

template <class V>
void read(const JsonValue& j, std::map<std::string, V>& out, Reader& r) {
  if (!j.is_object()) r.fail("Expected an object" + found(j));
  out.clear();
  // Object keys enter the path as Steps, so a fault is reported as, for example, "claims.role".
  for (const auto& [key, element] : j.items()) {
    Reader::Step step(r, key);
    V value{};
    read(element, value, r);
    out.insert_or_assign(key, std::move(value));
  }
}

template <class R, class M>
void readField(const JsonValue& object, R& record, const Field<R, M>& f, Reader& r) {
  // The Step is taken before the lookup, so both the missing-key fault and the null fault carry
  // this field's key as the last part of the path.
  Reader::Step step(r, f.key);
  const auto it = object.find(f.key);
  // A present null counts as missing, so an optional member becomes absent.
  const bool missing = it == object.end() || it->is_null();
  M& member = record.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (missing) {
      member.reset();
      return;
    }
    // Reads into a temporary, so the member is set only after the value has read completely.
    typename M::value_type value{};
    read(*it, value, r);
    member = std::move(value);
  } else {
    // The two faults are told apart: a key that is absent versus a key that holds null.
    if (it == object.end()) r.fail("No value associated with key \"" + std::string(f.key) + "\"");
    if (missing) r.fail("Expected a value but found null instead");
    read(*it, member, r);
  }
}

template <Record R>
void read(const JsonValue& j, R& out, Reader& r) {
  if (!j.is_object()) r.fail("Expected an object for " + std::string(R::typeName) + found(j));
  // Fields are read in declaration order, so the first faulty field in that order is reported,
  // whatever the key order of the body. Keys outside fields() are never looked at.
  std::apply([&](const auto&... f) { (readField(j, out, f, r), ...); }, R::fields());
}

// ---- writing -------------------------------------------------------------------------------

inline Json write(const std::string& v) {
  return v;
}
inline Json write(bool v) {
  return v;
}
inline Json write(std::int64_t v) {
  return v;
}
inline Json write(double v) {
  return v;
}
inline Json write(const Uuid& v) {
  return v.uuidString();
}
inline Json write(const Date& v) {
  // Dates are written as plain seconds since 2001, the form decodePlainDate reads. The server rule
  // takes only strings and integers.
  return v.timeIntervalSinceReferenceDate;
}
inline Json write(const AnyJsonValue& v) {
  return v.toJson();
}

template <RawEnum E>
Json write(E v) {
  return std::string(rawValue(v));
}

template <class T>
Json write(const std::vector<T>& v);
template <class V>
Json write(const std::map<std::string, V>& v);
template <Record R>
Json write(const R& record);

template <class T>
Json write(const std::vector<T>& v) {
  Json array = Json::array();
  for (const auto& element : v) array.push_back(write(element));
  return array;
}

template <class V>
Json write(const std::map<std::string, V>& v) {
  Json::object_t object;
  for (const auto& [key, element] : v) appendUniqueMember(object, key, write(element));
  return Json(std::move(object));
}

template <Record R>
Json write(const R& record) {
  Json object = Json::object();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = record.*(field.member);
          if constexpr (IsOptional<std::decay_t<decltype(member)>>::value) {
            // An absent optional member leaves no key at all, never a null.
            if (member) object.emplace(std::string(field.key), write(*member));
          } else {
            object.emplace(std::string(field.key), write(member));
          }
        };
        (one(f), ...);
      },
      R::fields());
  return object;
}

// ---- log dumps -----------------------------------------------------------------------------

inline std::string describe(const std::string& v) {
  return quotedText(v);
}
inline std::string describe(bool v) {
  return v ? "true" : "false";
}
inline std::string describe(std::int64_t v) {
  return std::to_string(v);
}
inline std::string describe(double v) {
  return doubleText(v);
}
inline std::string describe(const Uuid& v) {
  return v.uuidString();
}
inline std::string describe(const Date& v) {
  return v.description();
}
inline std::string describe(const AnyJsonValue& v) {
  // Only text claims are quoted, so the claim "5" and the number 5 dump differently.
  return v.kind() == AnyJsonValue::Kind::text ? quotedText(v.description()) : v.description();
}

template <RawEnum E>
std::string describe(E v) {
  return std::string(caseName(v));
}

template <class T>
std::string describe(const std::vector<T>& v);
template <class V>
std::string describe(const std::map<std::string, V>& v, Mask mask = Mask::none);
template <Record R>
std::string describe(const R& record);

template <class T>
std::string describe(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += describe(v[i]);
  }
  return out + "]";
}

template <class V>
std::string describe(const std::map<std::string, V>& v, Mask mask) {
  // An empty map dumps as "[:]", which differs from an empty vector's "[]".
  if (v.empty()) return "[:]";
  std::string out = "[";
  bool first = true;
  for (const auto& [key, element] : v) {
    if (!first) out += ", ";
    first = false;
    out += quotedText(key) + ": ";
    // With Mask::idEntry only the "id" entry is hidden; every other entry still shows.
    out += mask == Mask::idEntry && key == "id" ? std::string(kMaskText) : describe(element);
  }
  return out + "]";
}

// Mask::whole hides any value. Other masks reach describe only where an overload accepts a mask,
// which here is the map overload.
template <class T>
std::string describeMasked(const T& value, Mask mask) {
  if (mask == Mask::whole) return std::string(kMaskText);
  if constexpr (requires { describe(value, mask); })
    return describe(value, mask);
  else
    return describe(value);
}

template <Record R>
std::string describe(const R& record) {
  std::string out(R::typeName);
  out += "(";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!first) out += ", ";
          first = false;
          // Dumps label fields with field.name, while reading and writing JSON use field.key.
          out += field.name;
          out += ": ";
          const auto& member = record.*(field.member);
          // A present optional shows as "Optional(...)" around its masked text, so a secret's
          // presence stays visible and an absent one shows as nil.
          if constexpr (IsOptional<std::decay_t<decltype(member)>>::value)
            out += member ? "Optional(" + describeMasked(*member, field.mask) + ")" : "nil";
          else
            out += describeMasked(member, field.mask);
        };
        (one(f), ...);
      },
      R::fields());
  return out + ")";
}

// ---- entry points --------------------------------------------------------------------------

template <class T>
Decoded<T> decodeJson(const JsonValue& value, JsonReader rule) {
  Reader reader(rule);
  try {
    T result{};
    read(value, result, reader);
    return {std::move(result), {}, {}};
  } catch (Failure& failure) {
    return {std::nullopt, std::move(failure.description), std::move(failure.path)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("Cannot read the answer: ") + e.what(), reader.path()};
  }
}

template <class T>
Decoded<T> decodeBody(std::string_view body, JsonReader rule) {
  std::string error;
  std::optional<JsonValue> json = parseJsonBody(body, error);
  // A body that does not parse fails with an empty coding path.
  if (!json) return {std::nullopt, std::move(error), {}};
  return decodeJson<T>(*json, rule);
}

}  // namespace kestro::coding

namespace kestro {

template <class T>
Json toJsonValue(const T& record) {
  return coding::write(record);
}

template <class T>
std::string toJson(const T& record) {
  return writeJsonText(coding::write(record));
}

template <class T>
Decoded<T> decode(std::string_view body, JsonReader reader) {
  return coding::decodeBody<T>(body, reader);
}

template <class T>
Decoded<T> decodeValue(const JsonValue& value, JsonReader reader) {
  return coding::decodeJson<T>(value, reader);
}

template <class T>
Decoded<std::vector<T>> decodeList(std::string_view body, JsonReader reader) {
  // Fault paths in a list start with the element index, as in "[3].releaseDate".
  return coding::decodeBody<std::vector<T>>(body, reader);
}

template <class T>
std::string dump(const T& record) {
  return coding::describe(record);
}

}  // namespace kestro

// Instantiates the public coding templates of Coding.h for one record type.
#define KESTRO_RECORD_CODING(T)                                                            \
  template ::kestro::Json kestro::toJsonValue<T>(const T&);                                \
  template std::string kestro::toJson<T>(const T&);                                        \
  template ::kestro::Decoded<T> kestro::decode<T>(std::string_view, ::kestro::JsonReader); \
  template ::kestro::Decoded<T> kestro::decodeValue<T>(const ::kestro::JsonValue&,         \
                                                       ::kestro::JsonReader);              \
  template ::kestro::Decoded<std::vector<T>> kestro::decodeList<T>(std::string_view,       \
                                                                   ::kestro::JsonReader);  \
  template std::string kestro::dump<T>(const T&)
