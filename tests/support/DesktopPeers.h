#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>
#include <memory>
#include <vector>

// Desktop peers that tests start for themselves: a private D-Bus bus, python3-dbusmock templates
// on it, an X server. Each stops its process when it goes out of scope. A peer that cannot start
// leaves ok() false and says why in error(), so that the test can skip or fail with the reason.
namespace kestro::test {

class PeerProcess {
public:
  PeerProcess() = default;
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return ok_; }
  const QString& error() const { return error_; }
  QProcess& process() { return *process_; }

protected:
  bool start(const QString& program, const QStringList& arguments,
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
  void fail(const QString& why);

  std::unique_ptr<QProcess> process_;
  bool ok_ = false;
  QString error_;
};

// dbus-daemon with a session configuration on its own socket. Serves as a session bus or, with
// DBUS_SYSTEM_BUS_ADDRESS pointed at it, as the system bus. A call to one of `notStarted` fails
// at once while nothing owns that name, where the bus would start the installed service.
class PrivateBus : public PeerProcess {
public:
  explicit PrivateBus(const QStringList& notStarted = {});
  ~PrivateBus();
  const QString& address() const { return address_; }
  // A connection of this process to the bus, under a name of the caller's.
  QDBusConnection connect(const QString& connectionName) const;
  // Waits (spinning the event loop) until `service` is owned on this bus.
  bool waitForService(const QString& service, int timeoutMs = 10000) const;

private:
  QString address_;
  std::unique_ptr<QTemporaryDir> config_;
};

// python3-dbusmock serving a template (a name such as "notification_daemon" or "logind", or a
// template file) on `bus`; `parameters` is the template's JSON parameter text.
class DbusMock : public PeerProcess {
public:
  DbusMock(const PrivateBus& bus, const QString& templateName, const QString& busName,
           bool systemBus = false, const QString& parameters = {});
};

// A panel's StatusNotifierWatcher as Qt's tray icon needs it (a tray host registered, items
// accepted), served by python3-dbusmock from a template of our own; it records the items that
// register.
class StatusNotifierWatcher : public DbusMock {
public:
  static constexpr const char* kService = "org.kde.StatusNotifierWatcher";
  explicit StatusNotifierWatcher(const PrivateBus& bus);
  ~StatusNotifierWatcher();
  // The items registered so far (what each passed to RegisterStatusNotifierItem).
  QStringList registeredItems() const;

private:
  static QString writeTemplate();
  const PrivateBus& bus_;
};

// gnome-keyring-daemon serving the Secret Service on `bus`, its login keyring unlocked (made with
// the password "pw" when there is none); its sockets go to `runtimeDir`, and its keyrings below
// `home` when given (else this process's). Without `unlock` it loads the keyrings there locked,
// as after an automatic login, and makes none where there is none.
class Keyring : public PeerProcess {
public:
  Keyring(const PrivateBus& bus, const QString& runtimeDir, const QString& home = {},
          bool unlock = true);
};

// Xvfb on a display number it picks itself.
class Xvfb : public PeerProcess {
public:
  Xvfb();
  // ":N"
  const QString& display() const { return display_; }

private:
  QString display_;
};

// The windows shown on `display` that xdotool's search `match` finds, in its order; none when
// none is or xdotool does not answer.
QStringList shownWindows(const QString& display, const QStringList& match);

// One Notify call as python3-dbusmock's notification daemon recorded it.
struct Notice {
  QString appName;
  uint replacesId = 0;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
};
// The Notify calls the notification daemon on `bus` recorded, oldest first; none when it does
// not answer.
std::vector<Notice> recordedNotices(QDBusConnection bus);
// The ids of the notices the daemon on `bus` was asked to close, oldest first.
std::vector<uint> closedNotices(QDBusConnection bus);

// One node of a com.canonical.dbusmenu layout, as a panel reads it from GetLayout.
struct MenuNode {
  int id = 0;
  QVariantMap properties;
  std::vector<MenuNode> children;
  QString label() const;
  bool visible() const;
  bool separator() const;
};
// The layout structure (ia{sv}av) of a GetLayout reply.
MenuNode readMenuNode(const QDBusArgument& arg);
// The labels of the root's visible entries, "-" for a separator.
QStringList visibleLabels(const MenuNode& root);

}  // namespace kestro::test
