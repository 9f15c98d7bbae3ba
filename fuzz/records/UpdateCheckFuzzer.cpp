// Feeds arbitrary bytes to the reader of the update-check answer, a JSON array of
// ClientDownloadTO, under both date rules. A list that reads writes back, and its text reads
// back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/ClientDownloadTO.h"

namespace {

std::string written(const std::vector<kestro::ClientDownloadTO>& list) {
  std::string text = "[";
  for (const auto& entry : list) {
    if (text.size() > 1) text += ',';
    text += kestro::toJson(entry);
    (void)kestro::dump(entry);
  }
  return text + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto reader : {kestro::JsonReader::plain, kestro::JsonReader::server}) {
    const auto list = kestro::decodeList<kestro::ClientDownloadTO>(body, reader);
    if (!list) {
      if (list.error.empty()) std::abort();
      continue;
    }
    // Only JSON text is taken: no NUL byte, nothing after the array but white space.
    if (body.find('\0') != std::string_view::npos || !nlohmann::json::accept(body)) std::abort();
    const std::string text = written(*list.value);
    const auto again = kestro::decodeList<kestro::ClientDownloadTO>(text, reader);
    if (!again || written(*again.value) != text) std::abort();
  }
  return 0;
}
