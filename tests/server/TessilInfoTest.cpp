/*
 * Tests TessilInfo in two layers. The static parse turns key=value text into an API URL and a
 * portal URL, and description and isValid report on the result. The asynchronous
 * fetchConfiguration asks a host for GET /tessil.info and hands a Configuration value to a success
 * callback, or calls a failure callback and posts one "Host connection error" notice. A fetched
 * Configuration changes nothing in the TessilInfo until take copies it into apiUrl, kestroUiUrl
 * and loadedHost. The fixture's server overrides produce error statuses, late answers, redirects
 * and untrusted certificates, and the hosts-file redirect test only runs inside the private mounts
 * that the PrivateMounts test sets up.
 */
#include "server/TessilInfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>

#include "ServerTestSupport.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "logging/Logging.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "server/AdminServiceClient.h"
#include "server/AuthServiceClient.h"
#include "support/KeychainTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::Override;
using namespace std::chrono_literals;

TEST(TessilInfoParseTest, ReadsTheTwoKeys) {
  struct Case {
    const char* name;
    std::string content;
    std::string api;
    std::string ui;
  };
  // Each case also pins a rule that is easy to break: the key matches as a prefix, so
  // "tessil.api.urlXYZ=" still counts; a later line overrides an earlier one; and \r, \n and
  // U+2028 all end a line.
  const Case cases[] = {
      {"plain",
       "tessil.api.url=https://api.example.com\ntessil.kestro.ui.url=https://ui.example.com\n",
       "https://api.example.com", "https://ui.example.com"},
      {"mixed case, blanks, no scheme, trailing slash",
       "TESSIL.Api.URL=  API.Example.com/Base/ \r\n", "https://api.example.com/base", ""},
      {"cut at the second =", "tessil.api.url=https://a.example.com/?x=1\n",
       "https://a.example.com/?x", ""},
      {"key followed by more text", "tessil.api.urlXYZ=https://x.example.com\n",
       "https://x.example.com", ""},
      {"later line wins",
       "tessil.api.url=https://one.example.com\ntessil.api.url=https://two.example.com",
       "https://two.example.com", ""},
      {"leading blank does not match", " tessil.api.url=https://x.example.com\n", "", ""},
      {"comment does not match", "#tessil.api.url=https://x.example.com\n", "", ""},
      {"key line without = is skipped", "tessil.api.url=https://a.example.com\ntessil.api.url\n",
       "https://a.example.com", ""},
      {"http kept", "tessil.kestro.ui.url=http://127.0.0.1:8080/\n", "", "http://127.0.0.1:8080"},
      {"carriage returns",
       "tessil.api.url=https://a.example.com\rtessil.kestro.ui.url=https://b.example.com",
       "https://a.example.com", "https://b.example.com"},
      {"unicode line separator",
       "tessil.api.url=https://a.example.com\xE2\x80\xA8tessil.kestro.ui.url=https://b.example.com",
       "https://a.example.com", "https://b.example.com"},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // A key the text lacks comes back as an empty string, so "empty" and "leading blank" yield two
    // empty strings.
    auto [api, ui] = TessilInfo::parse(c.content);
    EXPECT_EQ(api, c.api) << c.name;
    EXPECT_EQ(ui, c.ui) << c.name;
  }
}

// Unset fields print as N/A, and isValid needs both URLs with more than whitespace: " \n" as the
// portal URL is still invalid.
TEST(TessilInfoParseTest, DescriptionAndValidity) {
  TessilInfo info;
  EXPECT_EQ(info.description(), "TessilInfo{\napiUrl: N/A\nkestroUiUrl: N/A\n}");
  EXPECT_FALSE(info.isValid());
  info.apiUrl = "https://a";
  info.kestroUiUrl = " \n";
  EXPECT_FALSE(info.isValid());
  info.kestroUiUrl = "https://b";
  EXPECT_TRUE(info.isValid());
  EXPECT_EQ(info.description(), "TessilInfo{\napiUrl: https://a\nkestroUiUrl: https://b\n}");
}

// Adds the fetch-then-take path a client follows to ServerFixture, which provides the `server` and
// the recording `delegate` used below.
class TessilInfoTest : public test::ServerFixture {
protected:
  // The client's road: fetches the host's configuration and takes what it fetched. True once
  // taken, false once the fetch failed.
  bool fetchAndTake(TessilInfo& info, const std::string& host) {
    // Shared with the callbacks: they may come after a wait that timed out.
    auto ended = std::make_shared<std::optional<bool>>();
    // Only the success path calls take, so a failed fetch leaves info exactly as it was.
    info.fetchConfiguration(
        host,
        [&info, ended](const TessilInfo::Configuration& fetched) {
          info.take(fetched);
          *ended = true;
        },
        [ended] { *ended = false; });
    EXPECT_TRUE(test::waitFor([&] { return ended->has_value(); }, 20s));
    // A wait that timed out leaves `ended` empty, and value_or(false) then reports it as a failed
    // fetch.
    return ended->value_or(false);
  }
};

TEST_F(TessilInfoTest, LoadsTheFileFromTheHost) {
  TessilInfo info;
  // The server's default file names its own base URL as the API and base URL + "/portal" as the
  // portal.
  ASSERT_TRUE(fetchAndTake(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, server->baseUrl());
  EXPECT_EQ(info.kestroUiUrl, server->baseUrl() + "/portal");
  auto seen = server->requests();
  // Fetched outside the API clients: none of their headers.
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  // A successful fetch posts no notice at all.
  EXPECT_TRUE(delegate.notices.empty());
}

// A fetched configuration is a value: nothing of it is the client's until it is taken.
TEST_F(TessilInfoTest, AFetchedConfigurationIsTheClientsOnlyOnceTaken) {
  TessilInfo info;
  info.apiUrl = "https://kept.example.com";
  std::optional<TessilInfo::Configuration> fetched;
  // Only a success callback is given here, so the failure callback falls back to its default
  // argument.
  info.fetchConfiguration(server->baseUrl(), [&](const TessilInfo::Configuration& configuration) {
    fetched = configuration;
  });
  ASSERT_TRUE(test::waitFor([&] { return fetched.has_value(); }));
  EXPECT_EQ(fetched->apiUrl, server->baseUrl());
  EXPECT_EQ(fetched->portalUrl, server->baseUrl() + "/portal");
  EXPECT_EQ(fetched->host, server->baseUrl());
  // Until take, the fetch has left the preset apiUrl alone, and kestroUiUrl and loadedHost are
  // still unset optionals.
  EXPECT_EQ(info.apiUrl, "https://kept.example.com");
  EXPECT_FALSE(info.kestroUiUrl);
  EXPECT_FALSE(info.loadedHost);
  info.take(*fetched);
  EXPECT_EQ(info.apiUrl, server->baseUrl());
  EXPECT_EQ(info.kestroUiUrl, server->baseUrl() + "/portal");
  EXPECT_EQ(info.loadedHost, server->baseUrl());
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(TessilInfoTest, FileWithoutThePortalKeyStillCompletes) {
  // Without the portal key the fetch still succeeds: kestroUiUrl becomes an empty string rather
  // than unset, so isValid stays false.
  server->setOverride("GET /tessil.info",
                      Override::withStatus(200, "tessil.api.url=https://api.example.com\n"));
  TessilInfo info;
  ASSERT_TRUE(fetchAndTake(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://api.example.com");
  EXPECT_EQ(info.kestroUiUrl, "");
  EXPECT_EQ(info.loadedHost, server->baseUrl());
  EXPECT_FALSE(info.isValid());
  EXPECT_TRUE(delegate.notices.empty());
}

// An answer that names no API address is no configuration: it fails like a lost connection.
TEST_F(TessilInfoTest, AnswersWithoutAnApiAddressFail) {
  struct Case {
    const char* name;
    Override answer;
  };
  // A 404 fails even when its body carries the key, and so does a body that is not valid UTF-8.
  const Case cases[] = {
      {"404 with the key", Override::withStatus(404, "tessil.api.url=https://api.example.com\n")},
      {"502 page", {502, "<html><body>Bad Gateway</body></html>", "text/html", {}, {}}},
      {"no keys", Override::withStatus(200, "nothing here\n")},
      {"empty", Override::withStatus(200, "")},
      {"only the portal key", Override::withStatus(200, "tessil.kestro.ui.url=https://ui.test\n")},
      {"not UTF-8", Override::withStatus(200, "tessil.api.url=\xFF\xFE")},
      // Every call to it would be refused: credentials would travel in clear.
      {"API address in plain http", Override::withStatus(200, "tessil.api.url=http://api.test\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The delegate is shared by every case, so it is cleared first to make the count of one notice
    // per case hold.
    delegate.notices.clear();
    server->setOverride("GET /tessil.info", c.answer);
    TessilInfo info;
    // The preset value shows that a failed fetch leaves the client's URLs untouched.
    info.apiUrl = "https://kept.example.com";
    test::LogCapture log;
    bool failed = false;
    info.fetchConfiguration(
        server->baseUrl(), [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
        [&] { failed = true; });
    ASSERT_TRUE(test::waitFor([&] { return failed; }));
    EXPECT_EQ(info.apiUrl, "https://kept.example.com");
    EXPECT_FALSE(info.kestroUiUrl);
    EXPECT_FALSE(info.loadedHost);
    ASSERT_EQ(delegate.notices.size(), 1u);
    EXPECT_EQ(delegate.notices[0].title, "Host connection error");
    // Each failure writes exactly one "not loaded" log line, whatever the cause.
    EXPECT_EQ(log.count("Server configuration not loaded: "), 1u) << log.all();
  }
}

TEST_F(TessilInfoTest, TransportFailureTellsTheUserAndKeepsTheUrls) {
  TessilInfo info;
  info.apiUrl = "https://kept.example.com";
  // The CA of this server is never added with addTrustedCaFile, so its handshake fails.
  test::RefServer stranger;  // a certificate the client does not trust
  EXPECT_FALSE(fetchAndTake(info, stranger.baseUrl()));
  // The notice is waited for on its own, after the failure callback has already been seen.
  test::waitFor([&] { return !delegate.notices.empty(); });
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
  EXPECT_EQ(delegate.notices[0].body,
            "Please try entering correct host URL or check your network connection.");
  // The transport-failure notice offers no action to the user.
  EXPECT_FALSE(delegate.notices[0].action);
  EXPECT_EQ(info.apiUrl, "https://kept.example.com");
}

TEST_F(TessilInfoTest, LateAnswerTimesOut) {
  // The 300ms timeout is far shorter than the 5s delay in the server's answer, so the fetch fails
  // by timing out.
  HttpTransport::setDefaultTimeout(300ms);
  server->setOverride("GET /tessil.info", Override::late(5s));
  TessilInfo info;
  EXPECT_FALSE(fetchAndTake(info, server->baseUrl()));
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
}

// No request is made for these; the user still hears that the host is unusable.
TEST_F(TessilInfoTest, HostsThatGiveNoRequestFailAndTellTheUser) {
  // The hosts here are plain http, unparsable, empty, a host containing a space, and a
  // 1000-character host name.
  const std::string cases[] = {"http://tessil.example.com", "not a url", "", "https://127.0.0.1 :1",
                               "https://" + std::string(1000, 'a')};
  for (const auto& host : cases) {
    SCOPED_TRACE(host.substr(0, 40));
    // The static unusableHost check agrees with the fetch about every one of these hosts.
    EXPECT_TRUE(TessilInfo::unusableHost(host));
    delegate.notices.clear();
    TessilInfo info;
    bool failed = false;
    info.fetchConfiguration(
        host, [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
        [&] { failed = true; });
    // The failure is delivered asynchronously, never from within the fetchConfiguration call
    // itself.
    EXPECT_FALSE(failed);  // told after fetchConfiguration returns
    ASSERT_TRUE(test::waitFor([&] { return failed; }));
    ASSERT_EQ(delegate.notices.size(), 1u);
    EXPECT_EQ(delegate.notices[0].title, "Host connection error");
    EXPECT_FALSE(info.apiUrl);
  }
  // The fixture's own host passes the check, yet none of the cases above reached it.
  EXPECT_FALSE(TessilInfo::unusableHost(server->baseUrl()));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(TessilInfoTest, FailureWithoutTellingTheUser) {
  TessilInfo info;
  bool failed = false;
  info.fetchConfiguration(
      "not a url", {}, [&] { failed = true; }, false);
  ASSERT_TRUE(test::waitFor([&] { return failed; }));
  EXPECT_TRUE(delegate.notices.empty());
}

TEST_F(TessilInfoTest, RedirectsAreFollowedOnlyWithinTheUrlRule) {
  test::RefServer other;  // another host: another port of this machine
  // Trusting the other server's CA lets the https hop to it succeed.
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(other.caFile()));
  other.setTessilInfo("tessil.api.url=https://moved.example.com\n");
  server->setOverride("GET /tessil.info",
                      Override::redirect(301, other.baseUrl() + "/tessil.info"));
  TessilInfo info;
  ASSERT_TRUE(fetchAndTake(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://moved.example.com");

  // Down to plain http: not followed, and the redirect's own answer is not read as the file.
  const std::string plain = "http://127.0.0.1:" + std::to_string(other.port()) + "/tessil.info";
  // A hop down to plain http is refused before it connects.
  server->setOverride("GET /tessil.info", Override::redirect(302, plain));
  test::LogCapture log;
  EXPECT_FALSE(fetchAndTake(info, server->baseUrl()));
  EXPECT_EQ(info.apiUrl, "https://moved.example.com");
  // Refused like any other failed fetch: the user hears of it.
  ASSERT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(delegate.notices[0].title, "Host connection error");
  EXPECT_EQ(log.count("Redirect not followed: "), 1u) << log.all();
  // The one request the other server saw is the hop it answered earlier; the http target was never
  // reached.
  EXPECT_EQ(other.requests().size(), 1u);

  // A redirect to itself ends at the client's own cap.
  server->setOverride("GET /tessil.info", Override::redirect(302, "/tessil.info"));
  server->clearRequests();
  delegate.notices.clear();
  bool failed = false;
  info.fetchConfiguration(
      server->baseUrl(), [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
      [&] { failed = true; });
  ASSERT_TRUE(test::waitFor([&] { return failed; }));
  // 51 requests is the first one plus 50 followed redirects; the next one is refused by the cap.
  EXPECT_EQ(server->requestsTo("GET /tessil.info").size(), 51u);
  EXPECT_EQ(delegate.notices.size(), 1u);
  EXPECT_EQ(log.count("Redirect not followed: more than 50 redirects"), 1u) << log.all();
  // Drops the pooled connections to these servers before the test ends.
  HttpTransport::manager().clearConnectionCache();
}

// A redirect that names nowhere to go is one failed fetch, not a loop back to where it came from.
TEST_F(TessilInfoTest, ARedirectWithoutATargetIsOneFailedFetch) {
  struct Case {
    int status;
    std::string location;  // not sent when empty
  };
  const Case cases[] = {{301, ""}, {302, ""}, {303, ""}, {307, ""}, {308, ""}, {302, "https://[x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
    server->setOverride("GET /tessil.info", Override::redirect(c.status, c.location));
    server->clearRequests();
    delegate.notices.clear();
    test::LogCapture log;
    TessilInfo info;
    info.apiUrl = "https://kept.example.com";
    int failed = 0;
    info.fetchConfiguration(
        server->baseUrl(), [](const TessilInfo::Configuration&) { ADD_FAILURE() << "fetched"; },
        [&] { ++failed; });
    ASSERT_TRUE(test::waitFor([&] { return failed > 0; }));
    // The predicate never holds, so this always waits the full 100ms, giving any second failure
    // callback time to show up.
    test::waitFor([] { return false; }, 100ms);
    EXPECT_EQ(failed, 1);
    // A single request shows that a missing target was not treated as a redirect back to the same
    // URL.
    EXPECT_EQ(server->requestsTo("GET /tessil.info").size(), 1u);
    EXPECT_EQ(info.apiUrl, "https://kept.example.com");
    EXPECT_EQ(delegate.count("Host connection error"), 1u);
    // The Location part is appended to the log line only when one was sent.
    const std::string told = "Server configuration not loaded: tessil.info answered with status " +
                             std::to_string(c.status) + ", a redirect without a target" +
                             (c.location.empty() ? "" : " (Location: " + c.location + ")");
    EXPECT_TRUE(log.hasLine("TessilInfo", "populate(from:completed:)", told)) << log.all();
  }
}

// Each hop of a redirect asks for its own host's name: behind a front end that picks its
// certificate by the name asked for (a CDN, a shared proxy), any other name gets another site's
// certificate. The names resolve to this machine through a hosts file of the test's own.
TEST_F(TessilInfoTest, ARedirectToAnotherHostAsksForThatHostsName) {
  KESTRO_REQUIRE_PRIVATE_MOUNTS();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile hosts(dir.filePath("hosts"));
  ASSERT_TRUE(hosts.open(QIODevice::WriteOnly));
  hosts.write("127.0.0.1 localhost\n127.0.0.1 moved.test\n");
  hosts.close();
  ASSERT_EQ(::mount(hosts.fileName().toUtf8().constData(), "/etc/hosts", nullptr, MS_BIND, nullptr),
            0)
      << std::strerror(errno);
  // MNT_DETACH lifts the mount on every way out of the test, failed ASSERTs included.
  const auto unmount = qScopeGuard([] { ::umount2("/etc/hosts", MNT_DETACH); });

  test::RefServer::Options named;
  named.serverName = "moved.test";
  test::RefServer moved(named);
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(moved.caFile()));
  const std::string movedUrl = "https://moved.test:" + std::to_string(moved.port());
  moved.setTessilInfo("tessil.api.url=" + movedUrl + "\ntessil.kestro.ui.url=" + movedUrl +
                      "/portal\n");
  AdminServiceClient::shared().readyForServer = [] { return false; };
  // The hook is reset to nullptr on every exit, so later tests do not inherit it.
  const auto ready = qScopeGuard([] { AdminServiceClient::shared().readyForServer = nullptr; });

  const std::string port = std::to_string(server->port());
  struct Case {
    const char* name;
    std::string host;
    // Where the first host sends the client, and what the moved host answers there.
    std::string location;
    std::optional<Override> movedAnswer;
  };
  const Case cases[] = {
      {"name host to name host", "https://localhost:" + port, movedUrl + "/tessil.info", {}},
      {"address host to name host", server->baseUrl(), movedUrl + "/tessil.info", {}},
      // Then on within the moved host, by a relative location.
      {"name host to name host and on", "https://localhost:" + port, movedUrl + "/old/tessil.info",
       Override::redirect(308, "/tessil.info")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->setOverride("GET /tessil.info", Override::redirect(301, c.location));
    moved.clearOverrides();
    // Only the third case has the moved host forward /old/tessil.info by a relative Location.
    if (c.movedAnswer) moved.setOverride("GET /old/tessil.info", *c.movedAnswer);
    moved.clearRequests();
    delegate.notices.clear();
    test::LogCapture log;

    TessilInfo info;
    bool completed = false, failed = false;
    info.fetchConfiguration(
        c.host,
        [&](const TessilInfo::Configuration& fetched) {
          info.take(fetched);
          completed = true;
        },
        [&] { failed = true; });
    ASSERT_TRUE(test::waitFor([&] { return completed || failed; }));
    EXPECT_TRUE(completed) << log.all();
    EXPECT_EQ(info.apiUrl, movedUrl);
    EXPECT_EQ(info.kestroUiUrl, movedUrl + "/portal");
    // loadedHost records the host the user asked for, not where the redirect ended up.
    EXPECT_EQ(info.loadedHost, c.host);
    EXPECT_TRUE(delegate.notices.empty());
    EXPECT_EQ(moved.requestsTo("GET /tessil.info").size(), 1u);

    // The API it names is that host's too.
    AuthServiceClient client;
    // The login goes to whatever API the fetched file named, here the moved host.
    client.endpoint = info.apiUrl.value_or("");
    std::optional<int> status;
    client.loginWithStatus(DeviceLoginTO{*Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301"),
                                         "device-secret", makePlatformInfo()},
                           [&](int s, const AuthResultTO&) { status = s; });
    ASSERT_TRUE(test::waitFor([&] { return status.has_value(); }));
    EXPECT_EQ(status, 200) << log.all();
    EXPECT_EQ(moved.requestsTo("POST /auth-service/login/device").size(), 1u);
    // Kept connections are dropped so that each case makes its own handshakes.
    HttpTransport::manager().clearConnectionCache();
  }
}

TEST(PrivateMounts, RunsTheRedirectTestInItsOwnMounts) {
  // Runs the hosts-file redirect test by its full name in mounts of its own, where the bind mount
  // over /etc/hosts is allowed.
  test::runInPrivateMounts("TessilInfoTest.ARedirectToAnotherHostAsksForThatHostsName");
}

TEST_F(TessilInfoTest, LogsWhatItLoads) {
  KestroLogger& logger = KestroLogger::shared();
  test::LogCapture capture;
  const std::string content = "tessil.api.url=https://api.example.com\n";
  server->setTessilInfo(content);
  TessilInfo info;
  ASSERT_TRUE(fetchAndTake(info, server->baseUrl()));
  // The logger is flushed first so that the capture holds every entry before it is read.
  logger.flush();
  logger.setEnabled(false);
  // Every entry from the fetch is expected to carry this prefix; the test only checks that it
  // appears.
  const std::string head = "TessilInfo - populate(from:completed:) - line ";
  const std::string log = capture.all();
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       "Attempting to load tessil\\.info from https://127\\.0\\.0\\.1:[0-9]+/"
                       "tessil\\.info\n"));
  // The server's text and the multi-line forms come with their line breaks escaped.
  EXPECT_THAT(
      log, ::testing::HasSubstr(escapedLogText(": Content from tessil.info:\n" + content) + "\n"));
  EXPECT_THAT(log,
              ::testing::HasSubstr(escapedLogText(": TessilInfo{\napiUrl: "
                                                  "https://api.example.com\nkestroUiUrl: \n}") +
                                   "\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(head));
}

}  // namespace
}  // namespace kestro
