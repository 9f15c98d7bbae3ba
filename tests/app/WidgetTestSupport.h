#pragma once

// Shared by the widget tests: a dark palette as a dark colour scheme sets it, and the folder the
// screenshots go to.

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QPalette>
#include <QString>

namespace kestro::test {

inline QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(45, 45, 45));
  p.setColor(QPalette::WindowText, QColor(230, 230, 230));
  p.setColor(QPalette::Base, QColor(30, 30, 30));
  p.setColor(QPalette::AlternateBase, QColor(55, 55, 55));
  p.setColor(QPalette::Text, QColor(230, 230, 230));
  p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
  p.setColor(QPalette::Button, QColor(60, 60, 60));
  p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(80, 80, 80));
  p.setColor(QPalette::Midlight, QColor(70, 70, 70));
  p.setColor(QPalette::Mid, QColor(40, 40, 40));
  p.setColor(QPalette::Dark, QColor(25, 25, 25));
  p.setColor(QPalette::Shadow, Qt::black);
  return p;
}

// KESTRO_SCREENSHOT_DIR, or "screenshots" beside the test executable.
inline QString screenshotDir() {
  QString dir = qEnvironmentVariable("KESTRO_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QCoreApplication::applicationDirPath() + "/screenshots";
  QDir().mkpath(dir);
  return dir;
}

}  // namespace kestro::test
