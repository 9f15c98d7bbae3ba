/*
 * Shows a fixed-size SVG logo at the top of a column, picking a light or a dark image from the
 * palette's window colour. The constructor and every palette change go through follow(), which
 * reloads the renderer only when the chosen file differs from the one held in image_.
 */
#include "app/widgets/LogoView.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

namespace kestro::app {

namespace {
constexpr int kLogoSize = 64;
}

class LogoView::Image : public QWidget {
public:
  explicit Image(QWidget* parent) : QWidget(parent) { setFixedSize(kLogoSize, kLogoSize); }
  void load(const QString& file) {
    renderer_.load(file);
    update();
  }

protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    renderer_.render(&painter, QRectF(rect()));
  }

private:
  QSvgRenderer renderer_;
};

LogoView::LogoView(QWidget* parent) : QWidget(parent), picture_(new Image(this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  auto* framed = new QVBoxLayout();  // the default margin on all four sides of the image
  int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
  framed->setContentsMargins(margin, margin, margin, margin);
  framed->addWidget(picture_, 0, Qt::AlignHCenter);
  column->addLayout(framed);
  // The stretch takes all spare height, so the logo stays at the top of the column.
  column->addStretch(1);
  follow();
}

bool LogoView::isDark(const QPalette& palette) {
  // QColor lightness runs from 0 to 255: a window colour of lightness 127 counts as dark, 128 as
  // light.
  return palette.color(QPalette::Window).lightness() < 128;
}

QString LogoView::imageFor(const QPalette& palette) {
  return isDark(palette) ? QStringLiteral(":/images/kestro-logo-dark.svg")
                         : QStringLiteral(":/images/kestro-logo.svg");
}

void LogoView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) follow();
}

void LogoView::follow() {
  QString wanted = imageFor(palette());
  // An unchanged file skips reparsing the SVG on palette changes that keep the same shade.
  if (wanted == image_) return;
  image_ = wanted;
  picture_->load(image_);
}

}  // namespace kestro::app
