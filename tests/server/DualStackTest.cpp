// Connections over a network whose IPv6 drops every packet while IPv4 works: the name of the
// server has an address of each family, and the IPv6 one, which the resolver prefers, never
// answers. Runs in network and mount namespaces of its own, where a hosts file of the test's
// names the addresses (glibc reads /etc/hosts alone; HOSTALIASES maps names to names only).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ReportTestSupport.h"
#include "http/HttpExchange.h"
#include "records/AuthResultTO.h"
#include "records/DeviceLoginTO.h"
#include "support/KeychainTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// Packets to it leave on a link whose far end takes no frame for that address: a connection
// waits, never refused.
constexpr const char* kDropped = "2001:db8:1::99";
constexpr const char* kDroppedToo = "2001:db8:1::98";
// Every name below resolves to a dropped IPv6 address first (RFC 6724 puts global IPv6 before
// IPv4), then to this machine's IPv4 address.
constexpr const char* kServerName = "e911.dual.test";
constexpr const char* kMovedName = "moved.dual.test";
// With a bound that holds on a loaded machine: the code before the race took 30 s a connection.
constexpr auto kPrompt = 5s;

bool sh(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Connections to `address` still open in this namespace, as `ss` lists them.
std::string connectionsTo(const QString& address) {
  QProcess ss;
  ss.start("ss", {"-Htn", "dst", '[' + address + ']'});
  ss.waitForFinished(10000);
  return ss.readAllStandardOutput().trimmed().toStdString();
}

class DualStackTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!test::inPrivateMounts()) return;
    // Once for the process, before any lookup: the resolver's threads are made from the main
    // thread afterwards and share its namespaces.
    networkReady_ = unshare(CLONE_NEWNET) == 0 && sh("ip link set lo up") &&
                    sh("ip link add bh0 type veth peer name bh1") &&
                    sh("echo 1 > /proc/sys/net/ipv6/conf/bh1/disable_ipv6") &&
                    sh("ip link set bh0 up") && sh("ip link set bh1 up") &&
                    sh("ip addr add 10.99.0.2/24 dev bh0") &&
                    sh("ip -6 addr add 2001:db8:1::2/64 dev bh0 nodad") &&
                    sh(std::string("ip -6 neigh replace ") + kDropped +
                       " lladdr 02:00:00:00:00:99 dev bh0 nud permanent") &&
                    sh(std::string("ip -6 neigh replace ") + kDroppedToo +
                       " lladdr 02:00:00:00:00:98 dev bh0 nud permanent");
    hostsDir_ = std::make_unique<QTemporaryDir>();
    QFile hosts(hostsDir_->filePath("hosts"));
    if (!networkReady_ || !hosts.open(QIODevice::WriteOnly)) return;
    hosts.write(QStringLiteral("127.0.0.1 localhost\n"
                               "%1 %3 %4 dropped-first.test two-dropped.test\n"
                               "%2 two-dropped.test\n"
                               "::1 refused-first.test\n"
                               "127.0.0.1 %3 %4 dropped-first.test two-dropped.test "
                               "refused-first.test\n")
                    .arg(kDropped, kDroppedToo, kServerName, kMovedName)
                    .toUtf8());
    hosts.close();
    hostsMounted_ = ::mount(hosts.fileName().toUtf8().constData(), "/etc/hosts", nullptr, MS_BIND,
                            nullptr) == 0;
  }

  void SetUp() override {
    KESTRO_REQUIRE_PRIVATE_MOUNTS();
    ASSERT_TRUE(networkReady_) << "cannot build the network namespace";
    ASSERT_TRUE(hostsMounted_) << std::strerror(errno);
    // What makes the test: the resolver's first choice is the address that drops.
    const QHostInfo info = QHostInfo::fromName(kServerName);
    ASSERT_EQ(info.addresses().size(), 2);
    ASSERT_EQ(info.addresses().first(), QHostAddress(kDropped));
  }

  static inline bool networkReady_ = false;
  static inline bool hostsMounted_ = false;
  static inline std::unique_ptr<QTemporaryDir> hostsDir_;
};

TEST(DualStackLauncher, RunsInNamespacesOfItsOwn) {
  test::runInPrivateMounts("DualStackTest.*");
}

// The client's road over that network: the configuration, the login and a report each arrive
// about as soon as over IPv4 alone, through TLS with the server's name checked and asked for.
TEST_F(DualStackTest, TheConfigurationTheLoginAndAReportEachArrivePromptly) {
  test::RefServer::Options named;
  named.serverName = kServerName;
  test::RefServer server(named);
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
  const std::string url =
      std::string("https://") + kServerName + ':' + std::to_string(server.port());
  server.setTessilInfo("tessil.api.url=" + url + "\ntessil.kestro.ui.url=" + url + "/portal\n");
  test::RecordingDelegate delegate;
  test::LogCapture log;
  QElapsedTimer took;

  took.start();
  std::optional<TessilInfo::Configuration> configuration;
  bool fetchFailed = false;
  TessilInfo info;
  info.fetchConfiguration(
      url, [&](const TessilInfo::Configuration& fetched) { configuration = fetched; },
      [&] { fetchFailed = true; });
  ASSERT_TRUE(test::waitFor([&] { return configuration || fetchFailed; }, 60s));
  ASSERT_TRUE(configuration) << log.all();
  EXPECT_LT(took.elapsed(), std::chrono::milliseconds(kPrompt).count()) << "configuration";
  EXPECT_EQ(configuration->apiUrl, url);

  AuthServiceClient auth;
  auth.endpoint = url;
  int status = 0;
  std::string token;
  took.start();
  auth.loginWithStatus(DeviceLoginTO{*Uuid::parse(test::kDeviceId), "secret", std::nullopt},
                       [&](int s, const AuthResultTO& result) {
                         status = s;
                         token = result.accessToken.value_or("");
                       });
  ASSERT_TRUE(test::waitFor([&] { return status != 0; }, 60s));
  ASSERT_EQ(status, 200) << log.all();
  EXPECT_LT(took.elapsed(), std::chrono::milliseconds(kPrompt).count()) << "login";

  KestroServiceClient kestro;
  kestro.endpoint = url;
  NetMonitorLocationRequestTO request;
  request.deviceId = Uuid::parse(test::kDeviceId);
  int reports = 0;
  bool reported = false;
  took.start();
  kestro.discover(request, token, [&](const EmergencyResponseLocationTO&, bool ok, int) {
    reported = ok;
    ++reports;
  });
  ASSERT_TRUE(test::waitFor([&] { return reports > 0; }, 60s));
  EXPECT_TRUE(reported) << log.all();
  EXPECT_LT(took.elapsed(), std::chrono::milliseconds(kPrompt).count()) << "report";
  EXPECT_TRUE(delegate.notices.empty());
  // Each completes once, and no attempt of the race outlives its call.
  test::waitFor([] { return false; }, 300ms);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(connectionsTo(kDropped), "");
}

// A redirect's next hop races again, to another name that drops the same way, and checks that
// name's certificate.
TEST_F(DualStackTest, EachHopOfARedirectRacesToo) {
  test::RefServer::Options named;
  named.serverName = kServerName;
  test::RefServer first(named);
  named.serverName = kMovedName;
  test::RefServer moved(named);
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(first.caFile()));
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(moved.caFile()));
  const std::string movedUrl =
      std::string("https://") + kMovedName + ':' + std::to_string(moved.port());
  first.setOverride("GET /tessil.info", test::Override::redirect(301, movedUrl + "/tessil.info"));
  moved.setTessilInfo("tessil.api.url=" + movedUrl + "\n");
  test::RecordingDelegate delegate;
  test::LogCapture log;

  QElapsedTimer took;
  took.start();
  std::optional<TessilInfo::Configuration> configuration;
  bool fetchFailed = false;
  TessilInfo info;
  info.fetchConfiguration(
      std::string("https://") + kServerName + ':' + std::to_string(first.port()),
      [&](const TessilInfo::Configuration& fetched) { configuration = fetched; },
      [&] { fetchFailed = true; });
  ASSERT_TRUE(test::waitFor([&] { return configuration || fetchFailed; }, 90s));
  ASSERT_TRUE(configuration) << log.all();
  EXPECT_LT(took.elapsed(), std::chrono::milliseconds(kPrompt).count());
  EXPECT_EQ(configuration->apiUrl, movedUrl);
  EXPECT_EQ(moved.requestsTo("GET /tessil.info").size(), 1u);
}

// A plain HTTP server on this machine's IPv4 address only.
class Ipv4Server {
public:
  Ipv4Server() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
          if (!socket->readAll().contains("\r\n\r\n")) return;
          socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

private:
  QTcpServer server_;
};

struct Outcome {
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QString errorString;
  QByteArray body;
  qint64 tookMs = 0;
};

Outcome get(const QString& url) {
  HttpExchangeManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  QElapsedTimer took;
  took.start();
  std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
  int finished = 0;
  QObject::connect(reply.get(), &QNetworkReply::finished, [&] { ++finished; });
  EXPECT_TRUE(test::waitFor([&] { return finished > 0; }, 90s)) << url.toStdString();
  Outcome outcome{reply->error(), reply->errorString(), reply->readAll(), took.elapsed()};
  test::waitFor([] { return false; }, 300ms);
  EXPECT_EQ(finished, 1) << url.toStdString();
  return outcome;
}

// Whatever the order of the families and however many addresses drop, the working one is
// reached within a delay or two of the start.
TEST_F(DualStackTest, TheFirstAddressThatConnectsCarriesTheCall) {
  Ipv4Server server;
  const QString port = QString::number(server.port());
  for (const char* name : {"dropped-first.test", "two-dropped.test", "refused-first.test"}) {
    SCOPED_TRACE(name);
    const Outcome outcome = get(QStringLiteral("http://%1:%2/").arg(name, port));
    EXPECT_EQ(outcome.error, QNetworkReply::NoError) << outcome.errorString.toStdString();
    EXPECT_EQ(outcome.body, "ok");
    EXPECT_LT(outcome.tookMs, std::chrono::milliseconds(kPrompt).count());
    EXPECT_EQ(connectionsTo(kDropped), "");
    EXPECT_EQ(connectionsTo(kDroppedToo), "");
  }
}

// When no address connects, the call fails as a connection to one address fails.
TEST_F(DualStackTest, WhenNoAddressConnectsTheCallFailsAsBefore) {
  quint16 closedPort = 0;
  {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    closedPort = probe.serverPort();
  }
  struct Case {
    const char* name;
    QString url;
    QNetworkReply::NetworkError error;
    QString errorString;
  };
  const Case cases[] = {
      {"every address refuses", QStringLiteral("http://refused-first.test:%1/").arg(closedPort),
       QNetworkReply::ConnectionRefusedError, "Connection refused"},
      {"no address", QStringLiteral("http://nowhere.dual.test:%1/").arg(closedPort),
       QNetworkReply::HostNotFoundError, "Host nowhere.dual.test not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = get(c.url);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(outcome.errorString, c.errorString);
  }
}

}  // namespace
}  // namespace kestro
