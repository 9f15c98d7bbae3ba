/*
 * Tests how application lifecycle events become log text. A notification center posts callback
 * types, and an ApplicationCallbackLogger observes the chosen types and passes a short text with
 * its current level to a delegate it does not keep alive. ApplicationEventBridge turns Qt
 * application signals into those posts. LogManager owns such a logger on the default center and
 * sends its texts, along with meta information texts from MetaInformationLogger, through its
 * sinks. RecordingDelegate stands in for the manager and records each text and level in order.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QTimer>
#include <regex>

#include "LoggingTestSupport.h"
#include "logging/ApplicationCallbackLogger.h"
#include "logging/ApplicationEventBridge.h"
#include "logging/LogManager.h"
#include "logging/MetaInformationLogger.h"
#include "records/Bundle.h"

class QScreen;

namespace kestro {
namespace {

// One recorder serves both delegate interfaces, keeping texts and levels in parallel vectors.
struct RecordingDelegate : ApplicationCallbackLoggerDelegate, MetaInformationLoggerDelegate {
  void log(const std::string& message, Level level) override {
    texts.push_back(message);
    levels.push_back(level);
  }
  std::vector<std::string> texts;
  std::vector<Level> levels;
};

TEST(ApplicationCallbackTypeTest, TextsAndNotificationNames) {
  // There are fourteen types; parsing is case-sensitive, and each type's text parses back to the
  // same type.
  EXPECT_EQ(allApplicationCallbackTypes().size(), 14u);
  EXPECT_EQ(applicationCallbackTypeFromText("didHideNotification"),
            ApplicationCallbackType::didHideNotification);
  EXPECT_EQ(applicationCallbackTypeFromText("DidHideNotification"), std::nullopt);
  EXPECT_EQ(notificationName(ApplicationCallbackType::didChangeOcclusionStateNotification),
            "NSApplicationDidChangeOcclusionStateNotification");
  for (auto type : allApplicationCallbackTypes()) {
    EXPECT_EQ(applicationCallbackTypeFromText(applicationCallbackTypeText(type)), type);
  }
}

class ApplicationCallbackLoggerTest : public ::testing::Test {
protected:
  // The logger sits on the fixture's own center rather than the default one, so posts here reach
  // no other observer.
  void SetUp() override { logger_.setDelegate(delegate_); }
  bool observes(ApplicationCallbackType type) const { return center_.observes(&logger_, type); }
  int observed() const {
    int n = 0;
    for (auto type : allApplicationCallbackTypes()) n += observes(type) ? 1 : 0;
    return n;
  }

  // Declared before logger_ because members are constructed in declaration order and logger_ is
  // built from the center.
  ApplicationNotificationCenter center_;
  ApplicationCallbackLogger logger_{center_};
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(ApplicationCallbackLoggerTest, NotificationBecomesAShortTextAtTheCurrentLevel) {
  logger_.addObservers(allApplicationCallbackTypes());
  // This first post is logged at the default level, debug; setLevel affects only later posts.
  center_.post(ApplicationCallbackType::didChangeOcclusionStateNotification);
  logger_.setLevel(Level::warn);
  center_.post(ApplicationCallbackType::willTerminateNotification);
  // The text is the notification name without its platform prefix and "Notification" suffix, for
  // example "NSApplication: DidChangeOcclusionState".
  EXPECT_EQ(delegate_->texts, (std::vector<std::string>{"NSApplication: DidChangeOcclusionState",
                                                        "NSApplication: WillTerminate"}));
  EXPECT_EQ(delegate_->levels, (std::vector<Level>{Level::debug, Level::warn}));
}

TEST_F(ApplicationCallbackLoggerTest, WritingCallbacksReRegistersTheDifference) {
  logger_.addObservers(allApplicationCallbackTypes());  // as the log manager starts it
  // nullopt removes every observer, so the next two posts produce no text.
  logger_.setCallbacks(std::nullopt);
  EXPECT_EQ(observed(), 0);
  center_.post(ApplicationCallbackType::didHideNotification);
  center_.post(ApplicationCallbackType::didUnhideNotification);
  EXPECT_TRUE(delegate_->texts.empty());

  // An empty list means all fourteen types, not none.
  logger_.setCallbacks(std::vector<ApplicationCallbackType>{});  // none -> all fourteen
  EXPECT_EQ(observed(), 14);
  logger_.setCallbacks(std::vector{ApplicationCallbackType::didHideNotification});
  EXPECT_EQ(observed(), 1);
  EXPECT_TRUE(observes(ApplicationCallbackType::didHideNotification));
  // Setting the same list again leaves a single registration, so the one post below yields one
  // text, not two.
  logger_.setCallbacks(std::vector{ApplicationCallbackType::didHideNotification});  // unchanged
  EXPECT_EQ(observed(), 1);
  // Unhide is no longer observed and produces nothing.
  center_.post(ApplicationCallbackType::didUnhideNotification);
  center_.post(ApplicationCallbackType::didHideNotification);
  EXPECT_EQ(delegate_->texts, std::vector<std::string>{"NSApplication: DidHide"});
}

TEST_F(ApplicationCallbackLoggerTest, TextsAreDroppedOnceTheDelegateIsGone) {
  logger_.addObservers({ApplicationCallbackType::didHideNotification});
  delegate_.reset();
  // Posts after the delegate has been destroyed.
  center_.post(ApplicationCallbackType::didHideNotification);  // must not crash
  SUCCEED();
}

// Stands in for the Qt application: the signals the bridge listens to.
class FakeApplication : public QObject {
  Q_OBJECT
signals:
  void applicationStateChanged(Qt::ApplicationState state);
  void screenAdded(QScreen* screen);
  void screenRemoved(QScreen* screen);
  void primaryScreenChanged(QScreen* screen);
  void aboutToQuit();
};

TEST_F(ApplicationCallbackLoggerTest, QtApplicationSignalsBecomeNotifications) {
  logger_.addObservers(allApplicationCallbackTypes());
  FakeApplication application;
  ApplicationEventBridge bridge(&application, center_);
  // The traced mapping: Active gives DidBecomeActive; Hidden after Active gives DidResignActive
  // then DidHide; Active after Hidden gives DidUnhide then DidBecomeActive; screenAdded gives
  // DidChangeScreenParameters; aboutToQuit gives WillTerminate, seven texts in all.
  emit application.applicationStateChanged(Qt::ApplicationActive);
  emit application.applicationStateChanged(Qt::ApplicationHidden);
  emit application.applicationStateChanged(Qt::ApplicationActive);
  emit application.screenAdded(nullptr);
  emit application.aboutToQuit();
  EXPECT_EQ(
      delegate_->texts,
      (std::vector<std::string>{
          "NSApplication: DidBecomeActive", "NSApplication: DidResignActive",
          "NSApplication: DidHide", "NSApplication: DidUnhide", "NSApplication: DidBecomeActive",
          "NSApplication: DidChangeScreenParameters", "NSApplication: WillTerminate"}));
}

TEST_F(ApplicationCallbackLoggerTest, ACoreApplicationWithoutGuiSignalsStillWorks) {
  logger_.addObservers(allApplicationCallbackTypes());
  QObject plain;  // has none of the signals
  // An object lacking every signal must still build a bridge, and no text is posted.
  ApplicationEventBridge bridge(&plain, center_);
  EXPECT_TRUE(delegate_->texts.empty());
}

TEST(LogManagerLifecycleTest, TheManagerLogsEveryNotificationAtDebugUntilSwitchedOff) {
  // A fresh manager observes every type on the default center at debug, so the first hide reaches
  // the debug sink.
  auto manager = LogManager::create();
  auto debug = std::make_shared<test::RecordingSink>(std::vector<Level>{Level::debug});
  manager->add(debug);
  auto& center = ApplicationNotificationCenter::defaultCenter();
  center.post(ApplicationCallbackType::didHideNotification);
  // Restricts observation to unhide at warn: the next hide is not observed, and the unhide at warn
  // is rejected by the debug-only sink.
  manager->setApplicationCallbackLogger(std::vector{ApplicationCallbackType::didUnhideNotification},
                                        Level::warn);
  center.post(ApplicationCallbackType::didHideNotification);
  center.post(ApplicationCallbackType::didUnhideNotification);  // at warn: no sink takes it
  // Returns the level to debug, so the following unhide is taken.
  manager->setApplicationCallbackLogger(Level::debug);
  center.post(ApplicationCallbackType::didUnhideNotification);
  // nullopt stops observing, so the last unhide is lost.
  manager->setApplicationCallbackLogger(std::nullopt);
  center.post(ApplicationCallbackType::didUnhideNotification);
  // Sinks are fed through the queue; drain before reading the recorded messages.
  manager->drain();
  EXPECT_EQ(debug->messages(),
            (std::vector<std::string>{"NSApplication: DidHide", "NSApplication: DidUnhide"}));
}

TEST(LogManagerLifecycleTest, TheRunningApplicationsQuitIsWillTerminate) {
  auto manager = LogManager::create();  // installs the bridge on this process's application
  ApplicationCallbackLogger logger;     // on the default center
  auto delegate = std::make_shared<RecordingDelegate>();
  logger.setDelegate(delegate);
  logger.addObservers({ApplicationCallbackType::willTerminateNotification,
                       ApplicationCallbackType::didFinishLaunchingNotification});
  // Queues a quit for the start of the event loop; exec() then runs until it. The checks need
  // DidFinishLaunching to arrive first after addObservers, and WillTerminate last.
  QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  ASSERT_FALSE(delegate->texts.empty());
  EXPECT_EQ(delegate->texts.back(), "NSApplication: WillTerminate");
  EXPECT_EQ(delegate->texts.front(), "NSApplication: DidFinishLaunching");
}

// Counts every fact read through the overridable hooks, to show that none happen without a
// delegate.
class CountingMetaLogger : public MetaInformationLogger {
public:
  int reads = 0;

protected:
  std::optional<std::string> buildValue(MetaInformationType type) override {
    ++reads;
    return MetaInformationLogger::buildValue(type);
  }
  std::string machineName() override {
    ++reads;
    return MetaInformationLogger::machineName();
  }
  long bootTimeMicroseconds() override {
    ++reads;
    return MetaInformationLogger::bootTimeMicroseconds();
  }
};

TEST(MetaInformationLoggerTest, AnEmptyListGivesEveryFact) {
  MetaInformationLogger logger;
  auto delegate = std::make_shared<RecordingDelegate>();
  logger.setDelegate(delegate);
  // An empty list means every fact; the result is a single text at the given level.
  logger.log({}, Level::info);
  ASSERT_EQ(delegate->texts.size(), 1u);
  const std::string& text = delegate->texts[0];
  EXPECT_EQ(text.rfind("Meta information: [", 0), 0u) << text;
  for (const char* key : {"\"CFBundleIdentifier\": \"kestro\"", "\"DTCompiler\": ",
                          "\"CFBundleShortVersionString\": \"", "\"CFBundleVersion\": \"",
                          "\"ModelType\": \"", "\"CurrentOSVersion\": \"", "\"UpTime\": \""}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << " in " << text;
  }
  // The version facts are the bundle's own entries, the whole "<version>-<build>" included.
  for (const char* key : {"CFBundleShortVersionString", "CFBundleVersion"}) {
    // Each version fact must equal the bundle's own entry for that key.
    const auto value = Bundle::main().infoValue(key);
    ASSERT_TRUE(value) << key;
    const std::string entry = "\"" + std::string(key) + "\": \"" + *value + "\"";
    EXPECT_NE(text.find(entry), std::string::npos) << entry << " in " << text;
  }
  EXPECT_EQ(delegate->levels, std::vector<Level>{Level::info});
}

TEST(MetaInformationLoggerTest, UpTimeAloneIsTheSubSecondPartOfTheBootTime) {
  MetaInformationLogger logger;
  auto delegate = std::make_shared<RecordingDelegate>();
  logger.setDelegate(delegate);
  // The duplicate type yields a single entry; the value is a count of microseconds no greater than
  // 999999.
  logger.log({MetaInformationType::upTime, MetaInformationType::upTime}, Level::debug);
  ASSERT_EQ(delegate->texts.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(delegate->texts[0], match,
                       std::regex(R"(Meta information: \["UpTime": "(\d+) microseconds"\])")))
      << delegate->texts[0];
  EXPECT_LE(std::stol(match[1]), 999999);
}

TEST(MetaInformationLoggerTest, WithTheDelegateGoneNothingIsRead) {
  CountingMetaLogger logger;
  {
    auto delegate = std::make_shared<RecordingDelegate>();
    logger.setDelegate(delegate);
  }
  // The delegate died with its block, so log() returns before reading any fact.
  logger.log({}, Level::info);
  EXPECT_EQ(logger.reads, 0);
}

TEST(MetaInformationLoggerTest, MapTextEscapesQuotesAndLineBreaks) {
  // An empty map prints as "[:]"; quotes, backslashes and line breaks in values are escaped with a
  // backslash, and entries are joined with ", ".
  EXPECT_EQ(MetaInformationLogger::describe({}), "[:]");
  EXPECT_EQ(MetaInformationLogger::describe({{"A", "x"}}), R"(["A": "x"])");
  EXPECT_EQ(MetaInformationLogger::describe({{"A", "say \"hi\"\\\n"}, {"B", ""}}),
            R"(["A": "say \"hi\"\\\n", "B": ""])");
}

TEST(MetaInformationLoggerTest, TheManagerLogsTheTextLikeAnyMessage) {
  auto manager = LogManager::create();
  // Turning callbacks off keeps lifecycle texts out of the sink, so only the meta text arrives.
  manager->setApplicationCallbackLogger(std::nullopt);
  auto sink = std::make_shared<test::RecordingSink>(std::vector<Level>{Level::verbose});
  manager->add(sink);
  // The meta text passes through the sinks like any message, and the verbose-only sink takes it.
  manager->logMetaInformation({MetaInformationType::modelType}, Level::verbose);
  manager->drain();
  ASSERT_EQ(sink->messages().size(), 1u);
  EXPECT_EQ(sink->messages()[0].rfind("Meta information: [\"ModelType\": \"", 0), 0u);
}

}  // namespace
}  // namespace kestro

#include "LifecycleAndMetaTest.moc"
