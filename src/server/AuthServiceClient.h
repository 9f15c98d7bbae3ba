#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "server/ApiClient.h"

namespace kestro {

class AdminServiceClient;
class AppDelegate;
class Uuid;
struct AuthResultTO;
struct DeviceLoginTO;
struct RegistrationRequestTO;

// Client of the server's authentication service: registration and its verification, device
// login, token refresh and the exchange token for the portal's location page. Every completion
// runs at most once, on the main thread: never for a call sent in an earlier session, whose
// `dropped` runs instead (see ApiClient::send).
class AuthServiceClient : public ApiClient {
public:
  static AuthServiceClient& shared();

  AdminServiceClient& adminService;
  const std::string path = "/auth-service";
  AppDelegate& appDelegate() const;
  // After this time the next successful device login also requests a location report.
  std::chrono::system_clock::time_point currentDate;

  // The daily location report of a successful login; the report controller connects it to
  // its location report sending. Nothing happens while it is unset.
  std::function<void()> dailyReportRequested;

  // The token refresh's own time-out.
  std::chrono::milliseconds refreshTimeout{std::chrono::seconds(60)};

  // Posts the registration; the outcome reaches the user only as a notice.
  // The service's "register" operation ("register" is a C++ keyword).
  void registerDevice(const RegistrationRequestTO& registrationRequestTO);
  // Confirms the registration; `completed` gets the status (-1 without a response).
  void verifyRegistration(const std::string& verificationKey, const std::string& userEmail,
                          std::function<void(int status)> completed);
  // `completed` gets the status (-1 without a response) and the result, the all-absent one on
  // failure. A success also runs the daily report test and the update check.
  void loginWithStatus(const DeviceLoginTO& deviceLoginTO,
                       std::function<void(int status, const AuthResultTO& result)> completed);
  // The same login; a failed one also hands over the pause its answer asked for before another
  // try (its Retry-After, see retryAfter()), absent when it named none.
  void loginWithRetryAfter(const DeviceLoginTO& deviceLoginTO,
                           std::function<void(int status, const AuthResultTO& result,
                                              std::optional<std::chrono::seconds> retryAfter)>
                               completed,
                           std::function<void()> dropped = {});
  // `completed` gets the result and "" on success, the all-absent result and a non-empty
  // description of the failure otherwise.
  void refreshJwtToken(
      const std::string& accessToken, const Uuid& refreshTokenId,
      std::function<void(const AuthResultTO& result, const std::string& error)> completed,
      std::function<void()> dropped = {});
  // `completed` gets the status and the exchange token text ("" on failure).
  void getExchangeToken(const std::string& accessToken,
                        std::function<void(int status, const std::string& token)> completed,
                        std::function<void()> dropped = {});
  // `completed` gets the exchange's status and the portal's location page address; -1 and ""
  // when the server configuration is not valid (then before this returns).
  void buildLocationPageUrl(const std::string& accessToken, const Uuid& deviceId,
                            std::function<void(int status, const std::string& url)> completed,
                            std::function<void()> dropped = {});

  AuthServiceClient();
};

}  // namespace kestro
