#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Text forms used in log lines, in the platform's style.

// A text between double quotes, with \" \\ \' \n \r \t \0 and other control characters
// (as \u{1B}) escaped: "abc".
std::string quotedText(std::string_view text);

// A double as the platform prints it: shortest round-trip digits, whole values with ".0"
// (2.0, 1e+20, -0.5); never a plain run of digits.
std::string doubleText(double value);

// The optional form: the word Optional with the value's text in parentheses, or nil.
inline std::string optionalForm(bool present, std::string_view valueText) {
  return present ? "Optional(" + std::string(valueText) + ")" : std::string("nil");
}

// Optional("text") or nil.
inline std::string optionalForm(const std::optional<std::string>& text) {
  return optionalForm(text.has_value(), text ? quotedText(*text) : std::string());
}

// Optional(true) or nil.
inline std::string optionalForm(const std::optional<bool>& value) {
  return optionalForm(value.has_value(), value ? (*value ? "true" : "false") : "");
}

// Optional(500) or nil.
template <std::integral I>
requires(!std::same_as<I, bool>) std::string optionalForm(const std::optional<I>& number) {
  return optionalForm(number.has_value(), number ? std::to_string(*number) : std::string());
}

// Optional(<describe(value)>) or nil, for any other value.
template <class T, class Describe>
std::string optionalForm(const std::optional<T>& value, Describe&& describe) {
  return value ? optionalForm(true, describe(*value)) : std::string("nil");
}

}  // namespace kestro
