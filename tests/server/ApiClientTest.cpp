/*
 * Runs ApiClient::send, ApiResponse and HttpTransport against a local reference HTTPS server that
 * the fixture starts, and checks what the server received as well as what the callback got. Every
 * networked test goes through call(), which sends asynchronously and then waits until the response
 * callback has stored its result. The tests cover request headers and query encoding, status and
 * body checks, transport failures, masking of secrets in debugDescription, delivery on the main
 * thread, the session check, and the URL and redirect rules. ApiClientRedirectTest adds a second
 * trusted server on another port, which the redirect rules count as a different host.
 */
#include "server/ApiClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLocale>
#include <thread>

#include "ServerTestSupport.h"
#include "records/AuthResultTO.h"
#include "server/HttpTransport.h"
#include "server/Session.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives the tests a default-constructed ApiClient whose endpoint and defaultHeaders they can read
// and overwrite.
class TestClient : public ApiClient {
public:
  TestClient() = default;
};

class ApiClientTest : public test::ServerFixture {
protected:
  // The callback writes into a local through a reference, so the wait must come before the return.
  // If waitFor gives up, the EXPECT fails and a default ApiResponse is returned, so later
  // assertions report a failure instead of reading an empty optional.
  ApiResponse call(ApiRequest request) {
    std::optional<ApiResponse> out;
    ApiClient::send(std::move(request), [&](const ApiResponse& r) { out = r; });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
    return out.value_or(ApiResponse{});
  }
  // Leaves method at its default, which the server's records show as GET. The headers are copied
  // from the client, so changes to the request never touch client.defaultHeaders.
  ApiRequest get(const std::string& operationPath) {
    ApiRequest r;
    r.urlText = client.endpoint + "/admin-service" + operationPath;
    r.headers = client.defaultHeaders;
    return r;
  }
  // The base SetUp creates server, so it must run before baseUrl() is read here.
  void SetUp() override {
    ServerFixture::SetUp();
    client.endpoint = server->baseUrl();
  }
  TestClient client;
};

TEST_F(ApiClientTest, BuiltInEndpointStaysOnThisMachine) {
  TestClient fresh;
  EXPECT_EQ(fresh.endpoint, "https://127.0.0.1");
  ASSERT_EQ(fresh.defaultHeaders.size(), 1u);
  EXPECT_EQ(fresh.defaultHeaders[0].name, "Content-Type");
  EXPECT_EQ(fresh.defaultHeaders[0].value, "application/json");
}

TEST_F(ApiClientTest, RequestCarriesTheConventionalHeadersAndQuery) {
  ApiRequest request = get("/client/downloads");
  // The parameters are given b before a, but the expected query lists a first, so they are sorted
  // by name. Space becomes %20, not '+', and every listed reserved character is percent-encoded
  // except '/'.
  request.parameters = {{"b", "x y"}, {"a", "1@2+3:#[]!$&'()*,;=/"}};
  setHeader(request.headers, "Authorization", "Bearer " + std::string("tok"));
  ApiResponse response = call(request);
  // The server still records a request that it refuses, so the checks below can inspect it.
  EXPECT_EQ(response.status, 401);  // "tok" is no token of this server

  auto seen = server->requestsTo("GET /admin-service/client/downloads");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/admin-service/client/downloads");
  EXPECT_EQ(seen[0].query, "a=1%402%2B3%3A%23%5B%5D%21%24%26%27%28%29%2A%2C%3B%3D/&b=x%20y");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  // Qt names the encodings it decodes itself.
  EXPECT_THAT(seen[0].header("Accept-Encoding"), HasSubstr("gzip"));
  // The header has to start with the system locale's first UI language at full weight.
  const std::string firstLanguage = QLocale().uiLanguages().value(0).toStdString();
  EXPECT_THAT(seen[0].header("Accept-Language"), ::testing::StartsWith(firstLanguage + ";q=1.0"));
  // The match wants a slash-separated product part, then a parenthesised group holding a build tag
  // and a three-part Linux version, then the QtNetwork token.
  EXPECT_THAT(seen[0].header("User-Agent"),
              ::testing::MatchesRegex(".+/.+ \\(.+; build:.+; Linux [0-9]+\\.[0-9]+\\.[0-9]+\\) "
                                      "QtNetwork/.+"));
}

// The configuration fetch and the web log sink name the client as the service calls do.
TEST_F(ApiClientTest, EveryCallNamesTheClientAlike) {
  // Three different senders are used here: ApiClient, TessilInfo's configuration fetch, and the
  // log sink. Each one must send exactly the string that userAgentHeader() returns.
  call(get("/client/downloads"));
  TessilInfo info;
  bool ended = false;
  // Success and failure both set ended, so the wait finishes whichever callback runs. Only the
  // recorded request matters.
  info.fetchConfiguration(
      server->baseUrl(), [&](const TessilInfo::Configuration&) { ended = true; },
      [&] { ended = true; }, false);
  ASSERT_TRUE(test::waitFor([&] { return ended; }));
  // The reference server is made to accept the log post, so postOneLogEntry can report success.
  server->setOverride("POST /logs", Override::withStatus(200));
  ASSERT_TRUE(test::postOneLogEntry(server->baseUrl() + "/logs", std::chrono::seconds(10)));
  for (const char* endpoint :
       {"GET /admin-service/client/downloads", "GET /tessil.info", "POST /logs"}) {
    const auto seen = server->requestsTo(endpoint);
    ASSERT_EQ(seen.size(), 1u) << endpoint;
    EXPECT_EQ(seen[0].header("User-Agent"), userAgentHeader()) << endpoint;
  }
}

TEST_F(ApiClientTest, AcceptLanguageWeighsAtMostSixLanguages) {
  // The test checks that the first weight is 1.0 and that ;q=0.4 never appears.
  std::string header = acceptLanguageHeader();
  EXPECT_THAT(header, HasSubstr(";q=1.0"));
  EXPECT_THAT(header, Not(HasSubstr(";q=0.4")));
}

TEST_F(ApiClientTest, CompressedAnswersArriveDecoded) {
  // The server compresses with whatever the request offers; the body must come out plain.
  server->setOverride("GET /admin-service/client/downloads",
                      Override::withStatus(200, "[" + std::string(4000, ' ') + "{}]"));
  ApiResponse r = call(get("/client/downloads"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[" + std::string(4000, ' ') + "{}]");
  // The Content-Encoding shown in the description proves the body was compressed in transit, while
  // r.body above is already the plain text.
  EXPECT_THAT(r.debugDescription(),
              ::testing::ContainsRegex("Content-Encoding: (br|gzip|deflate)"));
}

TEST_F(ApiClientTest, StatusDecidesSuccess) {
  struct Case {
    int status;
    bool success;
  };
  // A status from 200 to 299 counts as success, and statusFailure is empty exactly then.
  // statusOptionalText wraps any received status as Optional(n); compare nil when there is no
  // answer.
  for (auto c : {Case{200, true}, Case{201, true}, Case{204, true}, Case{299, true},
                 Case{400, false}, Case{401, false}, Case{404, false}, Case{500, false}}) {
    server->setOverride("GET /admin-service/client/downloads",
                        Override::withStatus(c.status, c.status == 204 ? "" : "[]"));
    ApiResponse r = call(get("/client/downloads"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.hasSuccessStatus(), c.success) << c.status;
    EXPECT_EQ(r.statusFailure().empty(), c.success) << c.status;
    EXPECT_EQ(r.statusOptionalText(), "Optional(" + std::to_string(c.status) + ")");
  }
}

// The reference server records each request once, however it is answered.
TEST_F(ApiClientTest, TheServerRecordsEachRequestOnce) {
  struct Case {
    const char* name;
    std::string path;
    std::optional<Override> answer;
    int status;
  };
  const Case cases[] = {
      {"404 override", "/client/downloads", Override::withStatus(404, "{}"), 404},
      {"500 override", "/client/downloads", Override::withStatus(500, "{}"), 500},
      {"no such path", "/nowhere", std::nullopt, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing overrides matters for the last case: without it, the 500 override from the earlier
    // case would still answer /client/downloads. The unknown path gets the server's own 404.
    server->clearOverrides();
    if (c.answer) server->setOverride("GET /admin-service" + c.path, *c.answer);
    // The requests are cleared for each case, so the count of one belongs to this case alone.
    server->clearRequests();
    EXPECT_EQ(call(get(c.path)).status, c.status);
    EXPECT_EQ(server->requestsTo("GET /admin-service" + c.path).size(), 1u);
  }
}

TEST_F(ApiClientTest, RawBodiesNeedContentOrNoContentStatus) {
  struct Case {
    int status;
    std::string body;
    bool accepted;
  };
  // Tracing the cases: a 200 with a body is accepted, but a 200 with no body is not. 204 and 205
  // are accepted with an empty body. A 201 with no body is refused, and a 404 fails even with a
  // body.
  const Case cases[] = {{200, "x", true}, {200, "", false}, {204, "", true},
                        {205, "", true},  {201, "", false}, {404, "x", false}};
  for (const auto& c : cases) {
    // These are built by hand with no network, so only the body rules are tested.
    ApiResponse r;
    r.status = c.status;
    r.body = c.body;
    EXPECT_EQ(r.rawBodyFailure().empty(), c.accepted) << c.status << " '" << c.body << "'";
  }
}

TEST_F(ApiClientTest, BodyTextFollowsTheNamedCharset) {
  ApiResponse r;
  r.status = 200;
  r.body = "caf\xC3\xA9";
  r.contentType = "text/plain; charset=utf-8";
  EXPECT_EQ(r.bodyText(), "caf\xC3\xA9");
  // Without a named charset, each byte is read as one character and written back as UTF-8. The two
  // trailing bytes therefore become four, and the result grows from 5 bytes to 7.
  r.contentType = "text/plain";  // ISO 8859-1 when none is named: two characters
  EXPECT_EQ(r.bodyText(), "caf\xC3\x83\xC2\xA9");
}

TEST_F(ApiClientTest, NoResponseGivesMinusOne) {
  const std::string url = server->baseUrl();
  // Destroying the server leaves nothing listening at url, so the connection itself fails.
  server.reset();  // nothing listens there any more
  ApiRequest request;
  request.urlText = url + "/admin-service/client/downloads";
  ApiResponse r = call(request);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.transportError.empty());
  // With no answer at all, status is -1 and statusOptionalText gives nil, not Optional(-1).
  EXPECT_EQ(r.statusOptionalText(), "nil");
  // A fresh server is put back so the fixture still holds one afterwards.
  server = std::make_unique<test::RefServer>();
}

TEST_F(ApiClientTest, LateAnswerTimesOut) {
  // The 300 ms timeout is far below the 5 s delay, so the transport gives up first and reports the
  // timeout text.
  HttpTransport::setDefaultTimeout(std::chrono::milliseconds(300));
  server->setOverride("GET /admin-service/client/downloads",
                      Override::late(std::chrono::seconds(5)));
  ApiResponse r = call(get("/client/downloads"));
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.transportError, "The request timed out.");
}

TEST_F(ApiClientTest, UntrustedCertificateIsRefused) {
  // Unlike other in ApiClientRedirectTest, this server's CA is never added. The TLS handshake
  // fails, so the server records no request.
  test::RefServer stranger;  // its CA is not trusted
  ApiRequest request;
  request.urlText = stranger.baseUrl() + "/admin-service/client/downloads";
  ApiResponse r = call(request);
  EXPECT_EQ(r.status, -1);
  EXPECT_FALSE(r.transportError.empty());
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(ApiClientTest, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Https is allowed to any host. Plain http is allowed only to loopback: all of 127.x, localhost
  // and ::1. Other schemes, the empty URL and a relative path are refused.
  const Case cases[] = {
      {"https://example.com/x", true},       {"http://127.0.0.1:8080/x", true},
      {"http://localhost/x", true},          {"http://[::1]:80/x", true},
      {"http://127.1.2.3/x", true},          {"http://example.com/x", false},
      {"http://10.0.0.1/x", false},          {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},        {"", false},
      {"/auth-service/login/device", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HttpTransport::isAllowedUrl(QUrl(c.url)), c.allowed) << c.url;
  }
  ApiRequest request;
  // Plain http to a non-loopback host fails before anything goes out, and the error names the
  // rule.
  request.urlText = "http://example.invalid/auth-service/login/device";
  ApiResponse r = call(request);
  EXPECT_EQ(r.status, -1);
  EXPECT_THAT(r.transportError, HasSubstr("plain http"));
}

TEST_F(ApiClientTest, EmptyEndpointFailsLikeATransportError) {
  ApiRequest request;
  // With an empty endpoint the URL is only a path, which isAllowedUrl refuses as relative, so the
  // call fails with -1 like any transport error.
  request.urlText = std::string() + "/auth-service" + "/login/device";
  ApiResponse r = call(request);
  EXPECT_EQ(r.status, -1);
}

TEST_F(ApiClientTest, EndpointIsJoinedUnchanged) {
  // The trailing slash is kept, so the URL text in the description contains a double slash, while
  // the server still sees the usual path.
  client.endpoint = server->baseUrl() + "/";
  ApiResponse r = call(get("/client/downloads"));
  EXPECT_THAT(r.debugDescription(),
              HasSubstr(server->baseUrl() + "//admin-service/client/downloads"));
  // Qt sends the path with the redundant separator removed.
  EXPECT_EQ(server->requestsTo("GET /admin-service/client/downloads").size(), 1u);
}

TEST_F(ApiClientTest, DebugDescriptionMasksSecrets) {
  ApiRequest request;
  request.method = "POST";
  request.urlText = server->baseUrl() + "/auth-service/login/device";
  // This login request carries secrets in three places: the bearer header, the device secret in
  // the body, and the tokens in the answer.
  request.headers = client.defaultHeaders;
  setHeader(request.headers, "Authorization", "Bearer bearer-secret");
  request.body = R"({"deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","secret":"device-secret"})";
  ApiResponse r = call(request);
  ASSERT_EQ(r.status, 200);
  // These are the access token and refresh token id that the server issued for this login. The
  // answer body really contains them, yet the description must not.
  const std::string token = server->lastAccessToken();
  const std::string refreshId = server->lastRefreshTokenId();
  EXPECT_THAT(r.body, HasSubstr(token));
  // Masking is selective: the method, URL, device id and status stay readable.
  EXPECT_THAT(r.debugDescription(), HasSubstr("POST " + request.urlText));
  EXPECT_THAT(r.debugDescription(), HasSubstr("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
  EXPECT_THAT(r.debugDescription(), HasSubstr("[Status Code]: 200"));
  for (const std::string& secret :
       {std::string("bearer-secret"), std::string("device-secret"), token, refreshId}) {
    EXPECT_THAT(r.debugDescription(), Not(HasSubstr(secret))) << secret;
  }

  ApiRequest withSecrets = get("/client/downloads");
  withSecrets.parameters = {{"code", "one time"}};
  // A value listed in secrets is masked both raw and percent-encoded, because it appears encoded
  // in the query.
  withSecrets.secrets = {"one time"};
  // maskResponseBody keeps the answer body out of the description, so no text from the server's
  // reply, such as "unauthorized", may show.
  withSecrets.maskResponseBody = true;
  ApiResponse masked = call(withSecrets);
  EXPECT_THAT(masked.debugDescription(), Not(HasSubstr("one time")));
  EXPECT_THAT(masked.debugDescription(), Not(HasSubstr("one%20time")));
  EXPECT_THAT(masked.debugDescription(), Not(HasSubstr("unauthorized")));
}

// A hostile answer nested far past the decoders' limit: the call fails, the client stays up.
// The clients log the description only with logging on (see AuthServiceClientTest).
TEST_F(ApiClientTest, DeeplyNestedAnswerIsAFailedCall) {
  // 30000 opening plus 30000 closing brackets make 60000 bytes, which is the size the description
  // reports.
  const std::string deep = std::string(30000, '[') + std::string(30000, ']');
  server->setOverride("GET /admin-service/client/downloads", Override::withStatus(200, deep));
  ApiResponse r = call(get("/client/downloads"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, deep);
  Decoded<AuthResultTO> result;
  // readAnswer returns the decoding error as a string that names kMaxJsonDepth, and the test goes
  // on normally afterwards.
  EXPECT_EQ(readAnswer(r, JsonReader::server, result),
            "cannot decode the answer: The given data was not valid JSON: nested deeper than " +
                std::to_string(kMaxJsonDepth) + " levels");
  EXPECT_THAT(r.debugDescription(),
              HasSubstr("[Body]: " + deep.substr(0, AnswerBound::kExcerpt) + "… (60000 bytes)\n"));
}

TEST(ApiResponseTest, DescriptionShowsTheAnswerWithItsSecretsMasked) {
  using namespace std::string_literals;
  // This nests one level past kMaxJsonDepth, so the decoder refuses it and it is shown as plain
  // text.
  const std::string deep =
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  struct Case {
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      // Compact, in the server's order, every kind of value.
      {R"({ "b": 1, "a": [true, null, 1.5, -2, 18446744073709551615, "x\u00e9\n"], "e": {} })",
       R"({"b":1,"a":[true,null,1.5,-2,18446744073709551615,"x)"
       "\xC3\xA9"
       R"(\n"],"e":{}})"},
      // Secret members whatever they hold; what follows them shows.
      {R"({"accessToken":"t","secret":{"k":[1,{"x":2}]},"password":[[]],"next":3})",
       R"({"accessToken":"<masked>","secret":"<masked>","password":"<masked>","next":3})"},
      // "id" is a secret only right inside "refreshTokenInfo".
      {R"([{"refreshTokenInfo":{"id":"r","x":{"id":"kept"}}},{"id":"kept"}])",
       R"([{"refreshTokenInfo":{"id":"<masked>","x":{"id":"kept"}}},{"id":"kept"}])"},
      {R"({"refreshTokenInfo":[{"id":"kept"}]})", R"({"refreshTokenInfo":[{"id":"kept"}]})"},
      // The call's own secrets, inside JSON or not.
      {R"({"message":"invalid token tok-123"})", R"({"message":"invalid token <masked>"})"},
      {"invalid token tok-123", "invalid token <masked>"},
      // What the decoders refuse unparsed shows as text, hidden whole when it names a secret.
      {deep, deep},
      {"[" + deep + R"(,{"accessToken":"t"}])", "<masked>"},
      {"{\"a\":1}\0{\"b\":2}"s, "{\"a\":1}\0{\"b\":2}"s},
      {R"({"accessToken":"cut-off)", "<masked>"},
  };
  // Only the secrets of the attached request take part; "tok-123" is masked wherever it appears as
  // text.
  ApiRequest request;
  request.secrets = {"tok-123"};
  for (const auto& c : cases) {
    ApiResponse r;
    r.status = 200;
    r.body = c.body;
    // Header names and values both pass through secret masking, and a set-cookie value is hidden
    // whole.
    r.headers = {{"X-Echo-tok-123", "invalid tok-123"}, {"set-cookie", "session=1"}};
    // Attaching the sent request gives debugDescription the secrets to mask and the URL to print.
    r.sent = std::make_shared<SentRequest>(SentRequest{request, "https://127.0.0.1/x"});
    const std::string description = r.debugDescription();
    EXPECT_THAT(description, HasSubstr("[Status Code]: 200\n    [Headers]:\n"
                                       "        X-Echo-<masked>: invalid <masked>\n"
                                       "        set-cookie: <masked>\n"));
    // Each body must appear between the [Body] label and the [Network Duration] section, in
    // exactly the form given in shown.
    EXPECT_THAT(description, HasSubstr("\n    [Body]: " + c.shown + "\n[Network Duration]"))
        << testing::PrintToString(c.body);
  }
}

TEST_F(ApiClientTest, SetHeaderReplacesCaseInsensitively) {
  // headers is a copy, so the last check confirms that the client's defaults were left alone.
  HttpHeaders headers = client.defaultHeaders;
  setHeader(headers, "content-type", "text/plain");
  setHeader(headers, "Authorization", "Bearer a");
  setHeader(headers, "AUTHORIZATION", "Bearer b");
  // Names match regardless of case: the lower-case content-type replaced the existing entry in
  // place, and the AUTHORIZATION call replaced the value set just before it, so two entries
  // remain.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].value, "text/plain");
  EXPECT_EQ(headers[1].value, "Bearer b");
  EXPECT_EQ(client.defaultHeaders[0].value, "application/json");
}

TEST_F(ApiClientTest, AnswerArrivesOnTheMainThreadOnce) {
  int calls = 0;
  bool onMain = false;
  // The worker thread only sends and then ends; it is joined before any answer can come back, yet
  // the callback still runs, and on the main thread.
  std::thread worker([&] {
    ApiClient::send(get("/client/downloads"), [&](const ApiResponse&) {
      ++calls;
      onMain = HttpTransport::isMainThread();
    });
  });
  worker.join();
  ASSERT_TRUE(test::waitFor([&] { return calls > 0; }));
  // Give a stray second delivery the chance to show.
  test::waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onMain);
}

// Every answer passes one check: the answer of a call sent in an earlier session reaches no
// handler, whatever the caller; it is logged, and the call's `dropped` runs in its place. A call
// sent in the session now held is answered as ever.
TEST_F(ApiClientTest, AnAnswerOfAnEarlierSessionReachesNoHandler) {
  struct Case {
    const char* name;
    std::string url;
    std::string logged;  // the call as the log line names it
  };
  server->setOverride("GET /admin-service/client/downloads",
                      Override::late(std::chrono::milliseconds(300)));
  const Case cases[] = {
      {"answered", server->baseUrl() + "/admin-service/client/downloads",
       "GET /admin-service/client/downloads"},
      {"refused before it went out", "http://example.invalid/auth-service/login/device",
       "GET /auth-service/login/device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    // Each case sends in one session and begins a new one before any answer is delivered. Even the
    // call refused before it went out is dropped, not handled, and the log line names only method
    // and path.
    Session::shared().begin("https://earlier.example");
    ApiRequest request;
    request.urlText = c.url;
    request.operation = "earlierCall()";
    int handled = 0, dropped = 0;
    ApiClient::send(
        request, [&](const ApiResponse&) { ++handled; }, [&] { ++dropped; });
    Session::shared().begin("https://later.example");
    ASSERT_TRUE(test::waitFor([&] { return dropped == 1; }));
    EXPECT_EQ(handled, 0);
    EXPECT_TRUE(log.hasLine("Session", "earlierCall()",
                            c.logged +
                                " answered in an earlier session (https://earlier.example), not "
                                "used"))
        << log.all();

    // The same request sent within the current session reaches its handler, and dropped stays at
    // 1.
    ApiClient::send(
        request, [&](const ApiResponse&) { ++handled; }, [&] { ++dropped; });
    ASSERT_TRUE(test::waitFor([&] { return handled == 1; }));
    EXPECT_EQ(dropped, 1);
  }
}

TEST(HttpTransportTest, RedirectsKeepTheUrlRuleAndCredentialsStayWithTheirHost) {
  struct Case {
    const char* from;
    const char* to;
    bool credentials;
    bool allowed;
  };
  // With credentials, a redirect must keep the scheme, host (compared without regard to case) and
  // port; an explicit :443 equals the default. Only the path and query may change. Without
  // credentials the host may change, but https never drops to http, loopback http never leaves
  // loopback, and other schemes are refused.
  const Case cases[] = {
      {"https://a.example.com/x", "https://a.example.com:443/y", true, true},
      {"https://A.example.com/x", "https://a.example.com/y?z=1", true, true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/y", true, true},
      {"https://a.example.com/x", "https://b.example.com/x", true, false},
      {"https://a.example.com/x", "https://a.example.com:8443/x", true, false},
      {"http://127.0.0.1:8080/x", "http://127.0.0.2:8080/x", true, false},
      {"http://localhost/x", "https://localhost/x", true, false},
      {"https://a.example.com/x", "https://b.example.com/x", false, true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.2:8080/x", false, true},
      {"http://127.0.0.1/x", "http://example.com/x", false, false},
      {"https://a.example.com/x", "http://a.example.com/x", false, false},
      {"https://localhost/x", "http://localhost/x", false, false},
      {"https://a.example.com/x", "file:///etc/passwd", false, false},
      {"https://a.example.com/x", "ftp://a.example.com/x", false, false},
  };
  for (const auto& c : cases) {
    std::string reason;
    EXPECT_EQ(HttpTransport::isAllowedRedirect(QUrl(c.from), QUrl(c.to), c.credentials, &reason),
              c.allowed)
        << c.from << " -> " << c.to << " credentials: " << c.credentials;
    // A reason is filled in exactly when the redirect is refused.
    EXPECT_EQ(reason.empty(), c.allowed) << reason;
  }
}

// A second server on another port of this machine stands for another host.
class ApiClientRedirectTest : public ApiClientTest {
protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    other = std::make_unique<test::RefServer>();
    // Trusting other's CA means a refused redirect can only come from the redirect rule, never
    // from TLS.
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(other->caFile()));
  }
  void TearDown() override {
    // The connection cache is cleared before other is destroyed, so no pooled connection to it is
    // kept for later tests.
    HttpTransport::manager().clearConnectionCache();
    other.reset();
    ApiClientTest::TearDown();
  }
  std::unique_ptr<test::RefServer> other;
};

TEST_F(ApiClientRedirectTest, CredentialsNeverFollowARedirectToAnotherHost) {
  enum class Credentials { none, token, secret };
  enum class Target { otherHost, sameHost, relative };
  struct Case {
    const char* name;
    Credentials credentials;
    int status;
    Target target;
    bool followed;
  };
  const Case cases[] = {
      {"token, 307 to another host", Credentials::token, 307, Target::otherHost, false},
      {"token, 302 to another host", Credentials::token, 302, Target::otherHost, false},
      {"secret, 307 to another host", Credentials::secret, 307, Target::otherHost, false},
      {"token, 307 on the same host", Credentials::token, 307, Target::sameHost, true},
      {"token, 307 relative", Credentials::token, 307, Target::relative, true},
      {"nothing secret, 307 to another host", Credentials::none, 307, Target::otherHost, true},
  };
  const std::string discover = "POST /kestro-service/locations/discover";
  const std::string body = R"({"deviceId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clearRequests();
    other->clearRequests();
    const std::string path = "/kestro-service/locations/discover";
    // The redirect target is one of three: an absolute URL on other, an absolute URL on server
    // itself, or a bare path resolved against server.
    const std::string location = c.target == Target::otherHost  ? other->baseUrl() + path
                                 : c.target == Target::sameHost ? server->baseUrl() + path
                                                                : path;
    server->setOverride("POST /moved", Override::redirect(c.status, location));
    ApiRequest request;
    request.method = "POST";
    request.urlText = server->baseUrl() + "/moved";
    request.headers = client.defaultHeaders;
    request.body = body;
    request.operation = "redirected()";
    // Credentials are either a bearer header or a body value listed in secrets. The none case
    // sends only the device id, so a cross-host 307 is followed.
    if (c.credentials == Credentials::token) {
      setHeader(request.headers, "Authorization", "Bearer tok-4b1d");
    } else if (c.credentials == Credentials::secret) {
      request.body = R"({"secret":"s3cr3t-d3v1c3"})";
      request.secrets = {"s3cr3t-d3v1c3"};
    }

    test::LogCapture log;
    ApiResponse r = call(request);
    // A redirect that is not taken sends nothing to the discover path of either server, so target
    // only matters when the redirect is followed.
    const test::RefServer& target = c.target == Target::otherHost ? *other : *server;
    const auto seen = target.requestsTo(discover);
    if (c.followed) {
      EXPECT_TRUE(r.hasResponse()) << r.transportError;
      ASSERT_EQ(seen.size(), 1u);
      if (c.credentials == Credentials::token) {
        EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-4b1d");
      }
      EXPECT_EQ(seen[0].body, body);  // 307 sends the body again
      EXPECT_EQ(log.count("Redirect not followed"), 0u) << log.all();
    } else {
      EXPECT_TRUE(other->requests().empty());
      EXPECT_EQ(r.status, -1);
      EXPECT_THAT(r.transportError, HasSubstr("another host"));
      EXPECT_THAT(r.debugDescription(), HasSubstr("[Response]: None"));
      // A refused redirect gives exactly one error line. It names the operation and the refusal,
      // and it never contains the body secret.
      EXPECT_EQ(log.count("[ERROR] "), 1u) << log.all();
      EXPECT_EQ(log.count("redirected() - line "), 1u) << log.all();
      EXPECT_EQ(log.count("Redirect not followed: "), 1u) << log.all();
      EXPECT_EQ(log.count("s3cr3t-d3v1c3"), 0u) << log.all();
    }
    // Other receives a request only when a redirect to it was followed.
    EXPECT_EQ(other->requests().size(), c.followed && c.target == Target::otherHost ? 1u : 0u);
  }
}

TEST_F(ApiClientRedirectTest, RedirectDownToPlainHttpIsRefused) {
  // A direct plain-http URL to loopback would pass isAllowedUrl. It is refused here because it
  // arrives as a redirect from https, which may never drop to http.
  const QUrl plain("http://127.0.0.1:" + QString::number(other->port()) + "/tessil.info");
  server->setOverride("GET /admin-service/client/downloads",
                      Override::redirect(302, plain.toString().toStdString()));
  test::LogCapture log;
  ApiResponse r = call(get("/client/downloads"));
  EXPECT_EQ(r.status, -1);
  EXPECT_THAT(r.transportError, HasSubstr("plain http"));
  EXPECT_TRUE(other->requests().empty());
  EXPECT_EQ(log.count("Redirect not followed: "), 1u) << log.all();
}

}  // namespace
}  // namespace kestro
