// The rules of the stored settings' owner without the delegate: the one reader of the stored
// device id, at start and for a file that appears later, what is kept, written and told.
#include "app/StoredSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <memory>

#include "app/StartupRoad.h"
#include "records/Defaults.h"
#include "server/AppState.h"
#include "support/FileModesApply.h"
#include "support/KeychainTestSupport.h"

namespace kestro::app {
namespace {

using std::chrono::milliseconds;
using Step = StartupRoad::Step;

constexpr const char* kRegistered = "b2e0ac6f-4d34-4c1e-9a57-3f0d2c6b8e41";

QByteArray readBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class StoredSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    file_ = QString::fromStdString(defaults().path());
    folder_ = QFileInfo(file_).absolutePath();
    QFile::remove(file_);
    ASSERT_TRUE(QDir().mkpath(folder_));
    ASSERT_TRUE(drive_.isValid());
  }
  void TearDown() override {
    owner.reset();
    road.reset();
    // The folder back in place for the next case.
    ::chmod(target().toUtf8().constData(), 0700);
    if (QFileInfo(folder_).isSymLink()) {
      QFile::remove(folder_);
      QDir().rename(QFileInfo::exists(stash()) ? stash() : target(), folder_);
    }
    QFile::remove(file_);
  }

  // A new run: a road and an owner of its own, talking to recorders.
  StoredSettings& start() {
    owner.reset();
    road = std::make_unique<StartupRoad>(
        StartupRoad::Options{milliseconds(60000), milliseconds(60000), {}, {}}, AppState::shared(),
        [] {});
    road->begin();
    notices.clear();
    taken.clear();
    unreadableCalls = 0;
    hostTaken = 0;
    owner = std::make_unique<StoredSettings>(
        *road,
        StoredSettings::Talk{
            [this](const std::string& title, const std::string&) { notices.push_back(title); },
            [this](const Uuid& id) { taken.push_back(id.lowercasedString()); },
            [this] { ++unreadableCalls; }, [this] { ++hostTaken; }});
    return *owner;
  }

  // The settings file as a text editor or a cut-off copy leaves it.
  void writeFile(const QByteArray& bytes, const QString& path = {}) {
    const QString at = path.isEmpty() ? file_ : path;
    QFile file(at);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    touch(at);
  }
  // A new time at each change, so that the store reads the file again.
  void touch(const QString& path) {
    const timespec times[2] = {{++stamp_, 0}, {stamp_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.toUtf8().constData(), times, 0), 0);
  }

  QString stash() const { return drive_.filePath("stash"); }
  QString target() const { return drive_.filePath("mnt/kestro"); }

  // The settings folder moved to a drive that is not mounted yet, and linked to from its place.
  void unmountDrive() {
    ASSERT_TRUE(QDir().rename(folder_, stash()));
    ASSERT_EQ(::symlink(target().toUtf8().constData(), folder_.toUtf8().constData()), 0);
  }
  void mountDrive() {
    ASSERT_TRUE(QDir().mkpath(drive_.filePath("mnt")));
    ASSERT_TRUE(QDir().rename(stash(), target()));
    if (QFileInfo::exists(target() + "/kestro.ini")) touch(target() + "/kestro.ini");
  }

  std::size_t count(const std::string& title) const {
    return static_cast<std::size_t>(std::count(notices.begin(), notices.end(), title));
  }

  std::unique_ptr<StartupRoad> road;
  std::unique_ptr<StoredSettings> owner;
  std::vector<std::string> notices;
  std::vector<std::string> taken;
  int unreadableCalls = 0;
  int hostTaken = 0;
  QString file_;
  QString folder_;
  QTemporaryDir drive_;
  time_t stamp_ = 1700000000;
};

// Each form of a stored id, read at start and read from a file that appears later: both readers
// take the same id, or both find it damaged; a damaged id makes no new one, is told as an
// unreadable file and is never written over, and the braced form is not rewritten.
TEST_F(StoredSettingsTest, BothReadersOfTheStoredIdAgree) {
  const std::string upper = QString(kRegistered).toUpper().toStdString();
  struct Case {
    const char* name;
    QByteArray file;
    bool damaged;
  };
  const QByteArray id(kRegistered);
  const Case cases[] = {
      {"plain", "[General]\ntoken=" + id + "\n", false},
      {"upper case", "[General]\ntoken=" + QByteArray::fromStdString(upper) + "\n", false},
      {"braced, as Qt writes it", "[General]\ntoken={" + id + "}\n", false},
      {"braced, upper case", "[General]\ntoken={" + QByteArray::fromStdString(upper) + "}\n",
       false},
      {"sealed, as older releases stored it",
       "[General]\ntoken=" + QByteArray::fromStdString(test::seal(upper, credentialKey())) + "\n",
       false},
      {"cut off", "[General]\ntoken=b2e0ac6f-4d34\n", true},
      {"cut mid-line", "[General]\ntoken=" + id.left(20), true},
      {"two stray bytes", "[General]\ntoken=" + id + "\x01\x7f\n", true},
      {"stray blanks", "[General]\ntoken= x" + id + "\n", true},
      {"blanks around, kept by quotes", "[General]\ntoken=\" " + id + " \"\n", true},
      {"neither an id nor sealed", "[General]\ntoken=not sealed\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At start.
    ASSERT_NO_FATAL_FAILURE(writeFile(c.file));
    StoredSettings& atStart = start();
    EXPECT_EQ(atStart.unread(), c.damaged);
    if (c.damaged) {
      EXPECT_TRUE(road->wants(Step::readSettings));
      EXPECT_EQ(count("Settings not readable"), 1u);
      EXPECT_TRUE(atStart.unread());
      EXPECT_EQ(count("Settings not readable"), 1u) << "told once";
      EXPECT_EQ(readBytes(file_), c.file);
    } else {
      EXPECT_EQ(atStart.loadDeviceId()->lowercasedString(), kRegistered);
      EXPECT_FALSE(atStart.firstStart());
      EXPECT_TRUE(notices.empty());
      if (QByteArray(c.name).startsWith("braced")) {
        EXPECT_EQ(readBytes(file_), c.file);
      }
    }

    // In a file that appears after a first start.
    ASSERT_NO_FATAL_FAILURE(writeFile(c.file));
    ASSERT_NO_FATAL_FAILURE(unmountDrive());
    StoredSettings& late = start();
    ASSERT_FALSE(late.unread());
    const std::string made = late.loadDeviceId()->lowercasedString();
    EXPECT_TRUE(late.firstStart());
    EXPECT_TRUE(late.keeps("token"));
    EXPECT_FALSE(late.newSecretMayReplace());
    EXPECT_EQ(count("Settings not saved"), 1u);
    ASSERT_NO_FATAL_FAILURE(mountDrive());
    late.saveKept();
    EXPECT_FALSE(late.firstStart());
    EXPECT_FALSE(late.keeps("token"));
    EXPECT_FALSE(late.newSecretMayReplace());
    EXPECT_EQ(road->wants(Step::readSettings), c.damaged);
    if (c.damaged) {
      EXPECT_TRUE(taken.empty());
      EXPECT_EQ(unreadableCalls, 1);
      EXPECT_EQ(count("Settings not readable"), 1u);
      EXPECT_EQ(readBytes(target() + "/kestro.ini"), c.file);
      // The start-up reader, on the retry, finds the same.
      EXPECT_TRUE(late.unread());
    } else {
      EXPECT_EQ(taken, std::vector<std::string>{kRegistered});
      EXPECT_EQ(unreadableCalls, 0);
      EXPECT_EQ(hostTaken, 1);
    }
    EXPECT_EQ(readBytes(target() + "/kestro.ini").indexOf(QByteArray::fromStdString(made)), -1);
    owner.reset();
    ASSERT_TRUE(QFile::remove(folder_));
    ASSERT_TRUE(QDir().rename(target(), folder_));
  }
}

// No id stored, or a blank one, is a first start: a new id is made and saved, and nothing is told.
TEST_F(StoredSettingsTest, NoIdOrABlankOneIsAFirstStart) {
  const QByteArray files[] = {"[General]\napi=https://e911.example.com\n", "[General]\ntoken=\n",
                              "[General]\ntoken=\"  \"\n"};
  for (const QByteArray& file : files) {
    SCOPED_TRACE(file.toStdString());
    ASSERT_NO_FATAL_FAILURE(writeFile(file));
    StoredSettings& s = start();
    EXPECT_FALSE(s.unread());
    const std::optional<Uuid> made = s.loadDeviceId();
    ASSERT_TRUE(made);
    EXPECT_TRUE(s.firstStart());
    EXPECT_TRUE(notices.empty());
    EXPECT_NE(
        readBytes(file_).indexOf("token=" + QByteArray::fromStdString(made->lowercasedString())),
        -1);
  }
}

// A first start whose file appears later with a damaged id, and once mended still cannot be
// written: "Settings not saved" is told again, since "Settings not readable" replaced it. Nothing
// is written into the file while its id is damaged.
TEST_F(StoredSettingsTest, AFileThatReadsAgainButCannotBeWrittenIsToldAsNotSaved) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  const QByteArray damaged = "[General]\ntoken=b2e0ac6f-4d34\n";
  ASSERT_NO_FATAL_FAILURE(writeFile(damaged));
  ASSERT_NO_FATAL_FAILURE(unmountDrive());
  StoredSettings& s = start();
  ASSERT_FALSE(s.unread());
  s.loadDeviceId();
  s.notSaved("api", "https://typed.example.test");
  s.hostSaved("https://typed.example.test");
  EXPECT_EQ(notices, std::vector<std::string>{"Settings not saved"});

  ASSERT_NO_FATAL_FAILURE(mountDrive());
  s.saveKept();
  EXPECT_EQ(notices, (std::vector<std::string>{"Settings not saved", "Settings not readable"}));
  EXPECT_TRUE(s.keeps("api"));
  EXPECT_EQ(readBytes(target() + "/kestro.ini"), damaged);
  s.saveKept();
  EXPECT_EQ(readBytes(target() + "/kestro.ini"), damaged);

  // The id mended; the file and its folder can be read, not written.
  const QByteArray mended = "[General]\ntoken=" + QByteArray(kRegistered) + "\n";
  ASSERT_NO_FATAL_FAILURE(writeFile(mended, target() + "/kestro.ini"));
  ASSERT_EQ(::chmod((target() + "/kestro.ini").toUtf8().constData(), 0400), 0);
  ASSERT_EQ(::chmod(target().toUtf8().constData(), 0500), 0);
  EXPECT_FALSE(s.unread());
  EXPECT_EQ(s.loadDeviceId()->lowercasedString(), kRegistered);
  s.saveKept();
  EXPECT_TRUE(s.keeps("api"));
  EXPECT_TRUE(road->wants(Step::writeSettings));
  EXPECT_EQ(notices, (std::vector<std::string>{"Settings not saved", "Settings not readable",
                                               "Settings not saved"}));
  s.saveKept();
  EXPECT_EQ(count("Settings not saved"), 2u) << "told once more, not at each retry";
  EXPECT_EQ(s.readHost(), "https://typed.example.test");

  ASSERT_EQ(::chmod(target().toUtf8().constData(), 0700), 0);
  ASSERT_EQ(::chmod((target() + "/kestro.ini").toUtf8().constData(), 0600), 0);
  s.saveKept();
  EXPECT_FALSE(s.anyKept());
  EXPECT_FALSE(road->wants(Step::writeSettings));
  EXPECT_EQ(defaults().string("api"), "https://typed.example.test");
  EXPECT_EQ(defaults().string("token"), kRegistered);
}

// A host typed in Settings and kept, while a step is under way when the file appears with a
// damaged id: the kept values are not taken then, and the store's own judgement keeps them out
// of the file; once the step has ended the file is told as unreadable. The file stays as it is.
TEST_F(StoredSettingsTest, AKeptValueNeverReachesALateFileWithADamagedIdWhileAStepIsUnderWay) {
  ASSERT_NO_FATAL_FAILURE(unmountDrive());
  StoredSettings& s = start();
  ASSERT_FALSE(s.unread());
  s.loadDeviceId();
  s.notSaved("api", "https://typed.example.test");
  s.hostSaved("https://typed.example.test");
  ASSERT_TRUE(s.keeps("token"));

  // Without a host: a kept value is written only where the file holds none.
  const QByteArray damaged = "[General]\ntoken=" + QByteArray(kRegistered) + "\xff\x01\n";
  ASSERT_NO_FATAL_FAILURE(writeFile(damaged, stash() + "/kestro.ini"));
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  road->started(StartupRoad::Work::fetch);
  s.saveKept();
  EXPECT_EQ(readBytes(target() + "/kestro.ini"), damaged);
  EXPECT_TRUE(s.keeps("api"));
  EXPECT_NE(defaults().writeFailure().find("the device id it holds is damaged"), std::string::npos)
      << defaults().writeFailure();

  road->ended(StartupRoad::Work::fetch);
  s.saveKept();
  EXPECT_EQ(readBytes(target() + "/kestro.ini"), damaged);
  EXPECT_TRUE(road->wants(Step::readSettings));
  EXPECT_EQ(count("Settings not readable"), 1u);
}

// The host: the file's wins over one kept, a blank one is none, and a saved one stands while the
// file holds none.
TEST_F(StoredSettingsTest, TheHostIsTheFilesElseTheOneSaved) {
  StoredSettings& s = start();
  EXPECT_FALSE(s.readHost().has_value());
  s.hostSaved("https://saved.example.test");
  EXPECT_EQ(s.readHost(), "https://saved.example.test");
  ASSERT_TRUE(defaults().setString("api", "  "));
  EXPECT_EQ(s.readHost(), "https://saved.example.test");
  ASSERT_TRUE(defaults().setString("api", "https://stored.example.test"));
  EXPECT_EQ(s.readHost(), "https://stored.example.test");
  defaults().removeObject("api");
}

// A new secret may replace the keychain's item only on a first start whose id is in the file.
TEST_F(StoredSettingsTest, ANewSecretReplacesOnlyOnceItsIdIsStored) {
  StoredSettings& s = start();
  ASSERT_FALSE(s.unread());
  s.loadDeviceId();
  EXPECT_TRUE(s.firstStart());
  EXPECT_TRUE(s.newSecretMayReplace());

  ASSERT_NO_FATAL_FAILURE(writeFile("[General]\ntoken=" + QByteArray(kRegistered) + "\n"));
  StoredSettings& registered = start();
  ASSERT_FALSE(registered.unread());
  registered.loadDeviceId();
  EXPECT_FALSE(registered.newSecretMayReplace());
}

}  // namespace
}  // namespace kestro::app
