// The delegate's machine checks: the sleeping flag, whether LLDP capture is offered (the group of
// the capture helper's file and whether this user may run it decide), and the wired-link check of
// the start-up's end.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "netdisco/NetworkUtils.h"
#include "records/Defaults.h"
#include "server/AppState.h"
#include "support/LogCapture.h"
#include "support/SystemGroup.h"

namespace kestro::app {
namespace {

using SleepEvent = AppDelegate::SleepEvent;

// One run of sleep and wake events, the flag expected after them, and the info lines they should
// log.
struct SleepCase {
  const char* name;
  std::vector<SleepEvent> events;
  bool sleeping;
  std::vector<std::string> lines;  // the info lines, in order
};
// Makes gtest print the case's name, not its bytes, when a case fails.
void PrintTo(const SleepCase& c, std::ostream* os) {
  *os << c.name;
}

class SleepListener : public ::testing::TestWithParam<SleepCase> {};

// Starts awake and feeds the events in order. For example, two_sleeps leaves the flag true with
// two "going to sleep" lines: a second willSleep does not toggle the flag back.
TEST_P(SleepListener, KeepsTheSleepingFlag) {
  const SleepCase& c = GetParam();
  AppState::shared().sleeping = false;
  AppDelegate delegate(AppDelegate::Hooks{});
  test::LogCapture log;
  for (SleepEvent e : c.events) delegate.sleepListener(e);
  EXPECT_EQ(AppState::shared().sleeping, c.sleeping);
  // Every event gets one verbose line, including SleepEvent::other, which changes nothing else.
  EXPECT_EQ(log.count("[VERBOSE] AppDelegate - sleepListener(_:) - line"), c.events.size());
  std::vector<std::string> infos;
  for (const auto& line : log.lines()) {
    // rfind(..., 0) == 0 tests for a prefix. The kept text is what follows the first ": ".
    if (line.rfind("[INFO] AppDelegate - sleepListener(_:)", 0) == 0) {
      infos.push_back(line.substr(line.find(": ") + 2));
    }
  }
  EXPECT_EQ(infos, c.lines);
  // AppState::shared() outlives the test, so the flag is cleared for the cases after this one.
  AppState::shared().sleeping = false;
}

INSTANTIATE_TEST_SUITE_P(
    Events, SleepListener,
    ::testing::Values(SleepCase{"sleep_then_wake",
                                {SleepEvent::willSleep, SleepEvent::didWake},
                                false,
                                {"Computer going to sleep", "Computer woke from sleep"}},
                      SleepCase{"two_sleeps",
                                {SleepEvent::willSleep, SleepEvent::willSleep},
                                true,
                                {"Computer going to sleep", "Computer going to sleep"}},
                      SleepCase{"other_event", {SleepEvent::other}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

using test::SystemGroup;

// Who runs the client: root, a member of the helper's group (through a supplementary group), or
// a user outside it.
enum class Runner { root, member, stranger };

// One helper-file setup and the checkAccessLldp() lines it should log. The runner defaults to root
// and the mode to 0750.
struct AccessCase {
  const char* name;
  // The group of the helper file: "" for a missing file, "?" for a group id without a name.
  std::string group;
  bool shown;
  std::vector<std::string> lines;  // every line of checkAccessLldp(), "LEVEL message"
  Runner runner = Runner::root;
  mode_t mode = 0750;
};
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

// A capture helper file with the given group and mode, and a delegate that looks at it as the
// given user.
class HelperFile {
public:
  // With an empty group no file is made and ok() stays true, so the delegate looks at a missing
  // path. With "?" the search counts up from 54321 to the first gid that has no group entry.
  // Otherwise the gid of the SystemGroup made for that name is used. Both chown to root:gid and
  // chmod must succeed for ok().
  HelperFile(const std::string& groupName, mode_t mode, Runner runner) {
    path_ = dir_.filePath("kestro-lldp-capture").toStdString();
    if (groupName.empty()) return;
    std::ofstream(path_) << "#!/bin/sh\n";
    gid_t gid = 54321;
    if (groupName == "?") {
      while (getgrgid(gid)) ++gid;
    } else {
      group_ = std::make_unique<SystemGroup>(groupName);
      gid = group_->gid();
    }
    ok_ = chown(path_.c_str(), 0, gid) == 0 && chmod(path_.c_str(), mode) == 0;
    // Non-root runners are reported as uid and gid 1000. A member also lists the file's gid among
    // its supplementary groups, and a stranger lists none.
    if (runner != Runner::root) {
      ProcessCredentials who{1000, 1000, {}};
      if (runner == Runner::member) who.groups = {27, gid};
      hooks_.credentials = [who] { return who; };
    }
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Always points captureDevicePath at this file, even when none was made, so the delegate never
  // looks at a system path.
  AppDelegate::Hooks hooks() const {
    AppDelegate::Hooks hooks = hooks_;
    hooks.captureDevicePath = path_;
    return hooks;
  }

private:
  // The temporary folder, and the helper file in it, are removed when the HelperFile goes.
  QTemporaryDir dir_;
  std::string path_;
  std::unique_ptr<SystemGroup> group_;
  AppDelegate::Hooks hooks_;
  bool ok_ = true;
};

class CheckAccessLldp : public ::testing::TestWithParam<AccessCase> {};

TEST_P(CheckAccessLldp, TheHelpersGroupAndWhoMayRunItDecide) {
  const AccessCase& c = GetParam();
  // Giving a file another owner or group with chown needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  HelperFile helper(c.group, c.mode, c.runner);
  ASSERT_TRUE(helper.ok());
  AppDelegate delegate(helper.hooks());
  test::LogCapture log;
  // At launch and before each opening of Settings: the reason LLDP is off is written once.
  for (int i = 0; i < 2; ++i) {
    delegate.currentState.showLldp = true;
    delegate.checkAccessLldp();
    EXPECT_EQ(delegate.currentState.showLldp, c.shown);
  }
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find("AppDelegate - checkAccessLldp()") == std::string::npos) continue;
    std::string text = line.substr(line.find(": ") + 2);
    // The temporary path changes on every run, so it is replaced with "<helper>" to keep the
    // expected texts fixed.
    if (auto at = text.find(helper.path()); at != std::string::npos) {
      text.replace(at, helper.path().size(), "<helper>");
    }
    // Takes the level from between the brackets, so "[INFO] …" becomes "INFO".
    lines.push_back(line.substr(1, line.find(']') - 1) + " " + text);
  }
  std::vector<std::string> expected = c.lines;
  for (const auto& line : c.lines) {
    if (line.find("LLDP is off") == std::string::npos) expected.push_back(line);
  }
  EXPECT_EQ(lines, expected);
}

// The reason for the refusal is appended after the colon.
const std::string kOff = "INFO LLDP is off, this user cannot run the capture helper <helper>: ";

// With mode 0740 the group may only read, so a member is refused. With 0640 nobody may execute,
// and even root is refused.
INSTANTIATE_TEST_SUITE_P(
    Files, CheckAccessLldp,
    ::testing::Values(
        AccessCase{"missing", "", false, {"INFO bpf0 file not found"}},
        AccessCase{"other_group", "root", false, {"INFO bpf0 file found"}},
        AccessCase{"group_without_name", "?", false, {"WARNING No group found for file /dev/bpf0"}},
        AccessCase{"capture_group",
                   "kestro_bpf",
                   true,
                   {"INFO LLDP Timeout is shown", "INFO bpf0 file found"}},
        AccessCase{"capture_group_member",
                   "kestro_bpf",
                   true,
                   {"INFO LLDP Timeout is shown", "INFO bpf0 file found"},
                   Runner::member},
        AccessCase{"capture_group_stranger",
                   "kestro_bpf",
                   false,
                   {kOff + "this user is not in its group kestro_bpf (after joining it, log in "
                           "again)",
                    "INFO bpf0 file found"},
                   Runner::stranger},
        AccessCase{
            "capture_group_member_without_execute",
            "kestro_bpf",
            false,
            {kOff + "its group kestro_bpf has no execute permission", "INFO bpf0 file found"},
            Runner::member,
            0740},
        AccessCase{"capture_group_root_without_execute",
                   "kestro_bpf",
                   false,
                   {kOff + "the file has no execute permission", "INFO bpf0 file found"},
                   Runner::root,
                   0640}),
    [](const auto& info) { return std::string(info.param.name); });

// With the "lldpTimeput" setting at 0 the check logs the skip and never starts a search.
TEST(CheckEthernetConnection, WithoutAWaitingTimeNothingIsSearched) {
  defaults().setInteger("lldpTimeput", 0);
  AppDelegate delegate(AppDelegate::Hooks{});
  test::LogCapture log;
  delegate.checkEthernetConnection();
  EXPECT_TRUE(log.hasLine("AppDelegate", "checkEthernetConnection()",
                          "LLDP disabled or permissions not set, skipping searching for LLDP "
                          "frames"));
  EXPECT_EQ(log.count("Searching for LLDP data"), 0u);
}

// A helper path that does not exist means no capture permission, so nothing is searched even with
// a waiting time of 2. The setting is put back to 0 for the tests that follow.
TEST(CheckEthernetConnection, WithoutCapturePermissionNothingIsSearched) {
  defaults().setInteger("lldpTimeput", 2);
  AppDelegate::Hooks hooks;
  hooks.captureDevicePath = "/nonexistent/kestro-lldp-capture";
  AppDelegate delegate(hooks);
  test::LogCapture log;
  delegate.checkEthernetConnection();
  EXPECT_EQ(log.count("LLDP disabled or permissions not set"), 1u);
  EXPECT_EQ(log.count("Searching for LLDP data"), 0u);
  defaults().setInteger("lldpTimeput", 0);
}

// A file correctly set up is still not enough: a user outside its group searches nothing.
TEST(CheckEthernetConnection, AUserOutsideTheHelpersGroupSearchesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  defaults().setInteger("lldpTimeput", 2);
  HelperFile helper("kestro_bpf", 0750, Runner::stranger);
  ASSERT_TRUE(helper.ok());
  AppDelegate delegate(helper.hooks());
  test::LogCapture log;
  delegate.checkEthernetConnection();
  EXPECT_EQ(log.count("LLDP disabled or permissions not set"), 1u);
  EXPECT_EQ(log.count("Searching for LLDP data"), 0u);
  defaults().setInteger("lldpTimeput", 0);
}

}  // namespace
}  // namespace kestro::app
