#include "records/IpAddressTO.h"

#include <arpa/inet.h>

#include "records/CodingImpl.h"

namespace kestro {

IpAddressTO::IpAddressTO(std::string address) : version(versionOf(address)) {
  ip = std::move(address);
}

std::optional<IpAddressTO::Version> IpAddressTO::versionOf(std::string_view address) {
  const std::string text(address);
  unsigned char buffer[sizeof(in6_addr)];
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return Version::v4;
  const auto percent = text.find('%');
  if (percent != std::string::npos && percent + 1 == text.size()) return std::nullopt;
  if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), buffer) == 1) return Version::v6;
  return std::nullopt;
}

}  // namespace kestro

KESTRO_RECORD_CODING(kestro::IpAddressTO);
