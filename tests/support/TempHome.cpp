/*
 * The constructor makes a unique folder with mkdtemp and points HOME and four XDG variables at
 * subfolders it creates. The destructor deletes the whole tree. If mkdtemp fails, path_ stays
 * empty and nothing changes.
 */
#include "support/TempHome.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace kestro::test {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-home-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return;
  path_ = pattern;
  const std::filesystem::path home = path_;
  setenv("HOME", home.c_str(), 1);
  for (const auto& [var, dir] :
       {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
        std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::filesystem::create_directories(home / dir);
    setenv(var, (home / dir).c_str(), 1);
  }
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kestro::test
