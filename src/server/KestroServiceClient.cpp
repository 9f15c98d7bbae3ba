/*
 * Posts a NetDisco request to the location service and turns the reply into an emergency response
 * location. discover builds an authorized POST, lists the token among the call's secrets, and
 * passes the reply to answer. answer either decodes the body or reports a failure, both through
 * the same completion.
 */
#include "server/KestroServiceClient.h"

#include "logging/KestroLogger.h"
#include "records/Coding.h"

namespace kestro {

namespace {
constexpr const char* kDiscover = "discover(_:accessToken:completed:)";
}

KestroServiceClient& KestroServiceClient::shared() {
  // Built on first use and never deleted, so it lives until the process ends.
  static KestroServiceClient* instance = new KestroServiceClient();
  return *instance;
}

KestroServiceClient::KestroServiceClient() = default;

void KestroServiceClient::discover(const NetMonitorLocationRequestTO& request,
                                   const std::string& accessToken, Completion completed,
                                   std::function<void()> dropped) {
  ApiRequest call;
  call.method = "POST";
  call.urlText = endpoint + path + "/locations/discover";
  call.headers = defaultHeaders;
  setHeader(call.headers, "Authorization", "Bearer " + accessToken);
  call.body = toJson(request);
  // An answer may echo the token, as a refusal of it does.
  call.secrets = {accessToken};
  call.operation = kDiscover;

  KLOG_INFO(kDiscover, "Sending NetDisco request");
  // Copied before `call` is moved into send, so the answer can still name the URL.
  std::string urlText = call.urlText;
  send(
      std::move(call),
      [urlText, completed = std::move(completed)](const ApiResponse& response) {
        answer(response, urlText, completed);
      },
      std::move(dropped));
}

void KestroServiceClient::answer(const ApiResponse& response, const std::string& urlText,
                                 const Completion& completed) {
  KLOG_VERBOSE(kDiscover, response.debugDescription());
  std::string failure = response.statusFailure();
  if (failure.empty() && response.body.empty()) {
    // 200, 204 and 205 may carry an empty answer, but no ERL can be made from one.
    bool emptyAllowed = response.status == 200 || response.status == 204 || response.status == 205;
    failure = emptyAllowed ? "Response could not be serialized, input data was empty."
                           : "Response could not be serialized, no data.";
  }
  // Reached both by a good status with a body and by nothing else; any earlier failure skips
  // decoding.
  if (failure.empty()) {
    auto erl = decode<EmergencyResponseLocationTO>(response.body, JsonReader::server);
    if (erl) {
      completed(*erl.value, true, response.status);
      return;
    }
    failure = decodeFailure(erl.message(), response);
  }
  KLOG_ERROR(kDiscover, "Error accessing " + urlText +
                            ". Status: " + response.statusOptionalText() + response.refusalText());
  KLOG_DEBUG(kDiscover, "Error: " + failure);
  // Every failure path ends here with succeeded false. The reason goes only to the debug log,
  // while the error log gets the URL and status.
  completed(EmergencyResponseLocationTO{}, false, response.calledStatus());
}

}  // namespace kestro
