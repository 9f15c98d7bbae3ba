/*
 * Starts and stops the outside programs that desktop tests talk to: a private dbus-daemon,
 * python3-dbusmock services and gnome-keyring-daemon on it, and an Xvfb server, plus helpers that
 * read back what those peers recorded or show. Each peer launches through PeerProcess::start and
 * sets ok_ only once it proves usable, by printing its address or display or by owning its bus
 * name; any earlier failure records a reason through fail. The bus must exist first, since the
 * mock and keyring processes get its address in their environment, and StatusNotifierWatcher keeps
 * a reference to it for later queries. Destructors end the peer, and the bus also ends the
 * processes it started on a call.
 */
#include "DesktopPeers.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

#include <signal.h>

namespace kestro::test {

// Asks the child to end with SIGTERM and gives it three seconds before SIGKILL; a peer with no
// process, or one that never started, is skipped.
PeerProcess::~PeerProcess() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->terminate();
    if (!process_->waitForFinished(3000)) {
      process_->kill();
      process_->waitForFinished(3000);
    }
  }
}

bool PeerProcess::start(const QString& program, const QStringList& arguments,
                        const QProcessEnvironment& env) {
  // A name without a leading slash is searched on PATH, and findExecutable returns an empty path
  // when nothing is found.
  const QString path = program.startsWith('/') ? program : QStandardPaths::findExecutable(program);
  if (path.isEmpty()) {
    fail(program + " is not installed");
    return false;
  }
  // Created only here, so process_ stays null when the program was not found.
  process_ = std::make_unique<QProcess>();
  process_->setProcessEnvironment(env);
  // Output and error stay apart: peers print their address or display on standard output, while
  // standard error is read into failure reasons.
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->start(path, arguments);
  if (!process_->waitForStarted(5000)) {
    fail(program + " did not start: " + process_->errorString());
    return false;
  }
  return true;
}

void PeerProcess::fail(const QString& why) {
  // The constructors return right after calling fail, so a failed peer keeps ok() false.
  ok_ = false;
  error_ = why;
}

namespace {
// The first line the child prints on standard output, or "" when it ends or times out first.
QString firstLine(QProcess& process, int timeoutMs) {
  // One deadline covers all waits: with a 5000 ms limit and 4800 ms spent, the next wait gets at
  // most 200 ms.
  QDeadlineTimer deadline(timeoutMs);
  while (!process.canReadLine() && !deadline.hasExpired()) {
    // A false return means timeout or the process ended, and either way no line will come.
    if (!process.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
  }
  // trimmed drops the line break, e.g. "unix:path=...\n" becomes "unix:path=...".
  return process.canReadLine() ? QString::fromUtf8(process.readLine()).trimmed() : QString();
}
}  // namespace

PrivateBus::PrivateBus(const QStringList& notStarted) {
  // --print-address=1 writes the address to descriptor 1, standard output, where firstLine reads
  // it; --nofork keeps the daemon as this process's own child.
  QStringList arguments{"--session", "--nofork", "--nosyslog", "--print-address=1"};
  if (!notStarted.isEmpty()) {
    // The session configuration with a service folder of its own ahead of the installed ones: the
    // first folder that names a service wins.
    config_ = std::make_unique<QTemporaryDir>();
    if (!config_->isValid() || !QDir().mkpath(config_->filePath("services"))) {
      fail("no folder for the bus configuration");
      return;
    }
    for (const QString& name : notStarted) {
      // A service whose Exec is /bin/false exits at once, so a call to that name fails quickly
      // instead of starting the installed service.
      QFile service(config_->filePath("services/" + name + ".service"));
      if (!service.open(QIODevice::WriteOnly) ||
          service.write(("[D-BUS Service]\nName=" + name + "\nExec=/bin/false\n").toUtf8()) < 0) {
        fail("could not write " + service.fileName());
        return;
      }
    }
    QFile config(config_->filePath("bus.conf"));
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(QString("<busconfig><servicedir>%1</servicedir>"
                             "<include>/usr/share/dbus-1/session.conf</include></busconfig>")
                         .arg(config_->filePath("services"))
                         .toUtf8()) < 0) {
      fail("could not write " + config.fileName());
      return;
    }
    // Replaces --session: the file includes the session configuration, so the bus keeps its
    // session behaviour plus the extra service folder.
    arguments[0] = "--config-file=" + config.fileName();
  }
  if (!start("dbus-daemon", arguments)) return;
  address_ = firstLine(*process_, 5000);
  if (address_.isEmpty()) {
    fail("dbus-daemon printed no address: " + process_->readAllStandardError());
    return;
  }
  // Reached only with a running daemon and a printed address.
  ok_ = true;
}

namespace {

// The processes a bus at `address` started on a call, and theirs: the bus hands them its address
// as DBUS_STARTER_ADDRESS. They are no children of the bus, which lets go of them at once.
QList<pid_t> startedByBus(const QString& address) {
  // Environment entries are separated by NUL bytes, so an entry must equal the whole mark, which
  // matches only processes started by this bus.
  const QByteArray mark = "DBUS_STARTER_ADDRESS=" + address.toUtf8();
  QList<pid_t> found;
  // Non-numeric entries of /proc are not processes and fail the number check below.
  const QStringList entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number) continue;
    QFile environ("/proc/" + entry + "/environ");
    // Processes that ended meanwhile or belong to another user cannot be read and are passed over.
    if (!environ.open(QIODevice::ReadOnly)) continue;
    if (environ.readAll().split('\0').contains(mark)) found << pid;
  }
  return found;
}

// Whether `pid` still runs; a zombie has ended.
bool running(pid_t pid) {
  QFile stat("/proc/" + QString::number(pid) + "/stat");
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray line = stat.readAll();
  // The name in parentheses may itself hold ')', so the state letter is found two characters after
  // the last one: "123 (a) b) Z 1" gives Z. No stat file counts as ended.
  return line.mid(line.lastIndexOf(')') + 2, 1) != "Z";
}

}  // namespace

PrivateBus::~PrivateBus() {
  // What the bus started on a call (a keyring daemon, a prompter) outlives it otherwise: it is
  // the test's, and ends with it.
  if (address_.isEmpty()) return;
  // Collected once, so the same processes are signalled, waited on and killed.
  const QList<pid_t> started = startedByBus(address_);
  for (pid_t pid : started) ::kill(pid, SIGTERM);
  // One two-second deadline shared by all processes, not two seconds each.
  QDeadlineTimer deadline(2000);
  for (pid_t pid : started) {
    while (running(pid) && !deadline.hasExpired()) QThread::msleep(20);
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

QDBusConnection PrivateBus::connect(const QString& connectionName) const {
  return QDBusConnection::connectToBus(address_, connectionName);
}

bool PrivateBus::waitForService(const QString& service, int timeoutMs) const {
  // A fresh name per call, since connectToBus hands back an existing connection of the same name.
  const QString name = "wait-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  bool found = false;
  {
    QDBusConnection connection = QDBusConnection::connectToBus(address_, name);
    QDeadlineTimer deadline(timeoutMs);
    while (connection.isConnected() && !deadline.hasExpired()) {
      // Asks the bus daemon itself whether some connection owns the name.
      if (connection.interface()->isServiceRegistered(service).value()) {
        found = true;
        break;
      }
      // Lets queued D-Bus events run between polls.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(20);
    }
  }
  // Runs after the block, once the QDBusConnection object is gone, releasing the named connection.
  QDBusConnection::disconnectFromBus(name);
  return found;
}

DbusMock::DbusMock(const PrivateBus& bus, const QString& templateName, const QString& busName,
                   bool systemBus, const QString& parameters) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Points the mock at the private bus through whichever variable the chosen bus type reads.
  env.insert(systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", bus.address());
  QStringList arguments{"-m", "dbusmock", systemBus ? "--system" : "--session", "--template",
                        templateName};
  if (!parameters.isEmpty()) arguments << "--parameters" << parameters;
  // The distribution's interpreter: one earlier on PATH may lack dbusmock.
  if (!start("/usr/bin/python3", arguments, env)) return;
  // The mock counts as up only once it owns busName; a bad template or a crash shows as a timeout
  // with its standard error in the reason.
  if (!bus.waitForService(busName)) {
    fail("dbusmock " + templateName + " did not take " + busName + ": " +
         process_->readAllStandardError());
    return;
  }
  ok_ = true;
}

namespace {
// dbusmock template: it reports a host as registered, and each RegisterStatusNotifierItem call
// appends its argument to RegisteredStatusNotifierItems and emits StatusNotifierItemRegistered;
// registeredItems reads that property back.
const char* const kWatcherTemplate = R"('''StatusNotifierWatcher of a panel, for tray icon tests'''
import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'IsStatusNotifierHostRegistered': dbus.Boolean(True),
        'ProtocolVersion': dbus.Int32(0),
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
    })
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', '''
items = list(self.Get('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems'))
self.Set('org.kde.StatusNotifierWatcher', 'RegisteredStatusNotifierItems', dbus.Array(items + [args[0]], signature='s'))
self.EmitSignal('org.kde.StatusNotifierWatcher', 'StatusNotifierItemRegistered', 's', [args[0]])
'''),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
)";
}  // namespace

QString StatusNotifierWatcher::writeTemplate() {
  // The process id and a counter keep file names apart across watchers and test processes, e.g.
  // pid 4321's second watcher writes ...-4321-2.py.
  static int serial = 0;
  const QString path = QStringLiteral("%1/kestro-status-notifier-watcher-%2-%3.py")
                           .arg(QDir::tempPath())
                           .arg(QCoreApplication::applicationPid())
                           .arg(++serial);
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(kWatcherTemplate);
  return path;
}

StatusNotifierWatcher::StatusNotifierWatcher(const PrivateBus& bus)
    : DbusMock(bus, writeTemplate(), kService), bus_(bus) {}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // The template path is recovered from the mock's arguments, after --template; with no process
  // there is nothing to remove.
  const QStringList args = process_ ? process_->arguments() : QStringList();
  const qsizetype at = args.indexOf("--template");
  if (at >= 0 && at + 1 < args.size()) QFile::remove(args[at + 1]);
}

QStringList StatusNotifierWatcher::registeredItems() const {
  const QString name = "watcher-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QStringList items;
  {
    QDBusConnection connection = bus_.connect(name);
    auto call = QDBusMessage::createMethodCall(kService, "/StatusNotifierWatcher",
                                               "org.freedesktop.DBus.Properties", "Get");
    // Properties.Get takes the interface name and the property name, and answers with a variant.
    call << QString(kService) << QString("RegisteredStatusNotifierItems");
    const QDBusMessage reply = connection.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
      items =
          qdbus_cast<QStringList>(reply.arguments().constFirst().value<QDBusVariant>().variant());
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return items;
}

Keyring::Keyring(const PrivateBus& bus, const QString& runtimeDir, const QString& home,
                 bool unlock) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // The daemon's sockets go to runtimeDir, so separate tests need not share them.
  env.insert("XDG_RUNTIME_DIR", runtimeDir);
  if (!home.isEmpty()) {
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/.local/share");
  }
  // Started itself, not through a shell's pipe: the process stopped at the end is the daemon.
  QStringList arguments{"--foreground", "--components=secrets"};
  if (unlock) arguments << "--unlock";
  if (!start("gnome-keyring-daemon", arguments, env)) return;
  // The password comes on standard input, read to its end.
  if (unlock) process_->write("pw");
  // Closing standard input marks the end of the password, which is written without a line break.
  process_->closeWriteChannel();
  if (!bus.waitForService("org.freedesktop.secrets")) {
    fail("gnome-keyring-daemon did not take org.freedesktop.secrets: " +
         process_->readAllStandardError());
    return;
  }
  ok_ = true;
}

Xvfb::Xvfb() {
  // -displayfd 1: the server picks a free display and prints its number once it accepts clients.
  // -noreset: a server that resets when its last client leaves now and then never answers the
  // next one's connection (a client restarted on the same desktop waits for ever).
  if (!start("Xvfb",
             {"-displayfd", "1", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}))
    return;
  // Up to ten seconds for the display number; "1" becomes ":1".
  const QString number = firstLine(*process_, 10000);
  if (number.isEmpty()) {
    fail("Xvfb printed no display: " + process_->readAllStandardError());
    return;
  }
  display_ = ":" + number;
  ok_ = true;
}

QStringList shownWindows(const QString& display, const QStringList& match) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  // A search fails with an X error when any window on the display goes while it walks the tree
  // (a dialog that closes, a tooltip): that proves nothing, and the search is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    QProcess search;
    search.setProcessEnvironment(env);
    search.start("xdotool", QStringList{"search", "--onlyvisible"} + match);
    // An xdotool that hangs is killed and the search gives up at once, with no retry.
    if (!search.waitForFinished(10000)) {
      search.kill();
      search.waitForFinished(2000);
      return {};
    }
    // Only a failure mentioning an X error is retried; any other result returns its output as it
    // is, and five X errors in a row give an empty list.
    if (search.exitCode() != 0 && search.readAllStandardError().contains("X Error")) continue;
    // xdotool prints one window id per line.
    return QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  }
  return {};
}

namespace {

// The arguments of each call of `method` that the notification daemon on `bus` recorded, oldest
// first; none when it does not answer.
std::vector<QVariantList> recordedCalls(QDBusConnection bus, const QString& method) {
  std::vector<QVariantList> out;
  auto call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                             "/org/freedesktop/Notifications",
                                             "org.freedesktop.DBus.Mock", "GetMethodCalls");
  call << method;
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
  // a(tav): stamp and the arguments of each call.
  const QDBusArgument calls = reply.arguments().constFirst().value<QDBusArgument>();
  calls.beginArray();
  while (!calls.atEnd()) {
    quint64 stamp = 0;
    QVariantList args;
    calls.beginStructure();
    // Each recorded call is a structure of a stamp and an array of variants, read in that order.
    calls >> stamp;
    calls.beginArray();
    while (!calls.atEnd()) {
      QDBusVariant value;
      calls >> value;
      args << value.variant();
    }
    calls.endArray();
    calls.endStructure();
    out.push_back(args);
  }
  calls.endArray();
  return out;
}

}  // namespace

std::vector<Notice> recordedNotices(QDBusConnection bus) {
  std::vector<Notice> notices;
  for (const QVariantList& args : recordedCalls(bus, "Notify")) {
    // Calls with fewer than six arguments are skipped; hints, the seventh, are read only when
    // present and in D-Bus form.
    if (args.size() < 6) continue;
    Notice notice;
    notice.appName = args[0].toString();
    notice.replacesId = args[1].toUInt();
    notice.appIcon = args[2].toString();
    notice.summary = args[3].toString();
    notice.body = args[4].toString();
    const QVariant actions = args[5];
    // Actions may arrive still as a D-Bus argument or already as a Qt list, and both end up as a
    // QStringList.
    notice.actions = actions.canConvert<QDBusArgument>()
                         ? qdbus_cast<QStringList>(actions.value<QDBusArgument>())
                         : actions.toStringList();
    if (args.size() > 6 && args[6].canConvert<QDBusArgument>()) {
      notice.hints = qdbus_cast<QVariantMap>(args[6].value<QDBusArgument>());
    }
    notices.push_back(notice);
  }
  return notices;
}

std::vector<uint> closedNotices(QDBusConnection bus) {
  std::vector<uint> ids;
  for (const QVariantList& args : recordedCalls(bus, "CloseNotification")) {
    if (!args.isEmpty()) ids.push_back(args[0].toUInt());
  }
  return ids;
}

QString MenuNode::label() const {
  return properties.value("label").toString();
}
bool MenuNode::visible() const {
  // An entry without a visible property counts as visible.
  return properties.value("visible", true).toBool();
}
bool MenuNode::separator() const {
  return properties.value("type").toString() == "separator";
}

MenuNode readMenuNode(const QDBusArgument& arg) {
  MenuNode node;
  arg.beginStructure();
  arg >> node.id >> node.properties;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    // Each child is a variant holding another (ia{sv}av) structure, read by the same function.
    node.children.push_back(readMenuNode(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  return node;
}

QStringList visibleLabels(const MenuNode& root) {
  QStringList labels;
  for (const MenuNode& node : root.children) {
    // Only the root's direct children are listed, so entries of submenus do not appear.
    if (node.visible()) labels << (node.separator() ? "-" : node.label());
  }
  return labels;
}

}  // namespace kestro::test
