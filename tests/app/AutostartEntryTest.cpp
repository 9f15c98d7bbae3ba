/*
 * Tests the autostart desktop entry that AutostartEntry writes and reads, and how
 * AppDelegate::addLoginItem() uses it at start-up. Each fixture points XDG_CONFIG_HOME and
 * XDG_CONFIG_DIRS into a temporary folder, so the user's and the system's entries are only files
 * the tests themselves write. The cases check the written text, how a user entry and a system
 * entry combine into isEnabled(), what happens to paths that are not regular files, to relative
 * config folders and to broken entries at start-up, and what a failed write on a full disk leaves
 * behind. The mount cases are started by the last test through runInKeyringSession.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/linux/AutostartEntry.h"
#include "support/LogCapture.h"

using kestro::app::AutostartEntry;

namespace {

// A file that cannot be opened reads as the empty text, so a missing entry and an empty one look
// the same to the checks.
QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Creates the parent folders first, because the fixture makes none. A failed ASSERT here returns
// only from this helper, not from the calling test.
void writeFile(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.toUtf8());
}

// The user's and the system's config folders of one test, both empty at first.
class AutostartTest : public ::testing::Test {
protected:
  // The user's config folder is <tmp>/config and the system folders are <tmp>/etc1 and <tmp>/etc2.
  // None of them exist until a test writes into them.
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", (home_.path() + "/etc1:" + home_.path() + "/etc2").toUtf8());
  }
  // The entry's path in the system folder etcN, for example etc2 for n = 2.
  QString systemEntry(int n) const {
    return home_.path() + "/etc" + QString::number(n) + "/autostart/org.kestro.Kestro.desktop";
  }
  QTemporaryDir home_;
};

// The entry's path follows XDG_CONFIG_HOME, and isEnabled() turns true only once enable() has
// written the file.
TEST_F(AutostartTest, EnableWritesTheEntryForTheExecutable) {
  AutostartEntry entry("/usr/bin/kestro");
  EXPECT_EQ(AutostartEntry::userEntryPath(),
            home_.path() + "/config/autostart/org.kestro.Kestro.desktop");
  EXPECT_FALSE(entry.isEnabled());
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry::userEntryPath()));

  entry.enable();
  EXPECT_TRUE(entry.isEnabled());
  const QString text = readAll(AutostartEntry::userEntryPath());
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(text.contains("\nType=Application\n"));
  EXPECT_TRUE(text.contains("\nExec=/usr/bin/kestro\n"));
  EXPECT_TRUE(text.contains("\nIcon=kestro\n"));
}

// An Exec value with a space must be quoted, or the session would split the path into a program
// and an argument.
TEST_F(AutostartTest, AnExecutablePathWithSpacesIsQuoted) {
  AutostartEntry("/opt/my apps/kestro").enable();
  EXPECT_TRUE(
      readAll(AutostartEntry::userEntryPath()).contains("\nExec=\"/opt/my apps/kestro\"\n"));
}

// A user file, a system file (each may be null), and whether the pair should count as switched on.
struct EntryCase {
  const char* name;
  const char* user;    // the user's file, or null
  const char* system;  // the first system folder's file, or null
  bool enabled;
};

class AutostartCaseTest : public AutostartTest, public ::testing::WithParamInterface<EntryCase> {};

// The system file goes into etc2, the second folder in XDG_CONFIG_DIRS. An empty string is still
// written, so it differs from null.
TEST_P(AutostartCaseTest, CountsAsOnAsTheSessionWouldStartIt) {
  const EntryCase& c = GetParam();
  if (c.user) writeFile(AutostartEntry::userEntryPath(), c.user);
  if (c.system) writeFile(systemEntry(2), c.system);
  EXPECT_EQ(AutostartEntry("/usr/bin/kestro").isEnabled(), c.enabled) << c.name;
}

// A minimal active entry, one with Hidden=true, and one with X-GNOME-Autostart-enabled=false.
constexpr const char* kActive = "[Desktop Entry]\nType=Application\nExec=kestro\n";
constexpr const char* kHidden = "[Desktop Entry]\nType=Application\nExec=kestro\nHidden=true\n";
constexpr const char* kDisabled =
    "[Desktop Entry]\nType=Application\nExec=kestro\nX-GNOME-Autostart-enabled=false\n";

// The cases show the rules: a user entry of any content replaces the system one, even an empty
// one. Hidden counts only in the [Desktop Entry] group, even with spaces around '='. An entry
// needs a non-empty Exec in that group.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartCaseTest,
    ::testing::Values(
        EntryCase{"user entry", kActive, nullptr, true},
        EntryCase{"user entry hidden", kHidden, nullptr, false},
        EntryCase{"user entry disabled", kDisabled, nullptr, false},
        EntryCase{"system entry", nullptr, kActive, true},
        EntryCase{"system entry hidden", nullptr, kHidden, false},
        EntryCase{"user hides the system entry", kHidden, kActive, false},
        EntryCase{"user entry over a hidden system one", kActive, kHidden, true},
        EntryCase{"Hidden in another group only",
                  "[Desktop Entry]\nExec=kestro\n[Desktop Action x]\nHidden=true\n", nullptr, true},
        EntryCase{"spaces around the key", "[Desktop Entry]\nHidden = true\n", nullptr, false},
        EntryCase{"empty user entry", "", nullptr, false},
        EntryCase{"empty user entry over a system one", "", kActive, false},
        EntryCase{"no Exec line", "[Desktop Entry]\nType=Application\nName=Kestro\n", nullptr,
                  false},
        EntryCase{"empty Exec", "[Desktop Entry]\nType=Application\nExec=\n", nullptr, false},
        EntryCase{"Exec in another group only",
                  "[Desktop Entry]\nType=Application\n[Desktop Action x]\nExec=kestro\n", nullptr,
                  false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and '_', so "user entry hidden" becomes
      // "user_entry_hidden".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// Something that is no file in the user's entry's place is never opened blocking, counts as no
// entry and is left as it is, with a warning.
TEST_F(AutostartTest, AFifoOrAFolderInTheEntrysPlaceBlocksNothingAndStays) {
  struct Case {
    const char* name;
    int (*make)(const char* path);
    const char* kind;
  };
  const Case cases[] = {
      {"a FIFO", [](const char* path) { return ::mkfifo(path, 0600); }, "a FIFO"},
      {"a folder", [](const char* path) { return ::mkdir(path, 0700); }, "a folder"},
  };
  // Each kind is created in the entry's place. isEnabled(), isDisabledByUser() and enable() each
  // log the warning once, so it appears 3 times. lstat then shows the node unchanged, and it is
  // removed so the next case starts empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = AutostartEntry::userEntryPath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    ASSERT_EQ(c.make(QFile::encodeName(path).constData()), 0);
    kestro::test::LogCapture log;
    AutostartEntry entry("/usr/bin/kestro");
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_FALSE(entry.isDisabledByUser());
    EXPECT_FALSE(entry.enable());
    EXPECT_EQ(log.count(path.toStdString() + ": it is " + c.kind + ", not a regular file"), 3u);
    struct stat info {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0);
    EXPECT_EQ(std::string(c.kind) == "a FIFO", S_ISFIFO(info.st_mode));
    ASSERT_TRUE(QFileInfo(path).isDir() ? QDir().rmdir(path) : QFile::remove(path));
  }
}

// The XDG rules ignore a relative XDG_CONFIG_HOME and relative folders in XDG_CONFIG_DIRS.
TEST_F(AutostartTest, RelativeConfigFoldersAreIgnored) {
  // With a relative XDG_CONFIG_HOME the path falls back to ~/.config. The relative "etc1" is
  // dropped, which leaves only etc2.
  qputenv("XDG_CONFIG_HOME", "config");
  qputenv("XDG_CONFIG_DIRS", "etc1:" + (home_.path() + "/etc2").toUtf8());
  EXPECT_EQ(AutostartEntry::userEntryPath(),
            QDir::homePath() + "/.config/autostart/org.kestro.Kestro.desktop");
  EXPECT_EQ(AutostartEntry::systemEntryPaths(), QStringList{systemEntry(2)});
}

// enable() writes the entry whole, so no Hidden line from the earlier file survives.
TEST_F(AutostartTest, EnableReplacesAHiddenEntry) {
  writeFile(AutostartEntry::userEntryPath(), kHidden);
  AutostartEntry entry("/usr/bin/kestro");
  ASSERT_FALSE(entry.isEnabled());
  entry.enable();
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_FALSE(readAll(AutostartEntry::userEntryPath()).contains("Hidden"));
}

// What start-up's addLoginItem() does with the user's entry: a broken one of ours (a write cut
// short, no program to start) is written anew, one the user switched off or changed stays, and so
// does one too large to be read (whether the user switched it off cannot be told).
TEST_F(AutostartTest, StartupMendsABrokenEntryAndKeepsTheUsersChoice) {
  struct Case {
    const char* name;
    const char* earlier;
    bool replaced;
  };
  // Its 70000 'x' characters push the file past 64 KiB. It holds Hidden=true, but it is still
  // kept, because it is never read.
  const std::string tooLarge = "[Desktop Entry]\nType=Application\nExec=kestro\nHidden=true\n#" +
                               std::string(70000, 'x') + "\n";
  const Case cases[] = {
      {"larger than 64 KiB", tooLarge.c_str(), false},
      {"empty", "", true},
      {"no Exec line", "[Desktop Entry]\nType=Application\nName=Kestro\n", true},
      {"cut short in the group line", "[Desktop En", true},
      {"hidden by the user", kHidden, false},
      {"hidden by the user, no Exec", "[Desktop Entry]\nHidden=true\n", false},
      {"disabled by the user", kDisabled, false},
      {"the user's own Exec", "[Desktop Entry]\nType=Application\nExec=kestro --startup-delay 5\n",
       false},
  };
  // One delegate serves every case, with the real entry as its login item. Each case overwrites
  // the file and then runs addLoginItem() again.
  AutostartEntry entry("/usr/bin/kestro");
  kestro::test::RecordingPeers peers;
  auto hooks = peers.hooks();
  hooks.loginItem = &entry;
  kestro::app::AppDelegate delegate(hooks);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(AutostartEntry::userEntryPath(), c.earlier);
    delegate.addLoginItem();
    // A rewritten entry must equal entryText() exactly, and a kept one must keep the earlier bytes
    // unchanged.
    EXPECT_EQ(readAll(AutostartEntry::userEntryPath()),
              c.replaced ? AutostartEntry::entryText("/usr/bin/kestro") : QString(c.earlier));
  }
}

// A full disk: the entry is written whole or not at all, the failure is told, and the next start
// writes it once there is room.
class AutostartMountTest : public AutostartTest {
protected:
  // Mounts a 64 KiB tmpfs over the user's config folder and creates autostart/ while there is
  // still room. It then fills the disk with unbuffered 4096-byte writes until one comes back
  // short, so the entry is the write that fails.
  void SetUp() override {
    KESTRO_REQUIRE_PRIVATE_MOUNTS();
    AutostartTest::SetUp();
    config_ = home_.path() + "/config";
    ASSERT_TRUE(QDir().mkpath(config_));
    ASSERT_EQ(::mount("tmpfs", config_.toUtf8().constData(), "tmpfs", 0, "size=64k"), 0);
    mounted_ = true;
    ASSERT_TRUE(QDir().mkpath(config_ + "/autostart"));
    QFile filler(config_ + "/filler");
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size()) {
    }
  }
  // MNT_DETACH unmounts even while something still holds a file open on the tmpfs.
  void TearDown() override {
    if (mounted_) ::umount2(config_.toUtf8().constData(), MNT_DETACH);
  }
  QString config_;
  bool mounted_ = false;
};

// The first delegate lives in its own scope so it is gone before the checks. The folder listing
// includes hidden files, which shows that no partly written or temporary file stays behind. After
// the filler is removed, a new delegate writes the full entry.
TEST_F(AutostartMountTest, OnAFullDiskNothingIsWrittenAndTheNextStartWritesIt) {
  kestro::test::LogCapture log;
  AutostartEntry entry("/usr/bin/kestro");
  kestro::test::RecordingPeers peers;
  auto hooks = peers.hooks();
  hooks.loginItem = &entry;
  {
    kestro::app::AppDelegate firstStart(hooks);
    firstStart.addLoginItem();
  }
  EXPECT_FALSE(QFileInfo::exists(AutostartEntry::userEntryPath()));
  EXPECT_EQ(QDir(config_ + "/autostart").entryList(QDir::Files | QDir::Hidden).size(), 0);
  EXPECT_EQ(log.count("Could not write " + AutostartEntry::userEntryPath().toStdString()), 1u)
      << log.all();
  EXPECT_TRUE(log.hasLine("AppDelegate", "addLoginItem()", "Could not add Kestro to Login Items"))
      << log.all();

  ASSERT_TRUE(QFile::remove(config_ + "/filler"));
  kestro::app::AppDelegate nextStart(hooks);
  nextStart.addLoginItem();
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_EQ(readAll(AutostartEntry::userEntryPath()), AutostartEntry::entryText("/usr/bin/kestro"));
}

// Runs every AutostartMountTest case inside runInKeyringSession, which the mount fixture needs.
TEST(PrivateMounts, RunsTheMountTestsInsideThem) {
  kestro::test::runInKeyringSession("AutostartMountTest.*", true);
}

}  // namespace
