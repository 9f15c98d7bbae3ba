#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

// `buildNumberPart(of:)`: split at every "-"; one piece gives the whole text, more give the
// second piece ("2.1-57" gives "57", "a-b-c" gives "b", "57-" gives "").
std::string buildNumberPart(std::string_view version);

// The application's own information: "CFBundleShortVersionString" (the version text) and
// "CFBundleVersion" (version and build as "<version>-<build>"), generated from the one version
// line of the build.
class Bundle {
public:
  explicit Bundle(std::map<std::string, std::string, std::less<>> info) : info_(std::move(info)) {}

  static const Bundle& main();

  std::optional<std::string> infoValue(std::string_view key) const;

  // `Bundle.appVersion`: "CFBundleShortVersionString", or absent.
  std::optional<std::string> appVersion() const;
  // `Bundle.buildNumber`: buildNumberPart(of:) of "CFBundleVersion", or absent.
  std::optional<std::string> buildNumber() const;

private:
  std::map<std::string, std::string, std::less<>> info_;
};

}  // namespace kestro
