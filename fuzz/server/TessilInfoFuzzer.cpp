// The server configuration file comes from whatever host the user typed: any bytes must parse.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/TessilInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  kestro::TessilInfo::parse(content);
  return 0;
}
