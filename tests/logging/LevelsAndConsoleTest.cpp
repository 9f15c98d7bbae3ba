/*
 * Checks the pieces below the sinks: exact parsing of level names, level membership in a sink, the
 * shared line and day date formatters in local time and across threads, the console sink's "[LEVEL
 * time] message" lines, and the prefix helper. The console tests capture stdout and match it with
 * regular expressions, because the timestamp there is the current time.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <regex>
#include <thread>

#include "LoggingTestSupport.h"
#include "logging/ConsoleLogger.h"
#include "logging/DateFormatters.h"

namespace kestro {
namespace {

TEST(LevelTest, MadeOnlyFromTheExactUpperCaseText) {
  // Only exact upper-case names parse; warn's text is "WARNING", so "WARN", other casings, a
  // trailing space and the empty string all give nullopt.
  const std::vector<std::pair<std::string, std::optional<Level>>> cases{
      {"ERROR", Level::error},     {"WARNING", Level::warn},    {"INFO", Level::info},
      {"DEBUG", Level::debug},     {"VERBOSE", Level::verbose}, {"SYSTEM", Level::system},
      {"PROCESS", Level::process}, {"Warning", std::nullopt},   {"warning", std::nullopt},
      {"WARN", std::nullopt},      {"", std::nullopt},          {"INFO ", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(levelFromText(text), level) << text;
}

TEST(LoggingTest, SinkAcceptsByMembershipOnly) {
  test::RecordingSink sink;
  EXPECT_TRUE(sink.accepts(Level::info));  // every sink starts with info alone
  EXPECT_FALSE(sink.accepts(Level::error));

  // Duplicates in setLevels act like a single entry; this is checked against a sink built with
  // debug alone, across all seven levels.
  sink.setLevels({Level::debug, Level::debug});
  test::RecordingSink once({Level::debug});
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::verbose,
                  Level::system, Level::process}) {
    EXPECT_EQ(sink.accepts(l), once.accepts(l));
  }
  // With an empty list the sink accepts nothing.
  sink.setLevels({});
  for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::verbose,
                  Level::system, Level::process}) {
    EXPECT_FALSE(sink.accepts(l));
  }
}

// Builds a time point from a local calendar time through QDateTime's milliseconds since the epoch,
// so formatting in local time gives back the same fields whatever the time zone.
Clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  const QDateTime t(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
  return Clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

TEST(DateFormatterTest, LineAndDayFormats) {
  // The extra 900 ms shows that the formatters truncate rather than round: the seconds stay 07.
  const auto moment = localTime(2024, 2, 3, 9, 5, 7) + std::chrono::milliseconds(900);
  EXPECT_EQ(lineDateFormatter().format(moment), "2024-02-03 09:05:07");
  EXPECT_EQ(dayDateFormatter().format(moment), "2024-02-03");
  EXPECT_EQ(lineDateFormatter().format(localTime(2024, 12, 31, 23, 59, 59)), "2024-12-31 23:59:59");
  // The formatter is one shared instance, with the same address on each call.
  EXPECT_EQ(&lineDateFormatter(), &lineDateFormatter());
}

TEST(DateFormatterTest, SafeOnSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The day runs from 1 to 20 as (i + t) % 20 + 1; for example, i = 5 and t = 2 give day 8,
        // expected with a leading zero as 08.
        const auto moment = localTime(2024, 2, 1 + (i + t) % 20, 12, 0, 0);
        const std::string expected = "2024-02-" + std::string((i + t) % 20 + 1 < 10 ? "0" : "") +
                                     std::to_string((i + t) % 20 + 1);
        // All four threads use the shared day formatter at the same time, and any mismatch is
        // counted atomically.
        if (dayDateFormatter().format(moment) != expected) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConsoleLoggerTest, WritesPrefixSpaceMessageNewline) {
  ConsoleLogger sink;
  // A new console sink holds info alone, yet log() below writes every level it is given; levels
  // take effect only through accepts().
  EXPECT_EQ(sink.levels(), std::vector<Level>{Level::info});
  test::StdoutCapture out;
  sink.log("NetworkData - populate() - line 204: Scanning for WiFi networks...", Level::info);
  sink.log("x", Level::warn);
  // An empty message still gets the prefix, a space and the newline.
  sink.log("", Level::process);
  sink.log("two\nlines", Level::debug);  // only the first line carries the prefix
  const std::regex expected(
      R"(\[INFO \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] NetworkData - populate\(\) - line 204: Scanning for WiFi networks\.\.\.\n)"
      R"(\[WARNING \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] x\n)"
      R"(\[PROCESS \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \n)"
      R"(\[DEBUG \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] two\nlines\n)");
  EXPECT_TRUE(std::regex_match(out.text(), expected)) << out.text();
}

TEST(ConsoleLoggerTest, LinesOfSeveralThreadsNeverInterleave) {
  ConsoleLogger sink;
  test::StdoutCapture out;
  std::vector<std::thread> threads;
  // Payloads of 300 characters make overlapping writes likely to show; each line must match the
  // whole shape, and 4 threads × 200 calls give 800 lines.
  const std::string payload(300, 'a');
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) sink.log(std::to_string(t) + payload, Level::info);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(out.text());
  std::string line;
  int count = 0;
  const std::regex shape(R"(\[INFO [0-9: -]{19}\] [0-3]a{300})");
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogLinePrefixTest, BracketsLevelTextAndTime) {
  // The prefix uses the level's text, so warn appears as WARNING.
  EXPECT_EQ(logLinePrefix(Level::verbose, localTime(2024, 2, 3, 9, 5, 7)),
            "[VERBOSE 2024-02-03 09:05:07]");
  EXPECT_EQ(logLinePrefix(Level::warn, localTime(2024, 2, 3, 9, 5, 7)),
            "[WARNING 2024-02-03 09:05:07]");
}

}  // namespace
}  // namespace kestro
