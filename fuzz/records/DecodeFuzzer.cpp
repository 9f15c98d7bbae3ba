// Feeds arbitrary bytes to the readers of the authentication result and the location answer,
// under both date rules. A body that reads must write, dump, and read back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/AuthResultTO.h"
#include "records/EmergencyResponseLocationTO.h"

namespace {

template <class T>
void check(std::string_view body, kestro::JsonReader reader) {
  const auto first = kestro::decode<T>(body, reader);
  if (!first) {
    if (first.error.empty()) std::abort();
    return;
  }
  const std::string written = kestro::toJson(*first.value);
  (void)kestro::dump(*first.value);
  // Dates are written as seconds since 2001, which only the plain reader reads back as such.
  if (reader != kestro::JsonReader::plain) return;
  const auto second = kestro::decode<T>(written, reader);
  if (!second || kestro::toJson(*second.value) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto reader : {kestro::JsonReader::server, kestro::JsonReader::plain}) {
    check<kestro::AuthResultTO>(body, reader);
    check<kestro::EmergencyResponseLocationTO>(body, reader);
  }
  return 0;
}
