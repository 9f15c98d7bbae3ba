// The delegate's machine checks: the sleeping flag, whether LLDP capture is offered (the group of
// the capture helper's file decides), and the wired-link check of the start-up's end.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/AppDelegate.h"
#include "records/Defaults.h"
#include "server/AppState.h"
#include "support/LogCapture.h"

namespace kestro::app {
namespace {

using SleepEvent = AppDelegate::SleepEvent;

struct SleepCase {
  const char* name;
  std::vector<SleepEvent> events;
  bool sleeping;
  std::vector<std::string> lines;  // the info lines, in order
};
void PrintTo(const SleepCase& c, std::ostream* os) {
  *os << c.name;
}

class SleepListener : public ::testing::TestWithParam<SleepCase> {};

TEST_P(SleepListener, KeepsTheSleepingFlag) {
  const SleepCase& c = GetParam();
  AppState::shared().sleeping = false;
  AppDelegate delegate(AppDelegate::Hooks{});
  test::LogCapture log;
  for (SleepEvent e : c.events) delegate.sleepListener(e);
  EXPECT_EQ(AppState::shared().sleeping, c.sleeping);
  EXPECT_EQ(log.count("[VERBOSE] AppDelegate - sleepListener(_:) - line"), c.events.size());
  std::vector<std::string> infos;
  for (const auto& line : log.lines()) {
    if (line.rfind("[INFO] AppDelegate - sleepListener(_:)", 0) == 0) {
      infos.push_back(line.substr(line.find(": ") + 2));
    }
  }
  EXPECT_EQ(infos, c.lines);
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

// A system group that exists while it lives; one the machine already has is left alone.
class SystemGroup {
public:
  explicit SystemGroup(const std::string& name) : name_(name) {
    if (!getgrnam(name.c_str())) {
      created_ = std::system(("groupadd --system " + name).c_str()) == 0;
    }
  }
  ~SystemGroup() {
    if (created_) std::system(("groupdel " + name_).c_str());
  }
  gid_t gid() const {
    const group* g = getgrnam(name_.c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }

private:
  std::string name_;
  bool created_ = false;
};

struct AccessCase {
  const char* name;
  // The group of the helper file: "" for a missing file, "?" for a group id without a name.
  std::string group;
  bool shown;
  std::vector<std::string> lines;  // every line of checkAccessLldp(), "LEVEL message"
};
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckAccessLldp : public ::testing::TestWithParam<AccessCase> {};

TEST_P(CheckAccessLldp, TheHelpersGroupDecides) {
  const AccessCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  QTemporaryDir dir;
  const std::string path = dir.filePath("kestro-lldp-capture").toStdString();
  std::unique_ptr<SystemGroup> group;
  if (!c.group.empty()) {
    std::ofstream(path) << "#!/bin/sh\n";
    gid_t gid = 54321;
    if (c.group == "?") {
      while (getgrgid(gid)) ++gid;
    } else {
      group = std::make_unique<SystemGroup>(c.group);
      gid = group->gid();
    }
    ASSERT_EQ(chown(path.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0750), 0);
  }
  AppDelegate::Hooks hooks;
  hooks.captureDevicePath = path;
  AppDelegate delegate(hooks);
  delegate.currentState.showLldp = true;
  test::LogCapture log;
  delegate.checkAccessLldp();
  EXPECT_EQ(delegate.currentState.showLldp, c.shown);
  std::vector<std::string> lines;
  for (const auto& line : log.lines()) {
    if (line.find("AppDelegate - checkAccessLldp()") == std::string::npos) continue;
    lines.push_back(line.substr(1, line.find(']') - 1) + " " + line.substr(line.find(": ") + 2));
  }
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Files, CheckAccessLldp,
    ::testing::Values(
        AccessCase{"missing", "", false, {"INFO bpf0 file not found"}},
        AccessCase{"other_group", "root", false, {"INFO bpf0 file found"}},
        AccessCase{"group_without_name", "?", false, {"WARNING No group found for file /dev/bpf0"}},
        AccessCase{"capture_group",
                   "kestro_bpf",
                   true,
                   {"INFO LLDP Timeout is shown", "INFO bpf0 file found"}}),
    [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace kestro::app
