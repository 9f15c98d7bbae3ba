#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <memory>

#include "ServerTestSupport.h"
#include "http/HttpExchange.h"
#include "server/ApiClient.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"
#include "support/Squid.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;
using test::Squid;
using ::testing::HasSubstr;
using ::testing::Not;

// The names only the proxy resolves: a call that goes around it finds no such host.
constexpr const char* kHost = "e911.proxied.test";
constexpr const char* kRefusedHost = "refused.proxied.test";
constexpr const char* kUser = "kestro";
constexpr const char* kPassword = "pr0xy:s3cret@pw";

// The proxy settings of the environment as a managed desktop sets them, one row at a time.
class ProxyEnvironment {
public:
  static constexpr const char* kNames[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                           "no_proxy",   "NO_PROXY",    "all_proxy",  "ALL_PROXY"};
  ProxyEnvironment() { clear(); }
  ~ProxyEnvironment() { clear(); }
  void set(const std::vector<std::pair<const char*, std::string>>& variables) {
    clear();
    for (const auto& [name, value] : variables) qputenv(name, QByteArray::fromStdString(value));
  }
  static void clear() {
    for (const char* name : kNames) qunsetenv(name);
  }
};

class ProxyTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir;
    ASSERT_TRUE(dir_->isValid());
    // The user squid works as reads and writes here.
    QFile::setPermissions(dir_->path(),
                          QFile::permissions(dir_->path()) | QFile::ReadOther | QFile::ExeOther);
    squid_ = new Squid(dir_->path(), {{kHost, kRefusedHost}, kRefusedHost, kUser, kPassword});
    std::string fault;
    if (!squid_->start(fault)) {
      startFault_ = new std::string(fault);
      return;
    }
    test::RefServer::Options options;
    options.serverName = kHost;
    server_ = new test::RefServer(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete squid_;
    delete dir_;
    delete startFault_;
    server_ = nullptr;
    squid_ = nullptr;
    dir_ = nullptr;
    startFault_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(startFault_, nullptr) << *startFault_;
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server_->caFile()));
    base_ = "https://" + std::string(kHost) + ":" + std::to_string(server_->port());
    server_->setTessilInfo("tessil.api.url=" + base_ + "\ntessil.kestro.ui.url=" + base_ +
                           "/portal\n");
    server_->clearOverrides();
    server_->setOverride("POST /logs", test::Override::empty(200));
  }
  void TearDown() override { HttpTransport::manager().clearConnectionCache(); }

  // What each kind of call made of one try at `base`: empty when it arrived, else the error it
  // ended in.
  struct Outcome {
    std::string configuration, login, report, log;
  };
  Outcome callEach(const std::string& base) {
    Outcome outcome;
    TessilInfo info;
    auto ended = std::make_shared<std::optional<std::string>>();
    info.fetchConfiguration(
        base,
        [ended, base](const TessilInfo::Configuration& fetched) {
          *ended = fetched.apiUrl == base ? "" : "another API address: " + fetched.apiUrl;
        },
        [ended] { *ended = "failed"; });
    EXPECT_TRUE(test::waitFor([&] { return ended->has_value(); }, 20s));
    outcome.configuration = ended->value_or("no end");

    ApiRequest login;
    login.method = "POST";
    login.urlText = base + "/auth-service/login/device";
    login.headers = {{"Content-Type", "application/json"}};
    login.body = R"({"deviceId":"0B5E4F2A-1C3D-4E5F-8A9B-0C1D2E3F4A5B","secret":"s"})";
    const ApiResponse loggedIn = call(login);
    outcome.login = loggedIn.hasSuccessStatus() ? "" : failure(loggedIn);

    ApiRequest report;
    report.method = "POST";
    report.urlText = base + "/kestro-service/locations/discover";
    report.headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + server_->lastAccessToken()}};
    report.body = R"({"bssid":"00:11:22:33:44:55"})";
    const ApiResponse reported = call(report);
    outcome.report = reported.hasSuccessStatus() ? "" : failure(reported);

    const auto logged = test::postOneLogEntry(base + "/logs", 20s);
    outcome.log = !logged ? "no end" : logged->value_or("");
    return outcome;
  }

  static ApiResponse call(ApiRequest request) {
    std::optional<ApiResponse> out;
    ApiClient::send(std::move(request), [&](const ApiResponse& r) { out = r; });
    EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }, 20s));
    return out.value_or(ApiResponse{});
  }
  static std::string failure(const ApiResponse& response) {
    return response.transportError.empty() ? "status " + std::to_string(response.status)
                                           : response.transportError;
  }

  static QTemporaryDir* dir_;
  static Squid* squid_;
  static test::RefServer* server_;
  static std::string* startFault_;
  std::string base_;
  test::RecordingDelegate delegate;
  ProxyEnvironment environment;
};

QTemporaryDir* ProxyTest::dir_ = nullptr;
Squid* ProxyTest::squid_ = nullptr;
test::RefServer* ProxyTest::server_ = nullptr;
std::string* ProxyTest::startFault_ = nullptr;

// Every kind of call takes the proxy the environment names for https, as Qt's own client did:
// through a tunnel to the host by its name, which only the proxy resolves.
TEST_F(ProxyTest, EveryCallTunnelsThroughTheProxyNamedForHttps) {
  const std::string open = "http://127.0.0.1:" + std::to_string(squid_->openPort());
  const std::string dead = "http://127.0.0.1:" + std::to_string(Squid::freePort());
  const std::string withCredentials =
      "http://" + std::string(kUser) + ":" +
      QUrl::toPercentEncoding(QString::fromLatin1(kPassword)).toStdString() +
      "@127.0.0.1:" + std::to_string(squid_->authPort());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> environment;
    int port;          // the proxy's
    const char* user;  // as it logs the tunnels
  };
  const Case cases[] = {
      {"https_proxy alone", {{"https_proxy", open}}, squid_->openPort(), "-"},
      {"HTTPS_PROXY alone", {{"HTTPS_PROXY", open}}, squid_->openPort(), "-"},
      {"http_proxy names another proxy",
       {{"http_proxy", dead}, {"https_proxy", open}},
       squid_->openPort(),
       "-"},
      {"credentials in the proxy's URL",
       {{"https_proxy", withCredentials}},
       squid_->authPort(),
       kUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment.set(c.environment);
    test::LogCapture log;
    squid_->takeConnects();
    const Outcome outcome = callEach(base_);
    EXPECT_EQ(outcome.configuration, "");
    EXPECT_EQ(outcome.login, "");
    EXPECT_EQ(outcome.report, "");
    EXPECT_EQ(outcome.log, "");
    const std::string tunnel = std::to_string(c.port) + " CONNECT " + kHost + ":" +
                               std::to_string(server_->port()) + " 200 " + c.user;
    // The proxy challenges the first CONNECT of each connection for its credentials.
    const std::string challenged = std::to_string(c.port) + " CONNECT " + kHost + ":" +
                                   std::to_string(server_->port()) + " 407 -";
    const std::vector<std::string> connects = squid_->takeConnects();
    EXPECT_EQ(std::count(connects.begin(), connects.end(), tunnel), 4) << connects.size();
    EXPECT_THAT(connects, ::testing::Each(::testing::AnyOf(tunnel, challenged)));
    EXPECT_EQ(server_->requestsTo("GET /tessil.info").size(), 1u);
    EXPECT_TRUE(delegate.notices.empty());
    EXPECT_THAT(log.all(), Not(HasSubstr("s3cret")));
    server_->clearRequests();
  }
}

// Each hop of a redirect takes the proxy again: the host it leads to is the proxy's to find too.
TEST_F(ProxyTest, EachHopOfARedirectTunnelsThroughTheProxy) {
  environment.set({{"https_proxy", "http://127.0.0.1:" + std::to_string(squid_->openPort())}});
  server_->setOverride("GET /tessil.info", test::Override::redirect(301, base_ + "/moved"));
  test::Override moved;
  moved.status = 200;
  moved.body = "tessil.api.url=" + base_ + "\n";
  moved.contentType = "text/plain";
  server_->setOverride("GET /moved", moved);
  squid_->takeConnects();
  TessilInfo info;
  std::optional<std::string> apiUrl;
  info.fetchConfiguration(
      base_, [&](const TessilInfo::Configuration& fetched) { apiUrl = fetched.apiUrl; },
      [&] { apiUrl = "failed"; });
  ASSERT_TRUE(test::waitFor([&] { return apiUrl.has_value(); }, 20s));
  EXPECT_EQ(*apiUrl, base_);
  const std::string tunnel = std::to_string(squid_->openPort()) + " CONNECT " + kHost + ":" +
                             std::to_string(server_->port()) + " 200 -";
  EXPECT_THAT(squid_->takeConnects(), ::testing::ElementsAre(tunnel, tunnel));
}

// The manager's own proxy comes first. Plain http goes to it as a request for the whole URL, as
// Qt's client sent it to a caching proxy, with the proxy's credentials.
TEST_F(ProxyTest, TheManagersOwnProxyIsAskedForPlainHttpByTheWholeUrl) {
  HttpExchangeManager manager;
  manager.setProxy(
      QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", squid_->authPort(), kUser, kPassword));
  squid_->takeConnects("GET");
  const std::string url =
      "http://" + std::string(kHost) + ":" + std::to_string(server_->port()) + "/plain";
  QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
  ASSERT_TRUE(test::waitFor([&] { return reply->isFinished(); }, 20s));
  // The server speaks TLS there: the proxy's own error answers.
  EXPECT_TRUE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
      << reply->errorString().toStdString();
  delete reply;
  const std::vector<std::string> asked = squid_->takeConnects("GET");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0], ::testing::StartsWith(std::to_string(squid_->authPort()) + " GET " + url));
  EXPECT_THAT(asked[0], ::testing::EndsWith(std::string(" ") + kUser));
}

// A host no_proxy names is called directly: here it is found nowhere, and no tunnel is asked.
TEST_F(ProxyTest, AHostNoProxyNamesIsCalledDirectly) {
  environment.set({{"https_proxy", "http://127.0.0.1:" + std::to_string(squid_->openPort())},
                   {"no_proxy", std::string("example.org,") + kHost}});
  squid_->takeConnects();
  const Outcome outcome = callEach(base_);
  const std::string notFound = "Host " + std::string(kHost) + " not found";
  EXPECT_EQ(outcome.configuration, "failed");
  EXPECT_EQ(outcome.login, notFound);
  EXPECT_EQ(outcome.report, notFound);
  EXPECT_EQ(outcome.log, notFound);
  EXPECT_TRUE(squid_->takeConnects().empty());
}

// A proxy that refuses, or that cannot be reached, fails the call like any connection failure,
// named in what the caller logs, its credentials never.
TEST_F(ProxyTest, AProxyThatRefusesFailsTheCallAndIsNamed) {
  const std::string auth = "127.0.0.1:" + std::to_string(squid_->authPort());
  const std::string open = "127.0.0.1:" + std::to_string(squid_->openPort());
  const std::string dead = "127.0.0.1:" + std::to_string(Squid::freePort());
  const std::string refusedBase =
      "https://" + std::string(kRefusedHost) + ":" + std::to_string(server_->port());
  struct Case {
    const char* name;
    std::string proxy;  // as https_proxy names it
    std::string base;
    std::string named;   // the proxy, as the failure names it
    std::string reason;  // what the failure says
  };
  const Case cases[] = {
      {"credentials asked for, none given", "http://" + auth, base_, auth,
       "Proxy requires authentication"},
      {"credentials refused", "http://" + std::string(kUser) + ":wrong-s3cret@" + auth, base_, auth,
       "Proxy requires authentication"},
      {"tunnel refused (403)", "http://" + open, refusedBase, open, "Proxy denied connection"},
      {"proxy not reachable", "http://" + dead, base_, dead, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment.set({{"https_proxy", c.proxy}});
    delegate.notices.clear();
    test::LogCapture log;
    const Outcome outcome = callEach(c.base);
    const std::string through = "(through proxy " + c.named + ")";
    EXPECT_EQ(outcome.configuration, "failed");
    EXPECT_EQ(log.count("Server configuration not loaded: "), 1u) << log.all();
    EXPECT_EQ(log.count(through), log.count("Server configuration not loaded: ")) << log.all();
    EXPECT_THAT(outcome.login, HasSubstr(through));
    EXPECT_THAT(outcome.login, HasSubstr(c.reason));
    EXPECT_THAT(outcome.report, HasSubstr(through));
    EXPECT_THAT(outcome.log, HasSubstr(through));
    EXPECT_EQ(delegate.count("Host connection error"), 1u);
    EXPECT_THAT(log.all(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(outcome.login + outcome.report + outcome.log, Not(HasSubstr("s3cret")));
  }
}

}  // namespace
}  // namespace kestro
