// Feeds an arbitrary answer (status, headers, body) through what the API clients do with one:
// the masked debug description, the status and body checks, every decoder an answer meets, and
// the location service client's whole answer handling with logging on. Neither the call's
// secrets nor those the run held before show in the description or in any logged line; a body
// the decoders take is JSON.
//
// Input: the body's bytes up to the end, less the last three bytes (the status, then the date
// rule) and a leading block of "Name: value" header lines that ends with a backslash and one
// more byte (a literal backslash is written twice).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"
#include "records/AuthResultTO.h"
#include "records/ClientDownloadTO.h"
#include "records/EmergencyResponseLocationTO.h"
#include "server/ApiClient.h"
#include "server/KestroServiceClient.h"
#include "server/KnownSecrets.h"

namespace {

using namespace kestro;

const std::string kToken = "tok-7Hq2xY";
const std::string kDeviceSecret = "s3cr3t-device";
// A token the run held before the last renewal.
const std::string kEarlierToken = "tok-earlier-4Kp9";
const std::string kDiscoverUrl = "https://127.0.0.1/kestro-service/locations/discover";

bool showsSecret(const std::string& text) {
  for (const std::string* secret : {&kToken, &kDeviceSecret, &kEarlierToken}) {
    if (text.find(*secret) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<const SentRequest> sentRequest() {
  static const auto sent = [] {
    ApiRequest request;
    request.method = "POST";
    request.urlText = "https://127.0.0.1/auth-service/login/device";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kToken}};
    request.body = R"({"deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","secret":")" +
                   kDeviceSecret + R"("})";
    request.secrets = {kToken, kDeviceSecret};
    return std::make_shared<const SentRequest>(SentRequest{request, request.urlText});
  }();
  return sent;
}

std::shared_ptr<const SentRequest> discoverRequest() {
  static const auto sent = [] {
    ApiRequest request;
    request.method = "POST";
    request.urlText = kDiscoverUrl;
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kToken}};
    request.body = R"({"deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})";
    request.secrets = {kToken};
    return std::make_shared<const SentRequest>(SentRequest{request, request.urlText});
  }();
  return sent;
}

// Every line logged, written on the caller's thread.
struct Capture : Logging {
  void log(const std::string& message, Level) override {
    std::lock_guard lock(mutex);
    if (showsSecret(message)) std::abort();
  }
  std::mutex mutex;
};

void setUpOnce() {
  static const bool done = [] {
    // What the run held before this answer: the device secret and the token it renewed.
    KnownSecrets::shared().remember(kDeviceSecret);
    KnownSecrets::shared().remember(kEarlierToken);
    KestroLogger& logger = KestroLogger::shared();
    auto capture = std::make_shared<Capture>();
    capture->setLevels({Level::error, Level::warn, Level::info, Level::debug, Level::verbose});
    logger.logMgr().setLoggers({capture});
    logger.logMgr().setLoggingConcurrencyMode(LoggingConcurrencyMode::syncSerial);
    logger.setEnabled(true);
    return true;
  }();
  (void)done;
}

HttpHeaders headerLines(const std::string& block, std::string& contentType) {
  HttpHeaders headers;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(start, end - start);
    const std::size_t colon = line.find(':');
    HttpHeader header{line.substr(0, colon),
                      colon == std::string::npos ? "" : line.substr(colon + 1)};
    if (header.value.starts_with(' ')) header.value.erase(0, 1);
    if (header.name == "Content-Type") contentType = header.value;
    headers.push_back(std::move(header));
    start = end + 1;
  }
  return headers;
}

// What the clients do with an answer read as one record: failure text or a record, never both.
template <class T>
void readAs(const ApiResponse& response, JsonReader reader) {
  Decoded<T> result;
  const std::string failure = readAnswer(response, reader, result);
  if (failure.empty() != static_cast<bool>(result)) std::abort();
  if (failure.find("; last read: ") != std::string::npos) std::abort();
  if (result) (void)dump(*result.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setUpOnce();
  FuzzedDataProvider in(data, size);
  ApiResponse response;
  response.status = in.ConsumeIntegralInRange<int>(-1, 599);
  const JsonReader reader = in.ConsumeBool() ? JsonReader::server : JsonReader::plain;
  response.headers = headerLines(in.ConsumeRandomLengthString(4096), response.contentType);
  response.body = in.ConsumeRemainingBytesAsString();
  response.sent = sentRequest();

  if (showsSecret(response.debugDescription())) std::abort();
  (void)response.statusOptionalText();
  (void)response.rawBodyFailure();
  (void)response.bodyText();

  readAs<AuthResultTO>(response, reader);

  // The location service client: one completion, the ERL only from a 2xx answer that decodes.
  ApiResponse discovered = response;
  discovered.sent = discoverRequest();
  int completions = 0;
  KestroServiceClient::answer(
      discovered, kDiscoverUrl, [&](const EmergencyResponseLocationTO& erl, bool ok, int status) {
        ++completions;
        if (status != discovered.calledStatus()) std::abort();
        if (ok && (!discovered.hasSuccessStatus() ||
                   !decode<EmergencyResponseLocationTO>(discovered.body, JsonReader::server)))
          std::abort();
        if (!ok && dump(erl) != dump(EmergencyResponseLocationTO{})) std::abort();
      });
  KestroLogger::shared().flush();
  if (completions != 1) std::abort();
  readAs<EmergencyResponseLocationTO>(response, reader);
  const auto list = decodeList<ClientDownloadTO>(response.body, reader);
  // Whatever the decoders take is JSON as the standard has it, NUL bytes and all.
  const bool decoded =
      static_cast<bool>(decode<AuthResultTO>(response.body, reader)) || static_cast<bool>(list);
  if (decoded &&
      (!jsonBodyFault(response.body).empty() || response.body.find('\0') != std::string::npos))
    std::abort();
  return 0;
}
