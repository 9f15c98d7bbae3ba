#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/linux/AutostartEntry.h"

using kestro::app::AutostartEntry;

namespace {

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QString& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text.toUtf8());
}

// The user's and the system's config folders of one test, both empty at first.
class AutostartTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(home_.isValid());
    qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
    qputenv("XDG_CONFIG_DIRS", (home_.path() + "/etc1:" + home_.path() + "/etc2").toUtf8());
  }
  QString systemEntry(int n) const {
    return home_.path() + "/etc" + QString::number(n) + "/autostart/org.kestro.Kestro.desktop";
  }
  QTemporaryDir home_;
};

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

TEST_F(AutostartTest, AnExecutablePathWithSpacesIsQuoted) {
  AutostartEntry("/opt/my apps/kestro").enable();
  EXPECT_TRUE(
      readAll(AutostartEntry::userEntryPath()).contains("\nExec=\"/opt/my apps/kestro\"\n"));
}

struct EntryCase {
  const char* name;
  const char* user;    // the user's file, or null
  const char* system;  // the first system folder's file, or null
  bool enabled;
};

class AutostartCaseTest : public AutostartTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(AutostartCaseTest, CountsAsOnAsTheSessionWouldStartIt) {
  const EntryCase& c = GetParam();
  if (c.user) writeFile(AutostartEntry::userEntryPath(), c.user);
  if (c.system) writeFile(systemEntry(2), c.system);
  EXPECT_EQ(AutostartEntry("/usr/bin/kestro").isEnabled(), c.enabled) << c.name;
}

constexpr const char* kActive = "[Desktop Entry]\nType=Application\nExec=kestro\n";
constexpr const char* kHidden = "[Desktop Entry]\nType=Application\nExec=kestro\nHidden=true\n";
constexpr const char* kDisabled =
    "[Desktop Entry]\nType=Application\nExec=kestro\nX-GNOME-Autostart-enabled=false\n";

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
        EntryCase{"spaces around the key", "[Desktop Entry]\nHidden = true\n", nullptr, false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(AutostartTest, EnableReplacesAHiddenEntry) {
  writeFile(AutostartEntry::userEntryPath(), kHidden);
  AutostartEntry entry("/usr/bin/kestro");
  ASSERT_FALSE(entry.isEnabled());
  entry.enable();
  EXPECT_TRUE(entry.isEnabled());
  EXPECT_FALSE(readAll(AutostartEntry::userEntryPath()).contains("Hidden"));
}

}  // namespace
