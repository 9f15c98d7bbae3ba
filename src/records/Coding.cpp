#include "records/Coding.h"

#include <exception>

namespace kestro {

std::string jsonBodyFault(std::string_view body) {
  // Counting brackets outside strings keeps hostile input from ever reaching recursive code.
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // No NUL may stand anywhere in JSON text, and the parser would read one as the end.
    if (c == '\0') return "NUL byte at offset " + std::to_string(i);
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
        if (++depth > kMaxJsonDepth)
          return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return {};
}

std::optional<JsonValue> parseJsonBody(std::string_view body, std::string& error) {
  if (std::string fault = jsonBodyFault(body); !fault.empty()) {
    error = "The given data was not valid JSON: " + fault;
    return std::nullopt;
  }
  try {
    // Without a callback: nlohmann's callback parser rescans the parent container at every
    // closing bracket. Its own number check refuses what a double cannot hold, such as 1e400.
    return JsonValue::parse(body.begin(), body.end());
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
