// A first start whose settings file cannot be written (a read-only folder, a full disk): the run
// goes on with the device id it made, the user is told once which file it is and why it cannot be
// written, and the id is written as soon as the file takes it, by the retries alone.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using std::chrono::milliseconds;
using test::kLogin;
using test::waitFor;

std::string readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class UnwritableSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    KESTRO_REQUIRE_PRIVATE_MOUNTS();
    app::Kestro::wireSharedObjects();
    test::resetSharedState();
    ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    file_ = QString::fromStdString(defaults().path());
    folder_ = QFileInfo(file_).absolutePath();
    ASSERT_TRUE(QDir().mkpath(folder_));
  }

  void TearDown() override {
    delegate.reset();
    while (mounts_-- > 0) ::umount2(folder_.toUtf8().constData(), MNT_DETACH);
    HttpTransport::manager().clearConnectionCache();
  }

  bool mount(const char* source, const char* type, unsigned long flags, const char* data) {
    if (::mount(source, folder_.toUtf8().constData(), type, flags, data) != 0) return false;
    if ((flags & MS_REMOUNT) == 0) ++mounts_;
    return true;
  }

  test::RefServer server;
  test::RecordingPeers peers;
  std::unique_ptr<app::AppDelegate> delegate;
  QString file_;
  QString folder_;
  int mounts_ = 0;
};

TEST_F(UnwritableSettingsTest, TheDeviceIdIsKeptToldAndWrittenOnceTheFileTakesIt) {
  const std::string folder = folder_.toStdString();
  struct Case {
    const char* name;
    std::function<bool()> mountIt;
    // Makes the folder refuse writes.
    std::function<bool()> spoil;
    std::function<bool()> mend;
    const char* why;  // as the notice and the log tell it
  };
  const Case cases[] = {
      {"read-only folder", [&] { return mount(folder.c_str(), nullptr, MS_BIND, nullptr); },
       [&] { return mount(nullptr, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr); },
       [&] { return mount(nullptr, nullptr, MS_REMOUNT | MS_BIND, nullptr); },
       "it is on a read-only file system"},
      {"full disk", [&] { return mount("tmpfs", "tmpfs", 0, "size=64k"); },
       [&] {
         QFile filler(folder_ + "/filler");
         if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) return false;
         const QByteArray block(4096, 'x');
         while (filler.write(block) == block.size()) {
         }
         return true;
       },
       [&] { return QFile::remove(folder_ + "/filler"); }, "the disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetSharedState();
    server.clearRequests();
    peers = {};
    test::LogCapture log;
    // The host is stored, the device id is not.
    ASSERT_TRUE(c.mountIt());
    ASSERT_TRUE(defaults().setString("api", server.baseUrl()));
    ASSERT_TRUE(defaults().setBool("logsEnabled", true));
    ASSERT_TRUE(c.spoil());
    ASSERT_EQ(readText(file_).find("token"), std::string::npos);

    auto hooks = peers.hooks();
    hooks.firstRetryPause = milliseconds(300);
    hooks.longestRetryPause = milliseconds(600);
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();

    // The run reports with the id it holds.
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    ASSERT_TRUE(AppState::shared().deviceId.has_value());
    const std::string id = AppState::shared().deviceId->lowercasedString();
    ASSERT_FALSE(server.requestsTo(kLogin).empty());
    EXPECT_NE(QString::fromStdString(server.requestsTo(kLogin).front().body)
                  .toLower()
                  .indexOf(QString::fromStdString(id)),
              -1);
    EXPECT_TRUE(delegate->settingsUnsaved());
    ASSERT_EQ(peers.notifications.count("Settings not saved"), 1u);
    for (const auto& notice : peers.notifications.added) {
      if (notice.title == "Settings not saved") {
        EXPECT_NE(notice.body.find(file_.toStdString() + " (" + c.why + ")"), std::string::npos)
            << notice.body;
      }
    }
    EXPECT_EQ(log.count("[WARNING] StoredSettings - saveSetting(key:value:) - line "), 1u)
        << log.all();
    EXPECT_EQ(log.count("Could not write \"token\" to the settings file " + file_.toStdString() +
                        " (" + c.why + ")"),
              1u);

    // The retries fail alike and say nothing new to the user.
    const std::string retried = "Trying the start-up steps that failed again (retry timer)";
    const std::size_t retries = log.count(retried);
    ASSERT_TRUE(
        waitFor([&] { return log.count(retried) >= retries + 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(delegate->settingsUnsaved());
    EXPECT_GT(delegate->retryPause(), milliseconds(0));
    EXPECT_EQ(peers.notifications.count("Settings not saved"), 1u);
    EXPECT_EQ(readText(file_).find(id), std::string::npos);

    ASSERT_TRUE(c.mend());
    ASSERT_TRUE(waitFor([&] { return !delegate->settingsUnsaved(); }, std::chrono::seconds(5)));
    EXPECT_NE(readText(file_).find("token=" + id), std::string::npos) << readText(file_);
    EXPECT_NE(readText(file_).find("api="), std::string::npos) << readText(file_);
    EXPECT_EQ(delegate->retryPause(), milliseconds(0));
    EXPECT_EQ(peers.notifications.count("Settings not saved"), 1u);
    EXPECT_GE(log.count("Wrote \"token\" to the settings file " + file_.toStdString()), 1u);

    delegate.reset();
    while (mounts_ > 0) {
      ASSERT_EQ(::umount2(folder.c_str(), MNT_DETACH), 0);
      --mounts_;
    }
    HttpTransport::manager().clearConnectionCache();
  }
}

TEST(KeyringSession, RunsTheUnwritableSettingsTestsInsideItAndItsOwnMounts) {
  test::runInKeyringSession("UnwritableSettingsTest.*", true);
}

}  // namespace
}  // namespace kestro
