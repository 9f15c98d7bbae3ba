/*
 * Checks SystemLogger through its injected writer: each Level goes out with a fixed syslog
 * priority and a text of category, level name and timestamp before the message. It also checks
 * that percent signs reach syslog as plain text and that a LogManager accepts only one system
 * sink.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>

#include "LoggingTestSupport.h"
#include "logging/LogManager.h"
#include "logging/SystemLogger.h"

namespace kestro {
namespace {

struct Written {
  int priority;
  std::string text;
};

TEST(SystemLoggerTest, LevelsMapToSyslogPriorities) {
  std::vector<Written> written;
  SystemLogger sink("kestro", "net", [&](int p, const std::string& t) {
    written.push_back({p, t});
  });
  // A new sink enables only info, yet every log() call below is written, so log() itself does not
  // filter by these levels.
  EXPECT_EQ(sink.levels(), std::vector<Level>{Level::info});
  const std::vector<std::pair<Level, int>> cases{
      {Level::error, LOG_NOTICE}, {Level::warn, LOG_NOTICE},    {Level::info, LOG_INFO},
      {Level::debug, LOG_DEBUG},  {Level::verbose, LOG_NOTICE}, {Level::system, LOG_CRIT},
      {Level::process, LOG_ERR},
  };
  for (const auto& [level, priority] : cases) sink.log("m %s %n", level);
  ASSERT_EQ(written.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(written[i].priority, cases[i].second) << levelText(cases[i].first);
    // The text must be "[net] [", the level name, 19 characters drawn from digits, colons, spaces
    // and dashes, then "] m %s %n" exactly as passed, which shows the specifiers were not
    // expanded.
    const std::regex shape(R"(\[net\] \[)" + std::string(levelText(cases[i].first)) +
                           R"( [0-9: -]{19}\] m %s %n)");
    EXPECT_TRUE(std::regex_match(written[i].text, shape)) << written[i].text;
  }
}

TEST(SystemLoggerTest, WritesToTheSystemLogWithoutTreatingTheTextAsAFormat) {
  SystemLogger sink("kestro-test", "tests");
  EXPECT_EQ(sink.subsystem(), "kestro-test");
  EXPECT_EQ(sink.category(), "tests");
  sink.log("percent signs stay text: %s %n %x", Level::info);  // must not crash
  SUCCEED();
}

TEST(SystemLoggerTest, OnlyOneSystemSinkCanBeRegistered) {
  auto manager = LogManager::create();
  manager->setApplicationCallbackLogger(std::nullopt);
  auto noop = [](int, const std::string&) {};
  EXPECT_TRUE(manager->add(std::make_shared<SystemLogger>("a", "b", noop)));
  // The second SystemLogger is refused even though its subsystem and category differ from the
  // first.
  EXPECT_FALSE(manager->add(std::make_shared<SystemLogger>("c", "d", noop)));
}

}  // namespace
}  // namespace kestro
