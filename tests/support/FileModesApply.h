#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestro::test {

// Tests run as root in CI, and root reads files whatever their mode. While this lives, the
// calling thread meets file and folder modes like any user: it drops the capabilities that pass
// over them (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) from its effective set and raises them again
// at the end. Capabilities are a thread's own: the thread doing the reads must make it.
class FileModesApply {
public:
  FileModesApply() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    constexpr unsigned passOver = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if ((saved_[0].effective & passOver) == 0) {
      applies_ = true;
      return;
    }
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~passOver;
    dropped_ = applies_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~FileModesApply() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  FileModesApply(const FileModesApply&) = delete;
  FileModesApply& operator=(const FileModesApply&) = delete;

  // False when the capabilities could not be dropped: modes do not keep this thread out.
  bool applies() const { return applies_; }

private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool applies_ = false;
};

}  // namespace kestro::test
