// LLDP against a real peer: lldpd sends on one end of a veth pair, the capture helper and the
// decoder read the other end, and tcpdump captures the same frames independently.
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <fstream>

#include "netdisco/LldpFrames.h"
#include "netdisco/Netns.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/linux/LldpCapture.h"
#include "support/LldpdConfig.h"
#include "support/PcapFrames.h"
#include "support/WaitUntil.h"

namespace kestro {
namespace {

using test::pcapFrames;
using test::tlvBytes;

const bool kHelperFromBuildTree = setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1) == 0;

// This process's running capture helpers.
std::vector<int> helperChildren() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(kestro-lldp-ca") == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state != 'Z') {
      pids.push_back(pid);
    }
  }
  closedir(proc);
  return pids;
}

// How many captures hold the interface in promiscuous mode.
int promiscuity(const QString& interface) {
  QProcess ip;
  ip.start("ip", {"-d", "link", "show", "dev", interface});
  if (!ip.waitForFinished(5000)) return -1;
  auto match = QRegularExpression("promiscuity (\\d+)").match(ip.readAllStandardOutput());
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Sends the frame out of the interface as it stands.
bool sendRaw(const char* interface, const test::Bytes& frame) {
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame.data(), 6);
  bool sent = sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(frame.size());
  close(fd);
  return sent;
}

// The wait status of a child of this process (orphans it adopted included) once it has ended;
// nothing when it is still running after `ms`, and then it is killed.
std::optional<int> waitForExit(pid_t pid, int ms) {
  QDeadlineTimer deadline(ms);
  int status = 0;
  do {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    QTest::qWait(50);
  } while (!deadline.hasExpired());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class LldpPeer : public test::NetnsTest {
protected:
  void SetUp() override {
    test::NetnsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(dir_.isValid());
    // lldpd reads its configuration through lldpcli, which runs as the set-user-id user _lldpd
    // and must reach the socket and the file in here.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::ExeOther);
    veth("lp0", "lp1");
  }
  void TearDown() override {
    linuxnet::LldpCapture::shared().stopAll();
    for (QProcess* p : {&lldpd_, &tcpdump_}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
    }
  }

  // lldpd announcing itself on lp1 every second.
  void startLldpd() {
    const QString config = test::writeLldpdConfig(dir_.path());
    ASSERT_FALSE(config.isEmpty());
    QString socket = dir_.filePath("lldpd.socket");
    lldpd_.start("lldpd", {"-d", "-I", "lp1", "-u", socket, "-O", config});
    ASSERT_TRUE(lldpd_.waitForStarted(5000));
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(socket); }));
  }

  QTemporaryDir dir_;
  QProcess lldpd_;
  QProcess tcpdump_;
};

TEST_F(LldpPeer, HelperAndDecoderHandOverTheTlvsTcpdumpSees) {
  QString pcap = dir_.filePath("lldp.pcap");
  tcpdump_.start("tcpdump",
                 {"-i", "lp0", "-c", "2", "-U", "-Z", "root", "-w", pcap, "ether proto 0x88cc"});
  ASSERT_TRUE(tcpdump_.waitForStarted(5000));
  QByteArray tcpdumpLog;
  ASSERT_TRUE(test::waitUntil(
      [&] { return (tcpdumpLog += tcpdump_.readAllStandardError()).contains("listening on"); }));

  int calls = 0;
  std::string chassis, port;
  findLldpIn("lp0", std::nullopt, [&](const std::string& c, const std::string& p) {
    ++calls;
    chassis = c;
    port = p;
  });
  startLldpd();
  ASSERT_TRUE(test::waitUntil([&] { return calls == 1; }, std::chrono::seconds(45)));
  ASSERT_TRUE(test::waitUntil([&] { return tcpdump_.state() == QProcess::NotRunning; },
                              std::chrono::seconds(45)));

  auto frames = pcapFrames(pcap);
  ASSERT_FALSE(frames.empty());
  QByteArray chassisTlv = tlvBytes(frames[0], 1);
  QByteArray portTlv = tlvBytes(frames[0], 2);
  ASSERT_FALSE(chassisTlv.isEmpty());
  ASSERT_FALSE(portTlv.isEmpty());
  EXPECT_EQ(chassis, chassisTlv.toBase64().toStdString());
  EXPECT_EQ(port, portTlv.toBase64().toStdString());
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 0u);
  EXPECT_TRUE(helperChildren().empty());
}

TEST_F(LldpPeer, ANewerSearchOnTheSameInterfaceEndsTheOlderHelper) {
  int olderCalls = 0, newerCalls = 0;
  findLldpIn("lp0", std::nullopt, [&](const std::string&, const std::string&) { ++olderCalls; });
  ASSERT_TRUE(test::waitUntil([&] { return helperChildren().size() == std::size_t(1); }));
  int older = helperChildren()[0];

  findLldpIn("lp0", std::nullopt, [&](const std::string&, const std::string&) { ++newerCalls; });
  ASSERT_TRUE(test::waitUntil(
      [&] { return helperChildren().size() == 1 && helperChildren()[0] != older; }));
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 1u);

  startLldpd();
  // lldpd does not always take the one-second interval at once; its own default is 30 s.
  ASSERT_TRUE(test::waitUntil([&] { return newerCalls == 1; }, std::chrono::seconds(45)));
  EXPECT_EQ(olderCalls, 0);
}

TEST_F(LldpPeer, HelpersEndWithTheApplication) {
  findLldpIn("lp0", std::nullopt, [](const std::string&, const std::string&) {});
  findLldpIn("lp1", std::nullopt, [](const std::string&, const std::string&) {});
  ASSERT_TRUE(test::waitUntil([&] { return helperChildren().size() == std::size_t(2); }));
  // What the application's aboutToQuit does.
  linuxnet::LldpCapture::shared().stopAll();
  EXPECT_TRUE(helperChildren().empty());
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 0u);
}

TEST_F(LldpPeer, AVlanTaggedFramePassesTheCaptureAndTheDecoder) {
  int calls = 0;
  std::string chassis, port;
  findLldpIn("lp0", std::nullopt, [&](const std::string& c, const std::string& p) {
    ++calls;
    chassis = c;
    port = p;
  });
  ASSERT_TRUE(test::waitUntil([&] { return promiscuity("lp0") == 1; }));
  const test::Bytes frame =
      test::taggedLldpFrame({test::kChassisMac, test::kPortName, test::kTtl, test::kEnd});
  QTimer sender;
  QObject::connect(&sender, &QTimer::timeout, [&] { sendRaw("lp1", frame); });
  sender.start(100);
  ASSERT_TRUE(test::waitUntil([&] { return calls == 1; }));
  EXPECT_EQ(chassis, "AgcEABEiM0RV");
  EXPECT_EQ(port, "BAgFR2kxLzAvMQ==");
}

// The helper started as a client would start it, with the lifetime given.
void startHelper(QProcess& helper, const QString& lifetime) {
  helper.start(KESTRO_LLDP_CAPTURE_PATH,
               {"lp0", QString::number(QCoreApplication::applicationPid()), lifetime});
}

TEST_F(LldpPeer, AHelperExitsOnSigtermAndAtItsLifetimeLeavingPromiscuousMode) {
  struct Case {
    const char* lifetime;
    bool terminate;
    const char* message;
  };
  for (const Case& c : {Case{"600", true, "Stopped: Terminated"},
                        Case{"2", false, "No LLDP frame within 2 seconds"}}) {
    SCOPED_TRACE(c.message);
    QProcess helper;
    startHelper(helper, c.lifetime);
    ASSERT_TRUE(test::waitUntil([&] { return promiscuity("lp0") == 1; }));
    if (c.terminate) helper.terminate();
    ASSERT_TRUE(helper.waitForFinished(10000));
    EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(helper.exitCode(), 1);
    EXPECT_EQ(helper.readAllStandardError().trimmed().toStdString(), c.message);
    EXPECT_EQ(promiscuity("lp0"), 0);
  }
}

// Helpers whose client is gone become children of this process, so that it sees them end.
class OrphanedHelper : public LldpPeer {
protected:
  void SetUp() override {
    LldpPeer::SetUp();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  // Runs the shell script with the helper as $0 and its error file as $1; the script prints
  // the helper's pid.
  pid_t startThrough(QProcess& shell, const QString& script) {
    shell.start("sh", {"-c", script, KESTRO_LLDP_CAPTURE_PATH, errors_});
    if (!shell.waitForStarted(5000) || !shell.waitForReadyRead(5000)) return -1;
    return shell.readLine().trimmed().toInt();
  }
  std::string errors() {
    QFile file(errors_);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString() : "";
  }
  const QString errors_ = dir_.filePath("helper.err");
};

TEST_F(OrphanedHelper, StartedAfterItsClientEndedItExitsAtOnce) {
  QProcess shell;
  // The helper starts only once the shell that names itself as its client is gone.
  pid_t pid = startThrough(shell, "(sleep 1; exec \"$0\" lp0 $$ 600 2>\"$1\") & echo $!");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(shell.waitForFinished(5000));
  auto status = waitForExit(pid, 10000);
  ASSERT_TRUE(status) << "the helper was still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(errors(), "The client that started the capture has ended");
  EXPECT_EQ(promiscuity("lp0"), 0);
}

TEST_F(OrphanedHelper, ItEndsWithAClientThatIgnoredSigterm) {
  QProcess shell;
  pid_t pid = startThrough(shell, "trap '' TERM; \"$0\" lp0 $$ 600 2>\"$1\" & echo $!; wait");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(test::waitUntil([&] { return promiscuity("lp0") == 1; }));
  shell.kill();
  ASSERT_TRUE(shell.waitForFinished(5000));
  auto status = waitForExit(pid, 10000);
  ASSERT_TRUE(status) << "the helper was still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_EQ(errors(), "Stopped: Terminated");
  EXPECT_EQ(promiscuity("lp0"), 0);
}

}  // namespace
}  // namespace kestro
