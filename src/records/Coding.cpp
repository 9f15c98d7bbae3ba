#include "records/Coding.h"

#include <cmath>
#include <stdexcept>

namespace kestro {

namespace {

// Deepest nesting of arrays and objects in a JSON text, stopping as soon as it passes `limit`.
// Counting brackets outside strings keeps hostile input from ever reaching recursive code.
std::size_t nestingDepth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

std::optional<JsonValue> parseJsonBody(std::string_view body, std::string& error) {
  if (nestingDepth(body, kMaxJsonDepth) > kMaxJsonDepth) {
    error = "The given data was not valid JSON: nested deeper than " +
            std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  try {
    // A number too large for a double would turn into infinity, which JSON cannot carry back.
    const JsonValue::parser_callback_t finiteNumbers = [](int, JsonValue::parse_event_t event,
                                                          JsonValue& parsed) {
      if (event == JsonValue::parse_event_t::value && parsed.is_number_float() &&
          !std::isfinite(parsed.get<double>()))
        throw std::out_of_range("number out of range");
      return true;
    };
    return JsonValue::parse(body.begin(), body.end(), finiteNumbers);
  } catch (const std::exception& e) {
    error = std::string("The given data was not valid JSON: ") + e.what();
    return std::nullopt;
  }
}

std::string writeJsonText(const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A "/" can only stand inside a string here, and no UTF-8 sequence holds its byte.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace kestro
