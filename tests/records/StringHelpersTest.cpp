/*
 * Tests string helpers that count user-perceived characters (grapheme clusters) and Unicode white
 * space, the server URL normalizer built on them, the random hex generator, and two checks on
 * server addresses read through Qt's QUrl. Tables give input and expected result, and the failing
 * input is streamed into each failure message.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "records/HttpsUrl.h"
#include "records/StringHelpers.h"

namespace kestro {
namespace {

// A prefix matches only when it ends on a whole-character boundary and its characters are
// canonically equivalent, so a decomposed é matches a precomposed one.
TEST(Starts, Table) {
  struct Case {
    std::string_view text, prefix;
    bool result;
  };
  const Case cases[] = {
      {"en0", "en", true},
      {"en", "en0", false},
      {"", "", true},
      {"abc", "", true},
      {"en0", "en0", true},
      {"utun2", "en", false},
      {"htt\u0070\u0301s://x", "http", false},  // fourth character is p with a combining accent
      {"\u00e9t\u00e9", "e\u0301", true},       // canonically equivalent first character
      {"e\u0301t\u00e9", "\u00e9", true},
      {"\u00e9t\u00e9", "e", false},
      {"a\r\nb", "a\r", false},  // CR LF is one character
      {"a\r\nb", "a\r\n", true},
      {"\U0001F469\u200D\U0001F4BB x", "\U0001F469", false},  // one emoji ZWJ sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts(c.text, c.prefix), c.result) << c.text << " / " << c.prefix;
}

TEST(EqualsIgnoreCase, Table) {
  using O = std::optional<std::string_view>;
  struct Case {
    O a, b;
    bool result;
  };
  // nullopt equals only nullopt; an empty string is a value.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {"AA:BB", "aa:bb", true},
      {"aa:bb", std::nullopt, false},
      {std::nullopt, "", false},
      {"", "", true},
      {"\u00df", "SS", false},  // different character counts
      {"Stra\u00dfe", "STRASSE", false},
      {"\u00c9cole", "\u00e9COLE", true},
      {"e\u0301cole", "\u00c9COLE", true},
      {"abc", "abd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.result);
}

TEST(IsBlank, Table) {
  EXPECT_TRUE(isBlank(std::nullopt));
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\r\n\v\f"));
  // Non-breaking, em, line separator, paragraph separator and next-line characters all count as
  // blank.
  EXPECT_TRUE(isBlank("\u00a0\u2003\u2028\u2029\u0085"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_FALSE(isBlank("\u200b"));  // zero width space is no white space
}

TEST(Trimmed, Table) {
  // Only the ends are trimmed, and Unicode white space counts there as well.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" 595753 ", "595753"},
      {"\t\r\n595 753\u00a0\u2028", "595 753"},  // inner blanks stay
      {" \n ", ""},
      {"", ""},
      {"\u200b1\u200b", "\u200b1\u200b"},
  };
  for (const auto& [input, result] : cases) EXPECT_EQ(trimmed(input), result) << input;
}

TEST(NormalizedServerUrl, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  MyHost/ ", "https://myhost"},
      {"HTTP://MyHost:8443/Api/", "http://myhost:8443/api"},
      {"myhost//", "https://myhost/"},
      {"ftp://myhost", "https://ftp://myhost"},
      {"httpserver", "httpserver"},
      {" \t\n ", ""},
      {"", ""},
      {"/", "https://"},
      {"\u00a0E911.Example.COM\u2028", "https://e911.example.com"},
  };
  for (const auto& [input, result] : cases) EXPECT_EQ(normalizedServerUrl(input), result) << input;
}

TEST(RandomHexString, LengthsAndDigits) {
  for (const std::size_t n : {0, 1, 7, 64}) {
    const std::string text = randomHexString(n);
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
  std::set<std::string> secrets;
  // Twenty 64-digit values must all differ.
  for (int i = 0; i < 20; ++i) secrets.insert(randomHexString(64));
  EXPECT_EQ(secrets.size(), 20u);
}

TEST(CharacterCount, GraphemeClusters) {
  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(characterCount("e\u0301"), 1u);
  EXPECT_EQ(characterCount("\r\n"), 1u);
  // Two regional indicators form a single flag character.
  EXPECT_EQ(characterCount("\U0001F1E8\U0001F1ED"), 1u);  // a flag: two regional indicators
}

TEST(HttpsUrl, OnlyHttpsAddressesWithAHost) {
  // Only the https scheme, in any case, together with a non-empty host is accepted; StrictMode
  // makes the space in a host fail to parse.
  const std::pair<const char*, bool> cases[] = {
      {"https://portal.example.test/login/ab?exToken=t&versionUpdate=false", true},
      {"HTTPS://Downloads.Example.test/kestro.deb", true},
      {"https://127.0.0.1:18494/x", true},
      {"http://portal.example.test/login", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:///no-host", false},
      {"https://portal example/login", false},
      {"/login/ab", false},
      {"", false},
  };
  for (const auto& [text, https] : cases) {
    EXPECT_EQ(isHttpsUrl(QUrl(QString::fromUtf8(text), QUrl::StrictMode)), https) << text;
  }
}

// The server address is scheme, host and port; anything more is named, a password never repeated.
TEST(HttpsUrl, WhatAServerAddressHoldsBeyondItsHostAndPort) {
  // nullopt means scheme, host and port alone, and plain http passes here; each extra part is
  // named in the order user, path, query, fragment, and even an empty "?" or "#" counts.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://e911.example.test", std::nullopt},
      {"https://e911.example.test:8443", std::nullopt},
      {"https://[::1]:8443", std::nullopt},
      {"http://127.0.0.1:1", std::nullopt},
      {"https://h/", "a path (/)"},
      {"https://h:1/a/b?q=1", "a path (/a/b) and a query (?q=1)"},
      {"https://h#", "a fragment (#)"},
      {"https://user:secret@h/x?#f",
       "a user name or password, a path (/x), a query (?) and a fragment (#f)"},
      {"https://@h", "a user name or password"},
      {"https:///h", "no host"},
      {"", "no host"},
  };
  for (const auto& [text, beyond] : cases) EXPECT_EQ(beyondServerAddress(text), beyond) << text;
}

}  // namespace
}  // namespace kestro
