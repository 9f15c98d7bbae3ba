#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// Text helpers shared by every subsystem. Texts are UTF-8; a character is a user-perceived
// character (an extended grapheme cluster), and two characters are equal when canonically
// equivalent. White space is the Unicode space separators, tab, LF, VT, FF, CR, NEL, LS and PS.

// `String.starts(with:)`: true when `text` begins with `prefix`, character by character; an
// empty prefix always matches.
bool starts(std::string_view text, std::string_view prefix);

// `String?.equalsIgnoreCase(_:)`: both absent, or both present with the same number of
// characters and equal ignoring letter case.
bool equalsIgnoreCase(std::optional<std::string_view> a, std::optional<std::string_view> b);

// `String?.isBlank`: absent, or nothing left after trimming white space at both ends.
bool isBlank(std::optional<std::string_view> text);

// `String.trimmingCharacters(in: .whitespacesAndNewlines)`: white space removed at both ends.
std::string trimmed(std::string_view text);

// `String.normalizedServerUrl()`: lower-cased, trimmed, "https://" put in front unless it
// begins with "http", one trailing "/" removed; white space alone gives the empty text.
std::string normalizedServerUrl(std::string_view text);

// `String.randomHexString(length:)`: `length` lower-case hex digits from (length + 1) / 2 bytes
// of the system's secure random source.
std::string randomHexString(std::size_t length);

// The number of user-perceived characters.
std::size_t characterCount(std::string_view text);

}  // namespace kestro
