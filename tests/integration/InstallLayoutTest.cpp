// What `cmake --install` leaves: the client, the capture helper with its rights, the desktop
// entry, the icons and the system-wide autostart entry.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

namespace {

const QString kAppId = "org.kestro.Kestro";

// Runs `cmake --install` of this build with `prefix`, staged below `destdir` when not empty.
bool install(const QString& prefix, const QString& destdir, QString* log) {
  QProcess cmake;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  if (destdir.isEmpty()) {
    env.remove("DESTDIR");
  } else {
    env.insert("DESTDIR", destdir);
  }
  cmake.setProcessEnvironment(env);
  cmake.setProcessChannelMode(QProcess::MergedChannels);
  cmake.start(KESTRO_CMAKE_COMMAND, {"--install", KESTRO_BUILD_DIR, "--prefix", prefix});
  const bool finished = cmake.waitForFinished(120000);
  *log = QString::fromUtf8(cmake.readAll());
  return finished && cmake.exitStatus() == QProcess::NormalExit && cmake.exitCode() == 0;
}

QString contents(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The files every installation has below `root` (the prefix as seen from the test).
void expectCommonLayout(const QString& root) {
  const QFileInfo client(root + "/bin/kestro");
  EXPECT_TRUE(client.isFile() && client.isExecutable()) << client.filePath().toStdString();
  const QFileInfo helper(root + "/bin/kestro-lldp-capture");
  ASSERT_TRUE(helper.isFile()) << helper.filePath().toStdString();
  // Nobody outside the owner and the capture group runs it.
  EXPECT_FALSE(helper.permission(QFile::ExeOther));
  EXPECT_FALSE(helper.permission(QFile::ReadOther));
  EXPECT_TRUE(QFileInfo(root + "/libexec/kestro/setup-capture-permissions.sh").isExecutable());

  const QString entry = contents(root + "/share/applications/" + kAppId + ".desktop");
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nNoDisplay=false")) << entry.toStdString();
  EXPECT_TRUE(entry.contains("\nExec=kestro")) << entry.toStdString();
  for (const char* icon : {"kestro", "kestro-tray", "kestro-logo", "kestro-logo-dark"}) {
    const QString path = root + "/share/icons/hicolor/scalable/apps/" + icon + ".svg";
    EXPECT_TRUE(contents(path).contains("<svg")) << path.toStdString();
  }
}

void expectAutostartEntry(const QString& path, const QString& executable) {
  const QString entry = contents(path);
  ASSERT_FALSE(entry.isEmpty()) << "no autostart entry at " << path.toStdString();
  EXPECT_TRUE(entry.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(entry.contains("\nType=Application\n"));
  EXPECT_TRUE(entry.contains("\nExec=" + executable + "\n")) << entry.toStdString();
  EXPECT_FALSE(entry.contains("Hidden=true"));
  EXPECT_FALSE(entry.contains("X-GNOME-Autostart-enabled=false"));
  EXPECT_TRUE(QFileInfo(path).permission(QFile::ReadOther));
}

struct PrefixCase {
  const char* name;
  const char* prefix;
  const char* autostart;  // below DESTDIR
};

class StagedInstallTest : public ::testing::TestWithParam<PrefixCase> {};

// A package build stages the installation below DESTDIR; the session's autostart folder is
// /etc/xdg/autostart for the usual prefixes, not <prefix>/etc.
TEST_P(StagedInstallTest, LeavesTheWholeLayoutBelowDestdir) {
  const PrefixCase& c = GetParam();
  QTemporaryDir destdir;
  ASSERT_TRUE(destdir.isValid());
  QString log;
  ASSERT_TRUE(install(c.prefix, destdir.path(), &log)) << log.toStdString();
  expectCommonLayout(destdir.path() + c.prefix);
  expectAutostartEntry(destdir.path() + c.autostart + "/" + kAppId + ".desktop",
                       QString(c.prefix) + "/bin/kestro");
  // Staged: the package's post-install step sets the helper's rights, so the log says how.
  EXPECT_TRUE(log.contains("setup-capture-permissions.sh")) << log.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Prefixes, StagedInstallTest,
    ::testing::Values(PrefixCase{"usr", "/usr", "/etc/xdg/autostart"},
                      PrefixCase{"usr_local", "/usr/local", "/etc/xdg/autostart"},
                      PrefixCase{"opt", "/opt/kestro", "/opt/kestro/etc/xdg/autostart"}),
    [](const auto& info) { return std::string(info.param.name); });

// As root straight into a prefix: the helper gets its group, mode and capability at once.
TEST(RootInstallTest, GivesTheCaptureHelperItsGroupAndCapability) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: sets owner, group and file capability";
  QTemporaryDir prefix;
  ASSERT_TRUE(prefix.isValid());
  QString log;
  ASSERT_TRUE(install(prefix.path(), {}, &log)) << log.toStdString();
  expectCommonLayout(prefix.path());
  expectAutostartEntry(prefix.path() + "/etc/xdg/autostart/" + kAppId + ".desktop",
                       prefix.path() + "/bin/kestro");

  const QString helper = prefix.path() + "/bin/kestro-lldp-capture";
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(helper).constData(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  const group* owner = ::getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  EXPECT_STREQ(owner->gr_name, "kestro_bpf");
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  QProcess getcap;
  getcap.start("getcap", {helper});
  ASSERT_TRUE(getcap.waitForFinished(10000));
  EXPECT_TRUE(getcap.readAllStandardOutput().contains("cap_net_raw")) << log.toStdString();
}

}  // namespace
