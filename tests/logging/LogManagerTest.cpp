/*
 * Tests how LogManager hands messages to its registered sinks. It covers the order of messages
 * across sinks and across threads, each sink's level list, the refusal of a second sink of a
 * registered type, lookup and removal by type, the two synchronous concurrency modes, log-file
 * removal, and how the global log() call composes and escapes its text. Each fixture test gets its
 * own manager from LogManager::create(). The GlobalLogCallTest cases use LogManager::shared() and
 * remove their sink at the end, so a later case can register a sink of the same type again. In the
 * default mode, messages reach the sinks on another thread, so each test calls drain() before it
 * reads what the sinks recorded.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "LoggingTestSupport.h"
#include "logging/ConsoleLogger.h"
#include "logging/FileLogger.h"
#include "logging/FileLoggerManager.h"
#include "logging/LogManager.h"

namespace kestro {
namespace {

using test::RecordingSink;

// OtherSink is a separate type, so it can be registered next to a RecordingSink; the manager
// refuses a second sink of a type it already holds.
class OtherSink : public RecordingSink {
public:
  using RecordingSink::RecordingSink;
};

class LogManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    manager_ = LogManager::create();
    // Each test starts from a fresh manager with no application callback logger set.
    manager_->setApplicationCallbackLogger(std::nullopt);
  }
  std::shared_ptr<LogManager> manager_;
};

TEST_F(LogManagerTest, EachMessageGoesToTheSinksInRegistrationOrderOnTheLoggingThread) {
  std::vector<std::string> journal;
  std::mutex journalMutex;
  auto file = std::make_shared<RecordingSink>();
  auto console = std::make_shared<OtherSink>();
  // Both sinks append to one journal under one mutex, each entry prefixed with the sink's name
  // (for example "file:m0"), so the journal shows which sink was called first for each message.
  for (auto [sink, name] :
       {std::pair<RecordingSink*, const char*>{file.get(), "file"}, {console.get(), "console"}}) {
    sink->journal = &journal;
    sink->journalMutex = &journalMutex;
    sink->name = name;
  }
  EXPECT_TRUE(manager_->add(file));
  EXPECT_TRUE(manager_->add(console));
  // Accepting a sink calls its configure() once.
  EXPECT_EQ(file->configured, 1);
  for (int i = 0; i < 100; ++i) manager_->log("m" + std::to_string(i), Level::info);
  // drain() waits until every queued message has been delivered; without it the journal could
  // still be partial.
  manager_->drain();

  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    expected.push_back("file:m" + std::to_string(i));
    expected.push_back("console:m" + std::to_string(i));
  }
  // The expected journal alternates file and console for each message, so each message reaches
  // every sink before the next message starts.
  EXPECT_EQ(journal, expected);
  const auto entries = file->entries();
  // Delivery never runs on the calling thread, and every message of a sink comes from the same
  // logging thread.
  EXPECT_NE(entries.front().thread, std::this_thread::get_id());
  for (const auto& e : entries) EXPECT_EQ(e.thread, entries.front().thread);
}

TEST_F(LogManagerTest, MessagesFromSeveralThreadsKeepEachThreadsOrderInEverySink) {
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<OtherSink>();
  manager_->add(a);
  manager_->add(b);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 1000; ++i) {
        manager_->log(std::to_string(t) + ":" + std::to_string(i), Level::info);
      }
    });
  }
  for (auto& t : threads) t.join();
  manager_->drain();
  const auto seen = a->messages();
  // Four threads of 1000 messages give 4000, and both sinks must see the same single order.
  EXPECT_EQ(seen, b->messages()) << "both sinks see one order";
  ASSERT_EQ(seen.size(), 4000u);
  std::map<int, int> next;
  // Each message is "t:i" with a one-digit thread number, so substr(0, 1) is the thread and
  // substr(2) the index. next[t] must grow by one each time: "3:17" must come after "3:16", while
  // the threads may interleave freely.
  for (const auto& m : seen) {
    const int t = std::stoi(m.substr(0, 1));
    EXPECT_EQ(std::stoi(m.substr(2)), next[t]++);
  }
}

TEST_F(LogManagerTest, SinksReceiveOnlyTheLevelsTheyList) {
  // errors only takes error and warn; an empty level list is still accepted (see add(none)) but
  // receives nothing.
  auto errors = std::make_shared<RecordingSink>(std::vector<Level>{Level::error, Level::warn});
  auto none = std::make_shared<OtherSink>(std::vector<Level>{});
  manager_->add(errors);
  EXPECT_TRUE(manager_->add(none));
  struct Case {
    Level level;
    bool reaches;
  };
  const std::vector<Case> cases{{Level::error, true},    {Level::warn, true},
                                {Level::info, false},    {Level::debug, false},
                                {Level::verbose, false}, {Level::system, false},
                                {Level::process, false}};
  // Each message is its level's text, so the expected list can be built from the same levelText
  // values.
  for (const auto& c : cases) manager_->log(std::string(levelText(c.level)), c.level);
  manager_->drain();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.reaches) expected.emplace_back(levelText(c.level));
  }
  EXPECT_EQ(errors->messages(), expected);
  EXPECT_TRUE(none->entries().empty());
}

TEST_F(LogManagerTest, ASecondSinkOfARegisteredTypeIsRefusedWithAnError) {
  auto first = std::make_shared<RecordingSink>(std::vector<Level>{Level::error});
  ASSERT_TRUE(manager_->add(first));
  auto second = std::make_shared<RecordingSink>(std::vector<Level>{Level::error});
  // The second plain RecordingSink is refused. add<RecordingSink>(derived) then checks the
  // OtherSink against the RecordingSink type and is refused as well.
  EXPECT_FALSE(manager_->add(second));
  // A derived instance matches its base type as well.
  auto derived = std::make_shared<OtherSink>(std::vector<Level>{Level::error});
  EXPECT_FALSE(manager_->add<RecordingSink>(derived));
  // Refused sinks are never configured and never listed.
  EXPECT_EQ(second->configured, 0);
  EXPECT_EQ(derived->configured, 0);
  EXPECT_EQ(manager_->loggers().size(), 1u);
  manager_->drain();
  const std::string error =
      "LogManager.cpp - add(_:) - line 78: LogManager does not support having multiple logger "
      "of the same type, such as two instances of FileLogger.";
  // Each refusal logs this error at error level to the sinks already registered. first takes
  // errors, so it holds two copies, one per refusal, in the composed "file - function - line n:
  // text" form.
  EXPECT_EQ(first->messages(), (std::vector<std::string>{error, error}));
  EXPECT_EQ(first->entries().front().level, Level::error);

  // A registered base is no instance of the derived type.
  EXPECT_TRUE(manager_->add(derived));
}

TEST_F(LogManagerTest, RemoveAndLookUpByType) {
  // An empty documents path is enough to build a FileLogger for the type lookups.
  FileLoggerManager files(FileLoggerManager::Options{std::string(), {}});
  auto file = std::make_shared<FileLogger>(files);
  auto console = std::make_shared<ConsoleLogger>();
  auto recording = std::make_shared<RecordingSink>();
  manager_->add(file);
  manager_->add(console);
  manager_->add(recording);
  EXPECT_EQ(manager_->logger<ConsoleLogger>(), console);
  // logger<Logging>() returns the first registered sink that is a Logging, here file because it
  // was added first.
  EXPECT_EQ(manager_->logger<Logging>(), file);
  EXPECT_EQ(manager_->logger<OtherSink>(), nullptr);

  // This FileLogger was never added, yet removing it takes out the registered file logger, so
  // removal goes by type rather than by instance. The two sinks left keep their order.
  FileLogger unregistered(file->fileLoggerManager());
  manager_->remove(unregistered);
  const auto left = manager_->loggers();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], console);
  EXPECT_EQ(left[1], recording);
  EXPECT_EQ(manager_->logger<FileLogger>(), nullptr);

  manager_->removeAllLoggers();
  EXPECT_TRUE(manager_->loggers().empty());
}

TEST_F(LogManagerTest, SyncSerialReturnsAfterEverySinkHasWritten) {
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<OtherSink>();
  manager_->add(a);
  manager_->add(b);
  // In syncSerial, log() returns only after every sink has written, so the counts are checked
  // right after each call.
  manager_->setLoggingConcurrencyMode(LoggingConcurrencyMode::syncSerial);
  for (int i = 0; i < 50; ++i) {
    manager_->log("x", Level::info);
    ASSERT_EQ(a->entries().size(), static_cast<std::size_t>(i + 1));
    ASSERT_EQ(b->entries().size(), static_cast<std::size_t>(i + 1));
  }
}

TEST_F(LogManagerTest, SyncConcurrentHandsEverySinkEachMessageOnce) {
  auto a = std::make_shared<RecordingSink>();
  auto b = std::make_shared<OtherSink>();
  manager_->add(a);
  manager_->add(b);
  // In syncConcurrent, log() may return before the sinks have written, so the test waits. Sinks
  // may see different orders, so the lists are compared sorted, and a set of 200 shows nothing was
  // lost or doubled.
  manager_->setLoggingConcurrencyMode(LoggingConcurrencyMode::syncConcurrent);
  for (int i = 0; i < 200; ++i) manager_->log(std::to_string(i), Level::info);
  ASSERT_TRUE(
      test::waitUntil([&] { return a->entries().size() == 200 && b->entries().size() == 200; }));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(a->messages()), sorted(b->messages()));
  const auto seen = a->messages();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 200u);
}

TEST_F(LogManagerTest, RemoveLogFilesEmptiesTheLogFolderOnTheLoggingQueue) {
  // Clears the persisted settings so the file logger starts from a known state.
  QSettings(QSettings::IniFormat, QSettings::UserScope, "kestro", "kestro").clear();
  const std::string documents = test::freshDir("Documents");
  FileLoggerManager files(FileLoggerManager::Options{documents, {}});
  auto file = std::make_shared<FileLogger>(files);
  manager_->add(file);
  manager_->log("before", Level::info);
  // 3.log is written straight to disk while "before" may still be queued. removeLogFiles() is
  // queued behind "before", so both files go, and "after", queued later, is the only record left.
  test::writeFile(documents + "/logs/3.log", "old\n");
  manager_->removeLogFiles();
  manager_->log("after", Level::info);
  manager_->drain();
  // One record whose body is "after\n": the file logger ends each message with a newline.
  EXPECT_EQ(file->logFilesRecords().size(), 1u);
  EXPECT_EQ(file->logFilesRecords().front().body, "after\n");
  EXPECT_FALSE(test::fileExists(documents + "/logs/3.log"));
  // file was built from the local files, which is destroyed before the fixture's manager, so the
  // sinks are dropped here.
  manager_->removeAllLoggers();
}

// composeLogText keeps only the last path component and its extension. An empty file name leaves
// the text starting with " - ".
TEST(GlobalLogCallTest, ComposesLastPathComponentFunctionLineAndMessage) {
  struct Case {
    std::string file;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Widget", "Widget - run() - line 7: x"},
      {"/src/ui/Widget", "Widget - run() - line 7: x"},
      {"/src/ui/Widget.cpp", "Widget.cpp - run() - line 7: x"},
      {"", " - run() - line 7: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(composeLogText("x", c.file, "run()", 7), c.expected);
}

// Quoted text cannot start a line of its own: control characters become escapes and backslashes
// are doubled, so that no quoted text reads as an escape; other text (UTF-8 or not) stays as it is.
TEST(GlobalLogCallTest, ControlCharactersAreEscaped) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"plain text, \\ and \xC3\xA9", "plain text, \\\\ and \xC3\xA9"},
      // A backslash and an n, then a line break: two texts that must not read alike.
      {"a\\nb", "a\\\\nb"},
      {"a\nb", "a\\nb"},
      {"\\\n\xE2\x80\xA8", "\\\\\\n\\u2028"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0bell\a", 9), "nul\\x00bell\\x07"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xC2\x85line, \xC2\xA0 stays", "next\\u0085line, \xC2\xA0 stays"},
      {"cut \xC2", "cut \xC2"},
      // Line and paragraph separators; their neighbours stay.
      {"one\xE2\x80\xA8two\xE2\x80\xA9three", "one\\u2028two\\u2029three"},
      {"\xE2\x80\xA7 \xE2\x80\xAA \xE2\x80\xA0 stay",
       "\xE2\x80\xA7 \xE2\x80\xAA \xE2\x80\xA0 stay"},
      {"cut \xE2\x80", "cut \xE2\x80"},
  };
  // Each case is checked twice. The second overload also fills from with, for each output byte,
  // the index of the input byte it came from, so from must match the output's length, stay inside
  // the input and never go backwards.
  for (const auto& c : cases) {
    EXPECT_EQ(escapedLogText(c.text), c.expected) << c.text;
    // The same text, with where each written byte comes from.
    std::vector<std::size_t> from;
    EXPECT_EQ(escapedLogText(c.text, from), c.expected) << c.text;
    ASSERT_EQ(from.size(), c.expected.size()) << c.text;
    for (std::size_t i = 0; i < from.size(); ++i) {
      ASSERT_LT(from[i], c.text.size()) << c.text;
      if (i > 0) {
        ASSERT_LE(from[i - 1], from[i]) << c.text;
      }
    }
  }
  // A TAB is written as two bytes, both from the TAB.
  std::vector<std::size_t> from;
  EXPECT_EQ(escapedLogText("a\tb", from), "a\\tb");
  // 'a' comes from 0, the backslash and 't' both come from the TAB at 1, and 'b' comes from 2.
  EXPECT_EQ(from, (std::vector<std::size_t>{0, 1, 1, 2}));

  auto sink = std::make_shared<OtherSink>(std::vector<Level>{Level::warn});
  LogManager::shared().setApplicationCallbackLogger(std::nullopt);
  ASSERT_TRUE(LogManager::shared().add(sink));
  // The line break inside the message is escaped before it reaches the sink, so the text after it
  // stays part of this message and never starts a line of its own.
  log("host a\n[Plume-Logger] [ERROR x] forged", Level::warn, "TessilInfo", "populate()", 9);
  LogManager::shared().drain();
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"TessilInfo - populate() - line 9: host "
                                                       "a\\n[Plume-Logger] [ERROR x] forged"});
  // Removing the sink keeps the shared manager free of OtherSink, so the next test can add one
  // again.
  LogManager::shared().remove(*sink);
}

TEST(GlobalLogCallTest, ReachesTheSharedManager) {
  auto sink = std::make_shared<OtherSink>(std::vector<Level>{Level::verbose});
  LogManager::shared().setApplicationCallbackLogger(std::nullopt);
  ASSERT_TRUE(LogManager::shared().add(sink));
  // The global call shortens the path to its last component, as in the composeLogText cases.
  log("x", Level::verbose, "/a/NetworkData", "populate()", 204);
  LogManager::shared().drain();
  EXPECT_EQ(sink->messages(), std::vector<std::string>{"NetworkData - populate() - line 204: x"});
  LogManager::shared().remove(*sink);
}

}  // namespace
}  // namespace kestro
