#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro {

// Records are written with declaration order kept, so writing uses the ordered flavour.
using Json = nlohmann::ordered_json;
// Answers are read into the sorted flavour: reading needs no order, and its key lookups stay
// logarithmic however many members a hostile answer holds.
using JsonValue = nlohmann::json;

// Appends a member to an object whose keys are known to be unique (taken from a map), in
// constant time: the ordered object's own insert searches every key first.
inline void appendUniqueMember(Json::object_t& object, const std::string& key, Json value) {
  static_cast<std::vector<Json::object_t::value_type>&>(object).emplace_back(key, std::move(value));
}

// The two readers of server answers. They read every record alike except dates:
// `server` is ApiClient's reader (ISO 8601 text with fraction, or epoch milliseconds),
// `plain` is the default reader (a number of seconds since 2001-01-01T00:00:00Z).
enum class JsonReader { server, plain };

// Outcome of a read: the value, or no value with a description of the first fault.
template <class T>
struct Decoded {
  std::optional<T> value;
  std::string error;       // what was wrong; empty on success
  std::string codingPath;  // where, as dotted keys and [indices]; empty at the top

  explicit operator bool() const { return value.has_value(); }
  // Description and path in one text, for log lines.
  std::string message() const {
    return codingPath.empty() ? error : error + " (at " + codingPath + ")";
  }
};

}  // namespace kestro
