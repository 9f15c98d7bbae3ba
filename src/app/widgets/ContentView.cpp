/*
 * A small test widget: a status label above three padded buttons, each wired at construction to
 * one action. The actions are a status update, opening a search engine through a URL opener that
 * can be passed in, and posting a sample notice. The sample notice pairs a request timed from the
 * current moment with a cached picture file, which is drawn from an SVG resource when absent and
 * reused when it is a regular file. showContentView keeps at most one view alive at a time through
 * a guarded pointer.
 */
#include "app/widgets/ContentView.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QUuid>
#include <QVBoxLayout>

#include "app/widgets/DialogWidgets.h"
#include "records/PrivateFiles.h"

namespace kestro::app {

namespace {

QPushButton* paddedButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setAutoDefault(false);
  const QSize hint = button->sizeHint();
  // Adds 10 on each side to the natural size: a 80x30 hint gives a 100x50 minimum.
  button->setMinimumSize(hint.width() + 2 * 10, hint.height() + 2 * 10);
  return button;
}

}  // namespace

ContentView::ContentView(NotificationCenter* notifications, std::ostream& out,
                         std::function<bool(const QUrl&)> openUrl, QWidget* parent)
    : QWidget(parent), notifications_(notifications), out_(out), openUrl_(std::move(openUrl)) {
  // With no opener given, the desktop's default handler opens the URL, so tests can supply their
  // own and see the call.
  if (!openUrl_) openUrl_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  auto* column = new QVBoxLayout(this);
  statusLabel = plainLabel({}, this);
  QPalette blue = statusLabel->palette();
  blue.setColor(QPalette::WindowText, QColor("#1e88e5"));
  statusLabel->setPalette(blue);
  statusLabel->setAlignment(Qt::AlignHCenter);
  column->addWidget(statusLabel, 0, Qt::AlignHCenter);
  apiButton = paddedButton("Make API Call", this);
  browserButton = paddedButton(QString("Open ") + searchEngineName, this);
  notificationButton = paddedButton("Sample Notification", this);
  for (QPushButton* button : {apiButton, browserButton, notificationButton}) {
    column->addWidget(button, 0, Qt::AlignHCenter);
  }
  column->addStretch(1);
  connect(apiButton, &QPushButton::clicked, this, &ContentView::makeApiCall);
  connect(browserButton, &QPushButton::clicked, this, &ContentView::openSearchEngine);
  connect(notificationButton, &QPushButton::clicked, this, &ContentView::sampleNotification);
  // Fills the label at once, so it first shows the status "Empty".
  refresh();
}

QString ContentView::statusText() const {
  // The "Build" part is the date and time of this call, so it changes on each refresh.
  return "Api Status: " + status_ + "\nBuild: " + QDateTime::currentDateTime().toString();
}

void ContentView::refresh() {
  statusLabel->setText(statusText());
}

void ContentView::makeApiCall() {
  status_ = "Api call in progress";
  refresh();
  out_ << "Api call in progress" << std::endl;
}

void ContentView::openSearchEngine() {
  if (openUrl_(QUrl(searchEngineUrl)))
    out_ << "default browser was successfully opened" << std::endl;
}

NoticeRequest ContentView::sampleRequest(const QDateTime& now, const QString& imagePath) {
  NoticeRequest request;
  request.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
  request.title = "Location found";
  request.body =
      "We found you at your current location of 100 Example Plaza, Room 204, Springfield, "
      "IL 62701";
  // The next full second stands in for the calendar trigger on "current second + 1".
  request.delay = std::chrono::milliseconds(1000 - now.time().msec());
  request.imagePath = imagePath.toStdString();
  return request;
}

QString ContentView::kestroImageFile() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
  const QString file = dir + "/kestro.jpg";
  // Only a regular file is offered, or written: the notification server would read a FIFO
  // without end, and this process would block writing one.
  struct stat there {};
  if (::stat(QFile::encodeName(file).constData(), &there) == 0) {
    if (S_ISREG(there.st_mode)) return file;
    std::cout << "The sample notice's picture " << file.toStdString() << " is "
              << fileKind(there.st_mode) << ", not a regular file" << std::endl;
    return {};
  }
  QSvgRenderer renderer(QStringLiteral(":/images/kestro-logo.svg"));
  // Neither the folder nor the image is writable by others, whatever the umask.
  if (!renderer.isValid() || !makeDir(dir.toStdString())) return {};
  QImage image(128, 128, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  renderer.render(&painter);
  painter.end();
  // The picture is written with mode 0644, truncating any earlier contents.
  const int fd = openRegularFile(file.toStdString(), O_WRONLY | O_CREAT | O_TRUNC, nullptr, 0644);
  if (fd < 0) return {};
  QFile out;
  // AutoCloseHandle hands the descriptor to the QFile; when open fails, nothing owns it, so it is
  // closed here.
  if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return {};
  }
  // An empty path, not a partial one, when the JPEG cannot be written.
  return image.save(&out, "JPG") ? file : QString();
}

void ContentView::sampleNotification() {
  NoticeRequest request = sampleRequest(QDateTime::currentDateTime(), kestroImageFile());
  // Without a notification center, no notice is posted.
  if (!notifications_) return;
  // The callback captures only the stream, not the widget, so it does not reach into the view.
  std::ostream* out = &out_;
  notifications_->add(request, [out](std::optional<std::string> error) {
    if (error) *out << "Failed to add a notification request: " << *error << std::endl;
  });
}

void showContentView(NotificationCenter* notifications) {
  // The guarded pointer turns null once the view is deleted, and the next call then builds a new
  // one.
  static QPointer<ContentView> view;
  if (!view) {
    view = new ContentView(notifications);
    view->setWindowTitle("Kestro");
    // Closing this window does not end the application.
    view->setAttribute(Qt::WA_QuitOnClose, false);
  }
  view->show();
  view->raise();
  view->activateWindow();
}

}  // namespace kestro::app
