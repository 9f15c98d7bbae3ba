#include <fontconfig/fontconfig.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QPixmapCache>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include "app/Kestro.h"
#include "app/StoredSettings.h"
#include "app/linux/AppId.h"
#include "app/linux/AutostartEntry.h"
#include "app/linux/FreedesktopNotifications.h"
#include "app/linux/LogindSleepMonitor.h"
#include "app/linux/PacRunners.h"
#include "app/linux/SecretServiceWatch.h"
#include "app/linux/SingleInstance.h"
#include "app/linux/WifiLocationSource.h"
#include "app/widgets/ContentView.h"
#include "app/widgets/DialogWindows.h"
#include "app/widgets/TrayIcon.h"
#include "logging/KestroLogger.h"
#include "netdisco/linux/LldpCapture.h"
#include "records/Bundle.h"
#include "records/HttpsUrl.h"

namespace {

using namespace kestro::app;

int signalPipe[2] = {-1, -1};

void onSignal(int, siginfo_t* info, void*) {
  // The client ends when another process asks. GLib raises SIGTERM in the process itself when the
  // session bus closes its shared connection, the keyring library's: a bus that goes away is no
  // request to end.
  if (info && info->si_pid == ::getpid()) return;
  const char byte = 1;
  // Nothing else is safe here; the event loop reads the byte and quits.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

// SIGTERM and SIGINT end the event loop from inside it, so that the application ends as after
// Quit.
void quitOnSignals(QCoreApplication& app) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0) {
    std::perror("kestro: socketpair");
    return;
  }
  auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char buffer[16];
    while (::read(signalPipe[1], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// Qt's font database frees fontconfig's configuration as the application ends and asks
// fontconfig for it to do so; in a run that never drew text, the usual idle one, that loads the
// whole configuration and every font cache only to free them, which takes over a second once those
// files have left memory. Put in place just before the application ends, an empty configuration is
// what gets freed instead; one in use is freed here, as Qt would have.
struct EmptyFontConfigAtExit {
  ~EmptyFontConfigAtExit() {
    FcConfig* empty = FcConfigCreate();
    if (!empty) return;
    FcConfigSetCurrent(empty);
    FcConfigDestroy(empty);  // the current configuration holds it now
  }
};

// What the client's shared objects run beside the main thread ends before main returns.
struct SharedObjectsEndAtExit {
  ~SharedObjectsEndAtExit() { Kestro::endSharedObjects(); }
};

// With a PAC file in the desktop's proxy settings, the exit handlers free Qt's libproxy factory,
// which would unload the PAC runner under threads of its own that still run: the client would
// crash after its orderly end. Put in place once main is done; the rest of that teardown runs.
struct PacRunnersKeptAtExit {
  ~PacRunnersKeptAtExit() { keepPacRunnersLoaded(); }
};

bool openHttpsUrl(const QUrl& url) {
  if (!kestro::isHttpsUrl(url)) {
    KLOG_WARN("openUrl(_:)", "Not an https address, not opened");
    return false;
  }
  return QDesktopServices::openUrl(url);
}

}  // namespace

int main(int argc, char** argv) {
  const PacRunnersKeptAtExit pacRunners;  // ends after everything below
  // Without a display Qt would abort, also for --version; offscreen keeps the client reporting.
  const bool noDisplay =
      qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (noDisplay) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The XDG rules ignore a relative XDG_CONFIG_HOME; so do the settings and the autostart entry,
  // and Qt, which would take it as it is, never sees it (the documents folder is found there).
  const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!configHome.isEmpty() && !QDir::isAbsolutePath(configHome)) qunsetenv("XDG_CONFIG_HOME");

  // First, before anything that opens a socket.
  QApplication app(argc, argv);
  // Next, before anything that reads the settings: SIGTERM and SIGINT end the client from the
  // first moment its event loop runs.
  quitOnSignals(app);
  // Before anything writes the settings (the log rotation does, with the first log line).
  StoredSettings::judgeWrites();
  const EmptyFontConfigAtExit fontConfig;  // ends after everything below, before the application
  QApplication::setApplicationName("kestro");
  QGuiApplication::setDesktopFileName(kAppId);
  QApplication::setQuitOnLastWindowClosed(false);
  // The pixmap cache runs a 30-second flush timer for as long as it holds anything, which would
  // wake the idle client for ever; the few small pixmaps drawn here are cheap to draw again.
  QPixmapCache::setCacheLimit(0);
  const auto& bundle = kestro::Bundle::main();
  QApplication::setApplicationVersion(
      QString::fromStdString(bundle.appVersion().value_or("Unknown") + " (build " +
                             bundle.buildNumber().value_or("Unknown") + ")"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Keeps the E911 location service informed of where this computer is.");
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption startupDelayOption(
      "startup-delay",
      "Seconds from launch until start-up counts as done and the first location report is sent "
      "(default 60; for tests).",
      "seconds", "60");
  parser.addOption(startupDelayOption);
  const QCommandLineOption testViewOption(
      "test-view", "Also opens the test view, which posts a sample notification.");
  parser.addOption(testViewOption);
  parser.process(app);

  bool delayOk = false;
  const int startupDelay = parser.value(startupDelayOption).toInt(&delayOk);
  if (!delayOk || startupDelay < 0) {
    std::fprintf(stderr, "kestro: --startup-delay takes a whole number of seconds\n");
    return 2;
  }
  if (noDisplay) {
    std::fprintf(stderr,
                 "kestro: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); running "
                 "without a status icon\n");
  }

  const SharedObjectsEndAtExit sharedObjects;  // ends after everything below
  QDBusConnection bus = QDBusConnection::sessionBus();
  SingleInstance instance(bus);
  if (!instance.claim()) {
    std::fprintf(stderr, "kestro: already running in this session\n");
    instance.tellFirst([](bool) { QCoreApplication::exit(0); });
    return app.exec();
  }

  FreedesktopNotifications notifications(bus);
  AutostartEntry autostart(QCoreApplication::applicationFilePath());
  DialogWindows dialogs;
  AppDelegate::Hooks hooks;
  hooks.notifications = &notifications;
  hooks.loginItem = &autostart;
  hooks.dialogs = &dialogs;
  hooks.openUrl = openHttpsUrl;
  hooks.terminate = [] { QCoreApplication::quit(); };
  hooks.startupDelay = std::chrono::seconds(startupDelay);
  hooks.captureDevicePath = kestro::linuxnet::lldpCaptureHelperPath();
  // The first update comes once start-up is done: before that no report or update check runs.
  WifiLocationSource::Options locationOptions;
  locationOptions.firstUpdate = hooks.startupDelay + locationOptions.firstUpdate;
  Kestro kestro(std::move(hooks), std::make_unique<WifiLocationSource>(locationOptions));
  kestro.appDelegate().hooks().observeSleepAndWake =
      LogindSleepMonitor::observerFor(kestro.appDelegate());
  kestro.appDelegate().hooks().watchSecretService =
      SecretServiceWatch::hookFor(kestro.appDelegate());

  TrayIcon tray(CurrentState::shared(), TrayIcon::delegateActions(kestro.appDelegate()), bus);
  notifications.setFallback([&tray](const QString& title, const QString& message) {
    return tray.showMessage(title, message);
  });
  QObject::connect(&tray, &TrayIcon::messageClicked, &notifications,
                   [&notifications] { notifications.fallbackClicked(); });
  QObject::connect(&instance, &SingleInstance::activated, &tray, &TrayIcon::reveal);

  const bool testView = parser.isSet(testViewOption);
  QTimer::singleShot(0, &app, [&kestro, &notifications, noDisplay, testView] {
    kestro.run();
    if (testView) showContentView(&notifications);
    // After run(): start-up has switched logging on or off by now.
    if (noDisplay) {
      KLOG_WARN("main()",
                "No display (neither DISPLAY nor WAYLAND_DISPLAY is set); running on "
                "Qt's offscreen platform without a status icon");
    }
  });
  return app.exec();
}
