#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "records/Defaults.h"
#include "support/FileModesApply.h"
#include "support/LeftLock.h"

namespace kestro {
namespace {

class DefaultsTest : public ::testing::Test {
protected:
  QTemporaryDir dir_;
  std::string path() const { return dir_.filePath("kestro.ini").toStdString(); }
};

TEST_F(DefaultsTest, RegisteredDefaultsAnswerUntilAValueIsStored) {
  Defaults store(path());
  EXPECT_EQ(store.integer("lldpTimeput"), 0);
  EXPECT_FALSE(store.boolean("logsEnabled"));
  store.registerDefaults({{"lldpTimeput", std::int64_t{5}}, {"logsEnabled", true}});
  EXPECT_EQ(store.integer("lldpTimeput"), 5);
  EXPECT_TRUE(store.boolean("logsEnabled"));
  EXPECT_FALSE(store.hasStoredValue("lldpTimeput"));

  store.setInteger("lldpTimeput", 3);
  store.setBool("logsEnabled", false);
  EXPECT_EQ(store.integer("lldpTimeput"), 3);
  EXPECT_FALSE(store.boolean("logsEnabled"));

  // The next start registers again; the stored values still win and are read from the file.
  Defaults nextRun(path());
  nextRun.registerDefaults({{"lldpTimeput", std::int64_t{5}}, {"logsEnabled", true}});
  EXPECT_EQ(nextRun.integer("lldpTimeput"), 3);
  EXPECT_FALSE(nextRun.boolean("logsEnabled"));
  nextRun.removeObject("lldpTimeput");
  EXPECT_EQ(nextRun.integer("lldpTimeput"), 5);
}

TEST_F(DefaultsTest, TextsAndConversions) {
  Defaults store(path());
  EXPECT_EQ(store.string("api"), std::nullopt);
  store.setString("api", "https://e911.example.com/api,v2");
  EXPECT_EQ(store.string("api"), "https://e911.example.com/api,v2");
  store.setString("n", "42");
  EXPECT_EQ(store.integer("n"), 42);
  EXPECT_TRUE(store.boolean("n"));
  store.setString("n", "junk");
  EXPECT_EQ(store.integer("n"), 0);
  EXPECT_FALSE(store.boolean("n"));
  store.setBool("b", true);
  EXPECT_EQ(store.string("b"), "true");
  EXPECT_EQ(store.integer("b"), 1);
  store.removeObject("api");
  EXPECT_EQ(store.string("api"), std::nullopt);
}

int modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

using test::leftLock;

// The file holds the device id: its folder 0700 and itself 0600 whatever the umask; a file of an
// earlier run that others could read is narrowed.
TEST_F(DefaultsTest, TheFileIsPrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    int earlierMode;  // of the file before the write; -1: none
    int mode;
  };
  const Case cases[] = {
      {"new", -1, 0600}, {"open to all", 0644, 0600}, {"private already", 0600, 0600}};
  const mode_t saved = ::umask(022);
  for (const Case& c : cases) {
    const std::string folder = dir_.filePath(c.name).toStdString() + "/kestro";
    const std::string file = folder + "/kestro.ini";
    if (c.earlierMode >= 0) {
      ASSERT_EQ(::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755), 0);
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      QFile earlier(QString::fromStdString(file));
      ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
      earlier.close();
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.earlierMode)), 0);
    }
    EXPECT_TRUE(Defaults(file).setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"));
    EXPECT_EQ(modeOf(folder), 0700) << c.name;
    EXPECT_EQ(modeOf(file), c.mode) << c.name;
    EXPECT_EQ(Defaults(file).string("token"), "6f9619ff-8b86-d011-b42d-00cf4fc964ff") << c.name;
  }
  ::umask(saved);
}

// A settings file that is there but cannot be read is no empty store: a write would put this
// process's few values over the ones it cannot see. A missing file or folder is a first start.
TEST_F(DefaultsTest, AFileThatCannotBeReadRefusesWritesAndAMissingOneReadsAsAbsent) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  const std::string folder = dir_.filePath("kestro").toStdString();
  const std::string file = folder + "/kestro.ini";
  const std::string away = folder + "/away.ini";
  const std::string registered = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

  EXPECT_EQ(Defaults(file).unreadable(), std::nullopt);
  EXPECT_EQ(Defaults(file).string("token"), std::nullopt);
  ASSERT_TRUE(Defaults(file).setString("token", registered));
  const QByteArray stored = [&] {
    QFile f(QString::fromStdString(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }();

  struct Case {
    const char* name;
    std::function<bool()> spoil;
    std::function<bool()> mend;
    const char* why;
  };
  const auto inPlace = [&](std::function<bool()> make) {
    return [&, make] { return ::rename(file.c_str(), away.c_str()) == 0 && make(); };
  };
  const auto putBack = [&](std::function<bool()> remove) {
    return [&, remove] { return remove() && ::rename(away.c_str(), file.c_str()) == 0; };
  };
  const Case cases[] = {
      {"file mode 000", [&] { return ::chmod(file.c_str(), 0) == 0; },
       [&] { return ::chmod(file.c_str(), 0600) == 0; }, "Permission denied"},
      // Writable yet unreadable: QSettings would put a file of its few values in its place.
      {"file mode 200", [&] { return ::chmod(file.c_str(), 0200) == 0; },
       [&] { return ::chmod(file.c_str(), 0600) == 0; }, "Permission denied"},
      {"folder mode 000", [&] { return ::chmod(folder.c_str(), 0) == 0; },
       [&] { return ::chmod(folder.c_str(), 0700) == 0; }, "cannot be searched"},
      {"a folder in place of the file", inPlace([&] { return ::mkdir(file.c_str(), 0700) == 0; }),
       putBack([&] { return ::rmdir(file.c_str()) == 0; }), "a folder stands in its place"},
      // Opened, a FIFO would block its reader until some writer comes.
      {"a FIFO in place of the file", inPlace([&] { return ::mkfifo(file.c_str(), 0600) == 0; }),
       putBack([&] { return ::unlink(file.c_str()) == 0; }), "it is a FIFO, not a regular file"},
      {"a link to a FIFO", inPlace([&] {
         const std::string fifo = folder + "/fifo";
         return ::mkfifo(fifo.c_str(), 0600) == 0 && ::symlink(fifo.c_str(), file.c_str()) == 0;
       }),
       putBack([&] {
         return ::unlink(file.c_str()) == 0 && ::unlink((folder + "/fifo").c_str()) == 0;
       }),
       "it is a FIFO, not a regular file"},
      // Read whole, a sparse gigabyte would cost gigabytes of memory and half a minute.
      {"larger than a settings file is read to",
       [&] { return ::truncate(file.c_str(), Defaults::kMaxFileSize + 1) == 0; },
       [&] { return ::truncate(file.c_str(), stored.size()) == 0; },
       "it holds 1048577 bytes, more than a settings file is read to (1 MiB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.spoil());
    Defaults store(file);
    const auto why = store.unreadable();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    EXPECT_EQ(store.string("token"), std::nullopt);
    EXPECT_FALSE(store.setString("token", "00000000-0000-4000-8000-000000000000"));
    EXPECT_FALSE(store.setInteger("lldpTimeput", 3));
    EXPECT_FALSE(store.setBool("logsEnabled", true));
    EXPECT_FALSE(store.removeObject("token"));
    EXPECT_NE(store.writeFailure().find(c.why), std::string::npos) << store.writeFailure();
    ASSERT_TRUE(c.mend());
    EXPECT_EQ(store.unreadable(), std::nullopt);
    EXPECT_EQ(store.string("token"), registered);
    QFile f(QString::fromStdString(file));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stored);
    EXPECT_EQ(modeOf(file), 0600);
  }

  // A missing folder, or a file where the folder would be, is a missing file; so is a link whose
  // target is not there.
  const std::string plain = dir_.filePath("plain").toStdString();
  ASSERT_TRUE(QFile(QString::fromStdString(plain)).open(QIODevice::WriteOnly));
  const std::string dangling = dir_.filePath("dangling.ini").toStdString();
  ASSERT_EQ(::symlink(dir_.filePath("late/kestro.ini").toUtf8().constData(), dangling.c_str()), 0);
  for (const std::string& missing :
       {dir_.filePath("none/kestro/kestro.ini").toStdString(), plain + "/kestro.ini", dangling}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(Defaults(missing).unreadable(), std::nullopt);
    EXPECT_EQ(Defaults(missing).string("token"), std::nullopt);
  }

  // A link to a regular file is that file.
  const std::string link = dir_.filePath("link.ini").toStdString();
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(Defaults(link).unreadable(), std::nullopt);
  EXPECT_EQ(Defaults(link).string("token"), registered);
}

// A file its owner judges unreadable (a damaged value) reads as it is, and no write reaches it,
// whatever writes; the failure says why. Once judged sound again, writes go through.
TEST_F(DefaultsTest, AFileJudgedUnreadableIsNeverWritten) {
  Defaults store(path());
  ASSERT_TRUE(store.setString("token", "damaged"));
  ASSERT_TRUE(store.setString("api", "https://a.example.test"));
  const auto bytes = [&] {
    QFile f(QString::fromStdString(path()));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  const QByteArray before = bytes();
  bool damaged = true;
  store.setJudgement([&]() -> std::optional<std::string> {
    if (damaged && store.string("token") == "damaged") return "the id it holds is damaged";
    return std::nullopt;
  });
  EXPECT_EQ(store.unreadable(), std::nullopt);
  EXPECT_EQ(store.judgedUnreadable(), "the id it holds is damaged");
  EXPECT_EQ(store.string("api"), "https://a.example.test");
  EXPECT_FALSE(store.setString("api", "https://b.example.test"));
  EXPECT_FALSE(store.setValue("numOfLogFiles", 4));
  EXPECT_FALSE(store.removeObject("api"));
  EXPECT_EQ(store.writeFailure(), "it cannot be read: the id it holds is damaged");
  EXPECT_EQ(store.string("api"), "https://a.example.test");
  EXPECT_EQ(bytes(), before);

  damaged = false;
  EXPECT_EQ(store.judgedUnreadable(), std::nullopt);
  EXPECT_TRUE(store.setString("api", "https://b.example.test"));
  EXPECT_EQ(store.string("api"), "https://b.example.test");
}

// A failed write says why, as far as the file system tells: the notice the user gets names it.
TEST_F(DefaultsTest, AFailedWriteSaysWhy) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  const std::string root = dir_.path().toStdString();
  struct Case {
    const char* name;
    std::string file;
    std::function<bool()> spoil;
    std::function<bool()> mend;
    std::string why;
  };
  const Case cases[] = {
      {"a file link whose target is not there", root + "/a/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/a")) &&
                ::symlink((root + "/late-a/kestro.ini").c_str(),
                          (root + "/a/kestro.ini").c_str()) == 0;
       },
       [&] { return QDir().mkpath(QString::fromStdString(root + "/late-a")); },
       "it is a link to " + root + "/late-a/kestro.ini, which is not there"},
      {"a folder link whose target is not there", root + "/b/kestro/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/b")) &&
                ::symlink((root + "/late-b").c_str(), (root + "/b/kestro").c_str()) == 0;
       },
       [&] { return QDir().mkpath(QString::fromStdString(root + "/late-b")); },
       "its folder " + root + "/b/kestro is a link to " + root + "/late-b, which is not there"},
      {"a folder that denies this user", root + "/c/kestro.ini",
       [&] { return ::mkdir((root + "/c").c_str(), 0500) == 0; },
       [&] { return ::chmod((root + "/c").c_str(), 0700) == 0; },
       "the folder " + root + "/c does not let this user write (Permission denied)"},
      {"a file that denies this user", root + "/d/kestro.ini",
       [&] {
         return Defaults(root + "/d/kestro.ini").setString("api", "https://a.example.test") &&
                ::chmod((root + "/d/kestro.ini").c_str(), 0400) == 0;
       },
       [&] { return ::chmod((root + "/d/kestro.ini").c_str(), 0600) == 0; },
       "it does not let this user write (Permission denied)"},
      {"a folder in place of its lock file", root + "/e/kestro.ini",
       [&] { return QDir().mkpath(QString::fromStdString(root + "/e/kestro.ini.lock")); },
       [&] {
         return QDir(QString::fromStdString(root + "/e/kestro.ini.lock")).removeRecursively();
       },
       "its lock file " + root + "/e/kestro.ini.lock is a folder"},
      // QLockFile reads a stale lock's companion ".rmlock" before it removes the lock: a FIFO
      // would block it without end, a folder would keep the lock for good.
      {"a FIFO beside a stale lock", root + "/f/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/f")) &&
                leftLock(root + "/f/kestro.ini.lock", std::chrono::seconds(0)) &&
                ::mkfifo((root + "/f/kestro.ini.lock.rmlock").c_str(), 0600) == 0;
       },
       [&] { return ::unlink((root + "/f/kestro.ini.lock.rmlock").c_str()) == 0; },
       "its lock file " + root + "/f/kestro.ini.lock is stale and cannot be removed (" + root +
           "/f/kestro.ini.lock.rmlock is a FIFO)"},
      {"a folder beside a stale lock", root + "/g/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/g/kestro.ini.lock.rmlock")) &&
                leftLock(root + "/g/kestro.ini.lock", std::chrono::seconds(0));
       },
       [&] { return ::rmdir((root + "/g/kestro.ini.lock.rmlock").c_str()) == 0; },
       "its lock file " + root + "/g/kestro.ini.lock is stale and cannot be removed (" + root +
           "/g/kestro.ini.lock.rmlock is a folder)"},
      // Another user's: QLockFile can neither read it nor open it to remove it.
      {"another user's unreadable stale lock", root + "/h/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/h")) &&
                leftLock(root + "/h/kestro.ini.lock", std::chrono::hours(1), 65534, 0600);
       },
       [&] { return ::unlink((root + "/h/kestro.ini.lock").c_str()) == 0; },
       "its lock file " + root +
           "/h/kestro.ini.lock is stale and cannot be removed (Permission "
           "denied)"},
      {"another user's readable stale lock", root + "/i/kestro.ini",
       [&] {
         return QDir().mkpath(QString::fromStdString(root + "/i")) &&
                leftLock(root + "/i/kestro.ini.lock", std::chrono::seconds(0), 65534, 0644);
       },
       [&] { return ::unlink((root + "/i/kestro.ini.lock").c_str()) == 0; },
       "its lock file " + root +
           "/i/kestro.ini.lock is stale and cannot be removed (Permission "
           "denied)"},
      // XDG_CONFIG_HOME or HOME naming a file.
      {"a file in place of a folder", root + "/j/kestro/kestro.ini",
       [&] { return QFile(QString::fromStdString(root + "/j")).open(QIODevice::WriteOnly); },
       [&] {
         return ::unlink((root + "/j").c_str()) == 0 && ::mkdir((root + "/j").c_str(), 0700) == 0;
       },
       root + "/j is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.spoil());
    Defaults store(c.file);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(store.writeFailure(), c.why);
    EXPECT_EQ(store.string("token"), std::nullopt);
    ASSERT_TRUE(c.mend());
    EXPECT_TRUE(store.setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"));
    EXPECT_EQ(Defaults(c.file).string("token"), "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  }
}

// QSettings waits for its lock file without end; a holder that never lets go fails the write
// after a while, and the write after it goes through once the lock is free.
TEST_F(DefaultsTest, AHeldLockFailsTheWriteInsteadOfHangingIt) {
  Defaults store(path());
  ASSERT_TRUE(store.setString("api", "https://a.example.test"));
  QLockFile held(QString::fromStdString(path() + ".lock"));
  ASSERT_TRUE(held.tryLock(0));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.setString("api", "https://b.example.test"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(store.writeFailure(), "another program holds its lock file " + path() + ".lock");
  EXPECT_EQ(store.string("api"), "https://a.example.test");
  held.unlock();
  EXPECT_TRUE(store.setString("api", "https://b.example.test"));
  EXPECT_EQ(Defaults(path()).string("api"), "https://b.example.test");
}

// A stale lock this user may remove is no obstacle: QLockFile takes it over.
TEST_F(DefaultsTest, AStaleLockOfThisUserIsTakenOver) {
  ASSERT_TRUE(leftLock(path() + ".lock", std::chrono::seconds(0)));
  EXPECT_TRUE(Defaults(path()).setString("api", "https://a.example.test"));
  EXPECT_EQ(Defaults(path()).string("api"), "https://a.example.test");
}

// An edit that keeps the file's size and puts its old modification time back, as cp -p, rsync -t
// or a restore do, is read before the next write, which keeps it.
TEST_F(DefaultsTest, AnEditWithItsOldTimePutBackSurvivesTheNextWrite) {
  const std::string registered = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  const std::string edited = "00000000-0000-4000-8000-000000000000";
  Defaults store(path());
  ASSERT_TRUE(store.setString("token", registered));
  EXPECT_EQ(store.string("token"), registered);
  struct stat before {};
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  {
    QFile file(QString::fromStdString(path()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll().replace(registered.c_str(), edited.c_str());
    file.close();
    // Written elsewhere and put in place, as a restore does.
    QFile copy(QString::fromStdString(path() + ".new"));
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(text);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (path() + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(::rename((path() + ".new").c_str(), path().c_str()), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  ASSERT_EQ(after.st_size, before.st_size);

  EXPECT_TRUE(store.setBool("logsEnabled", true));
  QSettings written(QString::fromStdString(path()), QSettings::IniFormat);
  EXPECT_EQ(written.value("token").toString().toStdString(), edited);
  EXPECT_EQ(written.value("logsEnabled").toString(), "true");
  EXPECT_EQ(store.string("token"), edited);
}

// Qt keeps a change it could not write for the whole process and would write it with the next
// change that goes through: a failed write leaves the file's values in place, now and later.
TEST_F(DefaultsTest, AFailedWriteLeavesNothingForALaterWriteToCarry) {
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  const std::string folder = dir_.filePath("kestro").toStdString();
  const std::string file = folder + "/kestro.ini";
  Defaults store(file);
  ASSERT_TRUE(store.setString("api", "https://a.example.test"));
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  EXPECT_FALSE(store.setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff"));
  EXPECT_FALSE(store.setString("api", "https://b.example.test"));
  EXPECT_FALSE(store.removeObject("api"));
  EXPECT_EQ(store.string("token"), std::nullopt);
  EXPECT_EQ(store.string("api"), "https://a.example.test");
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // The file gets its registered id meanwhile, as a backup put back by another program would.
  {
    QFile restored(QString::fromStdString(file));
    ASSERT_TRUE(restored.open(QIODevice::WriteOnly | QIODevice::Truncate));
    restored.write(
        "[General]\napi=https://a.example.test\n"
        "token=00000000-0000-4000-8000-000000000000\n");
  }
  ASSERT_TRUE(store.setBool("logsEnabled", true));
  QSettings written(QString::fromStdString(file), QSettings::IniFormat);
  EXPECT_EQ(written.value("token").toString(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(written.value("api").toString(), "https://a.example.test");
}

TEST(SharedDefaults, RegisterDefaultsOnTheStandardStore) {
  QTemporaryDir config;
  ASSERT_TRUE(config.isValid());
  // Point the user's config folder at a temp dir before the shared store is first used.
  setenv("XDG_CONFIG_HOME", config.path().toUtf8().constData(), 1);
  registerDefaults();
  // The file QSettings opens, found without opening one.
  EXPECT_EQ(defaults().path(),
            QSettings(QSettings::IniFormat, QSettings::UserScope, "kestro", "kestro")
                .fileName()
                .toStdString());
  EXPECT_EQ(defaults().integer("lldpTimeput"), 0);
  EXPECT_FALSE(defaults().boolean("logsEnabled"));
  defaults().setBool("logsEnabled", true);
  registerDefaults();
  EXPECT_TRUE(defaults().boolean("logsEnabled"));
  EXPECT_TRUE(QFile::exists(config.filePath("kestro/kestro.ini")));
  defaults().removeObject("logsEnabled");
  EXPECT_EQ(&defaults(), &defaults());
}

// The XDG rules ignore a relative XDG_CONFIG_HOME.
TEST(SharedDefaults, ARelativeConfigHomeIsIgnored) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(userConfigFolder(), (QDir::homePath() + "/.config").toStdString());
  Defaults store;
  EXPECT_EQ(store.path(), (QDir::homePath() + "/.config/kestro/kestro.ini").toStdString());
  EXPECT_TRUE(store.setString("api", "https://a.example.test"));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(store.path())));
  EXPECT_FALSE(QFile::exists("relative/kestro/kestro.ini"));
  EXPECT_TRUE(store.removeObject("api"));
  qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace kestro
