#pragma once

#include <QString>
#include <QSvgRenderer>
#include <QWidget>

namespace kestro::app {

// The logo column at the leading side of the dialogs: "logo" in a light appearance, "logo_dark"
// in a dark one, swapped when the palette changes.
class LogoView : public QWidget {
  Q_OBJECT
public:
  explicit LogoView(QWidget* parent = nullptr);

  // Dark when the palette's window colour is dark.
  static bool isDark(const QPalette& palette);
  // ":/images/kestro-logo.svg" or ":/images/kestro-logo-dark.svg".
  static QString imageFor(const QPalette& palette);
  const QString& image() const { return image_; }

protected:
  void changeEvent(QEvent* event) override;

private:
  class Image;
  void follow();
  Image* picture_;
  QString image_;
};

}  // namespace kestro::app
