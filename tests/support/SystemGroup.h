#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kestro::test {

// A system group that exists while it lives; one the machine already has is left alone. Test
// processes that run at once take turns with a group of one name, so that none deletes it under
// another.
class SystemGroup {
public:
  explicit SystemGroup(const std::string& name)
      : name_(name),
        lock_(::open(("/tmp/kestro-test-group-" + name + ".lock").c_str(),
                     O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    if (!getgrnam(name.c_str())) {
      created_ = std::system(("groupadd --system " + name).c_str()) == 0;
    }
  }
  ~SystemGroup() {
    if (created_) std::system(("groupdel " + name_).c_str());
    if (lock_ >= 0) ::close(lock_);
  }
  SystemGroup(const SystemGroup&) = delete;
  SystemGroup& operator=(const SystemGroup&) = delete;

  gid_t gid() const {
    const group* g = getgrnam(name_.c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }

private:
  std::string name_;
  int lock_;
  bool created_ = false;
};

}  // namespace kestro::test
