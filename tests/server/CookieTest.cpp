// Cookies as Qt's client kept them: what a server sets comes back to it on every later call and
// every hop of a redirect, within one session, and to no other host.
#include <gtest/gtest.h>

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>
#include <optional>

#include "ServerTestSupport.h"
#include "refserver/RawTlsServer.h"
#include "server/ApiClient.h"
#include "server/HttpTransport.h"
#include "server/Session.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Sends `answer` whole, then ends with close_notify.
void answer(test::RawTlsServer::Connection& connection, const std::string& text) {
  if (connection.send(text)) connection.closeNotify();
}

std::string withStatus(const std::string& status, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: 2\r\n\r\nok";
}

// A load balancer that keeps a client on its server by a cookie, behind a firewall that lets
// through only clients that bring back its challenge cookie: a call is answered only with both.
class CookieTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(raw.caFile()));
    Session::shared().begin(raw.baseUrl());
    raw.handle("GET /enter", [](const test::RecordedRequest&, auto& connection) {
      answer(connection, withStatus("200 OK",
                                    "Set-Cookie: sticky=lb-7f3a; Path=/; Secure; HttpOnly\r\n"
                                    "Set-Cookie: challenge=fw-91c2; Path=/\r\n"));
    });
    raw.handle("GET /call", [](const test::RecordedRequest& request, auto& connection) {
      answer(connection, withStatus(request.header("Cookie") == "sticky=lb-7f3a; challenge=fw-91c2"
                                        ? "200 OK"
                                        : "403 Forbidden"));
    });
    raw.handle("GET /hop", [](const test::RecordedRequest&, auto& connection) {
      answer(connection,
             "HTTP/1.1 302 Found\r\nSet-Cookie: hop=h-2; Path=/\r\n"
             "Location: /after-hop\r\nContent-Length: 0\r\n\r\n");
    });
    raw.handle("GET /after-hop", [](const test::RecordedRequest& request, auto& connection) {
      answer(connection,
             withStatus(request.header("Cookie") == "sticky=lb-7f3a; challenge=fw-91c2; hop=h-2"
                            ? "200 OK"
                            : "403 Forbidden"));
    });
    // The same server under another name: another host to the cookies.
    const std::string elsewhere = "https://localhost:" + std::to_string(raw.port()) + "/landing";
    raw.handle("GET /away", [elsewhere](const test::RecordedRequest&, auto& connection) {
      answer(connection,
             "HTTP/1.1 302 Found\r\nLocation: " + elsewhere + "\r\nContent-Length: 0\r\n\r\n");
    });
    raw.handle("GET /landing", [](const test::RecordedRequest&, auto& connection) {
      answer(connection, withStatus("200 OK"));
    });
  }
  void TearDown() override { HttpTransport::dropCookies(); }

  // One GET of `path` through the client's API calls, answered.
  ApiResponse call(const std::string& path) {
    ApiRequest request;
    request.urlText = raw.baseUrl() + path;
    request.operation = "call()";
    std::optional<ApiResponse> response;
    ApiClient::send(request, [&](const ApiResponse& r) { response = r; });
    EXPECT_TRUE(test::waitFor([&] { return response.has_value(); }, 20s)) << path;
    return response.value_or(ApiResponse{});
  }

  // What the last request to `endpoint` carried as its cookies, and in how many headers.
  std::pair<std::string, std::size_t> cookiesSentTo(const std::string& endpoint) const {
    const auto requests = raw.requestsTo(endpoint);
    if (requests.empty()) return {"(no request)", 0};
    return {requests.back().header("Cookie"), requests.back().headers.count("cookie")};
  }

  test::RawTlsServer raw;
};

// A call that needs the cookies of an earlier answer is answered once they came; a redirect's
// next hop carries them and what the redirect set; a redirect to another host carries none of
// them; a new session starts without them. No cookie value reaches the log.
TEST_F(CookieTest, AServerGetsBackTheCookiesItSetWithinOneSession) {
  test::LogCapture log;
  EXPECT_EQ(call("/call").status, 403);
  EXPECT_EQ(cookiesSentTo("GET /call").second, 0u);

  const ApiResponse entered = call("/enter");
  EXPECT_EQ(entered.status, 200);
  const ApiResponse answered = call("/call");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(cookiesSentTo("GET /call"),
            std::make_pair(std::string("sticky=lb-7f3a; challenge=fw-91c2"), std::size_t(1)));

  EXPECT_EQ(call("/hop").status, 200);
  EXPECT_EQ(cookiesSentTo("GET /hop").first, "sticky=lb-7f3a; challenge=fw-91c2");
  EXPECT_EQ(cookiesSentTo("GET /after-hop").first, "sticky=lb-7f3a; challenge=fw-91c2; hop=h-2");

  // Qt's client took the first host's Cookie header along.
  EXPECT_EQ(call("/away").status, 200);
  ASSERT_EQ(raw.requestsTo("GET /landing").size(), 1u);
  EXPECT_EQ(cookiesSentTo("GET /landing").second, 0u);

  Session::shared().begin("https://later.example");
  EXPECT_EQ(call("/call").status, 403);
  EXPECT_EQ(cookiesSentTo("GET /call").second, 0u);

  for (const ApiResponse& response : {entered, answered}) {
    for (const char* value : {"lb-7f3a", "fw-91c2"}) {
      EXPECT_EQ(response.debugDescription().find(value), std::string::npos);
    }
  }
  EXPECT_EQ(log.count("lb-7f3a"), 0u) << log.all();
  EXPECT_EQ(log.count("fw-91c2"), 0u) << log.all();
}

// What Qt's client did with a Cookie header of the caller's own and with the request's cookie
// attributes: the jar's cookies for the URL in place of the caller's; the caller's alone when the
// jar has none for it or the request loads them itself; nothing stored from an answer to a
// request that saves them itself.
TEST_F(CookieTest, TheCallersCookieAndTheCookieAttributesAreHonouredAsQtHonouredThem) {
  struct Case {
    const char* what;
    bool jarFilled;
    QByteArray own;  // the caller's Cookie header; empty: none
    bool loadsItself;
    std::string sent;  // empty: no Cookie header
  };
  const Case cases[] = {
      {"the jar's", true, "", false, "sticky=lb-7f3a; challenge=fw-91c2"},
      {"the jar's in place of the caller's", true, "own=9", false,
       "sticky=lb-7f3a; challenge=fw-91c2"},
      {"the caller's, the jar holding none", false, "own=9", false, "own=9"},
      {"the caller's, loading itself", true, "own=9", true, "own=9"},
      {"none, loading itself", true, "", true, ""},
  };
  const auto get = [&](const std::string& path, const std::function<void(QNetworkRequest&)>& set) {
    QNetworkRequest request(QUrl(QString::fromStdString(raw.baseUrl() + path)));
    request.setSslConfiguration(HttpTransport::sslConfiguration());
    set(request);
    std::unique_ptr<QNetworkReply> reply(HttpTransport::manager().get(request));
    EXPECT_TRUE(test::waitFor([&] { return reply->isFinished(); }, 20s));
    EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpTransport::dropCookies();
    if (c.jarFilled) get("/enter", [](QNetworkRequest&) {});
    get("/landing", [&](QNetworkRequest& request) {
      if (!c.own.isEmpty()) request.setRawHeader("Cookie", c.own);
      if (c.loadsItself) {
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
      }
    });
    EXPECT_EQ(cookiesSentTo("GET /landing"),
              std::make_pair(c.sent, std::size_t(c.sent.empty() ? 0 : 1)));
  }

  HttpTransport::dropCookies();
  get("/enter", [](QNetworkRequest& request) {
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  });
  EXPECT_TRUE(HttpTransport::manager()
                  .cookieJar()
                  ->cookiesForUrl(QUrl(QString::fromStdString(raw.baseUrl())))
                  .isEmpty());
}

}  // namespace
}  // namespace kestro
