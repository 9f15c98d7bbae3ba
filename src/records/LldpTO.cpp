#include "records/LldpTO.h"

#include "records/Base64.h"
#include "records/CodingImpl.h"

namespace kestro {

namespace {

std::optional<std::string> idHex(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto bytes = base64Decoded(*value);
  if (!bytes || bytes->size() <= 3) return std::string();
  std::string out;
  for (const auto& pair : hexString({bytes->begin() + 3, bytes->end()})) out += pair;
  return out;
}

}  // namespace

std::optional<std::string> LldpTO::chassisIdHex() const {
  return idHex(chassisID);
}

std::optional<std::string> LldpTO::portIdHex() const {
  return idHex(portID);
}

}  // namespace kestro

KESTRO_RECORD_CODING(kestro::LldpTO);
