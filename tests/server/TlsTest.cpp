#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "ServerTestSupport.h"
#include "http/HttpLogRequestPerformer.h"
#include "http/TlsPolicy.h"
#include "refserver/TestCertificates.h"
#include "server/ApiClient.h"
#include "server/HttpTransport.h"
#include "server/TessilInfo.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// `openssl s_server` on a free loopback port. It relays its standard input to the client and
// prints what the client sends, so it answers each request it sees with a small file.
class OpensslServer {
public:
  OpensslServer(const test::TestCertificates& certs, const QStringList& tlsArgs) {
    QStringList args = {"s_server",
                        "-accept",
                        "127.0.0.1:0",
                        "-cert",
                        QString::fromStdString(certs.serverCertFile),
                        "-key",
                        QString::fromStdString(certs.serverKeyFile)};
    // Line-buffered, so that what a handshake offered shows at once.
    process_.start("stdbuf", QStringList{"-oL", "openssl"} + args + tlsArgs);
    // It prints "ACCEPT 127.0.0.1:<port>" once it listens.
    static const QRegularExpression accept("ACCEPT 127\\.0\\.0\\.1:([0-9]+)");
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
      process_.waitForReadyRead(100);
      seen_ += process_.readAllStandardOutput();
      auto match = accept.match(QString::fromLatin1(seen_));
      if (match.hasMatch()) {
        port_ = match.captured(1).toInt();
        seen_.clear();
        break;
      }
    }
    if (port_ == 0) {
      ADD_FAILURE() << "openssl s_server did not start: " << seen_.toStdString()
                    << process_.readAllStandardError().toStdString();
      return;
    }
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
      const QByteArray more = process_.readAllStandardOutput();
      said_ += more;
      seen_ += more;
      // A GET without body ends at its blank line.
      while (seen_.contains("\r\n\r\n")) {
        seen_.remove(0, seen_.indexOf("\r\n\r\n") + 4);
        ++requests_;
        process_.write(
            "HTTP/1.1 200 OK\r\nContent-Length: 36\r\n\r\n"
            "tessil.api.url=https://a.example.com");
      }
    });
  }
  ~OpensslServer() {
    process_.kill();
    process_.waitForFinished(2000);
  }
  std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  // All it printed once it listened: what the clients offered among it.
  const QByteArray& said() const { return said_; }

private:
  QProcess process_;
  QByteArray seen_;
  QByteArray said_;
  int port_ = 0;
  int requests_ = 0;
};

// The server certificates of the rows, each from a throw-away test CA of its own; the common
// name is always 127.0.0.1. RSA keys, for the suites that authenticate with RSA.
enum class Cert { named, cnOnly, otherName };

struct TlsCertificates {
  QTemporaryDir dirs[3];
  test::TestCertificates files[3];

  TlsCertificates() {
    const char* subjectAltNames[] = {"DNS:localhost,IP:127.0.0.1", "", "DNS:localhost"};
    for (int i = 0; i < 3; ++i) {
      files[i] = test::TestCertificates::create(
          dirs[i].path().toStdString(), {.rsaKey = true, .subjectAltName = subjectAltNames[i]});
    }
  }
  const test::TestCertificates& operator[](Cert cert) const { return files[int(cert)]; }
};

struct Row {
  const char* name;
  Cert cert;
  QStringList tlsArgs;
  bool accepted;
};

const Row kRows[] = {
    // Without forward secrecy: static RSA key exchange.
    {"RSA key exchange, AES-GCM", Cert::named, {"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},
    {"RSA key exchange, AES-CBC with SHA-1",
     Cert::named,
     {"-tls1_2", "-cipher", "AES256-SHA"},
     false},
    // CBC with SHA-1, even with ECDHE.
    {"ECDHE, AES-CBC with SHA-1",
     Cert::named,
     {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"},
     false},
    {"TLS 1.3", Cert::named, {"-tls1_3"}, true},
    {"ECDHE, AES-GCM", Cert::named, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
    {"ECDHE, ChaCha20-Poly1305",
     Cert::named,
     {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
     true},
    {"host only in the common name", Cert::cnOnly, {}, false},
    {"host in the common name, another in subjectAltName", Cert::otherName, {}, false},
};

// What the client says of a certificate; empty when it accepts it.
std::string certificateRefusal(Cert cert) {
  switch (cert) {
    case Cert::named: return {};
    case Cert::cnOnly:
      return "Server certificate refused: the certificate has no subjectAltName and names "
             "127.0.0.1 only in its common name, which no longer identifies a server";
    case Cert::otherName:
      return "Server certificate refused: the subjectAltName of the certificate does not name "
             "127.0.0.1; a name only in its common name no longer identifies a server";
  }
  return {};
}

class TlsTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() {
    delete certs;
    certs = nullptr;
  }
  void SetUp() override {
    // Made once, in a test so that a failure fails it: RSA keys take a while.
    if (certs == nullptr) {
      certs = new TlsCertificates;
      for (const auto& files : certs->files) {
        ASSERT_TRUE(HttpTransport::addTrustedCaFile(files.caCertFile));
      }
    }
    HttpTransport::setDefaultTimeout(5s);
    AppDelegate::install(&delegate);
  }
  void TearDown() override {
    AppDelegate::install(nullptr);
    HttpTransport::setDefaultTimeout(60s);
    HttpTransport::manager().clearConnectionCache();
  }

  static std::unique_ptr<OpensslServer> serve(const Row& row) {
    return std::make_unique<OpensslServer>((*certs)[row.cert], row.tlsArgs);
  }

  static TlsCertificates* certs;
  test::RecordingDelegate delegate;
};

TlsCertificates* TlsTest::certs = nullptr;

// A call with a bearer token, answered on the main thread into `response`.
void sendWithToken(const std::string& url, std::optional<ApiResponse>& response) {
  ApiRequest request;
  request.urlText = url;
  request.operation = "applicationUpdate(completed:)";
  request.headers.push_back({"Authorization", "Bearer tls-test-token"});
  ApiClient::send(request, [&response](const ApiResponse& r) { response = r; });
}

TEST_F(TlsTest, ApiCallsOnlyAcceptWhatBrowsersAccept) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto server = serve(row);
    test::LogCapture log;
    // Two in sequence: the second may find the first one's connection kept alive.
    constexpr int kCalls = 2;
    for (int call = 0; call < kCalls; ++call) {
      std::optional<ApiResponse> response;
      sendWithToken(server->baseUrl() + "/admin-service/client/downloads", response);
      ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }, 10s));
      if (row.accepted) {
        EXPECT_EQ(response->status, 200) << response->transportError;
      } else {
        EXPECT_EQ(response->status, -1);
        EXPECT_FALSE(response->transportError.empty());
      }
      const std::string refusal = certificateRefusal(row.cert);
      if (!refusal.empty()) {
        EXPECT_EQ(response->transportError, refusal);
      }
    }
    // A refused server never sees the request, nor the credentials it carries.
    EXPECT_EQ(server->requests(), row.accepted ? kCalls : 0);
    const std::string refusal = certificateRefusal(row.cert);
    if (!refusal.empty()) {
      EXPECT_EQ(log.count("[ERROR] "), std::size_t(kCalls))
          << ::testing::PrintToString(log.lines());
      EXPECT_TRUE(log.hasLine("ApiClient", "applicationUpdate(completed:)", refusal))
          << ::testing::PrintToString(log.lines());
    }
  }
}

// Each call makes a connection of its own and offers only HTTP/1.1, so that no request shares the
// handshake of another, not even two at once; a refused certificate refuses them all. The server
// offers HTTP/2 too: one call, then another, then two at once.
TEST_F(TlsTest, NoCallGoesOverARefusedConnection) {
  for (Cert cert : {Cert::named, Cert::cnOnly, Cert::otherName}) {
    const std::string refusal = certificateRefusal(cert);
    const bool accepted = refusal.empty();
    SCOPED_TRACE(accepted ? "accepted" : refusal);
    OpensslServer server((*certs)[cert], {"-alpn", "h2,http/1.1"});
    const std::string url = server.baseUrl() + "/admin-service/client/downloads";
    test::LogCapture log;
    std::vector<ApiResponse> responses;
    for (int round : {1, 1, 2}) {
      std::vector<std::optional<ApiResponse>> answers(round);
      for (auto& answer : answers) sendWithToken(url, answer);
      ASSERT_TRUE(test::waitFor(
          [&] {
            return std::all_of(answers.begin(), answers.end(),
                               [](const auto& answer) { return answer.has_value(); });
          },
          10s));
      for (const auto& answer : answers) responses.push_back(*answer);
    }
    for (const ApiResponse& response : responses) {
      if (accepted) {
        EXPECT_EQ(response.status, 200) << response.transportError;
        EXPECT_EQ(response.body, "tessil.api.url=https://a.example.com");
      } else {
        EXPECT_EQ(response.status, -1);
        EXPECT_EQ(response.transportError, refusal);
      }
    }
    EXPECT_EQ(server.requests(), accepted ? 4 : 0);
    EXPECT_EQ(log.count("[ERROR] "), accepted ? 0u : 4u) << ::testing::PrintToString(log.lines());
    // Every handshake offered HTTP/1.1 alone.
    const QByteArray offered = "ALPN protocols advertised by the client: http/1.1\n";
    EXPECT_TRUE(test::waitFor([&] { return server.said().count(offered) == 4; }, 5s))
        << server.said().toStdString();
    EXPECT_FALSE(server.said().contains("advertised by the client: h2"));
  }
}

TEST_F(TlsTest, TheConfigurationFetchOnlyAcceptsWhatBrowsersAccept) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto server = serve(row);
    delegate.notices.clear();
    test::LogCapture log;
    TessilInfo info;
    bool completed = false, failed = false;
    info.fetchConfiguration(
        server->baseUrl(),
        [&](const TessilInfo::Configuration& fetched) {
          info.take(fetched);
          completed = true;
        },
        [&] { failed = true; });
    ASSERT_TRUE(test::waitFor([&] { return completed || failed; }, 10s));
    EXPECT_EQ(completed, row.accepted);
    if (row.accepted) {
      EXPECT_EQ(info.apiUrl, "https://a.example.com");
    }
    // A refused server is a host the client cannot reach; the user is told.
    EXPECT_EQ(delegate.count("Host connection error"), row.accepted ? 0u : 1u);
    const std::string refusal = certificateRefusal(row.cert);
    EXPECT_EQ(log.count("[ERROR] "), refusal.empty() ? 0u : 1u)
        << ::testing::PrintToString(log.lines());
    if (!refusal.empty()) {
      EXPECT_TRUE(log.hasLine("TessilInfo", "populate(from:completed:)", refusal))
          << ::testing::PrintToString(log.lines());
    }
  }
}

TEST_F(TlsTest, TheWebLogSinkOnlyAcceptsWhatBrowsersAccept) {
  // The sink trusts what Qt trusts by default; the test CA for the time of this test.
  const QSslConfiguration before = QSslConfiguration::defaultConfiguration();
  QSslConfiguration trusting = before;
  for (const auto& files : certs->files) {
    trusting.addCaCertificates(QString::fromStdString(files.caCertFile));
  }
  QSslConfiguration::setDefaultConfiguration(trusting);
  // Restored however the test ends: every later test of the process would trust these CAs.
  const auto restore =
      qScopeGuard([before] { QSslConfiguration::setDefaultConfiguration(before); });
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    auto server = serve(row);
    const auto outcome = test::postOneLogEntry(server->baseUrl() + "/logs", 10s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(!outcome->has_value(), row.accepted) << outcome->value_or("");
    if (!certificateRefusal(row.cert).empty()) {
      EXPECT_EQ(outcome->value_or(""), certificateRefusal(row.cert));
    }
  }
}

// The names browsers match: those in subjectAltName, a wildcard for one whole leftmost label.
TEST(TlsHostNameTest, OnlyTheSubjectAltNameNamesTheServer) {
  struct Case {
    const char* subjectAltName;  // the common name is always 127.0.0.1
    const char* host;
    bool named;
  };
  const Case cases[] = {
      {"DNS:localhost,IP:127.0.0.1", "127.0.0.1", true},
      {"DNS:localhost,IP:127.0.0.1", "LocalHost", true},
      {"DNS:*.example.com", "a.example.com", true},
      {"DNS:*.example.com", "example.com", false},
      {"DNS:*.example.com", "a.b.example.com", false},
      // A trailing dot names the same host.
      {"DNS:example.com", "example.com.", true},
      {"DNS:*.example.com", "a.example.com.", true},
      // A wildcard stands for a whole label only.
      {"DNS:f*.example.com", "foo.example.com", false},
      {"DNS:*o.example.com", "foo.example.com", false},
      {"IP:::1", "::1", true},
      {"DNS:localhost", "127.0.0.1", false},  // named in the common name only
      {"IP:127.0.0.1", "localhost", false},
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subjectAltName) + " / " + c.host);
    QTemporaryDir dir;
    auto files = test::TestCertificates::create(dir.path().toStdString(),
                                                {.subjectAltName = c.subjectAltName});
    auto certs = QSslCertificate::fromPath(QString::fromStdString(files.serverCertFile));
    ASSERT_EQ(certs.size(), 1);
    const std::string fault = TlsPolicy::hostNameFault(certs[0], c.host);
    EXPECT_EQ(fault.empty(), c.named) << fault;
    if (!c.named) {
      EXPECT_THAT(fault, ::testing::HasSubstr("subjectAltName"));
    }
  }
}

}  // namespace
}  // namespace kestro
