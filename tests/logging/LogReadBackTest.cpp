/*
 * Tests reading logs back: splitting text at the record marker, the order in which records come
 * from the numbered log files, the handling of bytes that are not UTF-8, the zip archive of the
 * log folder, and mail attachments. The fixture removes the three persisted settings keys and
 * gives each test a fresh documents folder. It also feeds the manager a clock read from now_, so
 * writeThreeDays can move the date and make the manager advance to the next numbered file.
 * Archives are checked by outside tools, a Python interpreter and unzip, rather than by the code
 * that wrote them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <atomic>
#include <map>
#include <memory>

#include "LoggingTestSupport.h"
#include "logging/FileLogger.h"
#include "logging/FileLoggerManager.h"
#include "logging/LogFileRecord.h"
#include "logging/MailData.h"

namespace kestro {
namespace {

TEST(LogFileRecordTest, SplitsAtEveryMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<LogFileRecord> records;
  };
  // The cases fix exact header and body boundaries, including inputs with no closing bracket or an
  // empty piece. A marker inside a message starts a new record, and text before the first marker
  // is dropped. The last two cases show that positions are counted in characters, so a multi-byte
  // or combined character counts as one.
  const std::vector<Case> cases{
      {"two lines",
       "[Plume-Logger] [INFO 2024-02-03 09:05:07] a\n[Plume-Logger] [WARNING 2024-02-03 "
       "09:05:08] b\n",
       {{"[INFO 2024-02-03 09:05:07]", "a\n"}, {"[WARNING 2024-02-03 09:05:08]", "b\n"}}},
      {"text before the first marker",
       "junk\n[Plume-Logger] [INFO 2024-02-03 09:05:07] a\n",
       {{"[INFO 2024-02-03 09:05:07]", "a\n"}}},
      {"multi-line message", "[Plume-Logger] [DEBUG t] one\ntwo\n", {{"[DEBUG t]", "one\ntwo\n"}}},
      {"no bracket", "[Plume-Logger] abc", {{"abc]", ""}}},
      {"empty piece", "[Plume-Logger]", {{"]", ""}}},
      {"bracket first", "[Plume-Logger]]x", {{"]", ""}}},
      {"bracket second", "[Plume-Logger] ]xy", {{"]", "y"}}},
      {"bracket at the end", "[Plume-Logger] [A]", {{"[A]", ""}}},
      {"marker inside a message",
       "[Plume-Logger] [INFO t] say [Plume-Logger] [x] y\n",
       {{"[INFO t]", "say "}, {"[x]", "y\n"}}},
      {"no marker", "plain text\n", {}},
      {"characters, not bytes",
       "[Plume-Logger] \xC3\xA9[\xE2\x82\xAC] \xF0\x9F\x98\x80\n",
       {{"\xC3\xA9[\xE2\x82\xAC]", "\xF0\x9F\x98\x80\n"}}},
      {"a combined character is one", "[Plume-Logger]e\xCC\x81[x] y", {{"[x]", "y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(logFileRecords(c.text), c.records) << c.name;
}

class LogReadBackTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Removes the stored current file number, last log date and file count, so each test starts
    // without them.
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, "kestro", "kestro");
    settings.remove("currentLogFileNumber");
    settings.remove("dateOfLastLog");
    settings.remove("numOfLogFiles");
    documents_ = test::freshDir("Documents");
    manager_ = std::make_unique<FileLoggerManager>(FileLoggerManager::Options{documents_, {}});
    // The manager reads time only through this clock, so a test moves days by changing now_.
    manager_->setClock([this] { return now_.load(); });
  }

  std::string logs() const { return documents_ + "/logs"; }

  // Three files: today's is 2 of four, so the read order is 2, 3, 0, 1.
  void writeThreeDays() {
    manager_->setNumOfLogFiles(4);
    FileLogger sink(*manager_);
    // Two days back, with file 0 current. Each day step makes the manager move to the next number,
    // so the three messages land in 0, 1 and 2.
    now_ = Clock::now() - std::chrono::days(2);
    manager_->setCurrentLogFileNumber(0);
    manager_->setDateOfLastLog(now_.load());
    sink.log("day one", Level::info);
    now_ = now_.load() + std::chrono::days(1);
    sink.log("day two", Level::info);
    now_ = now_.load() + std::chrono::days(1);
    sink.log("day three", Level::warn);
    ASSERT_EQ(manager_->currentLogFileNumber(), 2);
  }

  std::string documents_;
  std::atomic<Clock::time_point> now_{Clock::now()};
  std::unique_ptr<FileLoggerManager> manager_;
};

TEST_F(LogReadBackTest, RecordsComeTodayFirstThenTheOlderDaysFromTheOldest) {
  writeThreeDays();
  // 3.log stands for an older file from the previous round of four. notes.log has no number and is
  // left out of the records: today's file comes first, then 3, 0, 1.
  test::writeFile(logs() + "/3.log", "[Plume-Logger] [INFO x] oldest\n");
  test::writeFile(logs() + "/notes.log", "[Plume-Logger] [INFO x] by hand\n");
  std::vector<std::string> bodies;
  for (const auto& record : FileLogger(*manager_).logFilesRecords()) bodies.push_back(record.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"day three\n", "oldest\n", "day one\n", "day two\n"}));
}

TEST_F(LogReadBackTest, FilesThatAreNotUtf8GiveNothing) {
  writeThreeDays();
  // One bad sequence in 0.log drops that whole file from the read-back, not just its record.
  test::writeFile(logs() + "/0.log", "[Plume-Logger] [INFO x] bad \xFF\xFE\n");
  std::vector<std::string> bodies;
  for (const auto& record : manager_->logFilesRecords()) bodies.push_back(record.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"day three\n", "day two\n"}));
}

TEST_F(LogReadBackTest, AMessageThatIsNotUtf8KeepsTheFileReadable) {
  FileLogger sink(*manager_);
  sink.log("before", Level::info);
  // Each invalid byte is written as a replacement character (two here), so the file stays valid
  // UTF-8 and its other records still read back.
  sink.log("ssid \xFF\xFEx \xC3\xA9", Level::info);
  sink.log("after", Level::info);
  std::vector<std::string> bodies;
  for (const auto& record : manager_->logFilesRecords()) bodies.push_back(record.body);
  EXPECT_EQ(bodies,
            (std::vector<std::string>{"before\n", "ssid \uFFFD\uFFFDx \u00E9\n", "after\n"}));
}

// The archive as an independent reader lists it: names and contents.
std::map<std::string, std::string> readZip(const std::string& path) {
  // Runs Python to check the archive's integrity and that every entry is deflated, then prints
  // each name with its content as JSON. Contents are decoded as text, so a binary entry would
  // fail.
  QProcess python;
  // The system's interpreter starts faster than a shim.
  const QString interpreter = test::fileExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  python.start(interpreter,
               {"-c",
                "import sys, zipfile, json\n"
                "z = zipfile.ZipFile(sys.argv[1])\n"
                "assert z.testzip() is None\n"
                "assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())\n"
                "print(json.dumps({i.filename: z.read(i).decode() for i in z.infolist()}))\n",
                QString::fromStdString(path)});
  // A timeout or a bad exit is recorded but not fatal; the JSON on stdout is still parsed.
  EXPECT_TRUE(python.waitForFinished(30000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  std::map<std::string, std::string> entries;
  const auto json = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
  for (auto it = json.begin(); it != json.end(); ++it) {
    entries[it.key().toStdString()] = it.value().toString().toStdString();
  }
  return entries;
}

TEST_F(LogReadBackTest, ArchiveHoldsEveryLogFileAndIsReplacedEachTime) {
  writeThreeDays();
  FileLogger sink(*manager_);
  // The archive sits at the top of the documents folder, outside the logs folder.
  const auto url = sink.archivedLogFilesUrl();
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, documents_ + "/log_files_archive.zip");
  auto entries = readZip(*url);
  ASSERT_EQ(entries.size(), 3u);
  for (const char* name : {"0.log", "1.log", "2.log"}) {
    EXPECT_EQ(entries[name], test::readFile(logs() + "/" + name)) << name;
  }

  // unzip lists exactly the three names as well.
  QProcess unzip;
  unzip.start("unzip", {"-Z1", QString::fromStdString(*url)});
  ASSERT_TRUE(unzip.waitForFinished(30000));
  QStringList names = QString(unzip.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  names.sort();
  EXPECT_EQ(names, (QStringList{"0.log", "1.log", "2.log"}));

  // notes.log is added after the first archive. Asking for the size rebuilds the archive: the size
  // matches the new file, and the archive now holds four entries, so it takes every file in the
  // folder, numbered or not.
  test::writeFile(logs() + "/notes.log", "by hand\n");
  const auto size = sink.archivedLogFilesSize();
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, static_cast<std::int64_t>(test::readFile(*url).size()));
  entries = readZip(*url);
  EXPECT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["notes.log"], "by hand\n");
}

TEST_F(LogReadBackTest, NoLogFilesGivesNoArchive) {
  // With no log files, each of the two calls prints the same line once and no archive is created.
  test::StdoutCapture out;
  FileLogger sink(*manager_);
  EXPECT_FALSE(sink.archivedLogFilesUrl().has_value());
  EXPECT_FALSE(sink.archivedLogFilesSize().has_value());
  EXPECT_EQ(out.text(),
            "archivedLogFilesUrl - no log files.\narchivedLogFilesUrl - no log files.\n");
  EXPECT_FALSE(test::fileExists(documents_ + "/log_files_archive.zip"));
}

TEST_F(LogReadBackTest, AFailingPackerPrintsTheErrorAndLeavesNoArchive) {
  writeThreeDays();
  // A folder in the archive's place cannot be replaced by a file.
  QDir().mkpath(QString::fromStdString(documents_ + "/log_files_archive.zip"));
  test::StdoutCapture out;
  EXPECT_FALSE(manager_->archivedLogFilesUrl().has_value());
  const std::string text = out.text();
  // rfind(..., 0) == 0 checks that the text starts with this prefix; the error text in between is
  // not fixed.
  EXPECT_EQ(text.rfind("archivedLogFilesUrl - failed to zip log files with error: ", 0), 0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), ".\n");
}

TEST_F(LogReadBackTest, MailDataAttachesEveryReadableLogFileAsPlainText) {
  writeThreeDays();
  test::writeFile(logs() + "/notes.log", "by hand\n");
  test::writeFile(logs() + "/1.log", "bad \xFF\n");
  // Attachments come from every readable file in the logs folder: notes.log is included, and
  // 1.log, made invalid, is left out. Each attachment holds the data, the type text/plain and the
  // file name.
  const MailData mail("Logs", std::nullopt, "See attached.", *manager_);
  EXPECT_EQ(mail.subject, "Logs");
  EXPECT_FALSE(mail.recipients.has_value());
  EXPECT_EQ(mail.message, "See attached.");
  ASSERT_TRUE(mail.attachments.has_value());
  std::map<std::string, AttachmentData> byName;
  for (const auto& a : *mail.attachments) byName[a.fileName] = a;
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName.count("1.log"), 0u);
  EXPECT_EQ(byName["notes.log"], (AttachmentData{"by hand\n", "text/plain", "notes.log"}));
  EXPECT_EQ(byName["2.log"].data, test::readFile(logs() + "/2.log"));
}

TEST(MailDataTest, WithoutALogFolderTheAttachmentsAreAbsent) {
  // An empty documents path gives no attachments at all (nullopt), not an empty list.
  FileLoggerManager manager(FileLoggerManager::Options{std::string(), {}});
  const MailData mail("s", std::vector<std::string>{"a@example.org"}, "m", manager);
  EXPECT_FALSE(mail.attachments.has_value());
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"a@example.org"});
}

}  // namespace
}  // namespace kestro
