/*
 * Answers version queries from a fixed key table. main() builds its table once from two build-time
 * macros and always hands out that same instance. buildNumber passes the "CFBundleVersion" entry
 * through buildNumberPart.
 */
#include "records/Bundle.h"

#include "records/BundleInfo.h"

namespace kestro {

std::string buildNumberPart(std::string_view version) {
  const auto first = version.find('-');
  if (first == std::string_view::npos) return std::string(version);
  // Takes the text after the first "-" up to the next "-": "3.0-12-beta" gives "12".
  const auto rest = version.substr(first + 1);
  return std::string(rest.substr(0, rest.find('-')));
}

const Bundle& Bundle::main() {
  static const Bundle bundle({{"CFBundleShortVersionString", KESTRO_BUNDLE_SHORT_VERSION_STRING},
                              {"CFBundleVersion", KESTRO_BUNDLE_VERSION}});
  return bundle;
}

std::optional<std::string> Bundle::infoValue(std::string_view key) const {
  const auto it = info_.find(key);
  if (it == info_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Bundle::appVersion() const {
  return infoValue("CFBundleShortVersionString");
}

std::optional<std::string> Bundle::buildNumber() const {
  auto version = infoValue("CFBundleVersion");
  if (!version) return std::nullopt;
  return buildNumberPart(*version);
}

}  // namespace kestro
