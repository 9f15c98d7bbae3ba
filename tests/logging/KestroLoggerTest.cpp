#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QUrl>
#include <algorithm>
#include <regex>
#include <sstream>

#include "LoggingTestSupport.h"
#include "logging/ConsoleLogger.h"
#include "logging/FileLogger.h"
#include "logging/KestroLogger.h"
#include "logging/LogManager.h"
#include "records/Defaults.h"

namespace kestro {
namespace {

// The levels the facade gives both sinks at creation; system and process are not among them, which
// is why calls at those levels below leave no record.
const std::vector<Level> kSystemLevels{Level::verbose, Level::info, Level::debug, Level::warn,
                                       Level::error};

// Copies the body of each record the shared file sink holds, in its order; earlier tests leave
// their records behind, so callers look only at the tail.
std::vector<std::string> fileBodies() {
  std::vector<std::string> bodies;
  for (const auto& r : KestroLogger::shared().fileLogger().logFilesRecords()) {
    bodies.push_back(r.body);
  }
  return bodies;
}

// Declared first: in a run of the whole file this test creates the facade.
TEST(KestroLoggerTest, CreationWiresFileAndConsoleSinksAndPrintsTheFolderWhileOff) {
  // Capture starts before the first shared() call, so the folder line printed on creation is
  // caught.
  test::StdoutCapture out;
  KestroLogger& logger = KestroLogger::shared();
  // A second call must print nothing more: the expected output holds exactly one line.
  KestroLogger::shared();
  const QString logs =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/logs";
  EXPECT_EQ(out.text(),
            "File log directory: " + QUrl::fromLocalFile(logs).toString().toStdString() + ".\n");
  // The documents location is expected to lie under the test support's temporary home, keeping log
  // files out of the real one.
  EXPECT_EQ(logs.toStdString(), test::tempHome() + "/Documents/logs");
  EXPECT_FALSE(logger.enabled());
  EXPECT_EQ(&logger, &KestroLogger::shared());

  const auto sinks = logger.logMgr().loggers();
  // Order matters: the file sink comes first and the console sink second.
  ASSERT_EQ(sinks.size(), 2u);
  EXPECT_EQ(sinks[0].get(), &logger.fileLogger());
  EXPECT_EQ(sinks[1].get(), &logger.consoleLogger());
  EXPECT_EQ(logger.fileLogger().levels(), kSystemLevels);
  EXPECT_EQ(logger.consoleLogger().levels(), kSystemLevels);
  EXPECT_EQ(logger.fileLogger().numOfLogFiles(), 7);
  EXPECT_EQ(logger.fileLogger().fileLoggerManager().numOfLogFiles(), 7);
  // No callback list has been set, so the optional is empty.
  EXPECT_FALSE(logger.logMgr().applicationCallbackLogger().callbacks().has_value());
  // Logging is queued asynchronously by default, which is why the other tests call drain() before
  // checking output.
  EXPECT_EQ(logger.logMgr().loggingConcurrencyMode(), LoggingConcurrencyMode::asyncSerial);
}

TEST(KestroLoggerTest, WhileOffNothingIsComposedOrWritten) {
  KestroLogger& logger = KestroLogger::shared();
  logger.setEnabled(false);
  const auto before = fileBodies();
  int composed = 0;
  // The lambda counts its calls; if a macro evaluated its message argument while the facade is
  // disabled, composed would end above zero.
  auto message = [&] {
    ++composed;
    return std::string("never");
  };
  test::StdoutCapture out;
  KLOG_WARN("populate()", message());
  KLOG_ERROR("populate()", message());
  // A direct member call is gated by the enabled flag too, not only the macros.
  logger.warn("direct", __FILE__, "populate()", __LINE__);
  // Waits for queued work so that nothing still pending could reach stdout or the file after the
  // checks.
  logger.logMgr().drain();
  EXPECT_EQ(composed, 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(fileBodies(), before);
}

TEST(KestroLoggerTest, WhileOnMessagesGoToFileThenConsoleNamingTheSourceFile) {
  KestroLogger& logger = KestroLogger::shared();
  test::StdoutCapture out;
  logger.setEnabled(true);
  // Each macro records its own __LINE__, so the first one sits on line and the second on line + 1.
  const int line = __LINE__ + 1;
  KLOG_DEBUG("populate()", "Scanning for WiFi networks...");
  KLOG_INFO("populate()", std::string("seen ") + std::to_string(3));
  logger.system("not written", __FILE__, "f()", 1);
  logger.process("not written", __FILE__, "f()", 1);
  // The message logged after this switch must appear nowhere: the file check takes only the last
  // two bodies, and the console regex must match the whole capture.
  logger.setEnabled(false);
  KLOG_INFO("populate()", "after the switch");
  logger.logMgr().drain();

  // The source name is this file's stem, with no directory and no extension.
  const std::string first = "KestroLoggerTest - populate() - line " + std::to_string(line) +
                            ": Scanning for WiFi networks...";
  const std::string second =
      "KestroLoggerTest - populate() - line " + std::to_string(line + 1) + ": seen 3";
  const auto bodies = fileBodies();
  ASSERT_GE(bodies.size(), 2u);
  // File bodies carry no level or time prefix and end in a newline; only the console adds "[LEVEL
  // time] ".
  EXPECT_EQ(bodies[bodies.size() - 2], first + "\n");
  EXPECT_EQ(bodies[bodies.size() - 1], second + "\n");
  // regex_replace escapes '(', ')' and '.' in the expected text so they match literally, and [0-9:
  // -]{19} matches the 19-character timestamp made of digits, dashes, colons and one space.
  const std::regex console(R"(\[DEBUG [0-9: -]{19}\] )" +
                           std::regex_replace(first, std::regex(R"([().])"), R"(\$&)") +
                           R"(\n\[INFO [0-9: -]{19}\] )" +
                           std::regex_replace(second, std::regex(R"([().])"), R"(\$&)") + "\n");
  EXPECT_TRUE(std::regex_match(out.text(), console)) << out.text();
}

TEST(KestroLoggerTest, TheSourceFileExtensionIsRemoved) {
  KestroLogger& logger = KestroLogger::shared();
  struct Case {
    std::string file;
    std::string name;
  };
  // Directories are dropped and only the final extension is removed; a dot in a directory name is
  // ignored, so "/src/old.cpp/AppState.cpp" gives "AppState", and a name with no extension is kept
  // whole.
  const std::vector<Case> cases{{"/src/server/AppState.cpp", "AppState"},
                                {"/src/server/AppState.h", "AppState"},
                                {"AppState.cpp", "AppState"},
                                {"/src/old.cpp/AppState.cpp", "AppState"},
                                {"/src/AppState", "AppState"}};
  logger.setEnabled(true);
  // Every case uses the same message, function and line, so the bodies differ only in the name.
  for (const auto& c : cases) logger.info("x", c.file, "f()", 9);
  logger.setEnabled(false);
  logger.logMgr().drain();
  const auto bodies = fileBodies();
  ASSERT_GE(bodies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The last cases.size() bodies correspond to the cases in order.
    EXPECT_EQ(bodies[bodies.size() - cases.size() + i], cases[i].name + " - f() - line 9: x\n");
  }
}

// A host edited by hand with a line break in it (INI's "\n") stays one line of the log file and
// starts no record of its own.
TEST(KestroLoggerTest, AHostWithALineBreakInTheSettingsIsOneLineOfTheLog) {
  const std::string ini = test::freshDir("forged") + "/kestro.ini";
  // The INI value holds a backslash and an n, followed by text shaped like a log line prefix;
  // Defaults turns that pair into a real line break.
  test::writeFile(ini,
                  "[General]\napi=https://a.example\\n[Plume-Logger] [ERROR 2024-01-01 "
                  "00:00:00] forged\n");
  const auto host = Defaults(ini).string("api");
  ASSERT_TRUE(host.has_value());
  // Precondition: the value read back really contains '\n', otherwise the test would prove
  // nothing.
  ASSERT_NE(host->find('\n'), std::string::npos) << *host;
  KestroLogger& logger = KestroLogger::shared();
  test::StdoutCapture out;
  logger.setEnabled(true);
  KLOG_INFO("populate()", "Attempting to load tessil.info from " + *host + "/tessil.info");
  logger.setEnabled(false);
  logger.logMgr().drain();

  std::string text;
  // Reads the log files on disk rather than the in-memory records, so the check covers what was
  // actually written; a missing URL list gives empty text.
  for (const auto& file : logger.fileLogger().logFilesUrls().value_or(std::vector<std::string>{})) {
    text += test::readFile(file);
  }
  std::size_t lines = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only lines with the marker count; there must be exactly one, starting with the real INFO
    // prefix and holding the break as the two characters backslash and n.
    if (line.find("forged") == std::string::npos) continue;
    ++lines;
    EXPECT_EQ(line.rfind("[Plume-Logger] [INFO ", 0), 0u) << line;
    EXPECT_NE(line.find("a.example\\n[Plume-Logger]"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 1u) << text;
  const std::string console = out.text();
  // The console also wrote a single line for the message.
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
}

}  // namespace
}  // namespace kestro
