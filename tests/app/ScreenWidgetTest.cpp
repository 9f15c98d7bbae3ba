#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

// Widget tests draw on a real X server of their own.
TEST(ScreenWidgetTest, RunsOnAnXServer) {
  EXPECT_EQ(QGuiApplication::platformName(), "xcb");
  ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
}
