// A registered device whose settings file is there but cannot be read at start: no new device id
// is made and the file is not written, the user is told once which file it is, and once the file
// reads the device logs in with the id and host stored there, as it did before and does at the
// next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "server/ReportTestSupport.h"
#include "support/FileModesApply.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using std::chrono::milliseconds;
using test::kDeviceId;
using test::kLogin;
using test::kSecret;
using test::waitFor;

QByteArray readBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class UnreadableSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    app::Kestro::wireSharedObjects();
    test::resetSharedState();
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    bool added = false;
    addKeychainPassword("secret", kSecret, [&](std::optional<KeychainError>) { added = true; });
    ASSERT_TRUE(waitFor([&] { return added; }));
    file_ = QString::fromStdString(defaults().path());
    folder_ = QFileInfo(file_).absolutePath();
  }

  void TearDown() override {
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }

  // A start of the client on the settings file as it is; the in-memory state of the one before
  // is gone.
  void start() {
    delegate.reset();
    const QByteArray kept = readBytes(file_);
    test::resetSharedState();
    if (!kept.isEmpty()) {
      QFile file(file_);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
      file.write(kept);
    }
    HttpTransport::manager().clearConnectionCache();
    auto hooks = peers.hooks();
    hooks.firstRetryPause = milliseconds(300);
    hooks.longestRetryPause = milliseconds(600);
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
  }

  // The device ids of the logins the server got, lower case.
  std::vector<std::string> loggedInIds() {
    std::vector<std::string> ids;
    const std::string registered = QString(kDeviceId).toLower().toStdString();
    for (const auto& request : server.requestsTo(kLogin)) {
      const bool carries = QString::fromStdString(request.body)
                               .toLower()
                               .contains(QString::fromStdString(registered));
      ids.push_back(carries ? registered : request.body);
    }
    return ids;
  }

  test::RefServer server;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
  QString file_;
  QString folder_;
};

TEST_F(UnreadableSettingsTest, TheRegisteredIdLogsInOnceTheFileReadsAndIsNeverReplaced) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  const std::string file = file_.toStdString();
  const std::string folder = folder_.toStdString();
  const std::string away = file + ".away";
  struct Case {
    const char* name;
    std::function<bool()> spoil;
    std::function<bool()> mend;
  };
  const Case cases[] = {
      {"file mode 000", [&] { return ::chmod(file.c_str(), 0) == 0; },
       [&] { return ::chmod(file.c_str(), 0600) == 0; }},
      {"folder mode 000", [&] { return ::chmod(folder.c_str(), 0) == 0; },
       [&] { return ::chmod(folder.c_str(), 0700) == 0; }},
      {"a folder in place of the file",
       [&] {
         return ::rename(file.c_str(), away.c_str()) == 0 && ::mkdir(file.c_str(), 0700) == 0;
       },
       [&] { return ::rmdir(file.c_str()) == 0 && ::rename(away.c_str(), file.c_str()) == 0; }},
  };
  const std::vector<std::string> registeredOnly{QString(kDeviceId).toLower().toStdString()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    test::LogCapture log;
    // The device registered and logged in at an earlier start.
    test::resetSharedState();
    ASSERT_TRUE(defaults().setString("token", kDeviceId));
    ASSERT_TRUE(defaults().setString("api", server.baseUrl()));
    ASSERT_TRUE(defaults().setBool("logsEnabled", true));
    start();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(loggedInIds(), registeredOnly);
    const QByteArray registeredFile = readBytes(file_);

    delegate.reset();
    ASSERT_TRUE(c.spoil());
    ASSERT_TRUE(defaults().unreadable().has_value());
    server.clearRequests();
    peers = {};
    start();
    // The retries read again and fail alike; nothing is made, written, opened or told twice.
    waitFor([] { return false; }, milliseconds(1200));
    EXPECT_FALSE(AppState::shared().deviceId.has_value());
    EXPECT_FALSE(AppState::shared().loggedIn);
    EXPECT_TRUE(server.requestsTo(kLogin).empty());
    EXPECT_TRUE(peers.dialogs.opened.empty());
    EXPECT_EQ(peers.completions, 1);
    EXPECT_GT(delegate->retryPause(), milliseconds(0));
    EXPECT_EQ(peers.notifications.count("Settings not saved"), 0u);
    ASSERT_EQ(peers.notifications.count("Settings not readable"), 1u);
    for (const auto& notice : peers.notifications.added) {
      if (notice.title == "Settings not readable") {
        EXPECT_EQ(notice.identifier, "Settings");
        EXPECT_NE(notice.body.find(file), std::string::npos) << notice.body;
      }
    }
    EXPECT_EQ(log.count("Cannot read the settings file " + file), 1u) << log.all();
    EXPECT_GE(log.count("Reading the settings file again (retry timer)"), 1u) << log.all();

    ASSERT_TRUE(c.mend());
    EXPECT_EQ(readBytes(file_), registeredFile);
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(5)));
    EXPECT_EQ(loggedInIds(), registeredOnly);
    EXPECT_EQ(peers.notifications.count("Settings not readable"), 1u);
    EXPECT_TRUE(peers.dialogs.opened.empty());
    EXPECT_EQ(log.count("The settings file " + file + " can be read now"), 1u);
    ASSERT_TRUE(waitFor([&] { return delegate->retryPause() == milliseconds(0); }));
    EXPECT_NE(readBytes(file_).toLower().indexOf(QString(kDeviceId).toLower().toUtf8()), -1)
        << readBytes(file_).toStdString();

    // The next start reads the same id.
    server.clearRequests();
    start();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(loggedInIds(), registeredOnly);
  }
}

TEST(KeyringSession, RunsTheUnreadableSettingsTestsInsideIt) {
  test::runInKeyringSession("UnreadableSettingsTest.*");
}

}  // namespace
}  // namespace kestro
