#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kestro::test {

// Runs the test in a fresh network namespace of its own: the test process (its main thread and
// every child it starts) leaves the host's network, so names cannot clash with parallel tests
// and nothing is left behind when the process ends.
class NetnsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: runs in a network namespace of its own";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    sh("ip link set lo up");
  }

  static void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // A veth pair, both ends up.
  static void veth(const std::string& a, const std::string& b) {
    sh("ip link add " + a + " type veth peer name " + b + " && ip link set " + a +
       " up && ip link set " + b + " up");
  }
};

// A tun or tap device held open by the test, so that it has carrier while it lives.
class TunDevice {
public:
  TunDevice(const std::string& name, bool tap) {
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (fd_ < 0 || ioctl(fd_, TUNSETIFF, &ifr) != 0) ok_ = false;
  }
  ~TunDevice() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

private:
  int fd_ = -1;
  bool ok_ = true;
};

}  // namespace kestro::test
