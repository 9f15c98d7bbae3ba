/*
 * Tests how FileLoggerManager picks and rotates numbered log files below <documents>/logs, and how
 * FileLogger writes lines through it. Each test builds a manager from a documents path and a clock
 * function that reads a shared atomic time point, so a test can move the day between log calls.
 * The manager keeps its state under three settings keys (currentLogFileNumber, dateOfLastLog,
 * numOfLogFiles): SetUp clears them, storeState seeds them, and the tests read them back after
 * each step. messagesIn strips marker and prefix so tests compare bare messages. The cases cover
 * line format, file modes, day-change rotation, shrinking the count, FIFOs, links and other users'
 * files, unwritable folders, bad stored values and concurrent writers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "LoggingTestSupport.h"
#include "logging/FileLogger.h"
#include "logging/FileLoggerManager.h"
#include "logging/MailData.h"
#include "records/Defaults.h"
#include "support/FileModesApply.h"

namespace kestro {
namespace {

using namespace std::chrono_literals;

// The INI store at user scope under "kestro"/"kestro"; tests read the manager's saved state here
// after it runs, and seed it before it starts.
QSettings store() {
  return QSettings(QSettings::IniFormat, QSettings::UserScope, "kestro", "kestro");
}

// Local noon of a date as a clock time point in milliseconds since the epoch. Noon leaves room for
// offsets such as +11h (23:00) that stay on the same day.
Clock::time_point noonOf(int year, int month, int day) {
  const QDateTime t(QDate(year, month, day), QTime(12, 0), Qt::LocalTime);
  return Clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

class FileLoggerTest : public ::testing::Test {
protected:
  // Cleared keys make a new manager start from its defaults (0, today, 4). Loop tests call SetUp
  // again at the top of each case to get a fresh folder, clean settings and a new clock.
  void SetUp() override {
    QSettings settings = store();
    settings.remove("currentLogFileNumber");
    settings.remove("dateOfLastLog");
    settings.remove("numOfLogFiles");
    documents_ = test::freshDir("Documents");
    now_ = std::make_shared<std::atomic<Clock::time_point>>(noonOf(2024, 2, 3));
  }

  // The lambda holds its own copy of the shared_ptr, so the clock stays alive as long as the
  // manager does, and each store into now_ changes what the manager reads on its next call.
  std::unique_ptr<FileLoggerManager> makeManager() {
    auto now = now_;
    return std::make_unique<FileLoggerManager>(
        FileLoggerManager::Options{documents_, [now] { return now->load(); }});
  }

  // Seeds the state the next manager reads at construction. The date is written as a QDateTime
  // made from the time point's milliseconds, the same kind the tests later read back with
  // toDateTime().
  void storeState(qlonglong number, Clock::time_point date, qlonglong count) {
    QSettings settings = store();
    settings.setValue("currentLogFileNumber", number);
    settings.setValue(
        "dateOfLastLog",
        QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch())
                .count()));
    settings.setValue("numOfLogFiles", count);
  }

  std::string logFile(int n) const { return logs() + "/" + std::to_string(n) + ".log"; }
  std::string logs() const { return documents_ + "/logs"; }

  // The messages of a log file, without marker and prefix.
  std::vector<std::string> messagesIn(int n) const {
    std::vector<std::string> out;
    std::istringstream in(test::readFile(logFile(n)));
    std::string line;
    while (std::getline(in, line)) {
      // The search starts at 16 to skip the "] " that closes "[Plume-Logger] " (index 13) and land
      // on the one closing the level and time. For "[Plume-Logger] [INFO 2024-02-03 12:00:00] new"
      // this yields "new". Lines without it, such as "old" or the second half of a message with a
      // newline, are kept whole.
      const auto end = line.find("] ", 16);
      out.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return out;
  }

  std::string documents_;
  std::shared_ptr<std::atomic<Clock::time_point>> now_;
};

TEST_F(FileLoggerTest, CreationPrintsTheFolderOnceAndStoresDefaults) {
  test::StdoutCapture out;
  auto manager = makeManager();
  const std::string url =
      QUrl::fromLocalFile(QString::fromStdString(logs())).toString().toStdString();
  // Building the manager alone prints the folder line, as a file URL and only once, before any
  // line is logged.
  EXPECT_EQ(out.text(), "File log directory: " + url + ".\n");
  EXPECT_EQ(url.rfind("file:///", 0), 0u);

  QSettings settings = store();
  EXPECT_EQ(settings.value("currentLogFileNumber").toLongLong(), 0);
  // 4 is the default count when none is stored; the date is the clock's "now", which SetUp sets to
  // noon of 2024-02-03.
  EXPECT_EQ(settings.value("numOfLogFiles").toLongLong(), 4);
  EXPECT_EQ(settings.value("dateOfLastLog").toDateTime().toMSecsSinceEpoch(),
            QDateTime(QDate(2024, 2, 3), QTime(12, 0)).toMSecsSinceEpoch());
  EXPECT_TRUE(QDir(QString::fromStdString(logs())).isEmpty()) << "no file before the first line";
  EXPECT_FALSE(manager->hasOpenFile());
}

TEST_F(FileLoggerTest, LineIsMarkerPrefixSpaceMessageNewline) {
  auto manager = makeManager();
  FileLogger sink(*manager);
  // Level names are INFO, DEBUG and WARNING. The 19-character class matches "YYYY-MM-DD hh:mm:ss".
  // An empty message still gets its space and newline, and an embedded newline is written as it
  // stands.
  sink.log("NetworkData - populate() - line 204: Scanning for WiFi networks...", Level::info);
  sink.log("", Level::debug);
  sink.log("two\nlines", Level::warn);
  const std::string text = test::readFile(logFile(0));
  const std::regex expected(
      R"(\[Plume-Logger\] \[INFO [0-9: -]{19}\] NetworkData - populate\(\) - line 204: Scanning for WiFi networks\.\.\.\n)"
      R"(\[Plume-Logger\] \[DEBUG [0-9: -]{19}\] \n)"
      R"(\[Plume-Logger\] \[WARNING [0-9: -]{19}\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// Without HOME, Qt's home is "/": a documents folder under "$HOME" then starts with "//", which a
// file URL would take for its host ("file://tmp/..."). The line names the folder's path.
TEST_F(FileLoggerTest, WithoutAHomeTheFolderLineNamesThePath) {
  // Reads XDG_CONFIG_HOME and HOME from the environment the test runs in. The user-dirs file makes
  // the documents folder "$HOME" followed by documents_, so with HOME unset the path begins with
  // "//".
  const std::string userDirs = std::string(std::getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs";
  test::writeFile(userDirs, "XDG_DOCUMENTS_DIR=\"$HOME" + documents_ + "\"\n");
  const std::string home = std::getenv("HOME");
  ::unsetenv("HOME");
  std::string printed;
  {
    test::StdoutCapture out;
    auto now = now_;
    // nullopt makes the manager resolve the documents folder itself, through the user-dirs file
    // written above.
    FileLoggerManager manager(
        FileLoggerManager::Options{std::nullopt, [now] { return now->load(); }});
    printed = out.text();
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unlink(userDirs.c_str());
  EXPECT_EQ(printed, "File log directory: file://" + logs() + ".\n");
}

int modeOf(const std::string& path) {
  struct stat info {};
  // Keeps the setuid, setgid and sticky bits along with the permissions; -1 when stat fails, which
  // matches the cases' -1 for "nothing there".
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// The logs, their archive and the settings file hold personal data: folders 0700 and files 0600
// whatever the umask; those of an earlier run that others could read are narrowed, stricter ones
// kept.
TEST_F(FileLoggerTest, FilesArePrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    int earlierFolderMode;  // -1: none there before
    int earlierFileMode;
    int earlierArchiveMode;  // -1: none there before
    int folderMode;
    int fileMode;
    int archiveMode;  // once the manager is made, before a new archive; -1: none
  };
  const Case cases[] = {{"new", -1, -1, -1, 0700, 0600, -1},
                        {"open to all", 0755, 0644, -1, 0700, 0600, -1},
                        {"stricter", 0500, 0400, -1, 0500, 0400, -1},
                        {"archive open to all", -1, -1, 0644, 0700, 0600, 0600}};
  const QString settingsFile = store().fileName();
  const std::string settingsFolder = QFileInfo(settingsFile).absolutePath().toStdString();
  // Under umask 022, plain creation would give 0755 and 0644, so the expected 0700 and 0600 show
  // the modes are set explicitly. The old umask is restored at the end.
  const mode_t saved = ::umask(022);
  // The first manager makes the settings folder and file anew.
  QFile::remove(settingsFile);
  // With the settings file and folder gone, the first case's manager creates both, so the 0700 and
  // 0600 checks also cover fresh creation.
  QDir(QString::fromStdString(settingsFolder)).removeRecursively();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents_ = test::freshDir(std::string("Documents-") + c.name);
    if (c.earlierFolderMode >= 0) {
      ASSERT_EQ(::mkdir(logs().c_str(), 0700), 0);
      test::writeFile(logFile(0), "");
      // The file's mode is set before the folder's, because after a 0500 folder nothing more could
      // be written inside it.
      ASSERT_EQ(::chmod(logFile(0).c_str(), static_cast<mode_t>(c.earlierFileMode)), 0);
      ASSERT_EQ(::chmod(logs().c_str(), static_cast<mode_t>(c.earlierFolderMode)), 0);
    }
    const std::string earlierArchive = documents_ + "/log_files_archive.zip";
    if (c.earlierArchiveMode >= 0) {
      test::writeFile(earlierArchive, "PK");
      ASSERT_EQ(::chmod(earlierArchive.c_str(), static_cast<mode_t>(c.earlierArchiveMode)), 0);
    }
    auto manager = makeManager();
    // Checked right after construction: an earlier 0644 archive is already narrowed to 0600, and
    // where none existed none is made (-1).
    EXPECT_EQ(modeOf(earlierArchive), c.archiveMode);
    FileLogger sink(*manager);
    sink.log("Using device Id 6f9619ff-8b86-d011-b42d-00cf4fc964ff", Level::info);
    EXPECT_EQ(modeOf(logs()), c.folderMode);
    EXPECT_EQ(modeOf(logFile(0)), c.fileMode);
    const auto archive = manager->archivedLogFilesUrl();
    ASSERT_TRUE(archive.has_value());
    // A new archive is 0600 whatever the umask.
    EXPECT_EQ(modeOf(*archive), 0600);
    EXPECT_EQ(modeOf(settingsFolder), 0700);
    EXPECT_EQ(modeOf(settingsFile.toStdString()), 0600);
  }
  ::umask(saved);
}

// A run that starts with stored state and logs one line on `today`.
struct RotationCase {
  const char* name;
  qlonglong count;
  qlonglong storedNumber;
  int storedDayOffset;  // days from today of "dateOfLastLog"
  qlonglong expectedNumber;
  bool emptied;  // the file of the expected number lost its old content
};

TEST_F(FileLoggerTest, FirstLineOfARunRotatesByOneStepOnAnyDayChange) {
  // The expected numbers match normalizing the stored number into 0..count-1 (9 mod 4 is 1, -6 mod
  // 4 is 2) and then stepping once: (6+1)%7=0, 9→2, -6→3, and with count one 0 stays 0. Ten idle
  // days, or a stored date in the future, still move only one step (3→4).
  const std::vector<RotationCase> cases{
      {"yesterday, last of seven", 7, 6, -1, 0, true},
      {"same day", 7, 3, 0, 3, false},
      {"ten days without a line", 7, 3, -10, 4, true},
      {"clock set back a day", 7, 3, +1, 4, true},
      {"count one", 1, 0, -1, 0, true},
      {"stored number out of range", 4, 9, -1, 2, true},
      {"negative stored number", 4, -6, -1, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto today = noonOf(2024, 2, 3);
    now_->store(today);
    storeState(c.storedNumber, today + std::chrono::days(c.storedDayOffset), c.count);
    QDir().mkpath(QString::fromStdString(logs()));
    // Every file starts with "old", so a case can tell a file emptied on rotation ("new" alone)
    // from one appended to ("old", "new").
    for (int n = 0; n < 7; ++n) test::writeFile(logFile(n), "old\n");

    auto manager = makeManager();
    FileLogger sink(*manager);
    sink.log("new", Level::info);

    EXPECT_EQ(manager->currentLogFileNumber(), c.expectedNumber);
    const auto messages = messagesIn(static_cast<int>(c.expectedNumber));
    const std::vector<std::string> expected =
        c.emptied ? std::vector<std::string>{"new"} : std::vector<std::string>{"old", "new"};
    EXPECT_EQ(messages, expected);
    QSettings settings = store();
    EXPECT_EQ(settings.value("currentLogFileNumber").toLongLong(), c.expectedNumber);
    const QDate stored = settings.value("dateOfLastLog").toDateTime().toLocalTime().date();
    // A rotation stores today's date; without one the stored date stays as it was.
    const QDate expectedDay =
        c.emptied ? QDate(2024, 2, 3) : QDate(2024, 2, 3).addDays(c.storedDayOffset);
    EXPECT_EQ(stored, expectedDay);
  }
}

TEST_F(FileLoggerTest, DayChangesInBothDirectionsWithinOneRun) {
  auto manager = makeManager();
  // With count 3: "a" and "b" share 0.log (23:00 is still the 3rd). "c" on the 4th goes to 1. "d",
  // back on the 3rd, still counts as a change and goes to 2. "e" on the 9th wraps to 0 and empties
  // it, so "a" and "b" are gone.
  manager->setNumOfLogFiles(3);
  FileLogger sink(*manager);
  now_->store(noonOf(2024, 2, 3));
  sink.log("a", Level::info);
  now_->store(noonOf(2024, 2, 3) + 11h);  // 23:00, same day
  sink.log("b", Level::info);
  now_->store(noonOf(2024, 2, 4));
  sink.log("c", Level::info);
  now_->store(noonOf(2024, 2, 3));  // the clock goes back a day
  sink.log("d", Level::info);
  now_->store(noonOf(2024, 2, 9));
  sink.log("e", Level::info);  // wraps around to 0, which starts empty

  EXPECT_EQ(messagesIn(0), std::vector<std::string>{"e"});
  EXPECT_EQ(messagesIn(1), std::vector<std::string>{"c"});
  EXPECT_EQ(messagesIn(2), std::vector<std::string>{"d"});
  EXPECT_EQ(manager->currentLogFileNumber(), 0);
  EXPECT_EQ(store().value("dateOfLastLog").toDateTime().toLocalTime().date(), QDate(2024, 2, 9));
}

TEST_F(FileLoggerTest, TwoRunsOnTheSameDayAppendToTheSameFile) {
  {
    // The first manager and sink are destroyed at the end of this block; the second run reads the
    // stored state and finds the same day, so it appends to 0.log.
    auto first = makeManager();
    FileLogger(*first).log("first run", Level::info);
  }
  auto second = makeManager();
  FileLogger(*second).log("second run", Level::info);
  EXPECT_EQ(messagesIn(0), (std::vector<std::string>{"first run", "second run"}));
}

// A smaller count (the seven days the client sets at start, after a release that kept more) keeps
// the newest days' files, renumbered for it, today's still the current one; the older ones go, and
// so does nothing else.
TEST_F(FileLoggerTest, ShrinkingTheCountKeepsTheNewestDays) {
  struct Case {
    const char* name;
    qlonglong count;
    qlonglong storedNumber;  // today's file
    qlonglong newCount;
    std::vector<std::string> kept;  // by new number: the old number whose file it is now
    qlonglong number;               // today's new number
  };
  // kept[n] is the old number whose file ends up at new number n. Ten files, today 8, new count 7:
  // the days 8 back to 2 land at 6 down to 0, so today is 6 and tomorrow wraps to 0, the oldest.
  // For today 2: 2, 1 and 0 keep their numbers and 9, 8, 7, 6 land on 6, 5, 4, 3, so tomorrow's 3
  // replaces 6.
  const Case cases[] = {
      {"ten stored, today's the ninth", 10, 8, 7, {"2", "3", "4", "5", "6", "7", "8"}, 6},
      {"ten stored, today's the third", 10, 2, 7, {"0", "1", "2", "6", "7", "8", "9"}, 2},
      {"eight stored, today's the first", 8, 0, 7, {"0", "2", "3", "4", "5", "6", "7"}, 0},
      {"down to one", 4, 3, 1, {"3"}, 0},
      {"stored number out of range", 4, 9, 2, {"0", "1"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    storeState(c.storedNumber, noonOf(2024, 2, 3), c.count);
    QDir().mkpath(QString::fromStdString(logs()));
    for (int n = 0; n < c.count; ++n) test::writeFile(logFile(n), std::to_string(n) + "\n");
    // Files outside the numbered scheme, .log or not, must survive the renumbering.
    test::writeFile(logs() + "/notes.log", "by hand\n");
    test::writeFile(logs() + "/notes.txt", "by hand\n");
    auto manager = makeManager();
    FileLogger sink(*manager);

    sink.setNumOfLogFiles(c.newCount);
    QStringList expected{"notes.log", "notes.txt"};
    for (int n = 0; n < c.newCount; ++n) {
      expected << QString::number(n) + ".log";
      EXPECT_EQ(messagesIn(n), std::vector<std::string>{c.kept[static_cast<std::size_t>(n)]})
          << n << ".log";
    }
    expected.sort();
    EXPECT_EQ(QDir(QString::fromStdString(logs())).entryList(QDir::Files, QDir::Name), expected);
    EXPECT_EQ(manager->currentLogFileNumber(), c.number);
    EXPECT_TRUE(manager->hasOpenFile());
    QSettings settings = store();
    EXPECT_EQ(settings.value("currentLogFileNumber").toLongLong(), c.number);
    EXPECT_EQ(settings.value("numOfLogFiles").toLongLong(), c.newCount);
    EXPECT_EQ(settings.value("dateOfLastLog").toDateTime().toLocalTime().date(), QDate(2024, 2, 3));

    // Today's lines go on in today's file; the next day replaces the oldest kept.
    sink.log("today", Level::info);
    // Today's file, whatever its new number, still holds its old content, and the new line is
    // appended to it.
    const std::string today = c.kept[static_cast<std::size_t>(c.number)];
    EXPECT_EQ(messagesIn(static_cast<int>(c.number)), (std::vector<std::string>{today, "today"}));
    now_->store(noonOf(2024, 2, 4));
    sink.log("tomorrow", Level::info);
    // The next day's file is (number+1)%newCount, the oldest kept one, and it starts empty.
    EXPECT_EQ(messagesIn(static_cast<int>((c.number + 1) % c.newCount)),
              std::vector<std::string>{"tomorrow"});
    now_->store(noonOf(2024, 2, 3));
  }
}

TEST_F(FileLoggerTest, ALargerCountKeepsEveryFile) {
  storeState(3, noonOf(2024, 2, 3), 4);
  QDir().mkpath(QString::fromStdString(logs()));
  for (int n = 0; n < 4; ++n) test::writeFile(logFile(n), std::to_string(n) + "\n");
  auto manager = makeManager();
  FileLogger sink(*manager);
  EXPECT_EQ(sink.numOfLogFiles(), 4);  // the sink's own copy, not the stored count
  // Growing the count moves and deletes nothing; only the stored count changes.
  sink.setNumOfLogFiles(9);
  EXPECT_EQ(sink.numOfLogFiles(), 9);
  for (int n = 0; n < 4; ++n) EXPECT_EQ(messagesIn(n), std::vector<std::string>{std::to_string(n)});
  EXPECT_EQ(manager->currentLogFileNumber(), 3);
  EXPECT_EQ(store().value("numOfLogFiles").toLongLong(), 9);
}

TEST_F(FileLoggerTest, DeleteAllLogFilesLeavesAnEmptyOpenZeroLog) {
  storeState(2, noonOf(2024, 2, 3), 7);
  auto manager = makeManager();
  FileLogger sink(*manager);
  sink.log("today", Level::info);
  test::writeFile(logs() + "/notes.log", "by hand\n");
  test::writeFile(logs() + "/notes.txt", "by hand\n");
  now_->store(noonOf(2024, 2, 5));

  // The clock is on the 5th, two days after "today", so the stored date shows deletion records the
  // current day.
  sink.deleteAllLogFiles();
  QStringList left = QDir(QString::fromStdString(logs())).entryList(QDir::Files, QDir::Name);
  // Every .log file goes, notes.log included; other extensions stay. 0.log is recreated empty.
  EXPECT_EQ(left, (QStringList{"0.log", "notes.txt"}));
  EXPECT_EQ(test::readFile(logFile(0)), "");
  QSettings settings = store();
  EXPECT_EQ(settings.value("currentLogFileNumber").toLongLong(), 0);
  // The count goes back to the default of 4, not the 7 stored before.
  EXPECT_EQ(settings.value("numOfLogFiles").toLongLong(), 4);
  EXPECT_EQ(settings.value("dateOfLastLog").toDateTime().toLocalTime().date(), QDate(2024, 2, 5));
  sink.log("after", Level::info);
  EXPECT_EQ(messagesIn(0), std::vector<std::string>{"after"});
}

// A rotation that the settings file does not take (one judged unreadable: a damaged value the
// user must mend) goes on in memory and leaves the file as it is.
TEST_F(FileLoggerTest, ARotationTheSettingsFileRefusesGoesOnInMemory) {
  storeState(2, noonOf(2024, 2, 2), 7);
  const std::string file = defaults().path();
  // A judgement that returns a reason marks the settings file as unreadable. Clear's destructor
  // removes it when the test ends, even after a failed ASSERT.
  defaults().setJudgement([]() -> std::optional<std::string> { return "damaged"; });
  struct Clear {
    ~Clear() { defaults().setJudgement(nullptr); }
  } clear;
  const std::string before = test::readFile(file);

  auto manager = makeManager();
  FileLogger sink(*manager);
  sink.log("today", Level::info);
  sink.log("again", Level::info);
  // Stored 2 on the previous day rotates to 3 in memory. "again" still lands in 3, so the day held
  // in memory stops a new rotation on every line.
  EXPECT_EQ(manager->currentLogFileNumber(), 3);
  EXPECT_EQ(manager->numOfLogFiles(), 7);
  EXPECT_EQ(messagesIn(3), (std::vector<std::string>{"today", "again"}));
  // The settings file is byte for byte as before: the refused rotation is never written.
  EXPECT_EQ(test::readFile(file), before);
}

// A FIFO opened as a file blocks until a peer comes: none in a log file's place or the archive's
// holds the logger, which says so once and goes on; the other files are read as before.
TEST_F(FileLoggerTest, AFifoInPlaceOfALogFileOrTheArchiveBlocksNothing) {
  struct Case {
    const char* name;
    std::string fifo;  // relative to the documents folder
    const char* told;  // on standard output
  };
  const Case cases[] = {
      {"the day's log file", "logs/0.log",
       "cannot be written (it is a FIFO, not a regular file); its lines are not kept."},
      {"another log file", "logs/3.log",
       "failed to zip log files with error: cannot read 3.log: it is a FIFO, not a regular file"},
      {"the archive", "log_files_archive.zip",
       "failed to zip log files with error: cannot create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents_ = test::freshDir(std::string("Documents-fifo-") + c.name);
    ASSERT_EQ(::mkdir(logs().c_str(), 0700), 0);
    // A FIFO with no reader. Opening it for writing would block, so the test only finishes if the
    // logger never waits on it.
    ASSERT_EQ(::mkfifo((documents_ + "/" + c.fifo).c_str(), 0600), 0);
    // An older day's file gives the records, the mail and the archive a readable file besides the
    // FIFO.
    test::writeFile(logFile(1), "[Plume-Logger] [INFO 2024-02-02 12:00:00] yesterday\n");
    test::StdoutCapture out;
    auto manager = makeManager();
    FileLogger sink(*manager);
    sink.log("one", Level::info);
    sink.log("two", Level::info);
    EXPECT_EQ(manager->logFilesRecords().empty(), false);
    MailData mail("subject", std::nullopt, "message", *manager);
    ASSERT_TRUE(mail.attachments.has_value());
    // Attachments are still built when archiving fails.
    EXPECT_FALSE(mail.attachments->empty());
    const bool archived = manager->archivedLogFilesUrl().has_value();
    const std::string text = out.text();
    EXPECT_NE(text.find(c.told), std::string::npos) << text;
    // The archive is all the logs or none.
    EXPECT_FALSE(archived);
    if (c.fifo == "logs/0.log") {
      // Told once, not for every line.
      EXPECT_EQ(text.find("Log file "), text.rfind("Log file ")) << text;
    } else {
      EXPECT_EQ(messagesIn(0), (std::vector<std::string>{"one", "two"}));
    }
    struct stat info {};
    // lstat so that the FIFO itself is checked, not something it points to; it must not be
    // replaced or removed.
    ASSERT_EQ(::lstat((documents_ + "/" + c.fifo).c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "left as it is";
  }
}

// The logs are the user's alone: no line goes into another user's file or folder (another user may
// make logs/ first in a documents folder others can write), nor through a link into the file it
// names, and no log read for a mail or the archive comes through a link. Told once; what is there
// is left as it was.
TEST_F(FileLoggerTest, LogsAreWrittenAndReadOnlyAsTheUsersOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  // A uid other than root's, used as "another user" for chown.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    // Puts it in place in the documents folder; `bashrc` is a file of the user's elsewhere.
    std::function<void(const std::string& documents, const std::string& bashrc)> make;
    const char* told;  // on standard output
    bool keptLines;    // the day's lines reach 0.log
  };
  // The path is created 0700 first, then given to its owner and then set to its final mode.
  const auto folder = [](const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto file = [](const std::string& path, uid_t owner, mode_t mode) {
    test::writeFile(path, "theirs\n");
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto link = [](const std::string& target, const std::string& path) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  };
  const std::vector<Case> cases{
      {"a link to ~/.bashrc as the day's file",
       [&](const std::string& d, const std::string& bashrc) {
         folder(d + "/logs", ::geteuid(), 0700);
         link(bashrc, d + "/logs/0.log");
       },
       "/logs/0.log cannot be written (it is a link, not a regular file); its lines are not kept.",
       false},
      {"another user's file as the day's file",
       [&](const std::string& d, const std::string&) {
         folder(d + "/logs", ::geteuid(), 0700);
         file(d + "/logs/0.log", kOther, 0666);
       },
       "/logs/0.log cannot be written (it belongs to another user); its lines are not kept.",
       false},
      {"another user's folder",
       [&](const std::string& d, const std::string&) {
         folder(d + "/logs", kOther, 0777);
         file(d + "/logs/0.log", kOther, 0666);
       },
       "/logs cannot be written (it belongs to another user); the logs are not kept.", false},
      {"a link to ~/.bashrc as an older day's file",
       [&](const std::string& d, const std::string& bashrc) {
         folder(d + "/logs", ::geteuid(), 0700);
         link(bashrc, d + "/logs/3.log");
       },
       "failed to zip log files with error: cannot read 3.log: it is a link, not a regular file",
       true},
      {"a link to ~/.bashrc as the archive",
       [&](const std::string& d, const std::string& bashrc) {
         link(bashrc, d + "/log_files_archive.zip");
       },
       "failed to zip log files with error: cannot create ", true},
      {"another user's archive",
       [&](const std::string& d, const std::string&) {
         file(d + "/log_files_archive.zip", kOther, 0666);
       },
       "log_files_archive.zip: it belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents_ = test::freshDir(std::string("Documents-owner-") + c.name);
    const std::string bashrc = test::freshDir("home") + "/.bashrc";
    test::writeFile(bashrc, "alias ll='ls -l'\n");
    ASSERT_EQ(::chmod(bashrc.c_str(), 0644), 0);
    c.make(documents_, bashrc);
    // lstat, not stat, so that for a link the link itself is recorded; its uid and mode are
    // compared after the run.
    struct stat before {};
    ::lstat(logFile(0).c_str(), &before);
    const std::string theirs = test::fileExists(logFile(0)) ? test::readFile(logFile(0)) : "";

    std::string text;
    std::vector<LogFileRecord> records;
    std::optional<MailData> mail;
    bool archived = false;
    {
      test::StdoutCapture out;
      auto manager = makeManager();
      FileLogger sink(*manager);
      sink.log("Using device Id 6f9619ff-8b86-d011-b42d-00cf4fc964ff", Level::info);
      sink.log("two", Level::info);
      records = manager->logFilesRecords();
      mail.emplace("subject", std::nullopt, "message", *manager);
      archived = manager->archivedLogFilesUrl().has_value();
      text = out.text();
    }

    EXPECT_NE(text.find(c.told), std::string::npos) << text;
    // First and last positions being equal means the warning was printed exactly once.
    EXPECT_EQ(text.find(c.told), text.rfind(c.told)) << "told once: " << text;
    EXPECT_FALSE(archived);
    // The linked ~/.bashrc keeps its content and its 0644 mode: nothing was written or chmod'ed
    // through a link.
    EXPECT_EQ(test::readFile(bashrc), "alias ll='ls -l'\n");
    EXPECT_EQ(modeOf(bashrc), 0644);
    if (c.keptLines) {
      EXPECT_EQ(messagesIn(0).size(), 2u);
    } else {
      // What was there is as it was: no line, and neither its owner nor its mode changed.
      struct stat after {};
      EXPECT_EQ(::lstat(logFile(0).c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
      if (S_ISREG(after.st_mode)) {
        EXPECT_EQ(test::readFile(logFile(0)), theirs);
      }
      // When the day's file is refused, no record is offered either.
      EXPECT_TRUE(records.empty());
    }
    for (const auto& record : records) {
      // Neither records nor mail attachments may carry text read through a link or from another
      // user's file.
      EXPECT_EQ(record.body.find("alias"), std::string::npos);
    }
    if (mail->attachments) {
      for (const auto& attachment : *mail->attachments) {
        EXPECT_EQ(attachment.data.find("alias"), std::string::npos) << attachment.fileName;
        EXPECT_EQ(attachment.data.find("theirs"), std::string::npos) << attachment.fileName;
      }
    }
  }
}

TEST_F(FileLoggerTest, WithoutADocumentsFolderNothingIsPrintedAndLinesAreDropped) {
  test::StdoutCapture out;
  auto now = now_;
  // An empty string rather than nullopt: no folder is resolved, nothing is printed and every line
  // is dropped.
  FileLoggerManager manager(
      FileLoggerManager::Options{std::string(), [now] { return now->load(); }});
  FileLogger sink(manager);
  sink.log("lost", Level::info);
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(manager.logFilesUrls().has_value());
  EXPECT_TRUE(sink.logFilesRecords().empty());
  // The count is still stored in the settings even though no log folder is in use.
  sink.setNumOfLogFiles(2);  // still stored
  EXPECT_EQ(store().value("numOfLogFiles").toLongLong(), 2);
}

// A log folder that lines cannot go into is said on the folder's line, as this user meets it, not
// named as if the logs were kept there; its lines are dropped.
TEST_F(FileLoggerTest, ALogFolderThatCannotBeWrittenIsSaidOnItsLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  test::FileModesApply modes;
  // The permission-denied cases depend on file modes taking effect for this thread even under
  // root; without that the test is skipped.
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  struct Case {
    const char* name;
    std::function<void(const std::string& documents)> make;  // the documents folder is there
    std::string documentsBelow;  // the documents folder used, below the one made
    const char* why;             // none: the logs are kept
  };
  const auto folder = [](const std::string& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::vector<Case> cases{
      {"a folder of this user's", [&](const std::string& d) { folder(d + "/logs", 0700, 0); }, "",
       nullptr},
      {"a link to a folder that is not there",
       [](const std::string& d) {
         ASSERT_EQ(::symlink((d + "/unmounted/logs").c_str(), (d + "/logs").c_str()), 0);
       },
       "", "a symbolic link whose target is missing"},
      {"another user's folder", [&](const std::string& d) { folder(d + "/logs", 0755, 65534); }, "",
       "Permission denied"},
      {"a read-only folder", [&](const std::string& d) { folder(d + "/logs", 0500, 0); }, "",
       "Permission denied"},
      {"documents below a file", [](const std::string& d) { test::writeFile(d + "/a-file", ""); },
       "/a-file/Documents", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents_ = test::freshDir(std::string("Documents-") + c.name);
    c.make(documents_);
    const std::string documents = documents_ + c.documentsBelow;
    std::unique_ptr<FileLoggerManager> manager;
    std::string printed;
    {
      test::StdoutCapture out;
      auto now = now_;
      manager = std::make_unique<FileLoggerManager>(
          FileLoggerManager::Options{documents, [now] { return now->load(); }});
      printed = out.text();
    }
    FileLogger sink(*manager);
    sink.log("Using device Id 6f9619ff-8b86-d011-b42d-00cf4fc964ff", Level::info);
    const std::string url =
        QUrl::fromLocalFile(QString::fromStdString(documents + "/logs")).toString().toStdString();
    if (c.why) {
      // The reason follows the folder URL on the same line, and nothing says the logs are kept
      // there.
      EXPECT_EQ(printed, "File log directory: " + url + " cannot be written (" + c.why +
                             "); the logs are not kept.\n");
      EXPECT_TRUE(sink.logFilesRecords().empty());
    } else {
      EXPECT_EQ(printed, "File log directory: " + url + ".\n");
      // One record: 0.log, holding the single line logged.
      EXPECT_EQ(sink.logFilesRecords().size(), 1u);
    }
  }
}

// The archive an earlier release left is narrowed where it is a file of its own; a link in its
// place is not followed, and none is made where none is.
TEST_F(FileLoggerTest, TheOldArchivesNarrowingFollowsNoLinkAndMakesNoFile) {
  struct Case {
    const char* name;
    const char* linkTo;  // the archive is a link to this name beside it; none: no archive
    int fileMode;        // the mode of a file made there; -1: none
    int folderMode;      // the mode of a folder made there; -1: none
  };
  const Case cases[] = {{"none there", nullptr, -1, -1},
                        {"a link to a file others can read", "elsewhere.zip", 0644, -1},
                        {"a link to a folder", "folder", -1, 0755},
                        {"a dangling link", "gone.zip", -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    documents_ = test::freshDir(std::string("Documents-") + c.name);
    const std::string archive = documents_ + "/log_files_archive.zip";
    // The link target is relative ("elsewhere.zip"), so it resolves beside the archive in the
    // documents folder.
    const std::string target = documents_ + "/" + (c.linkTo ? c.linkTo : "");
    if (c.linkTo) {
      ASSERT_EQ(::symlink(c.linkTo, archive.c_str()), 0);
    }
    if (c.fileMode >= 0) test::writeFile(target, "PK");
    if (c.folderMode >= 0) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
    }
    // Only one of the two modes is set in a case and the other is -1, so max picks the one in use,
    // or -1 when neither is.
    const int mode = std::max(c.fileMode, c.folderMode);
    if (mode >= 0) {
      ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(mode)), 0);
    }
    auto manager = makeManager();
    struct stat info {};
    if (!c.linkTo) {
      EXPECT_NE(::lstat(archive.c_str(), &info), 0) << "no archive made";
      continue;
    }
    ASSERT_EQ(::lstat(archive.c_str(), &info), 0);
    // The archive is still a link and its target keeps its mode: 0644 is not narrowed to 0600
    // through the link.
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(modeOf(target), mode) << "the target as it was";
  }
}

TEST_F(FileLoggerTest, StoredValuesOfAnotherKindOrACountBelowOneAreMended) {
  struct Case {
    QVariant count;
    qlonglong expected;
  };
  // "abc" and the non-integral 2.5 fall back to the default of 4; 0 and -3 are raised to 1; 6.0 is
  // taken as 6.
  const std::vector<Case> cases{{QVariant("abc"), 4}, {QVariant(0), 1},   {QVariant(-3), 1},
                                {QVariant(3), 3},     {QVariant(6.0), 6}, {QVariant(2.5), 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count.toString().toStdString());
    SetUp();
    QSettings settings = store();
    settings.setValue("numOfLogFiles", c.count);
    settings.setValue("currentLogFileNumber", "not a number");
    settings.setValue("dateOfLastLog", "yesterday");
    settings.sync();
    auto manager = makeManager();
    EXPECT_EQ(manager->numOfLogFiles(), c.expected);
    EXPECT_EQ(store().value("numOfLogFiles").toLongLong(), c.expected);
    // A number and a date of the wrong kind are replaced by 0 and by today.
    EXPECT_EQ(manager->currentLogFileNumber(), 0);
    EXPECT_EQ(store().value("currentLogFileNumber").toLongLong(), 0);
    EXPECT_EQ(store().value("dateOfLastLog").toDateTime().toLocalTime().date(), QDate(2024, 2, 3));
    // A day later the rotation still works with the mended count.
    now_->store(noonOf(2024, 2, 4));
    FileLogger(*manager).log("next day", Level::info);
    // One day later the number steps once modulo the mended count: 1 for counts above one, 0 for a
    // count of one.
    EXPECT_EQ(manager->currentLogFileNumber(), 1 % c.expected);
  }
}

TEST_F(FileLoggerTest, AssignedCountBelowOneIsHeldAtOne) {
  auto manager = makeManager();
  FileLogger sink(*manager);
  sink.setNumOfLogFiles(0);
  EXPECT_EQ(manager->numOfLogFiles(), 1);
  now_->store(noonOf(2024, 2, 4));
  sink.log("x", Level::info);
  // With the count held at 1, the next day wraps to 0.log and empties it, so only "x" remains.
  EXPECT_EQ(messagesIn(0), std::vector<std::string>{"x"});
}

TEST_F(FileLoggerTest, LinesFromSeveralThreadsStayWhole) {
  auto manager = makeManager();
  FileLogger sink(*manager);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 500; ++i)
        sink.log(std::to_string(t) + ":" + std::to_string(i), Level::info);
    });
  }
  for (auto& t : threads) t.join();
  const auto messages = messagesIn(0);
  // 4 threads times 500 lines gives 2000: no line is lost or split in two.
  ASSERT_EQ(messages.size(), 2000u);
  std::map<int, int> next;
  for (const auto& m : messages) {
    // Each message is "t:i"; t is a single digit, so the index starts at position 2. next[t]
    // tracks the index each thread should reach next.
    const int t = std::stoi(m.substr(0, 1));
    EXPECT_EQ(std::stoi(m.substr(2)), next[t]++) << "each thread's lines keep their order";
  }
}

}  // namespace
}  // namespace kestro
