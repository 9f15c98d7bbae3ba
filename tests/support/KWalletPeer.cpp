#include "KWalletPeer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QUuid>

#include "WaitUntil.h"

namespace kestro::test {

namespace {
constexpr const char* kService = "org.kde.kwalletd5";
constexpr const char* kPath = "/modules/kwalletd5";
constexpr const char* kInterface = "org.kde.KWallet";
constexpr const char* kApp = "kestro";
// KWallet's key derivation for a wallet's password (PBKDF2-SHA512 over the wallet's salt file),
// which its PAM module hands to pamOpen.
constexpr int kSaltSize = 56;
constexpr int kHashSize = 56;
constexpr int kIterations = 50000;
}  // namespace

KWalletPeer::KWalletPeer(const QString& home, const QString& display, bool firstUse)
    : home_(home),
      display_(display),
      connectionName_("kwallet-peer-" + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
  if (QStandardPaths::findExecutable("kwalletd5").isEmpty()) {
    fail("kwalletd5 is not installed (libkf5wallet-bin)");
    return;
  }
  QDir().mkpath(home_ + "/data/kwalletd");
  QDir().mkpath(home_ + "/config");
  if (!firstUse) {
    QFile rc(home_ + "/config/kwalletrc");
    if (rc.open(QIODevice::WriteOnly | QIODevice::Truncate))
      rc.write("[Wallet]\nFirst Use=false\n");
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home_);
  env.insert("XDG_DATA_HOME", home_ + "/data");
  env.insert("XDG_CONFIG_HOME", home_ + "/config");
  env.insert("XDG_CACHE_HOME", home_ + "/cache");
  if (display_.isEmpty()) {
    env.remove("DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
  } else {
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
  }
  process_ = std::make_unique<QProcess>();
  process_->setProcessEnvironment(env);
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  // The daemon outlives its bus: the kernel ends it with the test.
  process_->setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
  process_->start(QStandardPaths::findExecutable("kwalletd5"), {});
  if (!process_->waitForStarted(5000)) {
    fail("kwalletd5 did not start: " + process_->errorString());
    return;
  }
  const bool up = waitUntil([this] {
    return process_->state() == QProcess::Running &&
           bus().interface()->isServiceRegistered(kService).value();
  });
  if (!up) {
    fail("kwalletd5 did not take " + QString(kService) + ": " + process_->readAllStandardError());
    return;
  }
  ok_ = true;
}

KWalletPeer::~KWalletPeer() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
      process_->kill();
      process_->waitForFinished(3000);
    }
  }
  // The next peer takes the name afresh.
  waitUntil([this] { return !bus().interface()->isServiceRegistered(kService).value(); },
            std::chrono::seconds(5));
  QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusConnection KWalletPeer::bus() const {
  QDBusConnection connection(connectionName_);
  if (connection.isConnected()) return connection;
  return QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                       connectionName_);
}

namespace {
QDBusMessage callWallet(QDBusConnection bus, const QString& method, const QVariantList& args) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  message.setArguments(args);
  return bus.call(message, QDBus::Block, 10000);
}
bool answered(const QDBusMessage& reply) {
  return reply.type() == QDBusMessage::ReplyMessage;
}
}  // namespace

bool KWalletPeer::pamOpen(const QString& password, bool makeSalt) {
  const QString saltPath = home_ + "/data/kwalletd/" + kWallet + ".salt";
  QFile saltFile(saltPath);
  QByteArray salt;
  if (makeSalt) {
    salt.resize(kSaltSize);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltSize) != 1) return false;
    if (!saltFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        saltFile.write(salt) != kSaltSize) {
      return false;
    }
    saltFile.close();
  } else {
    if (!saltFile.open(QIODevice::ReadOnly)) return false;
    salt = saltFile.readAll();
  }
  const QByteArray secret = password.toUtf8();
  QByteArray hash(kHashSize, '\0');
  if (PKCS5_PBKDF2_HMAC(secret.constData(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.constData()),
                        static_cast<int>(salt.size()), kIterations, EVP_sha512(), kHashSize,
                        reinterpret_cast<unsigned char*>(hash.data())) != 1) {
    return false;
  }
  if (!answered(callWallet(bus(), "pamOpen", {QString(kWallet), hash, 0}))) return false;
  // pamOpen answers before it opens; walletOpened follows.
  return waitUntil([this] { return isOpen(); }, std::chrono::seconds(10));
}

bool KWalletPeer::createWallet(const QString& password) {
  return pamOpen(password, true);
}

bool KWalletPeer::openWallet(const QString& password) {
  return pamOpen(password, false);
}

bool KWalletPeer::closeWallet() {
  // close(wallet, force): for every program that holds it.
  const QDBusMessage closed = callWallet(bus(), "close", {QString(kWallet), true});
  return answered(closed) && closed.arguments().value(0).toInt() == 0 && !isOpen();
}

bool KWalletPeer::isOpen() {
  const QDBusMessage open = callWallet(bus(), "isOpen", {QString(kWallet)});
  return answered(open) && open.arguments().value(0).toBool();
}

bool KWalletPeer::storeEntry(const QString& account, const QString& value) {
  if (!isOpen()) return false;
  const QDBusMessage opened = callWallet(bus(), "open", {QString(kWallet), qlonglong(0), kApp});
  if (!answered(opened) || opened.arguments().value(0).toInt() < 0) return false;
  const int handle = opened.arguments().value(0).toInt();
  const QDBusMessage written =
      callWallet(bus(), "writePassword", {handle, kApp, account, value, kApp});
  return answered(written) && written.arguments().value(0).toInt() == 0 &&
         answered(callWallet(bus(), "sync", {handle, kApp}));
}

std::optional<QString> KWalletPeer::readEntry(const QString& account) {
  if (!isOpen()) return std::nullopt;
  const QDBusMessage opened = callWallet(bus(), "open", {QString(kWallet), qlonglong(0), kApp});
  if (!answered(opened) || opened.arguments().value(0).toInt() < 0) return std::nullopt;
  const int handle = opened.arguments().value(0).toInt();
  const QDBusMessage has = callWallet(bus(), "hasEntry", {handle, kApp, account, kApp});
  if (!answered(has) || !has.arguments().value(0).toBool()) return std::nullopt;
  const QDBusMessage read = callWallet(bus(), "readPassword", {handle, kApp, account, kApp});
  if (!answered(read)) return std::nullopt;
  return read.arguments().value(0).toString();
}

QStringList KWalletPeer::dialogs() const {
  if (display_.isEmpty()) return {};
  return shownWindows(display_, {"--class", "kwalletd5"});
}

std::optional<QString> KWalletPeer::waitForDialog(const QString& notThis) const {
  QStringList windows;
  QString seen;
  QElapsedTimer since;
  // Focused, so that typing reaches its first field (Xvfb has no window manager); a window just
  // mapped may not take the focus yet. The new-wallet dialog's first window is replaced within
  // moments of being mapped (measured): a window counts once it has stayed a while.
  const bool shown = waitUntil(
      [&] {
        windows = dialogs();
        if (windows.size() != 1 || windows.first() == notThis) {
          seen.clear();
          return false;
        }
        if (windows.first() != seen) {
          seen = windows.first();
          since.start();
          return false;
        }
        return since.elapsed() >= 500 && xdotool({"windowfocus", "--sync", windows.first()});
      },
      std::chrono::seconds(20));
  if (!shown) return std::nullopt;
  return windows.first();
}

bool KWalletPeer::xdotool(const QStringList& args) const {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  process.setProcessEnvironment(env);
  process.start("xdotool", args);
  return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
         process.exitCode() == 0;
}

bool KWalletPeer::answerPassword(const QString& password) const {
  // Typed into the focused dialog without --window: xdotool sends a key to a named window with
  // XTEST only while that window has the focus, so the release of a key that closes the dialog
  // would go as a synthetic event and leave the key held down on the X server, where its repeats
  // close every later dialog (measured).
  const auto window = waitForDialog();
  return window && xdotool({"type", "--delay", "20", password}) && xdotool({"key", "Return"});
}

bool KWalletPeer::answerNewPassword(const QString& password) const {
  // The new-wallet dialog first asks for the wallet's kind, GPG chosen (whose next page ends in
  // a box when there is no GPG key): the classic file is clicked, then Finish, at their places
  // in the dialog as drawn on the test's X server; the password dialog follows.
  const auto kind = waitForDialog();
  if (!kind || !xdotool({"mousemove", "--window", *kind, "108", "167", "click", "1"}) ||
      !xdotool({"mousemove", "--window", *kind, "362", "336", "click", "1"})) {
    return false;
  }
  const auto window = waitForDialog(*kind);
  return window && typeNewPassword(*window, password);
}

bool KWalletPeer::typeNewPassword(const QString& window, const QString& password) const {
  // Keys sent to the window move no focus: typed into the focused window, so Tab reaches Verify.
  (void)window;
  return xdotool({"type", "--delay", "20", password}) && xdotool({"key", "Tab"}) &&
         xdotool({"type", "--delay", "20", password}) && xdotool({"key", "Return"});
}

bool KWalletPeer::dismissDialog() const {
  // Escape on each of KWallet's windows until none is left, as a user closes the dialog and any
  // box it led to (the new-wallet dialog now and then leaves its first page for its GPG page
  // before it is answered, whose box tells there is no GPG key): a window closed or replaced as
  // the key goes to it is met again at the next look.
  bool shown = false;
  return waitUntil(
      [&] {
        const QStringList windows = dialogs();
        if (windows.isEmpty()) return shown;
        shown = true;
        for (const QString& window : windows) {
          if (xdotool({"windowfocus", "--sync", window})) xdotool({"key", "Escape"});
        }
        return false;
      },
      std::chrono::seconds(30));
}

QString writeBusConfigWithoutActivation(const QString& dir) {
  const QString path = dir + "/session-bus.conf";
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    file.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  }
  return path;
}

}  // namespace kestro::test
