#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/AnswerBound.h"
#include "records/Coding.h"

namespace kestro {

class TessilInfo;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// Replaces a header whose name matches case-insensitively, else appends it.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value);

// One service call as the clients describe it.
struct ApiRequest {
  std::string method = "GET";
  std::string urlText;  // endpoint + service path + operation path
  HttpHeaders headers;
  // Sent in the URL query, names sorted, names and values percent-escaped.
  std::vector<std::pair<std::string, std::string>> parameters;
  std::optional<std::string> body;
  // Unset: HttpTransport::defaultTimeout().
  std::optional<std::chrono::milliseconds> timeout;
  // An answer past this size is refused while it arrives; the call then fails like a time-out.
  std::int64_t maxAnswerBytes = AnswerBound::kServiceAnswer;

  // For the debug description: texts that must never show (verification code, exchange token,
  // refresh-token id, ...). "Authorization" and the JSON keys "secret", "accessToken" and the
  // "id" inside "refreshTokenInfo" are always masked.
  std::vector<std::string> secrets;
  bool maskRequestBody = false;
  bool maskResponseBody = false;
  // The operation that makes the call, for the transport's own log lines.
  std::string operation;

  // An "Authorization" header or a named secret: such a call never follows a redirect to
  // another host.
  bool carriesCredentials() const;
};

// A request as it went out: the call and its URL with the query.
struct SentRequest {
  ApiRequest request;
  std::string url;
};

struct ApiResponse {
  int status = -1;  // -1 when no response arrived
  std::string body;
  std::string contentType;  // the answer's Content-Type header
  HttpHeaders headers;      // the answer's headers as they arrived
  // Why no response arrived, or why its body was refused (cut short, past its bound, not
  // decodable; the body is then empty, the status and headers kept); empty otherwise. Either way
  // the call failed, whatever its status.
  std::string transportError;
  std::chrono::milliseconds duration{0};
  std::shared_ptr<const SentRequest> sent;  // what this answers; set by ApiClient::send

  // Request and response, secrets masked. Built at each call, in time linear in the body and
  // without recursion: call it only where the line is written, inside a KLOG_* macro. A body
  // the decoders would refuse (jsonBodyFault) shows as text; a long one as AnswerBound::logged's
  // excerpt and size.
  std::string debugDescription() const;

  bool hasResponse() const { return status >= 0; }
  // A 2xx whose body was not refused.
  bool hasSuccessStatus() const { return status >= 200 && status <= 299 && transportError.empty(); }
  // The status for a caller that judges the call by it: -1 for a 2xx whose body was refused,
  // which is no success; else `status`.
  int calledStatus() const;
  // ", <why>" when the body of a response was refused, for the status in a log line; else empty.
  std::string refusalText() const;
  // "Optional(401)", or "nil" without a response.
  std::string statusOptionalText() const;
  // Why the call failed when the transport, the body or the status is at fault; empty otherwise.
  std::string statusFailure() const;
  // The body read as text: the charset of the Content-Type, ISO 8859-1 when it names none.
  std::string bodyText() const;
  // Raw or text results: an empty body counts only with 204 or 205. Empty when acceptable.
  std::string rawBodyFailure() const;
};

// Base of the three API clients: the shared server configuration, default headers, the API base
// URL and the request conventions every service call follows.
class ApiClient {
public:
  virtual ~ApiClient() = default;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The built-in endpoint until the server configuration names one. It points at this machine
  // only, so nothing leaves it before a server has been configured.
  static constexpr const char* kBuiltInEndpoint = "https://127.0.0.1";

  TessilInfo& tessilInfo;
  const HttpHeaders defaultHeaders;  // "Content-Type: application/json"
  std::string endpoint;              // the API base URL

  // Sends the request; returns at once. `handler` runs at most once, on the main thread, with
  // the status (-1 without a response), the headers and the body. The call remembers the session
  // it is sent in (Session): an answer that arrives in a later one reaches no handler, whatever
  // the caller; it is logged, and `dropped` runs in its place to release what the caller holds
  // for the call. Exactly one of the two runs.
  static void send(ApiRequest request, std::function<void(const ApiResponse&)> handler,
                   std::function<void()> dropped = {});

protected:
  ApiClient();
};

// Why an answer did not decode, for the log: without the excerpt of the body that the JSON
// parser quotes, and with the call's and every known secret masked, since the rest of the
// message may name a value of the answer.
std::string decodeFailure(const std::string& message, const ApiResponse& response);

// Reads the answer as one record into `result`. Returns why the call failed (its status, an
// empty body, or a body that does not decode), or the empty text on success.
template <class T>
std::string readAnswer(const ApiResponse& response, JsonReader reader, Decoded<T>& result) {
  std::string failure = response.statusFailure();
  if (!failure.empty()) return failure;
  if (response.body.empty()) return "empty response body";
  result = decode<T>(response.body, reader);
  return result ? std::string() : decodeFailure(result.message(), response);
}

// "Accept-Language" from the user's UI languages and "User-Agent", as every request carries.
std::string acceptLanguageHeader();
std::string userAgentHeader();

}  // namespace kestro
