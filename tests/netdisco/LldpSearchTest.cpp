/*
 * Tests the LLDP side of network discovery. It covers decoding a captured frame into Base64
 * chassis and port texts for a completion callback, choosing which links get searched, starting
 * the external capture helper and setting its lifetime, clamping the stored wait, and deciding
 * from the helper file's group and mode whether LLDP is enabled. Frames come from test builders
 * and log output is read through LogCapture. The helper path comes from the KESTRO_LLDP_CAPTURE
 * environment variable, which HelperPath overrides and then restores. Searches run asynchronously,
 * so the search tests poll the shared LldpCapture until no capture is running before they check
 * anything.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "netdisco/LldpFrames.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/linux/LldpCapture.h"
#include "records/Defaults.h"
#include "support/LogCapture.h"
#include "support/SystemGroup.h"
#include "support/WaitUntil.h"

namespace kestro {
namespace {

using test::Bytes;
using test::lldpFrame;

// The searches run the helper from the build tree.
const bool kHelperFromBuildTree = setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1) == 0;

// Records what a completion callback received; calls counts invocations, so a test can tell "never
// called" apart from "called with empty texts".
struct Result {
  int calls = 0;
  std::string chassis, port;
};

// The callback holds r by reference, so r must outlive every call; each call overwrites the texts,
// leaving those of the last call.
LldpCompleted recordInto(Result& r) {
  return [&r](const std::string& c, const std::string& p) {
    ++r.calls;
    r.chassis = c;
    r.port = p;
  };
}

// Hands both the raw bytes and the decoded TLVs to lldpFrameReceived under the fixed name eth0,
// which the expected log lines contain.
void receive(const Bytes& frame, Result& r) {
  lldpFrameReceived("eth0", frame, decodeLldpFrame(frame), recordInto(r));
}

TEST(LldpFrameCallback, WorkedExampleGivesBase64AndLogsTheIdTexts) {
  test::LogCapture log;
  Result r;
  receive(lldpFrame({test::kChassisMac, test::kPortName, test::kTtl, test::kEnd}), r);
  EXPECT_EQ(r.calls, 1);
  // The callback receives Base64 texts, while the log below shows the same ids in readable form.
  EXPECT_EQ(r.chassis, "AgcEABEiM0RV");
  EXPECT_EQ(r.port, "BAgFR2kxLzAvMQ==");
  std::string text = log.all();
  // The log escapes the line breaks, as it does those of every message.
  EXPECT_NE(text.find("--- LLDP data found in eth0 ---\\nchassisId: 00:11:22:33:44:55\\nportId: "
                      "Gi1/0/1"),
            std::string::npos)
      << text;
  // The Base64 pair is logged exactly once for the one frame.
  EXPECT_EQ(log.count("LLDP TLVs, chassis AgcEABEiM0RV, port BAgFR2kxLzAvMQ=="), 1u);
}

TEST(LldpFrameCallback, AVlanTaggedFrameGivesTheSameTexts) {
  Result r;
  // The tag moves the LLDP payload further into the frame; the texts must come out unchanged.
  receive(test::taggedLldpFrame({test::kChassisMac, test::kPortName, test::kTtl, test::kEnd}), r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.chassis, "AgcEABEiM0RV");
  EXPECT_EQ(r.port, "BAgFR2kxLzAvMQ==");
}

TEST(LldpFrameCallback, ALaterTlvOfTheSameKindWins) {
  Result r;
  // With two port ids the later TLV's text is kept, and a frame without TTL and end TLVs is still
  // accepted.
  receive(lldpFrame({test::kChassisMac, test::kPortName, test::kPortOther}), r);
  EXPECT_EQ(r.port, "BAUFZXRoOQ==");
}

TEST(LldpFrameCallback, AMissingPortIdGivesAnEmptyText) {
  Result r;
  receive(lldpFrame({test::kChassisMac, test::kTtl, test::kEnd}), r);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.chassis, "AgcEABEiM0RV");
  // An absent port TLV still completes once, with an empty text rather than no call.
  EXPECT_EQ(r.port, "");
}

TEST(LldpFrameCallback, AFrameThatIsNotLldpWarnsAndCompletesNothing) {
  test::LogCapture log;
  Result r;
  Bytes frame = lldpFrame({test::kChassisMac, test::kPortName});
  // Bytes 12 and 13 of the Ethernet header hold the EtherType; changing the second one makes the
  // frame non-LLDP.
  frame[13] = 0x00;  // another EtherType
  receive(frame, r);
  Bytes truncated = lldpFrame({test::kChassisMac, test::kPortName});
  // Dropping the last byte cuts the final TLV short, so decoding fails for this frame too.
  truncated.pop_back();
  receive(truncated, r);
  EXPECT_EQ(r.calls, 0);
  // Each of the two rejected frames logs one error and completes nothing.
  EXPECT_EQ(log.count("Error converting to LLDP object"), 2u);
}

TEST(LldpFrameCallback, AMissingRangeWarnsAndKeepsTheEarlierText) {
  Bytes frame = lldpFrame({test::kChassisMac, test::kPortName});
  // Starts from a well-decoded list and appends two broken copies after the good TLVs; under the
  // later-wins rule they would replace the texts if they were accepted.
  std::vector<LldpTlv> tlvs = *decodeLldpFrame(frame);
  LldpTlv chassisWithoutEnd = tlvs[0];
  chassisWithoutEnd.end.reset();
  LldpTlv portOutsideFrame = tlvs[1];
  // One past the frame's size puts the end outside the bytes, which is treated like a missing
  // range.
  portOutsideFrame.end = frame.size() + 1;
  tlvs.push_back(chassisWithoutEnd);
  tlvs.push_back(portOutsideFrame);

  test::LogCapture log;
  Result r;
  lldpFrameReceived("eth0", frame, tlvs, recordInto(r));
  EXPECT_EQ(r.chassis, "AgcEABEiM0RV");
  EXPECT_EQ(r.port, "BAgFR2kxLzAvMQ==");
  // Each broken TLV logs its own warning, naming its kind of id.
  EXPECT_EQ(log.count("Start or end index of Chassis Id missing"), 1u);
  EXPECT_EQ(log.count("Start or end index of Port Id missing"), 1u);
}

// Points the search at a helper that is not there; the capture cannot start.
class HelperPath {
public:
  // The override lasts for the object's lifetime. The destructor restores the build-tree path, not
  // whatever value came before, so nested instances would not restore the outer one's path.
  explicit HelperPath(const std::string& path) { setenv("KESTRO_LLDP_CAPTURE", path.c_str(), 1); }
  ~HelperPath() { setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1); }
};

// Which links are searched: wired ones a report can use. The default route's link comes first.
TEST(LldpLinks, OnlyWiredLinksAReportCanUseAreSearched) {
  // kUp is an administratively up link without carrier; kCarrier adds IFF_LOWER_UP, the kernel's
  // carrier flag.
  constexpr unsigned kUp = IFF_UP, kCarrier = IFF_UP | IFF_LOWER_UP;
  struct Row {
    const char* name;
    unsigned flags;
    unsigned arptype;
    bool device;
    const char* address;  // with its scope after a space, or null
    bool searched;
  };
  // Scopes follow rtnetlink: 0 is global, 253 link and 254 host. So veth0's only address is
  // link-local, and that does not make it searchable.
  const std::vector<Row> rows = {
      {"eth0", kCarrier, ARPHRD_ETHER, true, nullptr, true},           // a physical port
      {"eth1", 0, ARPHRD_ETHER, true, nullptr, false},                 // down
      {"eth2", kUp, ARPHRD_ETHER, true, nullptr, false},               // no cable
      {"veth0", kCarrier, ARPHRD_ETHER, false, "fe80::1 253", false},  // a container's end
      {"veth1", kCarrier, ARPHRD_ETHER, false, nullptr, false},        // a bridge port
      {"veth2", kCarrier, ARPHRD_ETHER, false, "10.0.0.2 0", true},    // addressed
      {"veth3", kUp, ARPHRD_ETHER, false, "10.0.1.2 0", false},        // addressed, no carrier
      {"vdef", kCarrier, ARPHRD_ETHER, false, nullptr, true},          // the default route's
      {"wlan0", kCarrier, ARPHRD_ETHER, true, "10.0.2.2 0", false},    // wireless
      {"lo", kCarrier | IFF_LOOPBACK, ARPHRD_LOOPBACK, false, "127.0.0.1 254", false},
      {"tun0", kCarrier, ARPHRD_NONE, false, "10.8.0.2 0", false},  // not Ethernet-type
  };
  std::vector<linuxnet::Link> links;
  std::vector<linuxnet::Address> addresses;
  std::set<std::string> devices;
  for (const Row& row : rows) {
    linuxnet::Link link;
    // Indexes are 1-based in row order, so vdef gets 8 and wlan0 gets 9, matching the constants
    // below.
    link.index = static_cast<int>(links.size()) + 1;
    link.name = row.name;
    link.flags = row.flags;
    link.arptype = row.arptype;
    links.push_back(link);
    if (row.device) devices.insert(row.name);
    if (row.address) {
      std::string text = row.address;
      const auto space = text.find(' ');
      // A colon in the text marks IPv6; the number after the space becomes the scope.
      addresses.push_back({link.index, text.find(':') != std::string::npos ? AF_INET6 : AF_INET,
                           text.substr(0, space),
                           static_cast<unsigned>(std::stoul(text.substr(space + 1)))});
    }
  }
  const int vdef = 8, wlan0 = 9;
  // One IPv4 default route over link 8 (vdef). vdef has neither an address nor a device, yet it is
  // searched and comes first.
  const std::vector<linuxnet::DefaultRoute> routes = {{AF_INET, "", vdef, 0}};
  // wlan0 is named as wireless, so it is left out even though it is a device with carrier and an
  // address; the predicate says which names are devices.
  const auto searched =
      lldpSearchInterfaces(links, addresses, routes, {wlan0},
                           [&](const std::string& n) { return devices.count(n) > 0; });
  // Order: the default route's link first, then the others in link order.
  EXPECT_EQ(searched, (std::vector<std::string>{"vdef", "eth0", "veth2"}));
  // Checks each row on its own, so a failure names the link.
  for (const Row& row : rows) {
    EXPECT_EQ(std::count(searched.begin(), searched.end(), row.name), row.searched ? 1 : 0)
        << row.name;
  }
}

TEST(LldpSearch, ACaptureThatCannotStartWarnsOnceAndNeverCompletes) {
  // Nothing exists at this path, so starting the helper fails.
  HelperPath missing("/nonexistent/kestro-lldp-capture");
  test::LogCapture log;
  Result r;
  // No wait is given; the search runs asynchronously.
  findLldpIn("eth0", std::nullopt, recordInto(r));
  ASSERT_TRUE(
      test::waitUntil([&] { return linuxnet::LldpCapture::shared().running() == std::size_t(0); }));
  // Runs pending Qt events, so anything already posted is handled before calls is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(log.count("Searching for LLDP data in eth0..."), 1u);
  // The start failure is logged once.
  EXPECT_EQ(log.count("LldpCapture initialization failed on eth0 with error "), 1u) << log.all();
}

TEST(LldpSearch, TheHelperRefusesAnInterfaceThatDoesNotExist) {
  test::LogCapture log;
  Result r;
  // Uses the real helper from the build tree; its refusal text reaches the log as the error.
  findLldpIn("nosuchif0", std::nullopt, recordInto(r));
  ASSERT_TRUE(
      test::waitUntil([&] { return linuxnet::LldpCapture::shared().running() == std::size_t(0); }));
  EXPECT_EQ(r.calls, 0);
  EXPECT_EQ(log.count("LldpCapture initialization failed on nosuchif0 with error No such network "
                      "interface: nosuchif0"),
            1u)
      << log.all();
}

// A helper that only says which lifetime it was given, as its failure.
class LifetimeTellingHelper {
public:
  // Writes a shell script that prints "lifetime" and its third argument to stderr and exits with
  // status 1, so the logged failure carries the lifetime the search passed.
  LifetimeTellingHelper() : path_(dir_.filePath("kestro-lldp-capture").toStdString()) {
    std::ofstream(path_) << "#!/bin/sh\necho \"lifetime $3\" >&2\nexit 1\n";
    // Without execute bits the script could not start, and the log would show a start failure
    // instead of the lifetime.
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }

private:
  // Declared before path_, so the directory exists when path_ is built from it; the directory goes
  // away with the object.
  QTemporaryDir dir_;
  std::string path_;
};

// The helper outlives the caller's wait by the margin; a caller without a wait gets the longest.
TEST(LldpSearch, TheHelpersLifetimeFollowsTheWait) {
  LifetimeTellingHelper teller;
  HelperPath helper(teller.path());
  struct Case {
    std::optional<double> wait;
    const char* lifetime;
  };
  // The expected lifetimes fit "wait plus 60, rounded up": 120 gives 180, and 1.5 gives 61.5 and
  // so 62. Without a wait the result is 660.
  for (const Case& c : {Case{120.0, "lifetime 180"}, Case{1.5, "lifetime 62"},
                        Case{std::nullopt, "lifetime 660"}}) {
    // A fresh capture for each case, so each count covers only that case's search.
    test::LogCapture log;
    Result r;
    findLldpIn("eth0", c.wait, recordInto(r));
    ASSERT_TRUE(test::waitUntil(
        [&] { return linuxnet::LldpCapture::shared().running() == std::size_t(0); }));
    EXPECT_EQ(log.count(std::string("initialization failed on eth0 with error ") + c.lifetime), 1u)
        << log.all();
  }
}

// The stored wait as the Settings dialog offers it: a hand-edited value cannot outlast the helper.
TEST(LldpWait, TheStoredMinutesAreKeptWithinWhatSettingsOffers) {
  QTemporaryDir dir;
  // The store lives in a temporary directory, so nothing persists past the test.
  Defaults store(dir.filePath("kestro.conf").toStdString());
  store.registerDefaults({{"lldpTimeput", std::int64_t{0}}});
  struct Case {
    std::int64_t stored, used;
  };
  for (const Case& c :
       {Case{0, 0}, Case{7, 7}, Case{10, 10}, Case{11, 10}, Case{600, 10}, Case{-3, 0}}) {
    SCOPED_TRACE(c.stored);
    store.setInteger("lldpTimeput", c.stored);
    test::LogCapture log;
    EXPECT_EQ(lldpWaitMinutes(store), c.used);
    // A clamped value logs its warning only once for the same stored number, even when read twice.
    EXPECT_EQ(lldpWaitMinutes(store), c.used);  // read again: told once per stored value
    EXPECT_EQ(log.count("[WARNING] NetworkUtils - lldpWaitMinutes() - line"),
              c.stored == c.used ? 0u : 1u);
    // Clamping applies only to the returned value; the stored number stays as written.
    EXPECT_EQ(store.integer("lldpTimeput"), c.stored);  // what is stored stays
  }
}

// A file in a temp dir with the given group id.
class TempFile {
public:
  explicit TempFile(gid_t gid, mode_t mode) {
    // The pid and a per-process counter keep names apart across parallel processes and across
    // several files in one test.
    path_ = std::filesystem::temp_directory_path() /
            ("kestro-lldp-perm-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::ofstream(path_).put('x');
    chmod(path_.c_str(), mode);
    // Giving the file an arbitrary group needs root; a failed chown is reported through ok().
    if (chown(path_.c_str(), 0, gid) != 0) ok_ = false;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_; }
  bool ok() const { return ok_; }

private:
  // Inline static, so all instances share one counter without a separate definition.
  static inline int counter_ = 0;
  std::filesystem::path path_;
  bool ok_ = true;
};

TEST(LldpPermission, AMissingHelperIsNotPermittedAndLogsNothing) {
  test::LogCapture log;
  // An empty lines() shows that nothing at all was logged, not just that no warning was.
  EXPECT_FALSE(isLldpEnabled("/nonexistent/kestro-lldp-capture"));
  EXPECT_TRUE(log.lines().empty());
}

using test::SystemGroup;

TEST(LldpPermission, TheGroupDecides) {
  // Files for arbitrary groups can only be made as root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  TempFile rootGroup(0, 0750);
  ASSERT_TRUE(rootGroup.ok());
  // Group 0 does not grant LLDP, even with execute bits set.
  EXPECT_FALSE(isLldpEnabled(rootGroup.path()));

  // A group id without a name: the warning, and no permission.
  gid_t nameless = 54321;
  while (getgrgid(nameless)) ++nameless;
  // Searches upward from 54321 for the first gid with no group entry, so no name can be found for
  // the file's group.
  TempFile noName(nameless, 0750);
  ASSERT_TRUE(noName.ok());
  {
    test::LogCapture log;
    EXPECT_FALSE(isLldpEnabled(noName.path()));
    EXPECT_EQ(log.count("[WARNING] NetworkUtils - isLldpEnabled() - line"), 1u);
    EXPECT_EQ(log.count("No group found for file " + noName.path()), 1u);
  }

  SystemGroup capture("kestro_bpf");
  SystemGroup otherCase("Kestro_BPF");
  // A gid of -1 would mean the group could not be had.
  ASSERT_NE(capture.gid(), static_cast<gid_t>(-1));
  ASSERT_NE(otherCase.gid(), static_cast<gid_t>(-1));
  TempFile permitted(capture.gid(), 0750);
  // The exact group name plus group execute permits LLDP.
  EXPECT_TRUE(isLldpEnabled(permitted.path()));
  TempFile notExecutable(capture.gid(), 0640);
  // 0640 gives the group no execute bit, so the same group is refused.
  EXPECT_FALSE(isLldpEnabled(notExecutable.path()));
  TempFile letterCase(otherCase.gid(), 0750);
  // The name is matched with letter case: Kestro_BPF does not count.
  EXPECT_FALSE(isLldpEnabled(letterCase.path()));
}

// Group membership counts through the effective group or a supplementary one; root may run any
// file with an execute bit.
TEST(LldpPermission, OnlyAUserWhoMayRunTheHelperIsPermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files other groups";
  SystemGroup capture("kestro_bpf");
  const gid_t gid = capture.gid();
  TempFile helper(gid, 0750);
  // 0740 lets the owner (root) run the file but gives the group only read.
  TempFile groupCannotRun(gid, 0740);
  ASSERT_TRUE(helper.ok() && groupCannotRun.ok());
  struct Case {
    const char* name;
    // Each case supplies uid, effective gid and supplementary gids, so membership is checked
    // without changing this process's credentials.
    ProcessCredentials who;
    bool permitted, permittedWithoutGroupExecute;
  };
  // Root passes even for the 0740 file because the owner bits include execute. Group members need
  // the group's execute bit. Gid 27 is just some other group.
  const Case cases[] = {
      {"root", {0, 0, {}}, true, true},
      {"supplementary_member", {1000, 1000, {27, gid}}, true, false},
      {"effective_group_member", {1000, gid, {}}, true, false},
      {"stranger", {1000, 1000, {27}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLldpEnabled(helper.path(), c.who), c.permitted);
    EXPECT_EQ(isLldpEnabled(groupCannotRun.path(), c.who), c.permittedWithoutGroupExecute);
  }
  // Without explicit credentials the process's own are used; here they are root's.
  EXPECT_TRUE(isLldpEnabled(helper.path()));  // this process runs as root
}

}  // namespace
}  // namespace kestro
