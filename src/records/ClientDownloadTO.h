/*
 * Holds one download entry whose seven members are all optional, so a missing or null key leaves
 * that member absent instead of failing. fields() lists the JSON keys in declaration order. That
 * order is the order of writing, of dumping and of the first fault reported on reading.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "records/Coding.h"
#include "records/Field.h"

namespace kestro {

// One offered client build of the update check answer (a JSON array of these).
struct ClientDownloadTO {
  std::optional<std::string> clientBuildNumber{};
  std::optional<std::string> clientName{};
  std::optional<std::string> clientVersion{};
  std::optional<std::string> downloadLink{};
  std::optional<std::string> osName{};
  // A whole number, not a Date: a fraction or exponent fails the whole answer, and inside a list
  // it fails the whole list.
  std::optional<std::int64_t> releaseDate{};
  std::optional<std::string> size{};

  static constexpr std::string_view typeName = "ClientDownloadTO";
  static constexpr auto fields() {
    return std::tuple{field("clientBuildNumber", &ClientDownloadTO::clientBuildNumber),
                      field("clientName", &ClientDownloadTO::clientName),
                      field("clientVersion", &ClientDownloadTO::clientVersion),
                      field("downloadLink", &ClientDownloadTO::downloadLink),
                      field("osName", &ClientDownloadTO::osName),
                      field("releaseDate", &ClientDownloadTO::releaseDate),
                      field("size", &ClientDownloadTO::size)};
  }
};

}  // namespace kestro
