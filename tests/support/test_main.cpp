#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <optional>

#include "support/TempHome.h"

// Tests run inside a QCoreApplication so that timers, sockets and queued signals work, each
// test executable in a home of its own.
int main(int argc, char** argv) {
  std::optional<kestro::test::TempHome> home;
  if (!getenv("KESTRO_TEST_KEEP_HOME")) home.emplace();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
