#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <memory>
#include <optional>

#include "DesktopPeers.h"
#include "server/ReportTestSupport.h"
#include "server/ServerTestSupport.h"
#include "support/KWalletPeer.h"
#include "support/KWalletTestSupport.h"

// The real client on a Plasma 5 desktop, where the keychain library keeps the device secret in
// KDE's wallet: a registered device keeps its identity whether the wallet is open, closed or not
// made yet at start, and the wallet's dialogs are the only ones shown.
namespace {

using kestro::test::KWalletPeer;
using kestro::test::waitFor;
using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0f6c3a1e-9b2d-4e7a-8c55-1d2e3f4a5b6c";
constexpr const char* kSecret = "registered-secret-of-this-device";
constexpr const char* kWalletPassword = "pw";

TEST(ClientKWalletTest, RunsTheWalletRowsInsideAWalletSession) {
  kestro::test::runInKWalletSession("ClientKWallet.*");
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) process.kill();
  process.waitForFinished(5000);
}

struct Stop {
  QProcess& process;
  ~Stop() { stop(process); }
};

// What earlier releases did to keep the secret: the keychain library's own job.
bool storedByTheLibrary(const QString& value) {
  auto* job = new QKeychain::WritePasswordJob("kestro");
  job->setInsecureFallback(false);
  job->setKey("secret");
  job->setTextData(value);
  std::optional<QKeychain::Error> error;
  QObject::connect(job, &QKeychain::Job::finished,
                   [&](QKeychain::Job* done) { error = done->error(); });
  job->start();
  return waitFor([&] { return error.has_value(); }, 30s) && *error == QKeychain::NoError;
}

// python3-dbusmock's notification daemon on the launcher's session bus, which tells the notices.
class SessionNotices : public kestro::test::PeerProcess {
public:
  SessionNotices() {
    if (!start("/usr/bin/python3",
               {"-m", "dbusmock", "--session", "--template", "notification_daemon"})) {
      return;
    }
    ok_ = waitFor(
        [] {
          return QDBusConnection::sessionBus()
              .interface()
              ->isServiceRegistered("org.freedesktop.Notifications")
              .value();
        },
        10s);
    if (!ok_) fail("no notification daemon: " + process_->readAllStandardError());
  }
};

class ClientKWallet : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KWALLET_SESSION();
    ASSERT_TRUE(home_.isValid());
    // An X server of each test's own: keys sent to an earlier test's dialog can reach the next
    // one's (measured: the new-wallet dialog then left its first page unasked).
    xvfb_ = std::make_unique<kestro::test::Xvfb>();
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error().toStdString();
    wallet_ = std::make_unique<KWalletPeer>(home_.filePath("wallet"), xvfb_->display());
    ASSERT_TRUE(wallet_->ok()) << wallet_->error().toStdString();
    {
      QSettings settings(settingsFile(), QSettings::IniFormat);
      settings.setValue("api", QString::fromStdString(server_.baseUrl()));
      settings.setValue("logsEnabled", true);
    }
    const QString runtime = home_.filePath("run");
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The desktop's environment of the launcher (Plasma 5, its session bus); the client itself
    // runs without a display, KWallet's dialogs on the launcher's X server.
    env_ = QProcessEnvironment::systemEnvironment();
    env_.remove("DISPLAY");
    env_.remove("WAYLAND_DISPLAY");
    env_.remove("QT_QPA_PLATFORM");
    env_.insert("HOME", home_.path());
    env_.insert("XDG_CONFIG_HOME", home_.filePath(".config"));
    env_.insert("XDG_DATA_HOME", home_.filePath(".local/share"));
    env_.insert("XDG_RUNTIME_DIR", runtime);
    env_.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server_.caFile()));
  }

  QString settingsFile() const { return home_.filePath(".config/kestro/kestro.ini"); }

  // A device registered before: its id in the settings, the only one the server lets in with
  // the secret the wallet holds.
  void registered() {
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue("token", kDeviceId);
    server_.requireDevice(kDeviceId, kSecret);
  }

  std::unique_ptr<QProcess> launch() {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env_);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(KESTRO_CLIENT_PATH, {"--startup-delay", "1"});
    EXPECT_TRUE(process->waitForStarted(5000));
    return process;
  }

  std::size_t logins() const { return server_.requestsTo(kestro::test::kLogin).size(); }
  bool loggedIn(std::size_t count, std::chrono::milliseconds within) const {
    return kestro::test::waitForRequests(server_, kestro::test::kLogin, count, within);
  }
  QString loginField(std::size_t i, const char* field) const {
    const auto all = server_.requestsTo(kestro::test::kLogin);
    if (i >= all.size()) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(all[i].body))
        .object()
        .value(field)
        .toString();
  }
  // Every login so far went as the registered device.
  void expectEveryLoginAsTheDevice() const {
    ASSERT_GT(logins(), 0u);
    for (std::size_t i = 0; i < logins(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(loginField(i, "deviceId").toLower().toStdString(), kDeviceId);
      EXPECT_EQ(loginField(i, "secret").toStdString(), kSecret);
    }
  }
  bool dialogShownWithin(std::chrono::milliseconds time) const {
    return waitFor([&] { return !wallet_->dialogs().isEmpty(); }, time);
  }

  QTemporaryDir home_;
  std::unique_ptr<kestro::test::Xvfb> xvfb_;
  kestro::test::RefServer server_;
  std::unique_ptr<KWalletPeer> wallet_;
  QProcessEnvironment env_;
};

// A device registered by an earlier release on KDE: its secret is found in the wallet where the
// keychain library put it, at this start and the next, and nothing replaces it.
TEST_F(ClientKWallet, TheEntryEarlierReleasesStoredIsFoundAndKeptOverTwoStarts) {
  ASSERT_TRUE(wallet_->createWallet(kWalletPassword));
  ASSERT_TRUE(storedByTheLibrary(kSecret));
  registered();
  for (std::size_t start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto client = launch();
    Stop stopAtEnd{*client};
    ASSERT_TRUE(loggedIn(start, 30s)) << client->readAll().toStdString();
    // Settled: a client that went on to make a secret of its own would log in again.
    EXPECT_FALSE(waitFor([&] { return logins() > start; }, 3s));
  }
  expectEveryLoginAsTheDevice();
  EXPECT_EQ(wallet_->readEntry("secret"), std::optional<QString>(kSecret));
  EXPECT_TRUE(wallet_->dialogs().isEmpty());
}

// The wallet is closed at start: the registered run without its secret shows KWallet's one
// dialog; answered, the client logs in as the device within seconds, and asks no more.
TEST_F(ClientKWallet, AWalletClosedAtStartShowsOneDialogAndTheDeviceLogsInOnceItIsAnswered) {
  ASSERT_TRUE(wallet_->createWallet(kWalletPassword));
  ASSERT_TRUE(storedByTheLibrary(kSecret));
  ASSERT_TRUE(wallet_->closeWallet());
  registered();
  auto client = launch();
  Stop stopAtEnd{*client};
  ASSERT_TRUE(wallet_->answerPassword(kWalletPassword)) << client->readAll().toStdString();
  EXPECT_EQ(logins(), 0u);
  ASSERT_TRUE(loggedIn(1, 15s)) << client->readAll().toStdString();
  EXPECT_FALSE(dialogShownWithin(3s));
  expectEveryLoginAsTheDevice();
  EXPECT_EQ(wallet_->readEntry("secret"), std::optional<QString>(kSecret));
}

// A first start on an account without a wallet: keeping the new registration asks once, with
// KWallet's own dialog. Closed, the notice says the registration is not kept; once another program
// makes the wallet, the secret goes in without another dialog, and the next start is the same
// device.
TEST_F(ClientKWallet, WithoutAWalletTheNewRegistrationIsKeptOnceTheWalletIsMade) {
  SessionNotices notices;
  ASSERT_TRUE(notices.ok()) << notices.error().toStdString();
  auto first = launch();
  Stop stopFirst{*first};
  ASSERT_TRUE(wallet_->dismissDialog()) << first->readAll().toStdString();
  const auto notTold = [] {
    for (const auto& notice : kestro::test::recordedNotices(QDBusConnection::sessionBus())) {
      // The closed dialog's own text, not the one for an account without a wallet.
      if (notice.summary == "Keyring not available" &&
          notice.body.startsWith("The keyring's prompt was closed") &&
          notice.body.contains("will not survive a restart")) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(waitFor([&] { return !notTold(); }, 15s));
  ASSERT_TRUE(loggedIn(1, 30s)) << first->readAll().toStdString();
  const QString secret = loginField(0, "secret");
  ASSERT_FALSE(secret.isEmpty());
  EXPECT_FALSE(wallet_->readEntry("secret").has_value());
  EXPECT_FALSE(dialogShownWithin(2s));

  ASSERT_TRUE(wallet_->createWallet(kWalletPassword));
  EXPECT_TRUE(waitFor([&] { return wallet_->readEntry("secret") == secret; }, 10s))
      << first->readAll().toStdString();
  EXPECT_TRUE(wallet_->dialogs().isEmpty());
  stop(*first);

  const std::size_t before = logins();
  auto next = launch();
  Stop stopNext{*next};
  ASSERT_TRUE(loggedIn(before + 1, 30s)) << next->readAll().toStdString();
  EXPECT_EQ(loginField(before, "deviceId"), loginField(0, "deviceId"));
  EXPECT_EQ(loginField(before, "secret"), secret);
  EXPECT_TRUE(wallet_->dialogs().isEmpty());
}

}  // namespace
