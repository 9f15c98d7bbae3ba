#include <gtest/gtest.h>
#include <QCoreApplication>

// Tests run inside a QCoreApplication so that timers, sockets and queued signals work.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
