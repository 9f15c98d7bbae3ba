#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <map>

#include "app/widgets/ContentView.h"
#include "server/ServerTestSupport.h"

using kestro::test::waitFor;
using namespace std::chrono_literals;

// What the real client writes on the user's machine at a first start.
namespace {

int modeOf(const QString& path) {
  struct stat info {};
  return ::lstat(QFile::encodeName(path).constData(), &info) == 0
             ? static_cast<int>(info.st_mode & 07777)
             : -1;
}

struct FirstStartCase {
  const char* name;
  std::map<QString, int> earlier;  // folders in the home before the start, with their modes
};

class ClientFilesTest : public ::testing::TestWithParam<FirstStartCase> {};

// Under umask 000 the autostart entry, which runs as this user at every login, and the folders
// the client makes are still writable by this user alone; folders that were there keep their mode.
TEST_P(ClientFilesTest, AFirstStartUnderUmask000MakesNothingOthersCanWrite) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString home = root.filePath("home");
  const QString runtime = root.filePath("run");
  ASSERT_EQ(::mkdir(QFile::encodeName(home).constData(), 0700), 0);
  for (const auto& [folder, mode] : GetParam().earlier) {
    const QByteArray path = QFile::encodeName(home + "/" + folder);
    ASSERT_EQ(::mkdir(path.constData(), 0700), 0);
    ASSERT_EQ(::chmod(path.constData(), static_cast<mode_t>(mode)), 0);
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  // Without a bus the single-instance lock is a file in the runtime folder, made too.
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  env.insert("XDG_STATE_HOME", home + "/.local/state");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  env.insert("XDG_RUNTIME_DIR", runtime);
  // No system-wide autostart entry: the client writes the user's.
  env.insert("XDG_CONFIG_DIRS", root.filePath("etc-xdg"));
  QProcess client;
  client.setProcessEnvironment(env);
  client.setChildProcessModifier([] { ::umask(0); });
  client.start(KESTRO_CLIENT_PATH);
  ASSERT_TRUE(client.waitForStarted(5000));

  const QString entry = home + "/.config/autostart/org.kestro.Kestro.desktop";
  const QString logs = home + "/Documents/logs";
  const QStringList made{entry, home + "/.config/kestro/kestro.ini", logs,
                         runtime + "/org.kestro.Kestro.lock"};
  const bool started = waitFor(
      [&] {
        return std::all_of(made.begin(), made.end(),
                           [](const QString& path) { return QFileInfo::exists(path); });
      },
      15s);
  client.terminate();
  ASSERT_TRUE(client.waitForFinished(10000));
  ASSERT_TRUE(started) << client.readAllStandardError().toStdString();

  EXPECT_EQ(modeOf(entry) & ~0644, 0) << "entry " << std::oct << modeOf(entry);
  EXPECT_EQ(modeOf(logs), 0700);
  for (const QString& top : {home, runtime}) {
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      const int mode = modeOf(path);
      const auto earlier = GetParam().earlier.find(QDir(home).relativeFilePath(path));
      if (earlier != GetParam().earlier.end()) {
        EXPECT_EQ(mode, earlier->second) << "changed: " << path.toStdString();
      } else {
        EXPECT_EQ(mode & 022, 0) << "writable by others: " << path.toStdString() << " " << std::oct
                                 << mode;
      }
    }
  }
  EXPECT_EQ(modeOf(runtime), 0700);
}

INSTANTIATE_TEST_SUITE_P(Homes, ClientFilesTest,
                         ::testing::Values(FirstStartCase{"empty", {}},
                                           FirstStartCase{
                                               "folders_there_before",
                                               {{".config", 0775}, {"Documents", 0777}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The XDG rules ignore a relative XDG_CONFIG_HOME: the settings, the autostart entry and the
// documents folder Qt finds through it are where they are without it, none in the working folder.
TEST(ClientConfigHomeTest, ARelativeConfigHomeIsIgnored) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString home = root.filePath("home");
  const QString work = root.filePath("work");
  ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(work + "/config"));
  // Were it taken, its user-dirs.dirs would move the documents folder.
  QFile dirs(work + "/config/user-dirs.dirs");
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_DOCUMENTS_DIR=\"$HOME/Elsewhere\"\n");
  dirs.close();

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", "config");
  env.insert("XDG_CONFIG_DIRS", root.filePath("etc-xdg"));
  env.insert("XDG_RUNTIME_DIR", root.filePath("run"));
  QProcess client;
  client.setProcessEnvironment(env);
  client.setWorkingDirectory(work);
  client.start(KESTRO_CLIENT_PATH);
  ASSERT_TRUE(client.waitForStarted(5000));
  const QStringList made{home + "/.config/kestro/kestro.ini",
                         home + "/.config/autostart/org.kestro.Kestro.desktop",
                         home + "/Documents/logs"};
  const bool started = waitFor(
      [&] {
        return std::all_of(made.begin(), made.end(),
                           [](const QString& path) { return QFileInfo::exists(path); });
      },
      15s);
  client.terminate();
  ASSERT_TRUE(client.waitForFinished(10000));
  EXPECT_TRUE(started) << client.readAllStandardError().toStdString();
  EXPECT_EQ(QDir(work + "/config").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList{"user-dirs.dirs"});
  EXPECT_FALSE(QFileInfo::exists(home + "/Elsewhere"));
}

// The picture the test view's sample notice shows, made in the cache under umask 000.
TEST(ClientImageFileTest, TheSampleNoticesPictureIsNotWritableByOthers) {
  const mode_t saved = ::umask(0);
  const QString file = kestro::app::ContentView::kestroImageFile();
  ::umask(saved);
  ASSERT_FALSE(file.isEmpty());
  EXPECT_EQ(modeOf(file) & 022, 0) << std::oct << modeOf(file);
  EXPECT_EQ(modeOf(QFileInfo(file).absolutePath()) & 022, 0);
}

// A FIFO in the picture's place is neither offered to the notification server nor written.
TEST(ClientImageFileTest, AFifoInThePicturesPlaceIsLeftOut) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const QString file = dir + "/kestro.jpg";
  ASSERT_TRUE(QDir().mkpath(dir));
  QFile::remove(file);
  ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
  EXPECT_EQ(kestro::app::ContentView::kestroImageFile(), QString());
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ASSERT_TRUE(QFile::remove(file));
  EXPECT_EQ(kestro::app::ContentView::kestroImageFile(), file);
}

}  // namespace
