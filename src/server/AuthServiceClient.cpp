/*
 * Builds each auth-service call as an ApiRequest under endpoint plus path, passes the texts that
 * must stay out of logs as its secrets, and hands it to send. Each answer is either decoded with
 * readAnswer or only checked with rawBodyFailure, then reported through the caller's completion
 * or, for registration and verification, as a user notice. A device login whose answer carries a
 * token also asks adminService to update, and moves currentDate a day ahead and fires
 * dailyReportRequested when that date has passed. buildLocationPageUrl checks the server
 * configuration, then wraps the exchange token from getExchangeToken into the portal's login
 * address.
 */
#include "server/AuthServiceClient.h"

#include "logging/KestroLogger.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "records/HttpsUrl.h"
#include "records/RegistrationRequestTO.h"
#include "records/Uuid.h"
#include "server/AdminServiceClient.h"
#include "server/AppDelegate.h"
#include "server/KnownSecrets.h"
#include "server/LoginAnswer.h"
#include "server/RetryAfter.h"
#include "server/TessilInfo.h"

namespace kestro {

namespace {

// Twenty-four hours: how far currentDate moves past a token-carrying login that found it passed.
constexpr std::chrono::seconds kDailyReportInterval{86400};

}  // namespace

AuthServiceClient& AuthServiceClient::shared() {
  // Never deleted, so the reference stays usable while other statics are destroyed at exit.
  static AuthServiceClient* instance = new AuthServiceClient();
  return *instance;
}

AuthServiceClient::AuthServiceClient()
    : adminService(AdminServiceClient::shared()), currentDate(std::chrono::system_clock::now()) {}

AppDelegate& AuthServiceClient::appDelegate() const {
  return AppDelegate::current();
}

void AuthServiceClient::loginWithStatus(
    const DeviceLoginTO& deviceLoginTO,
    std::function<void(int status, const AuthResultTO& result)> completed) {
  // Drops the Retry-After value and passes no dropped callback, so a call of an earlier session
  // ends with no callback at all.
  loginWithRetryAfter(deviceLoginTO,
                      [completed = std::move(completed)](int status, const AuthResultTO& result,
                                                         std::optional<std::chrono::seconds>) {
                        completed(status, result);
                      });
}

void AuthServiceClient::loginWithRetryAfter(
    const DeviceLoginTO& deviceLoginTO,
    std::function<void(int status, const AuthResultTO& result,
                       std::optional<std::chrono::seconds> retryAfter)>
        completed,
    std::function<void()> dropped) {
  const std::string urlText = endpoint + path + "/login/device";
  KLOG_INFO("loginWithStatus(deviceLoginTO:completed:)", std::string("Sending login request"));
  ApiRequest request;
  request.method = "POST";
  request.urlText = urlText;
  request.headers = defaultHeaders;
  request.body = toJson(deviceLoginTO);
  // The device secret is masked wherever the request shows up in logs.
  request.secrets = {deviceLoginTO.secret};
  request.operation = "loginWithStatus(deviceLoginTO:completed:)";
  send(
      std::move(request),
      [this, urlText, completed = std::move(completed)](const ApiResponse& response) {
        constexpr const char* label = "loginWithStatus(deviceLoginTO:completed:)";
        KLOG_DEBUG(label, response.debugDescription());
        Decoded<AuthResultTO> result;
        // An empty text means the body decoded into result.value; otherwise it describes the
        // failure, and result.value is not read.
        const std::string failure = readAnswer(response, JsonReader::server, result);
        if (!failure.empty()) {
          KLOG_ERROR(label, "Error accessing " + urlText + ". Status: " +
                                std::to_string(response.status) + response.refusalText());
          KLOG_DEBUG(label, "Error: " + failure);
          // calledStatus gives -1 when no response came; only this failure path reads a
          // Retry-After, judged against the current wall clock.
          completed(response.calledStatus(), AuthResultTO{},
                    retryAfter(response.headers, std::chrono::system_clock::now()));
          return;
        }
        // The caller sees the result before the report and update steps below run.
        completed(response.status, *result.value, std::nullopt);
        // A body without a token logged nothing in: no report or check could use it.
        if (!carriesAccessToken(*result.value)) return;
        auto now = std::chrono::system_clock::now();
        // Example: with currentDate at 09:00 Monday, a login at 10:00 moves it to 10:00 Tuesday
        // and requests one report; logins before then request none.
        if (now > currentDate) {
          currentDate = now + kDailyReportInterval;
          if (dailyReportRequested) dailyReportRequested();
        }
        // Runs after every token-carrying login, not only the daily one.
        adminService.update();
      },
      std::move(dropped));
}

void AuthServiceClient::refreshJwtToken(
    const std::string& accessToken, const Uuid& refreshTokenId,
    std::function<void(const AuthResultTO& result, const std::string& error)> completed,
    std::function<void()> dropped) {
  const std::string urlText = endpoint + path + "/token/refresh";
  ApiRequest request;
  request.method = "POST";
  request.urlText = urlText;
  request.headers = {{"Authorization", "Bearer " + accessToken},
                     {"Content-Type", "application/json"}};
  // The body is the lowercased UUID as a JSON string literal, in double quotes.
  request.body = "\"" + refreshTokenId.lowercasedString() + "\"";
  // Takes refreshTimeout, 60 seconds unless changed, rather than the transport's default.
  request.timeout = refreshTimeout;
  // The body is the refresh token id, so it is kept out of logged request text.
  request.maskRequestBody = true;
  request.secrets = {accessToken, refreshTokenId.lowercasedString()};
  request.operation = "refreshJwtToken(accessToken:refreshTokenId:completed:)";
  KLOG_INFO(request.operation, std::string("Sending refresh JWT token request"));
  send(
      std::move(request),
      [urlText, completed = std::move(completed)](const ApiResponse& response) {
        constexpr const char* label = "refreshJwtToken(accessToken:refreshTokenId:completed:)";
        KLOG_DEBUG(label, response.debugDescription());
        Decoded<AuthResultTO> result;
        const std::string failure = readAnswer(response, JsonReader::server, result);
        // The error text stays empty only on success, which is how the caller tells the cases
        // apart.
        if (failure.empty()) {
          completed(*result.value, std::string());
          return;
        }
        // Here the completion runs before the failure is logged.
        completed(AuthResultTO{}, failure);
        KLOG_ERROR(label, "Error accessing " + urlText + ". Status: " +
                              response.statusOptionalText() + response.refusalText());
        KLOG_DEBUG(label, "Error: " + failure);
      },
      std::move(dropped));
}

void AuthServiceClient::registerDevice(const RegistrationRequestTO& registrationRequestTO) {
  constexpr const char* label = "register(registrationRequestTO:)";
  const std::string urlText = endpoint + path + "/registration/v2";
  KLOG_INFO(label, "Sending registration request: " + dump(registrationRequestTO));
  ApiRequest request;
  request.method = "POST";
  request.urlText = urlText;
  request.headers = defaultHeaders;
  request.body = toJson(registrationRequestTO);
  // Without a secret the request carries no secrets to mask.
  if (registrationRequestTO.secret) request.secrets = {*registrationRequestTO.secret};
  request.operation = label;
  // No completion or dropped callback: the outcome ends as a notice and a log line.
  send(std::move(request), [this, urlText](const ApiResponse& response) {
    KLOG_DEBUG(label, response.debugDescription());
    Decoded<AuthResultTO> result;
    // Decoded with the plain reader, unlike the login and refresh answers, which use the server
    // reader.
    const std::string failure = readAnswer(response, JsonReader::plain, result);
    if (failure.empty()) {
      KLOG_INFO(label, std::string("Registration request successful"));
      appDelegate().notify("Registration success", std::nullopt, "Successful registration.", false);
      return;
    }
    KLOG_ERROR(label, "Error accessing " + urlText + ". Status: " + response.statusOptionalText() +
                          response.refusalText());
    KLOG_DEBUG(label, "Error: " + failure);
    appDelegate().notify("Registration failure", std::nullopt,
                         "Please try again or talk to your System Admin.", false);
  });
}

void AuthServiceClient::verifyRegistration(const std::string& verificationKey,
                                           const std::string& userEmail,
                                           std::function<void(int status)> completed) {
  constexpr const char* label = "verifyRegistration(verificationKey:userEmail:completed:)";
  // The code stays one path segment whatever the user typed.
  const std::string encodedKey = percentEncoded(verificationKey);
  const std::string urlText = endpoint + path + "/registration/verify/" + encodedKey;
  // The address for log lines, with the key replaced so it never reaches them.
  const std::string loggedUrl = endpoint + path + "/registration/verify/<masked>";
  KLOG_INFO(label,
            "Sending verify registration request with verification code: <masked>"
            " and user email: " +
                userEmail);
  ApiRequest request;
  request.method = "GET";
  request.urlText = urlText;
  request.headers = defaultHeaders;
  request.parameters = {{"email", userEmail}};
  // Both the typed key and its percent-encoded form, since the URL carries the latter.
  request.secrets = {verificationKey, encodedKey};
  request.operation = label;
  send(std::move(request),
       [this, loggedUrl, completed = std::move(completed)](const ApiResponse& response) {
         KLOG_DEBUG(label, response.debugDescription());
         // Only checks the response; its body is not decoded.
         std::string failure = response.rawBodyFailure();
         if (failure.empty()) {
           KLOG_INFO(label, std::string("Verify registration request successful"));
           appDelegate().notify("Verification success", std::nullopt,
                                "Your device was successfully activated.", false);
         } else {
           const std::string status = response.statusOptionalText() + response.refusalText();
           KLOG_ERROR(label, "Error accessing " + loggedUrl + ". Status: " + status);
           KLOG_DEBUG(label, "Error: " + failure);
           appDelegate().notify("Verification failure", std::nullopt,
                                "Please try again or talk to your System Admin.", false);
         }
         // Runs on success and failure alike, after the notice.
         completed(response.calledStatus());
       });
}

void AuthServiceClient::getExchangeToken(
    const std::string& accessToken,
    std::function<void(int status, const std::string& token)> completed,
    std::function<void()> dropped) {
  constexpr const char* label = "getExchangeToken(accessToken:completed:)";
  const std::string urlText = endpoint + path + "/token/exchange";
  ApiRequest request;
  request.method = "GET";
  request.urlText = urlText;
  request.headers = defaultHeaders;
  // Copies the default headers and adds the bearer token to the copy.
  setHeader(request.headers, "Authorization", "Bearer " + accessToken);
  // The response body is the exchange token itself.
  request.maskResponseBody = true;
  request.secrets = {accessToken};
  request.operation = label;
  KLOG_INFO(label, std::string("Sending exchange token request"));
  send(
      std::move(request),
      [urlText, completed = std::move(completed)](const ApiResponse& response) {
        KLOG_DEBUG(label, response.debugDescription());
        std::string failure = response.rawBodyFailure();
        if (failure.empty()) {
          const std::string token = response.bodyText();
          // Registered as a known secret before any caller can put it in text.
          KnownSecrets::shared().hold(KnownSecrets::Held::exchangeToken, {token});
          completed(response.status, token);
          return;
        }
        KLOG_ERROR(label, "Error accessing " + urlText + ". Status: " +
                              response.statusOptionalText() + response.refusalText());
        KLOG_DEBUG(label, "Error: " + failure);
        // An empty token marks the failure alongside the status.
        completed(response.calledStatus(), std::string());
      },
      std::move(dropped));
}

void AuthServiceClient::buildLocationPageUrl(
    const std::string& accessToken, const Uuid& deviceId,
    std::function<void(int status, const std::string& url)> completed,
    std::function<void()> dropped) {
  // Checked before any request: without a portal address the completion runs at once with -1 and
  // an empty URL.
  if (!tessilInfo.isValid()) {
    KLOG_WARN(
        "buildLocationPageUrl(accessToken:deviceId:completed:)",
        std::string("Could not determine ") + TessilInfo::KESTRO_UI_URL + " from tessil.info");
    completed(-1, std::string());
    return;
  }
  // The exchange status is passed on unchanged, and the URL is built even when the exchange
  // failed, then with an empty exToken; callers go by the status.
  getExchangeToken(
      accessToken,
      [this, deviceId, completed = std::move(completed)](int status, const std::string& token) {
        // The portal URL that holds when the answer arrives; the token escaped as a query value.
        std::string url = tessilInfo.kestroUiUrl.value_or(std::string()) + "/login" + "/" +
                          deviceId.lowercasedString() + "?exToken=" + percentEncoded(token) +
                          "&versionUpdate=" + "false";
        completed(status, url);
      },
      std::move(dropped));
}

}  // namespace kestro
