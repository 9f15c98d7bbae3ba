/*
 * Sends every service call and turns its outcome into an ApiResponse, and builds the masked log
 * text that describes a call. send() moves to the main thread and marks the current session. It
 * builds the URL with a sorted, escaped query and refuses disallowed URLs with a deferred failure.
 * Otherwise it sets up TLS, redirect, answer-size and timeout guards, and the reply's finished
 * signal assembles the response. Both the refused path and the finished path end in deliver(),
 * which checks the session mark and runs either the handler or `dropped`. describe() and
 * maskedBody() mask JSON bodies member by member with MaskingWriter, and all other text with
 * KnownSecrets.
 */
#include "server/ApiClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "http/TlsPolicy.h"
#include "logging/KestroLogger.h"
#include "records/Bundle.h"
#include "server/HttpTransport.h"
#include "server/KnownSecrets.h"
#include "server/Session.h"
#include "server/TessilInfo.h"

namespace kestro {

namespace {

constexpr const char* kMask = "<masked>";

// Lengths must match before the byte-by-byte comparison, which lowercases each byte as unsigned
// char; "authorization" thus equals "Authorization".
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Writes a JSON body compactly as the parser reads it, the values of secret members masked:
// no value tree and no recursion, so time and stack stay linear in the body whatever its shape.
class MaskingWriter {
public:
  using Json = nlohmann::json;

  // Filled as sax_parse feeds events; it holds a complete body only when sax_parse returns true,
  // and maskedBody discards it otherwise.
  std::string out;

  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) { return scalar(std::to_string(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(std::to_string(v)); }
  // The parser's original spelling of the number is ignored; the value is written as
  // nlohmann::json dumps it.
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return scalar(Json(v).dump());
  }
  bool string(Json::string_t& v) { return scalar(quoted(v)); }
  // Returning false stops the parse, so maskedBody falls back to its plain-text handling.
  bool binary(Json::binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return open('{', true); }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open('[', false); }
  bool end_array() { return close(']'); }
  // A key inside a masked container is dropped entirely. Otherwise a comma comes before every key
  // but the first of its object, and the key decides whether the next value is masked. In
  // {"refreshTokenInfo":{"id":"x"}}, the outer key sets refreshInfoNext_, the brace marks that
  // level, and its "id" sets maskNext_.
  bool key(Json::string_t& k) {
    if (skipped_ > 0) return true;
    Level& level = levels_.back();
    if (!level.first) out += ',';
    level.first = false;
    out += quoted(k);
    out += ':';
    maskNext_ =
        k == "secret" || k == "accessToken" || k == "password" || (level.refreshInfo && k == "id");
    refreshInfoNext_ = k == "refreshTokenInfo";
    return true;
  }
  // Any syntax error ends the parse with false, and the body is then handled as text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

private:
  struct Level {
    bool object;
    bool first = true;
    bool refreshInfo = false;  // the object of "refreshTokenInfo", whose "id" is a secret
  };

  // The replace handler turns invalid UTF-8 into a replacement character rather than throwing, so
  // a malformed string never aborts the description.
  static std::string quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  // Starts a value; false when it is not to be written: inside a masked value, or masked.
  bool beginValue(bool& refreshInfo) {
    // The refreshTokenInfo flag belongs only to the value right after its key, so it is taken and
    // cleared even when that value is skipped or masked.
    refreshInfo = std::exchange(refreshInfoNext_, false);
    if (skipped_ > 0) return false;
    // Array elements get their separator here; object members already got theirs in key().
    if (!levels_.empty() && !levels_.back().object) {
      if (!levels_.back().first) out += ',';
      levels_.back().first = false;
    }
    // A masked value keeps its key and place, and the mask text is written in quotes instead of
    // the value.
    if (std::exchange(maskNext_, false)) {
      out += quoted(kMask);
      return false;
    }
    return true;
  }
  bool scalar(const std::string& text) {
    bool refreshInfo = false;
    if (beginValue(refreshInfo)) out += text;
    return true;
  }
  bool open(char bracket, bool object) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    bool refreshInfo = false;
    if (!beginValue(refreshInfo)) {
      // skipped_ counts the open brackets inside the masked value, and close() counts them down
      // without writing. For "secret":{"a":[1]}, skipped_ goes 1, 2, then 1, 0, and only the mask
      // text is written.
      skipped_ = 1;  // a masked container: leave out all it holds
      return true;
    }
    out += bracket;
    // The refreshInfo mark applies only to an object; an array after "refreshTokenInfo" masks
    // nothing.
    levels_.push_back({object, true, object && refreshInfo});
    return true;
  }
  bool close(char bracket) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    out += bracket;
    levels_.pop_back();
    return true;
  }

  std::vector<Level> levels_;
  std::size_t skipped_ = 0;  // depth inside a masked value
  bool maskNext_ = false;
  bool refreshInfoNext_ = false;
};

// A body as the debug description shows it: JSON with its secret members masked, any other text
// with the request's secrets masked.
std::string maskedBody(const std::string& body, const ApiRequest& request, bool wholeSecret) {
  // The empty check comes first, so an empty body shows as "None" even when the whole body is
  // secret.
  if (body.empty()) return "None";
  if (wholeSecret) return kMask;
  std::string out;
  MaskingWriter writer;
  // What the decoders refuse unparsed (too deep, a NUL byte) shows as text, as they see it.
  if (jsonBodyFault(body).empty() && nlohmann::json::sax_parse(body, &writer)) {
    out = std::move(writer.out);
  } else {
    // A cut-off answer cannot be masked member by member: hide it whole when it names a secret.
    for (const char* key :
         {"\"secret\"", "\"accessToken\"", "\"password\"", "\"refreshTokenInfo\""}) {
      // A plain substring search for the quoted key names: a body that names any of them anywhere
      // is hidden whole.
      if (body.find(key) != std::string::npos) return kMask;
    }
    out = body;
  }
  // The JSON result passes through KnownSecrets too, so a secret value under an unmasked key is
  // still hidden.
  return KnownSecrets::shared().masked(std::move(out), request.secrets);
}

// Text that may carry the server's words: the call's secrets and every known one masked.
std::string maskedText(std::string text, const ApiRequest& request) {
  return KnownSecrets::shared().masked(std::move(text), request.secrets);
}

// Besides unreserved characters, only "/" and "?" stay as they are; "a b&c" becomes "a%20b%26c".
std::string escapeQuery(const std::string& text) {
  // The query character set without ":#[]@!$&'()*+,;=": unreserved characters, "/" and "?".
  return QUrl::toPercentEncoding(QString::fromStdString(text), "/?").toStdString();
}

// Lays out the request line, headers and body, then the response, the duration and the result. The
// URL and header values go through maskedText, and Authorization is always shown as the mask text.
std::string describe(const ApiRequest& request, const std::string& url, const ApiResponse& r) {
  std::ostringstream out;
  out << "[Request]: " << request.method << " " << maskedText(url, request) << "\n";
  out << "    [Headers]:\n";
  for (const auto& h : request.headers) {
    bool secret = equalsIgnoreCase(h.name, "Authorization");
    out << "        " << h.name << ": " << (secret ? kMask : maskedText(h.value, request)) << "\n";
  }
  // A call without a body gives the empty string, which maskedBody shows as "None".
  const std::string sent = request.body.value_or(std::string());
  out << "    [Body]: "
      << AnswerBound::logged(maskedBody(sent, request, request.maskRequestBody), sent.size())
      << "\n";
  if (r.hasResponse()) {
    out << "[Response]:\n    [Status Code]: " << r.status << "\n    [Headers]:\n";
    // The names too: they are the server's text as much as the values.
    for (const auto& h : r.headers) {
      bool secret = equalsIgnoreCase(h.name, "Set-Cookie");
      out << "        " << maskedText(h.name, request) << ": "
          << (secret ? kMask : maskedText(h.value, request)) << "\n";
    }
    // A refused body is empty, so "refused" shows in its place.
    out << "    [Body]: "
        << (r.transportError.empty()
                ? AnswerBound::logged(maskedBody(r.body, request, request.maskResponseBody),
                                      r.body.size())
                : std::string("refused"))
        << "\n";
  } else {
    out << "[Response]: None\n";
  }
  // Milliseconds become seconds; 1500 ms prints as 1.5s.
  out << "[Network Duration]: " << (static_cast<double>(r.duration.count()) / 1000.0) << "s\n";
  std::string failure = r.statusFailure();
  out << "[Result]: " << (failure.empty() ? "success" : "failure: " + failure);
  return out.str();
}

// The status and headers of the finished `reply`.
void takeHead(QNetworkReply& reply, ApiResponse& response) {
  // toInt() gives 0 for an absent status; callers take the head only when the status attribute is
  // valid.
  response.status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  response.contentType = reply.header(QNetworkRequest::ContentTypeHeader).toString().toStdString();
  for (const auto& [name, value] : reply.rawHeaderPairs())
    response.headers.push_back({name.toStdString(), value.toStdString()});
}

// The call as the log names it: its method and path, the call's secrets masked.
std::string callText(const SentRequest& call) {
  // Only the path is kept, so query parameters never reach this log text.
  const QUrl url(QString::fromStdString(call.url));
  return maskedText(call.request.method + " " + url.path(QUrl::FullyEncoded).toStdString(),
                    call.request);
}

// The one place every answer passes on its way to its handler: an answer of a call sent in an
// earlier session is logged and reaches none.
void deliver(const Session::Mark& session, const ApiResponse& response,
             const std::function<void(const ApiResponse&)>& handler,
             const std::function<void()>& dropped) {
  const SentRequest& call = *response.sent;
  // holds() gets the operation and the call text for its log line; a false result means the
  // session ended after the call went out.
  if (!Session::shared().holds(session, call.request.operation.c_str(), callText(call))) {
    if (dropped) dropped();
    return;
  }
  handler(response);
}

}  // namespace

// Only the first case-insensitive match is replaced, and its name takes the new spelling; any
// later duplicate stays.
void setHeader(HttpHeaders& headers, const std::string& name, const std::string& value) {
  for (auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      h.name = name;
      h.value = value;
      return;
    }
  }
  headers.push_back({name, value});
}

bool ApiRequest::carriesCredentials() const {
  // A masked request body counts as credentials too, so such a call also refuses cross-host
  // redirects.
  return !secrets.empty() || maskRequestBody ||
         std::any_of(headers.begin(), headers.end(),
                     [](const HttpHeader& h) { return equalsIgnoreCase(h.name, "Authorization"); });
}

std::string decodeFailure(const std::string& message, const ApiResponse& response) {
  // Used when the response has no sent request, so only the known secrets are masked.
  static const ApiRequest unknown;
  std::string out = "cannot decode the answer: " + message;
  // Cuts the parser's excerpt and everything after it; the rest is masked below.
  if (auto excerpt = out.find("; last read: "); excerpt != std::string::npos) out.resize(excerpt);
  // Other messages name a value of the answer, as the date decoding does.
  return maskedText(std::move(out), response.sent ? response.sent->request : unknown);
}

std::string ApiResponse::debugDescription() const {
  // An empty call for a response not built by send(), so the description still has a request to
  // show.
  static const SentRequest unknown;
  const SentRequest& call = sent ? *sent : unknown;
  return describe(call.request, call.url, *this);
}

std::string ApiResponse::statusOptionalText() const {
  return hasResponse() ? "Optional(" + std::to_string(status) + ")" : "nil";
}

int ApiResponse::calledStatus() const {
  // Status 200 with a refused body gives -1; 404 with a refused body stays 404.
  const bool refusedSuccess = status >= 200 && status <= 299 && !transportError.empty();
  return refusedSuccess ? -1 : status;
}

std::string ApiResponse::refusalText() const {
  // Only a response that arrived gets the suffix; without one, transportError already is the
  // failure.
  return hasResponse() && !transportError.empty() ? ", " + transportError : std::string();
}

std::string ApiResponse::statusFailure() const {
  // The transport error is checked first, so a refused 2xx counts as a failure.
  if (!transportError.empty()) return transportError;
  if (!hasResponse()) return "no response";
  if (!hasSuccessStatus()) {
    return "response status code " + std::to_string(status) + " is outside 200-299";
  }
  return {};
}

std::string ApiResponse::rawBodyFailure() const {
  if (std::string f = statusFailure(); !f.empty()) return f;
  // 204 and 205 may carry no body, so their empty body is accepted.
  if (body.empty() && status != 204 && status != 205) {
    return "empty response body with status " + std::to_string(status);
  }
  return {};
}

std::string ApiResponse::bodyText() const {
  QString type = QString::fromStdString(contentType);
  QString charset;
  // The last charset parameter wins, with its quotes removed: "text/plain; charset=\"UTF-8\""
  // gives UTF-8.
  for (const QString& part : type.split(';')) {
    QString p = part.trimmed();
    if (p.startsWith("charset=", Qt::CaseInsensitive)) {
      charset = p.mid(8).trimmed().remove('"');
    }
  }
  if (!charset.isEmpty()) {
    QStringDecoder decoder(charset.toLatin1().constData());
    if (decoder.isValid()) {
      QString text = decoder.decode(QByteArray::fromStdString(body));
      return text.toStdString();
    }
  }
  // An unknown or missing charset falls back to Latin-1, which maps each byte to one character and
  // so never fails; toStdString() returns UTF-8.
  return QString::fromLatin1(body.data(), static_cast<qsizetype>(body.size())).toStdString();
}

// Every derived client starts on the built-in endpoint and the JSON content type.
ApiClient::ApiClient()
    : tessilInfo(TessilInfo::shared()),
      defaultHeaders{{"Content-Type", "application/json"}},
      endpoint(kBuiltInEndpoint) {}

// Takes up to six UI languages, weighted 1.0 down to 0.5: en-US then de gives "en-US;q=1.0,
// de;q=0.9". With none, it falls back to "en;q=1.0".
std::string acceptLanguageHeader() {
  QStringList languages = QLocale().uiLanguages();
  std::string out;
  const char* weights[] = {"1.0", "0.9", "0.8", "0.7", "0.6", "0.5"};
  int n = 0;
  for (const QString& language : languages) {
    if (n == 6) break;
    if (n > 0) out += ", ";
    out += language.toStdString() + ";q=" + weights[n];
    ++n;
  }
  return out.empty() ? "en;q=1.0" : out;
}

// Combines the executable name, app version, bundle identifier, build number, kernel version and
// Qt version; any empty or absent value shows as "Unknown".
std::string userAgentHeader() {
  auto orUnknown = [](const std::optional<std::string>& s) {
    return s && !s->empty() ? *s : std::string("Unknown");
  };
  const Bundle& bundle = Bundle::main();
  std::string executable =
      QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
  return orUnknown(executable) + "/" + orUnknown(bundle.appVersion()) + " (" +
         orUnknown(bundle.infoValue("CFBundleIdentifier")) +
         "; build:" + orUnknown(bundle.infoValue("CFBundleVersion")) + "; Linux " +
         HttpTransport::kernelVersion() + ") QtNetwork/" + qVersion();
}

void ApiClient::send(ApiRequest request, std::function<void(const ApiResponse&)> handler,
                     std::function<void()> dropped) {
  if (!HttpTransport::isMainThread()) {
    // The request moves into a shared pointer held by the posted function, and the call starts
    // over on the main thread.
    auto shared = std::make_shared<ApiRequest>(std::move(request));
    HttpTransport::onMainThread(
        [shared, handler = std::move(handler), dropped = std::move(dropped)]() mutable {
          send(std::move(*shared), std::move(handler), std::move(dropped));
        });
    return;
  }
  // Marked before any check, so the refused-URL answer below is also judged against the session
  // the call was made in.
  const Session::Mark session = Session::shared().mark();

  std::string url = request.urlText;
  if (!request.parameters.empty()) {
    auto params = request.parameters;
    // The stable sort keeps repeated names in the caller's order: ("b","1"),("a","2"),("a","3")
    // gives "a=2&a=3&b=1".
    std::stable_sort(params.begin(), params.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string query;
    for (const auto& [name, value] : params) {
      if (!query.empty()) query += "&";
      query += escapeQuery(name) + "=" + escapeQuery(value);
    }
    url += "?" + query;
  }

  QUrl qurl(QString::fromStdString(url));
  std::string refusal;
  // A refused URL is never sent; its answer has status -1 and the masked refusal as its transport
  // error.
  if (!HttpTransport::isAllowedUrl(qurl, &refusal)) {
    KLOG_ERROR(request.operation, "Request not sent: " + maskedText(refusal, request));
    ApiResponse response;
    // The failure description reaches the callers' log lines too.
    response.transportError = maskedText(refusal, request);
    response.sent = std::make_shared<const SentRequest>(SentRequest{std::move(request), url});
    // Still answer later, on the main thread, as for any other failure.
    QTimer::singleShot(
        0, QCoreApplication::instance(),
        [session, response, handler = std::move(handler), dropped = std::move(dropped)] {
          deliver(session, response, handler, dropped);
        });
    return;
  }

  QNetworkRequest qrequest(qurl);
  qrequest.setSslConfiguration(HttpTransport::sslConfiguration());
  TlsPolicy::verifyHostName(qrequest);
  HttpTransport::verifyRedirects(qrequest);
  bool hasLanguage = false;
  for (const auto& h : request.headers) {
    qrequest.setRawHeader(QByteArray::fromStdString(h.name), QByteArray::fromStdString(h.value));
    // A caller's own Accept-Language keeps the default one from being added below.
    hasLanguage |= equalsIgnoreCase(h.name, "Accept-Language");
  }
  // The encodings the guard below decodes, whatever a caller asked for.
  AnswerBound::prepare(qrequest);
  if (!hasLanguage) qrequest.setRawHeader("Accept-Language", acceptLanguageHeader().c_str());

  QByteArray body = request.body ? QByteArray::fromStdString(*request.body) : QByteArray();
  QNetworkReply* reply = HttpTransport::manager().sendCustomRequest(
      qrequest, QByteArray::fromStdString(request.method), body);

  // A refused redirect or server certificate ends the call as if no response had arrived.
  auto redirectRefusal = std::make_shared<std::string>();
  // The refusal callbacks write into shared strings because they and the finished handler outlive
  // this function; the finished handler reads them.
  HttpTransport::guardRedirects(
      reply, qurl, request.carriesCredentials(),
      [redirectRefusal](const std::string& reason) { *redirectRefusal = reason; });
  auto certificateRefusal = std::make_shared<std::string>();
  TlsPolicy::guardHostName(
      reply, [certificateRefusal](const std::string& reason) { *certificateRefusal = reason; });
  struct AnswerRefusal {
    std::string reason, excerpt;
  };
  auto answerRefusal = std::make_shared<AnswerRefusal>();
  // `answer` gathers the body within maxAnswerBytes, and finished takes it from there.
  const auto answer =
      AnswerBound::guard(reply, request.maxAnswerBytes,
                         [answerRefusal](const std::string& reason, const std::string& excerpt) {
                           *answerRefusal = {reason, excerpt};
                         });

  auto timer = std::make_shared<QElapsedTimer>();
  timer->start();
  auto timedOut = std::make_shared<bool>(false);
  auto timeout = request.timeout.value_or(HttpTransport::defaultTimeout());
  // The timer is parented to the reply, so it ends with it. abort() makes finished fire, and
  // timedOut tells that case apart from other network errors.
  QTimer::singleShot(timeout, reply, [reply, timedOut] {
    *timedOut = true;
    reply->abort();
  });

  // The request moves only here, after its last direct uses above (carriesCredentials,
  // maxAnswerBytes, timeout); moving it earlier would empty those.
  auto sent = std::make_shared<const SentRequest>(SentRequest{std::move(request), std::move(url)});
  QObject::connect(
      reply, &QNetworkReply::finished, reply,
      [reply, timer, timedOut, redirectRefusal, certificateRefusal, answerRefusal, answer,
       sent = std::move(sent), session, handler = std::move(handler),
       dropped = std::move(dropped)]() {
        // deleteLater keeps the reply valid for the rest of this handler.
        reply->deleteLater();
        ApiResponse response;
        response.sent = sent;
        QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The order sets priority: a redirect refusal wins over a certificate refusal, then an
        // answer refusal, then a normal answer, a timeout and any other error. A reply with a
        // status that timed out counts as a timeout.
        if (!redirectRefusal->empty()) {
          response.transportError = maskedText(*redirectRefusal, sent->request);
          KLOG_ERROR(sent->request.operation, "Redirect not followed: " + response.transportError);
        } else if (!certificateRefusal->empty()) {
          response.transportError = "Server certificate refused: " + *certificateRefusal;
          KLOG_ERROR(sent->request.operation, response.transportError);
        } else if (!answerRefusal->reason.empty()) {
          // Only the start of the body shows, masked as a whole body would be. The reason may
          // name the server's Content-Encoding.
          response.transportError = maskedText(answerRefusal->reason, sent->request);
          KLOG_ERROR(sent->request.operation,
                     answerRefusal->excerpt.empty()
                         ? response.transportError
                         : response.transportError + "; it began: " +
                               maskedBody(answerRefusal->excerpt, sent->request,
                                          sent->request.maskResponseBody));
          // The status and the headers came before the body: a Retry-After still counts.
          if (status.isValid()) takeHead(*reply, response);
        } else if (status.isValid() && !*timedOut) {
          // The normal case: a status arrived and the timer did not abort the reply.
          takeHead(*reply, response);
          response.body = answer->take();
        } else if (*timedOut) {
          response.transportError = "The request timed out.";
        } else {
          response.transportError = maskedText(reply->errorString().toStdString(), sent->request);
          // An empty error text still leaves a failure, so transportError is never empty on this
          // path.
          if (response.transportError.empty()) response.transportError = "no response";
        }
        // Measured from just before sending to finished, so it includes redirects and any aborted
        // wait.
        response.duration = std::chrono::milliseconds(timer->elapsed());
        deliver(session, response, handler, dropped);
      });
}

}  // namespace kestro
