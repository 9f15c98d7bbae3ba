/*
 * Checks Sysctl against what Linux reports through gethostname, uname and files under /sys, and
 * checks the errors it throws. Entries are addressed either by a Mib of integer keys or by a
 * dotted name that keys() turns into one. Failures arrive as Sysctl::Error, which carries a kind
 * and, for system errors, an errno code.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "netdisco/Sysctl.h"

namespace kestro {
namespace {

using Mib = Sysctl::Mib;

// Returns the kind of the Sysctl::Error that fn throws; other exception types are not caught. If
// nothing is thrown it records a failure and returns unknown, so a caller expecting any other kind
// fails too.
Sysctl::Error::Kind kindOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Sysctl::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "nothing thrown";
  return Sysctl::Error::Kind::unknown;
}

TEST(Sysctl, HostNameIsTheKernelsWithoutTerminatingNul) {
  char expected[256] = {};
  // Passing one less than the zeroed buffer's size keeps a terminating NUL even if the name is
  // cut.
  ASSERT_EQ(gethostname(expected, sizeof expected - 1), 0);
  EXPECT_EQ(Sysctl::string(Mib{1, 10}), expected);
  // data() keeps the kernel's trailing NUL, which string() drops.
  auto bytes = Sysctl::data(Mib{1, 10});
  EXPECT_EQ(bytes.back(), 0);
  EXPECT_EQ(Sysctl::hostName(), std::string(expected));
}

TEST(Sysctl, KernelEntriesComeFromUname) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(Sysctl::osType(), std::string("Linux"));
  EXPECT_EQ(Sysctl::osRelease(), std::string(u.release));
  EXPECT_EQ(Sysctl::machine(), std::string(u.machine));
  EXPECT_EQ(Sysctl::string(std::string("kern.osrelease")), u.release);
  ASSERT_TRUE(Sysctl::osRevision());
  // stoi reads only the leading number of the release, so for a release such as "6.5.0" the
  // revision shifted right by 16 bits must equal 6.
  EXPECT_EQ(*Sysctl::osRevision() >> 16, std::stoi(u.release));
}

TEST(Sysctl, NumericEntriesHaveTheirSizes) {
  EXPECT_GT(Sysctl::activeCPUs().value_or(0), 0);
  EXPECT_GT(Sysctl::memorySize().value_or(0), 0u);
  // Raw byte lengths of two numeric entries; the next test relies on the first being eight bytes.
  EXPECT_EQ(Sysctl::data(Mib{6, 24}).size(), 8u);
  EXPECT_EQ(Sysctl::data(Mib{6, 25}).size(), 4u);
}

TEST(Sysctl, AThirtyTwoBitReadOfAnEightByteValueIsInvalidSize) {
  EXPECT_EQ(kindOf([] {
              // Reading an eight-byte entry into a 32-bit value is refused rather than truncated.
              Sysctl::value<std::int32_t>(Mib{6, 24});
            }),
            Sysctl::Error::Kind::invalidSize);
}

TEST(Sysctl, KeysOfAKnownNameHaveOneEntryPerLevel) {
  EXPECT_EQ(Sysctl::keys("kern.hostname"), (Mib{1, 10}));
  // Two dotted parts give two keys.
  EXPECT_EQ(Sysctl::keys("hw.memsize").size(), 2u);
}

TEST(Sysctl, UnknownNamesAndPathsAreAPosixError) {
  try {
    Sysctl::keys("kern.nosuchentry");
    FAIL() << "nothing thrown";
  } catch (const Sysctl::Error& e) {
    EXPECT_EQ(e.kind(), Sysctl::Error::Kind::posixError);
    EXPECT_EQ(e.code(), ENOENT);
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(kindOf([] { Sysctl::data(Mib{99, 99}); }), Sysctl::Error::Kind::posixError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::to_string(ENOENT) + "\n");
  EXPECT_EQ(kindOf([] { Sysctl::string(std::string("no.such")); }),
            Sysctl::Error::Kind::posixError);
}

// The sources that a machine may lack: an error, never a crash.
TEST(Sysctl, ModelAndCpuFrequencyFollowTheirFiles) {
  const char* product = "/sys/class/dmi/id/product_name";
  // Both branches pass, so machines without DMI or cpufreq files still pass, but the model must
  // equal the file's first line when the file exists.
  if (std::filesystem::exists(product)) {
    std::string line;
    std::getline(std::ifstream(product), line);
    EXPECT_EQ(Sysctl::model(), line);
  } else {
    EXPECT_EQ(Sysctl::model(), std::nullopt);
  }
  bool hasFrequency =
      std::filesystem::exists("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  EXPECT_EQ(Sysctl::cpuFrequency().has_value(), hasFrequency);
}

}  // namespace
}  // namespace kestro
