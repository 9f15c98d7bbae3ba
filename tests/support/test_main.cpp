#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#ifdef KESTRO_TEST_GUI
#include <QApplication>
#endif
#include <optional>

#include "support/TempHome.h"

// Tests run inside a QCoreApplication so that timers, sockets and queued signals work, widget
// tests inside a QApplication (on the platform QT_QPA_PLATFORM names); each test executable in a
// home of its own.
int main(int argc, char** argv) {
  std::optional<kestro::test::TempHome> home;
  if (!getenv("KESTRO_TEST_KEEP_HOME")) home.emplace();
#ifdef KESTRO_TEST_GUI
  QApplication app(argc, argv);
#else
  QCoreApplication app(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
