#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#ifdef KESTRO_TEST_GUI
#include <QApplication>
#endif
#include <filesystem>
#include <string>
#include <system_error>

namespace {
// Every test executable gets a home of its own, so settings, log files and documents never
// touch the real user's and parallel executables never share them.
std::string isolateHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestro-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  const std::filesystem::path home = pattern;
  setenv("HOME", home.c_str(), 1);
  for (const auto& [var, dir] :
       {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
        std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    std::filesystem::create_directories(home / dir);
    setenv(var, (home / dir).c_str(), 1);
  }
  return pattern;
}
}  // namespace

// Tests run inside a QCoreApplication so that timers, sockets and queued signals work; widget
// tests inside a QApplication (on the platform QT_QPA_PLATFORM names).
int main(int argc, char** argv) {
  const std::string home = getenv("KESTRO_TEST_KEEP_HOME") ? std::string() : isolateHome();
  int rc = 0;
  {
#ifdef KESTRO_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  if (!home.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  return rc;
}
