#pragma once

#include <functional>
#include <string>

#include "records/EmergencyResponseLocationTO.h"
#include "records/NetMonitorLocationRequestTO.h"
#include "server/ApiClient.h"

namespace kestro {

// Client of the server's location service: posts one NetDisco request and hands back the
// emergency response location the server matched.
class KestroServiceClient : public ApiClient {
public:
  static KestroServiceClient& shared();
  KestroServiceClient();

  const std::string path = "/kestro-service";

  // `succeeded` is false on every failure, which also hands the empty ERL; the report controller
  // needs it to tell a failed request from an answer that leaves every field out, and `status`
  // (-1 without a response) to renew a token that the service refused.
  using Completion =
      std::function<void(const EmergencyResponseLocationTO& erl, bool succeeded, int status)>;

  // Returns at once; `completed` runs at most once, on the main thread: for a request sent in an
  // earlier session `dropped` runs instead (see ApiClient::send).
  void discover(const NetMonitorLocationRequestTO& request, const std::string& accessToken,
                Completion completed, std::function<void()> dropped = {});

  // What discover() does with the answer to its request at `urlText`: logs it and calls
  // `completed`. The answer-path fuzzer calls it without a server.
  static void answer(const ApiResponse& response, const std::string& urlText,
                     const Completion& completed);
};

}  // namespace kestro
