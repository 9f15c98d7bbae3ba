#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace kestro {

// Facts about the computer under their BSD-style names and management information base paths.
// Linux has no sysctl(2) for these, so each entry is read from its Linux source (uname,
// gethostname, DMI, sysconf, sysinfo, /proc, /sys); a missing source fails like a sysctl call
// with that errno.
struct Sysctl {
  using Mib = std::vector<std::int32_t>;

  class Error : public std::exception {
  public:
    enum class Kind { posixError, unknown, malformedUTF8, invalidSize };
    explicit Error(Kind kind, int code = 0) : kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    int code() const { return code_; }  // the errno of posixError
    const char* what() const noexcept override;

  private:
    Kind kind_;
    int code_;
  };

  static std::vector<std::uint8_t> data(const Mib& mib);
  static std::string string(const Mib& mib);
  static std::string string(const std::string& name) { return string(keys(name)); }
  static Mib keys(const std::string& name);

  template <typename T>
  static T value(const Mib& mib) {
    static_assert(std::is_trivially_copyable_v<T>);
    auto bytes = data(mib);
    if (bytes.size() != sizeof(T)) throw Error(Error::Kind::invalidSize);
    T out;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return out;
  }
  template <typename T>
  static T value(const std::string& name) {
    return value<T>(keys(name));
  }

  // Named entries; absent when their source cannot be read.
  static std::optional<std::string> hostName();
  static std::optional<std::string> machine();
  static std::optional<std::string> model();
  static std::optional<std::int32_t> activeCPUs();
  static std::optional<std::string> osRelease();
  static std::optional<std::string> osType();
  static std::optional<std::string> osVersion();
  static std::optional<std::string> version();
  static std::optional<std::int32_t> osRevision();
  static std::optional<std::int64_t> cpuFrequency();
  static std::optional<std::uint64_t> memorySize();
};

}  // namespace kestro
