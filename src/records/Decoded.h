#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kestro {

// Records are written with declaration order kept, so the ordered flavour is used throughout.
using Json = nlohmann::ordered_json;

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
