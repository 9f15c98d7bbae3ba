#pragma once

#include <string>

namespace kestro::test {

// A home of its own for a test or benchmark process: HOME and the XDG dirs point into a new
// temporary folder while this lives, so settings, log files and documents never touch the real
// user's and parallel processes never share them. Make it before anything reads those paths.
class TempHome {
public:
  TempHome();
  ~TempHome();  // removes the folder
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Empty when the folder could not be made; the environment is then left as it was.
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace kestro::test
