#pragma once

#include <grp.h>
#include <sys/types.h>

#include <cstdlib>
#include <string>

namespace kestro::test {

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
  SystemGroup(const SystemGroup&) = delete;
  SystemGroup& operator=(const SystemGroup&) = delete;

  gid_t gid() const {
    const group* g = getgrnam(name_.c_str());
    return g ? g->gr_gid : static_cast<gid_t>(-1);
  }

private:
  std::string name_;
  bool created_ = false;
};

}  // namespace kestro::test
