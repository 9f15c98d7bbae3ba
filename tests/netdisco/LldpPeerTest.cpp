// LLDP against a real peer: lldpd sends on one end of a veth pair, the capture helper and the
// decoder read the other end, and tcpdump captures the same frames independently.
#include <gtest/gtest.h>

#include <dirent.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>

#include "netdisco/Netns.h"
#include "netdisco/NetworkUtils.h"
#include "netdisco/linux/LldpCapture.h"

namespace kestro {
namespace {

const bool kHelperFromBuildTree = setenv("KESTRO_LLDP_CAPTURE", KESTRO_LLDP_CAPTURE_PATH, 1) == 0;

// Frames of a classic pcap file, read without libpcap.
std::vector<QByteArray> pcapFrames(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray data = file.readAll();
  std::vector<QByteArray> frames;
  if (data.size() < 24) return frames;
  auto u32 = [&](qsizetype at) {
    std::uint32_t v;
    std::memcpy(&v, data.constData() + at, 4);
    return v;
  };
  if (u32(0) != 0xa1b2c3d4 && u32(0) != 0xa1b23c4d) return frames;  // host order, us or ns
  for (qsizetype pos = 24; pos + 16 <= data.size();) {
    std::uint32_t length = u32(pos + 8);
    if (pos + 16 + static_cast<qsizetype>(length) > data.size()) break;
    frames.push_back(data.mid(pos + 16, length));
    pos += 16 + length;
  }
  return frames;
}

// The whole TLV of the given type, found by walking the frame independently of the decoder.
QByteArray tlvBytes(const QByteArray& frame, int wanted) {
  for (qsizetype pos = 14; pos + 2 <= frame.size();) {
    int header =
        (static_cast<unsigned char>(frame[pos]) << 8) | static_cast<unsigned char>(frame[pos + 1]);
    int type = header >> 9, length = header & 0x1ff;
    if (type == wanted) return frame.mid(pos, 2 + length);
    if (type == 0) break;
    pos += 2 + length;
  }
  return {};
}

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

class LldpPeer : public test::NetnsTest {
protected:
  void SetUp() override {
    test::NetnsTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(dir_.isValid());
    // lldpcli runs as the set-user-id user _lldpd and must reach the socket in here.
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
    QString socket = dir_.filePath("lldpd.socket");
    lldpd_.start("lldpd", {"-d", "-I", "lp1", "-u", socket});
    ASSERT_TRUE(lldpd_.waitForStarted(5000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(
        QProcess::execute("lldpcli", {"-u", socket, "configure", "lldp", "tx-interval", "1"}), 0,
        10000);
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
  QTRY_VERIFY_WITH_TIMEOUT((tcpdumpLog += tcpdump_.readAllStandardError()).contains("listening on"),
                           10000);

  int calls = 0;
  std::string chassis, port;
  findLldpIn("lp0", std::nullopt, [&](const std::string& c, const std::string& p) {
    ++calls;
    chassis = c;
    port = p;
  });
  startLldpd();
  QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 15000);
  QTRY_COMPARE_WITH_TIMEOUT(tcpdump_.state(), QProcess::NotRunning, 15000);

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
  QTRY_COMPARE_WITH_TIMEOUT(helperChildren().size(), std::size_t(1), 10000);
  int older = helperChildren()[0];

  findLldpIn("lp0", std::nullopt, [&](const std::string&, const std::string&) { ++newerCalls; });
  QTRY_VERIFY_WITH_TIMEOUT(helperChildren().size() == 1 && helperChildren()[0] != older, 10000);
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 1u);

  startLldpd();
  QTRY_COMPARE_WITH_TIMEOUT(newerCalls, 1, 15000);
  EXPECT_EQ(olderCalls, 0);
}

TEST_F(LldpPeer, HelpersEndWithTheApplication) {
  findLldpIn("lp0", std::nullopt, [](const std::string&, const std::string&) {});
  findLldpIn("lp1", std::nullopt, [](const std::string&, const std::string&) {});
  QTRY_COMPARE_WITH_TIMEOUT(helperChildren().size(), std::size_t(2), 10000);
  // What the application's aboutToQuit does.
  linuxnet::LldpCapture::shared().stopAll();
  EXPECT_TRUE(helperChildren().empty());
  EXPECT_EQ(linuxnet::LldpCapture::shared().running(), 0u);
}

}  // namespace
}  // namespace kestro
