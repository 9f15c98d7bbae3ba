/*
 * Emulates sysctl on Linux. A name resolves to a MIB path through a fixed table, and read()
 * dispatches on that path to the Linux source, returning the bytes sysctl would: text with a
 * trailing NUL, and numbers as their native-order object bytes. data() turns a failed read into an
 * Error built from errno. string() cuts the bytes at the first NUL and checks UTF-8, while
 * value<T>() insists on exactly sizeof(T) bytes. The named accessors wrap these calls and turn any
 * Sysctl::Error into an absent result.
 */
#include "netdisco/Sysctl.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace kestro {

namespace {

using Mib = Sysctl::Mib;
using Bytes = std::vector<std::uint8_t>;

// The management information base paths of the entries this system reads.
const std::map<std::string, Mib>& knownNames() {
  // Built once, on first use; only these eleven names resolve, and every path here has a branch in
  // read().
  static const std::map<std::string, Mib> names = {
      {"kern.ostype", {1, 1}},  {"kern.osrelease", {1, 2}}, {"kern.osrevision", {1, 3}},
      {"kern.version", {1, 4}}, {"kern.hostname", {1, 10}}, {"kern.osversion", {1, 65}},
      {"hw.machine", {6, 1}},   {"hw.model", {6, 2}},       {"hw.cpufrequency", {6, 15}},
      {"hw.memsize", {6, 24}},  {"hw.activecpu", {6, 25}},
  };
  return names;
}

// A text value as sysctl hands it over: the bytes with their terminating NUL.
Bytes textBytes(std::string text) {
  // The NUL is appended so that string() can cut the text where sysctl's would end; "abc" becomes
  // 4 bytes.
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

template <typename T>
Bytes valueBytes(T value) {
  // These are the value's own bytes in host order, so value<T> with the same T reads it back. A T
  // of a different size fails with invalidSize; activeCPUs, for example, is stored as 4 bytes.
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// A one-line file such as /sys/class/dmi/id/product_name, without its line end. Sets errno.
std::optional<std::string> readLine(const char* path) {
  std::ifstream in(path);
  if (!in) {
    // A failed open need not set errno. ENOENT is filled in so that data() reports a posixError
    // rather than unknown.
    if (errno == 0) errno = ENOENT;
    return std::nullopt;
  }
  // The whole file is read, then every trailing CR and LF is stripped: "X\r\n" becomes "X".
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<utsname> uname() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return u;
}

// Linux's own revision number for a release such as 6.1.55: major << 16 | minor << 8 | patch.
std::optional<std::int32_t> revisionOf(const char* release) {
  unsigned major = 0, minor = 0, patch = 0;
  // At least major and minor must parse, and the patch defaults to 0. Minor and patch are clamped
  // to 255 so they cannot spill into the next field. For example, "6.1.55" gives (6<<16)|(1<<8)|55
  // = 393527, and "5.300" has its minor clamped to 255.
  if (std::sscanf(release, "%u.%u.%u", &major, &minor, &patch) < 2) return std::nullopt;
  return static_cast<std::int32_t>((major << 16) | (std::min(minor, 255u) << 8) |
                                   std::min(patch, 255u));
}

// Reads one entry; nothing with errno set when its source fails.
std::optional<Bytes> read(const Mib& mib) {
  // errno is cleared so that a stale value cannot be reported for a source that fails without
  // setting it. uname() runs for every path, but its failure matters only to the entries below the
  // `if (!u)` check.
  errno = 0;
  auto u = uname();
  if (mib == Mib{1, 10}) {
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte 0, so the name stays terminated
    // even when gethostname truncates it.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return textBytes(name);
  }
  if (mib == Mib{6, 2}) {
    auto model = readLine("/sys/class/dmi/id/product_name");
    if (!model) return std::nullopt;
    return textBytes(*model);
  }
  if (mib == Mib{6, 25}) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 0) return std::nullopt;
    return valueBytes(static_cast<std::int32_t>(n));
  }
  if (mib == Mib{6, 24}) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    // totalram counts units of mem_unit bytes; the product is taken in 64 bits so that large
    // memories do not overflow.
    return valueBytes(static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
  }
  if (mib == Mib{6, 15}) {
    // cpufreq reports kHz; absent in most virtual machines.
    auto khz = readLine("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
    if (!khz) return std::nullopt;
    try {
      // kHz becomes Hz: "2400000" gives 2400000000. Text that stoll cannot parse fails with
      // EINVAL.
      return valueBytes(static_cast<std::int64_t>(std::stoll(*khz)) * 1000);
    } catch (const std::exception&) {
      errno = EINVAL;
      return std::nullopt;
    }
  }
  if (mib == Mib{1, 4}) {
    auto text = readLine("/proc/version");
    if (!text) return std::nullopt;
    return textBytes(*text);
  }
  // Every entry from here on comes from uname, so a uname failure fails them, with the errno uname
  // set.
  if (!u) return std::nullopt;
  if (mib == Mib{6, 1}) return textBytes(u->machine);
  if (mib == Mib{1, 1}) return textBytes(u->sysname);
  if (mib == Mib{1, 2}) return textBytes(u->release);
  if (mib == Mib{1, 65}) return textBytes(u->version);
  if (mib == Mib{1, 3}) {
    auto revision = revisionOf(u->release);
    if (!revision) {
      errno = EINVAL;
      return std::nullopt;
    }
    return valueBytes(*revision);
  }
  // A path with no branch above fails the way sysctl fails for a missing entry.
  errno = ENOENT;
  return std::nullopt;
}

bool isKnownErrno(int code) {
  // Any other value, including the 0 left when a source failed without setting errno, becomes
  // Kind::unknown.
  return code > 0 && code < 134;
}  // EPERM .. EHWPOISON

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4, and anything else (a continuation byte, or 0xF8 and above) is invalid.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x7f>>2 = 0x1f for 2 bytes, 0x0f for 3, 0x07
    // for 4.
    std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms (C0 80 decodes to 0, which is under 0x80), anything above U+10FFFF,
    // and UTF-16 surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

template <typename T, typename Fn>
std::optional<T> orNothing(Fn fn) {
  // Only Sysctl::Error becomes absent; any other exception propagates to the caller.
  try {
    return fn();
  } catch (const Sysctl::Error&) {
    return std::nullopt;
  }
}

}  // namespace

const char* Sysctl::Error::what() const noexcept {
  switch (kind_) {
    case Kind::posixError: return "posixError";
    case Kind::unknown: return "unknown";
    case Kind::malformedUTF8: return "malformedUTF8";
    case Kind::invalidSize: return "invalidSize";
  }
  return "unknown";
}

std::vector<std::uint8_t> Sysctl::data(const Mib& mib) {
  auto bytes = read(mib);
  if (!bytes) {
    // errno is captured at once, before any further call can change it.
    int code = errno;
    if (!isKnownErrno(code)) throw Error(Error::Kind::unknown);
    std::printf("%d\n", code);
    std::fflush(stdout);
    throw Error(Error::Kind::posixError, code);
  }
  return *bytes;
}

std::string Sysctl::string(const Mib& mib) {
  auto bytes = data(mib);
  std::string text(bytes.begin(), bytes.end());
  // The terminator and anything after it are dropped: "abc\0" becomes "abc", and an embedded NUL
  // cuts the text there.
  if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (!validUtf8(text)) throw Error(Error::Kind::malformedUTF8);
  return text;
}

Sysctl::Mib Sysctl::keys(const std::string& name) {
  auto it = knownNames().find(name);
  // An unknown name fails as sysctl does, with ENOENT inside a posixError.
  if (it == knownNames().end()) throw Error(Error::Kind::posixError, ENOENT);
  return it->second;
}

std::optional<std::string> Sysctl::hostName() {
  return orNothing<std::string>([] { return string(Mib{1, 10}); });
}
std::optional<std::string> Sysctl::machine() {
  return orNothing<std::string>([] { return string(Mib{6, 1}); });
}
std::optional<std::string> Sysctl::model() {
  return orNothing<std::string>([] { return string(Mib{6, 2}); });
}
std::optional<std::int32_t> Sysctl::activeCPUs() {
  return orNothing<std::int32_t>([] { return value<std::int32_t>(Mib{6, 25}); });
}
std::optional<std::string> Sysctl::osRelease() {
  return orNothing<std::string>([] { return string(Mib{1, 2}); });
}
std::optional<std::string> Sysctl::osType() {
  return orNothing<std::string>([] { return string(Mib{1, 1}); });
}
std::optional<std::string> Sysctl::osVersion() {
  return orNothing<std::string>([] { return string(Mib{1, 65}); });
}
std::optional<std::string> Sysctl::version() {
  return orNothing<std::string>([] { return string(Mib{1, 4}); });
}
std::optional<std::int32_t> Sysctl::osRevision() {
  return orNothing<std::int32_t>([] { return value<std::int32_t>(Mib{1, 3}); });
}
std::optional<std::int64_t> Sysctl::cpuFrequency() {
  // This lookup goes by name, through keys(), to the same path as the hw.cpufrequency entry.
  return orNothing<std::int64_t>(
      [] { return value<std::int64_t>(std::string("hw.cpufrequency")); });
}
std::optional<std::uint64_t> Sysctl::memorySize() {
  return orNothing<std::uint64_t>([] { return value<std::uint64_t>(Mib{6, 24}); });
}

}  // namespace kestro
