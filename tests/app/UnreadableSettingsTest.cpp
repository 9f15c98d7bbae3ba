// A registered device whose settings file is there but cannot be read at start: no new device id
// is made and the file is not written, the user is told once which file it is, and once the file
// reads the device logs in with the id and host stored there, as it did before and does at the
// next start. A Save meanwhile keeps nothing; a file that is missing at start and appears later
// is read, never written over.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <functional>

#include "AppTestSupport.h"
#include "KeyringControl.h"
#include "app/AppDelegate.h"
#include "app/DialogModels.h"
#include "app/Kestro.h"
#include "app/SettingsView.h"
#include "logging/KestroLogger.h"
#include "netdisco/NetworkData.h"
#include "server/JsonWebToken.h"
#include "server/LocationConnection.h"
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
    dialogs.reset();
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
    auto hooks = peers.hooks(startupDelay);
    hooks.firstRetryPause = milliseconds(300);
    hooks.longestRetryPause = milliseconds(600);
    // The dialog models as the client has them, where the test works a dialog.
    dialogs.reset();
    if (withDialogs) {
      dialogs = std::make_unique<app::DialogModels>(app::DialogContext::shared());
      hooks.dialogs = dialogs.get();
    }
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
    delegate->applicationDidFinishLaunching();
  }

  // A device that registered and logged in at an earlier start, started and logged in again.
  void startRegistered() {
    test::resetSharedState();
    ASSERT_TRUE(defaults().setString("token", kDeviceId));
    ASSERT_TRUE(defaults().setString("api", server.baseUrl()));
    ASSERT_TRUE(defaults().setBool("logsEnabled", true));
    start();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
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

  // Whether the server got a login carrying `id` and `secret`.
  bool loggedInWith(const test::RefServer& at, const std::string& id, const std::string& secret) {
    for (const auto& request : at.requestsTo(kLogin)) {
      const QString body = QString::fromStdString(request.body).toLower();
      if (body.contains(QString::fromStdString(id).toLower()) &&
          body.contains(QString::fromStdString(secret).toLower())) {
        return true;
      }
    }
    return false;
  }

  // Whether every login the server got carries `id` and `secret`.
  bool everyLoginWith(const test::RefServer& at, const std::string& id, const std::string& secret) {
    for (const auto& request : at.requestsTo(kLogin)) {
      const QString body = QString::fromStdString(request.body).toLower();
      if (!body.contains(QString::fromStdString(id).toLower()) ||
          !body.contains(QString::fromStdString(secret).toLower())) {
        return false;
      }
    }
    return true;
  }

  test::RefServer server;
  test::RecordingPeers peers;
  bool withDialogs = false;
  milliseconds startupDelay = std::chrono::hours(1);
  std::unique_ptr<app::DialogModels> dialogs;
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
  const QByteArray token = QByteArray("token=") + kDeviceId;
  // The registered file with its device id damaged as `damage` makes it.
  auto damageId = [&](std::function<QByteArray(QByteArray)> damage) {
    return [this, token, damage] {
      const QByteArray bytes = readBytes(file_);
      const qsizetype at = bytes.indexOf(token);
      QFile out(file_);
      if (at < 0 || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
      return out.write(damage(bytes)) > 0;
    };
  };
  QByteArray registeredFile;
  auto restore = [&] {
    QFile out(file_);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           out.write(registeredFile) == registeredFile.size();
  };
  struct Case {
    const char* name;
    std::function<bool()> spoil;
    std::function<bool()> mend;
    const char* why = nullptr;  // as the notice tells it; else the file's mode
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
      {"an id cut off",
       damageId([&](QByteArray b) { return b.replace(token, token.left(token.size() - 23)); }),
       restore, "the device id it holds is damaged"},
      {"an id cut mid-line",
       damageId([&](QByteArray b) { return b.left(b.indexOf(token) + token.size() - 10); }),
       restore, "the device id it holds is damaged"},
      {"an id followed by two stray bytes",
       damageId([&](QByteArray b) { return b.replace(token, token + "\x01\x7f"); }), restore,
       "the device id it holds is damaged"},
  };
  const std::vector<std::string> registeredOnly{QString(kDeviceId).toLower().toStdString()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    test::LogCapture log;
    // The device registered and logged in at an earlier start.
    ASSERT_NO_FATAL_FAILURE(startRegistered());
    EXPECT_EQ(loggedInIds(), registeredOnly);
    registeredFile = readBytes(file_);

    delegate.reset();
    ASSERT_TRUE(c.spoil());
    ASSERT_NE(defaults().unreadable().has_value(), c.why != nullptr);
    const QByteArray spoiled = readBytes(file_);
    server.clearRequests();
    peers = {};
    const std::size_t reads = log.count("Reading the settings file again (retry timer)");
    start();
    // The retries read again and fail alike; nothing is made, written, opened or told twice.
    ASSERT_TRUE(waitFor(
        [&] { return log.count("Reading the settings file again (retry timer)") >= reads + 2; },
        std::chrono::seconds(10)));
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
        if (c.why) {
          EXPECT_NE(notice.body.find(c.why), std::string::npos) << notice.body;
        }
      }
    }
    EXPECT_EQ(log.count("Cannot read the settings file " + file), 1u) << log.all();
    // Left as it is.
    if (c.why) {
      EXPECT_EQ(readBytes(file_), spoiled);
    }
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

// The device id in braces, as Qt writes one by default, is the same id: the registered device
// logs in with it, at this start and the next, and the file is not rewritten.
TEST_F(UnreadableSettingsTest, ABracedIdIsTheSameDevice) {
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  delegate.reset();
  const QByteArray token = QByteArray("token=") + kDeviceId;
  QByteArray braced = readBytes(file_);
  ASSERT_NE(braced.indexOf(token), -1);
  braced.replace(token, "token={" + QByteArray(kDeviceId).toLower() + "}");
  {
    QFile out(file_);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(braced);
  }
  const std::vector<std::string> registeredOnly{QString(kDeviceId).toLower().toStdString()};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    server.clearRequests();
    peers = {};
    start();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(loggedInIds(), registeredOnly);
    EXPECT_EQ(peers.notifications.count("Settings not readable"), 0u);
    EXPECT_EQ(readBytes(file_), braced);
  }
}

// While the file cannot be read (its mode, or a damaged device id), a Save of another host is
// refused in the dialog, which says why
// and stays open: nothing of it is kept or fetched, and the notice stays "Settings not readable".
// Once the file reads, the client logs in to and reports to the host stored there, with the id
// stored there, and the file still holds both.
TEST_F(UnreadableSettingsTest, ASaveWhileTheFileCannotBeReadKeepsNothing) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  test::RefServer typed;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(typed.caFile()));
  const std::string file = file_.toStdString();
  const QByteArray token = QByteArray("token=") + kDeviceId;
  struct Case {
    const char* name;
    bool damagedId;  // else the file's mode keeps the user out
    const char* why;
  };
  const Case cases[] = {{"mode 000", false, "Permission denied"},
                        {"damaged device id", true, "the device id it holds is damaged"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(startRegistered());
    delegate.reset();
    const QByteArray registeredFile = readBytes(file_);
    QByteArray unreadable = registeredFile;
    if (c.damagedId) {
      unreadable.replace(token, token.left(token.size() - 23));
      QFile out(file_);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(unreadable);
    } else {
      ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    }
    server.clearRequests();
    peers = {};
    test::LogCapture log;
    withDialogs = true;
    startupDelay = milliseconds(200);
    start();
    delegate->didClickSettings();
    app::SettingsView* view = dialogs->settings();
    ASSERT_TRUE(view);
    // Only a file that reads shows its host.
    EXPECT_EQ(view->host(), c.damagedId ? server.baseUrl() : "");
    QSignalSpy closed(view, &app::DialogModel::closeRequested);
    view->setHost(typed.baseUrl());
    view->setLogsEnabled(false);
    view->saveAction();
    EXPECT_EQ(closed.count(), 0);
    EXPECT_NE(view->message().find("settings file " + file + " (" + c.why + ")"), std::string::npos)
        << view->message();
    EXPECT_TRUE(KestroLogger::shared().enabled());
    // The retries read again and fail alike; nothing of the Save went anywhere.
    ASSERT_TRUE(
        waitFor([&] { return log.count("Reading the settings file again (retry timer)") >= 2; },
                std::chrono::seconds(10)));
    EXPECT_TRUE(typed.requests().empty());
    EXPECT_FALSE(delegate->settingsUnsaved());
    EXPECT_EQ(peers.notifications.count("Settings not readable"), 1u);
    EXPECT_EQ(peers.notifications.count("Settings not saved"), 0u);

    if (c.damagedId) {
      EXPECT_EQ(readBytes(file_), unreadable);
      QFile out(file_);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
      out.write(registeredFile);
    } else {
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, std::chrono::seconds(5)));
    EXPECT_EQ(loggedInIds(), std::vector<std::string>{QString(kDeviceId).toLower().toStdString()});
    ASSERT_TRUE(test::waitForRequests(server, test::kDiscover, 1, std::chrono::seconds(10)));
    EXPECT_TRUE(typed.requests().empty());
    EXPECT_EQ(defaults().string("api"), server.baseUrl());
    EXPECT_EQ(defaults().string("token"), kDeviceId);
    EXPECT_TRUE(defaults().boolean("logsEnabled"));
    EXPECT_EQ(peers.notifications.count("Settings not saved"), 0u);
    withDialogs = false;
    startupDelay = std::chrono::hours(1);
    delegate.reset();
  }
}

// A registered settings file behind a link whose target is not there yet (a drive mounted late)
// makes a first start: a new id, told as not saved with the reason, and a host the user saves. Once
// the target appears, what the file holds wins: the run goes on with the registered id and host
// (with the keychain's secret, also when the keychain could be read only later), and the file
// keeps them for the next start.
TEST_F(UnreadableSettingsTest, AFileThatAppearsLaterIsReadAndNeverWrittenOver) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  test::RefServer typed;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(typed.caFile()));
  QTemporaryDir drive;
  ASSERT_TRUE(drive.isValid());
  const std::string file = file_.toStdString();
  const std::string folder = folder_.toStdString();
  const std::string registered = QString(kDeviceId).toLower().toStdString();
  struct Case {
    const char* name;
    bool folderLink;  // else the file is the link
    bool keyringLocked;
    bool unlockedBeforeTheDrive = false;
  };
  const Case cases[] = {{"file link", false, false},
                        {"folder link", true, false},
                        {"folder link, keyring locked until after", true, true},
                        {"folder link, keyring unlocked before the drive comes", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withDialogs = false;
    ASSERT_NO_FATAL_FAILURE(startRegistered());
    delegate.reset();

    // Moved to a drive that is not mounted yet, and linked to from its place.
    const std::string moved = c.folderLink ? folder : file;
    const std::string target =
        drive.filePath(c.name).toStdString() + "/kestro" + (c.folderLink ? "" : "/kestro.ini");
    const std::string stash = drive.filePath("stash").toStdString();
    ASSERT_EQ(::rename(moved.c_str(), stash.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), moved.c_str()), 0);
    if (c.keyringLocked) test::lockLoginCollection();

    server.clearRequests();
    typed.clearRequests();
    peers = {};
    test::LogCapture log;
    withDialogs = true;
    start();
    ASSERT_EQ(peers.notifications.count("Settings not saved"), 1u);
    for (const auto& notice : peers.notifications.added) {
      if (notice.title != "Settings not saved") continue;
      const std::string which = c.folderLink ? "its folder " + folder : "it";
      EXPECT_NE(notice.body.find(file + " (" + which + " is a link to " + target +
                                 ", which is not there)"),
                std::string::npos)
          << notice.body;
    }
    // No host either: the user saves one.
    ASSERT_TRUE(waitFor([&] { return dialogs->settings() != nullptr; }));
    dialogs->settings()->setHost(typed.baseUrl());
    dialogs->settings()->saveAction();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    ASSERT_TRUE(AppState::shared().deviceId.has_value());
    const std::string firstStartId = AppState::shared().deviceId->lowercasedString();
    EXPECT_NE(firstStartId, registered);

    if (c.unlockedBeforeTheDrive) {
      // The secret this first start made is saved once the keyring takes it, over nothing: the
      // keyring's item wins, and is read.
      test::unlockLoginCollection();
      ASSERT_TRUE(waitFor([&] { return !delegate->secretUnsaved() && !delegate->secretUnread(); },
                          std::chrono::seconds(5)));
      EXPECT_EQ(AppState::shared().secret, kSecret);
    }

    // The drive comes.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(target)).absolutePath()));
    ASSERT_EQ(::rename(stash.c_str(), target.c_str()), 0);
    if (c.keyringLocked && !c.unlockedBeforeTheDrive) {
      // The id is taken at once; its secret waits for the keychain, and nothing is saved over it.
      ASSERT_TRUE(
          waitFor([&] { return AppState::shared().deviceId->lowercasedString() == registered; },
                  std::chrono::seconds(5)));
      waitFor([] { return false; }, milliseconds(1000));
      EXPECT_TRUE(server.requestsTo(kLogin).empty());
      test::unlockLoginCollection();
    }
    ASSERT_TRUE(waitFor([&] { return loggedInWith(server, registered, kSecret); },
                        std::chrono::seconds(10)));
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_TRUE(everyLoginWith(server, registered, kSecret));
    EXPECT_EQ(AppState::shared().deviceId->lowercasedString(), registered);
    EXPECT_EQ(log.count("holds the device id " + std::string(kDeviceId)), 1u) << log.all();
    ASSERT_TRUE(waitFor([&] { return delegate->retryPause() == milliseconds(0); }));
    EXPECT_FALSE(delegate->settingsUnsaved());
    EXPECT_EQ(defaults().string("token"), kDeviceId);
    EXPECT_EQ(defaults().string("api"), server.baseUrl());
    std::optional<std::string> kept;
    bool read = false;
    readKeychainPassword("secret",
                         [&](std::optional<std::string> value, std::optional<KeychainError>) {
                           kept = value;
                           read = true;
                         });
    ASSERT_TRUE(waitFor([&] { return read; }));
    EXPECT_EQ(kept, kSecret);

    // The next start is the registered device's.
    server.clearRequests();
    withDialogs = false;
    start();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(loggedInIds(), std::vector<std::string>{registered});
    EXPECT_TRUE(everyLoginWith(server, registered, kSecret));

    delegate.reset();
    ASSERT_EQ(::unlink(moved.c_str()), 0);
    ASSERT_EQ(::rename(target.c_str(), moved.c_str()), 0);
  }
}

// A first start whose settings file appears later with its device id damaged: the id this run
// made gives way and reports nothing more, the user is told that the file cannot be read, and
// the file is left as it is. Once mended, the registered id logs in.
TEST_F(UnreadableSettingsTest, AFileThatAppearsLaterWithADamagedIdEndsTheFirstStart) {
  test::RefServer typed;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(typed.caFile()));
  QTemporaryDir drive;
  ASSERT_TRUE(drive.isValid());
  const std::string file = file_.toStdString();
  const std::string folder = folder_.toStdString();
  const std::string registered = QString(kDeviceId).toLower().toStdString();
  ASSERT_NO_FATAL_FAILURE(startRegistered());
  delegate.reset();
  const QByteArray registeredFile = readBytes(file_);
  const QByteArray token = QByteArray("token=") + kDeviceId;
  QByteArray damaged = registeredFile;
  damaged.replace(token, token.left(token.size() - 23));
  {
    QFile out(file_);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(damaged);
  }
  const std::string target = drive.filePath("mnt/kestro").toStdString();
  const std::string stash = drive.filePath("stash").toStdString();
  ASSERT_EQ(::rename(folder.c_str(), stash.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);

  server.clearRequests();
  peers = {};
  test::LogCapture log;
  withDialogs = true;
  start();
  ASSERT_TRUE(waitFor([&] { return dialogs->settings() != nullptr; }));
  dialogs->settings()->setHost(typed.baseUrl());
  dialogs->settings()->saveAction();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_NE(AppState::shared().deviceId->lowercasedString(), registered);

  // The drive comes.
  typed.clearRequests();
  ASSERT_TRUE(QDir().mkpath(drive.filePath("mnt")));
  ASSERT_EQ(::rename(stash.c_str(), target.c_str()), 0);
  ASSERT_TRUE(
      waitFor([&] { return !AppState::shared().deviceId.has_value(); }, std::chrono::seconds(5)));
  waitFor([] { return false; }, milliseconds(1200));
  EXPECT_FALSE(AppState::shared().loggedIn);
  EXPECT_TRUE(typed.requestsTo(kLogin).empty());
  EXPECT_TRUE(server.requestsTo(kLogin).empty());
  EXPECT_EQ(readBytes(QString::fromStdString(target) + "/kestro.ini"), damaged);
  ASSERT_EQ(peers.notifications.count("Settings not readable"), 1u);
  for (const auto& notice : peers.notifications.added) {
    if (notice.title == "Settings not readable") {
      EXPECT_NE(notice.body.find(file + " (the device id it holds is damaged)"), std::string::npos)
          << notice.body;
    }
  }

  // Mended, the file's id and host log in.
  {
    QFile out(QString::fromStdString(target) + "/kestro.ini");
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(registeredFile);
  }
  ASSERT_TRUE(
      waitFor([&] { return loggedInWith(server, registered, kSecret); }, std::chrono::seconds(10)));
  EXPECT_TRUE(everyLoginWith(server, registered, kSecret));
  EXPECT_TRUE(typed.requestsTo(kLogin).empty());
  EXPECT_EQ(peers.notifications.count("Settings not readable"), 1u);

  delegate.reset();
  withDialogs = false;
  ASSERT_EQ(::unlink(folder.c_str()), 0);
  ASSERT_EQ(::rename(target.c_str(), folder.c_str()), 0);
}

// A token renewal sent for the device id of a first start, which the settings file then replaces
// with the registered id (a file that appears later, on the same server), belongs to the earlier
// session: answered late, it puts no token back, and the reports go out with the registered id
// and its own token only, the first right after its login.
TEST_F(UnreadableSettingsTest, ARenewalForADroppedDeviceIdIsNotUsed) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  QTemporaryDir drive;
  ASSERT_TRUE(drive.isValid());
  const std::string file = file_.toStdString();
  const std::string registered = QString(kDeviceId).toLower().toStdString();
  const auto late = test::Override::late(milliseconds(1500));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, test::Override>> answers;
  };
  const Case cases[] = {
      {"refresh answered late", {{test::kRefresh, late}}},
      {"fallback login answered late",
       {{test::kRefresh, test::Override::withStatus(500, "{}")}, {kLogin, late}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    withDialogs = false;
    ASSERT_NO_FATAL_FAILURE(startRegistered());
    delegate.reset();
    // The file is on a drive that is not mounted yet: a first start, on the same server.
    const std::string target = drive.filePath(c.name).toStdString() + "/kestro/kestro.ini";
    const std::string stash = drive.filePath("stash").toStdString();
    ASSERT_EQ(::rename(file.c_str(), stash.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
    server.clearRequests();
    peers = {};
    withDialogs = true;
    start();
    ASSERT_TRUE(waitFor([&] { return dialogs->settings() != nullptr; }));
    dialogs->settings()->setHost(server.baseUrl());
    dialogs->settings()->saveAction();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    const std::string firstStartId = AppState::shared().deviceId->lowercasedString();
    ASSERT_NE(firstStartId, registered);

    // A report whose expired token is renewed first; the renewal answers late.
    NetworkData::shared().setBssid("00:00:5e:00:53:c3");
    AppState::shared().initDone = true;
    const char* lateEndpoint = c.answers.back().first;
    const std::size_t sent = server.requestsTo(lateEndpoint).size();
    for (const auto& [endpoint, answer] : c.answers) server.setOverride(endpoint, answer);
    JsonWebToken::shared().accessTokenExpTime =
        std::chrono::floor<std::chrono::seconds>(JsonWebToken::Clock::now()) -
        std::chrono::seconds(30);
    LocationConnection::shared().sendNetDiscoRequest();
    ASSERT_TRUE(test::waitForRequests(server, lateEndpoint, sent + 1));

    // The drive comes while it is under way: the registered id wins.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(QString::fromStdString(target)).absolutePath()));
    ASSERT_EQ(::rename(stash.c_str(), target.c_str()), 0);
    delegate->serverPathAvailable();
    ASSERT_TRUE(waitFor([&] { return loggedInWith(server, registered, kSecret); }));
    ASSERT_TRUE(waitFor([] { return AppState::shared().loggedIn; }, std::chrono::seconds(5)));
    EXPECT_EQ(AppState::shared().deviceId->lowercasedString(), registered);
    const std::optional<std::string> token = JsonWebToken::shared().accessToken;
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(waitFor([] { return LocationConnection::shared().renewalsUnderWay() == 0; },
                        std::chrono::seconds(5)));
    EXPECT_EQ(JsonWebToken::shared().accessToken, token);

    // Reported right after the login, with no trigger of its own, and never with the dropped id.
    ASSERT_TRUE(test::waitForRequests(server, test::kDiscover, 1, std::chrono::seconds(3)));
    waitFor([] { return LocationConnection::shared().requestsUnderWay() == 0; });
    for (const auto& report : server.requestsTo(test::kDiscover)) {
      const QString body = QString::fromStdString(report.body).toLower();
      EXPECT_TRUE(body.contains(QString::fromStdString(registered))) << report.body;
      EXPECT_FALSE(body.contains(QString::fromStdString(firstStartId))) << report.body;
      EXPECT_EQ(report.header("authorization"), "Bearer " + *token);
    }
    EXPECT_EQ(AppState::shared().deviceId->lowercasedString(), registered);

    server.clearOverrides();
    delegate.reset();
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::rename(target.c_str(), file.c_str()), 0);
  }
}

TEST(KeyringSession, RunsTheUnreadableSettingsTestsInsideIt) {
  test::runInKeyringSession("UnreadableSettingsTest.*");
}

}  // namespace
}  // namespace kestro
