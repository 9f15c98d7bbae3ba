#include "KeePassXcPeer.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

namespace kestro::test {

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kMainWindow = "org.keepassxc.KeePassXC.MainWindow";
constexpr const char* kDatabaseName = "passwords";

// The database as KeePassXC exports it: its root group, whose id the custom data names as the
// group exposed on the bus (the database settings' "Secret Service Integration" page).
constexpr const char* kDatabaseXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<KeePassFile>
  <Meta>
    <DatabaseName>Passwords</DatabaseName>
    <CustomData>
      <Item><Key>FDO_SECRETS_EXPOSED_GROUP</Key><Value>{6b657374-726f-2d6b-6565-706173737863}</Value></Item>
    </CustomData>
  </Meta>
  <Root><Group><UUID>a2VzdHJvLWtlZXBhc3N4Yw==</UUID><Name>Root</Name></Group></Root>
</KeePassFile>
)";

// Its secret service on, no confirmation of an access or a deletion, no notification; nothing
// that would lock the database or open another one on its own.
constexpr const char* kSettings = R"([General]
ConfigVersion=2
SingleInstance=false
RememberLastDatabases=false
OpenPreviousDatabasesOnStartup=false

[GUI]
ShowTrayIcon=false
CheckForUpdates=false

[Security]
LockDatabaseIdle=false
LockDatabaseScreenLock=false
LockDatabaseMinimize=false

[FdoSecrets]
Enabled=true
ConfirmAccessItem=false
ConfirmDeleteItem=false
ShowNotification=false
)";

bool writeFile(const QString& path, const QByteArray& text) {
  QFile file(path);
  return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
         file.write(text) == text.size();
}

QVariant variantOf(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

QStringList paths(const QVariant& value) {
  QStringList out;
  for (const QDBusObjectPath& path : qdbus_cast<QList<QDBusObjectPath>>(value)) {
    out << path.path();
  }
  return out;
}

// The Completed signal of one prompt.
class PromptCompletion : public QObject {
  Q_OBJECT
public:
  PromptCompletion(QDBusConnection bus, const QString& prompt) {
    bus.connect(KeePassXc::kService, prompt, "org.freedesktop.Secret.Prompt", "Completed", this,
                SLOT(complete(bool, QDBusVariant)));
  }
  bool completed = false;
  bool dismissed = false;
  QVariant result;

private slots:
  void complete(bool wasDismissed, const QDBusVariant& value) {
    completed = true;
    dismissed = wasDismissed;
    result = value.variant();
  }
};

}  // namespace

KeePassXc::KeePassXc(const PrivateBus& bus, const QString& display, const QString& home,
                     bool unlocked)
    : display_(display),
      database_(home + "/" + kDatabaseName + ".kdbx"),
      connectionName_("keepassxc-" + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
  if (QStandardPaths::findExecutable("keepassxc").isEmpty() ||
      QStandardPaths::findExecutable("keepassxc-cli").isEmpty()) {
    fail("keepassxc is not installed");
    return;
  }
  if (!writeSettings(home) || (!QFile::exists(database_) && !makeDatabase(home))) return;
  QDBusConnection::connectToBus(bus.address(), connectionName_);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("HOME", home);
  env.insert("XDG_CONFIG_HOME", home + "/.config");
  env.insert("XDG_CACHE_HOME", home + "/.cache");
  env.insert("XDG_DATA_HOME", home + "/.local/share");
  // Its sockets stay in the test's folder.
  const QString runtime = home + "/.keepassxc-run";
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert("XDG_RUNTIME_DIR", runtime);
  QStringList arguments{"--config", home + "/.config/keepassxc/keepassxc.ini", "--localconfig",
                        home + "/.cache/keepassxc/keepassxc.ini"};
  if (unlocked) arguments << "--pw-stdin";
  if (!start("keepassxc", arguments << database_, env)) return;
  if (unlocked) process_->write(QByteArray(kPassword) + "\n");
  process_->closeWriteChannel();

  if (!bus.waitForService(kService, 20000) || !bus.waitForService(kMainWindow, 20000)) {
    fail("keepassxc did not take " + QString(kService) + ": " + process_->readAllStandardError());
    return;
  }
  // The name is taken before the database is served.
  if (!waitForLocked(!unlocked, 20000)) {
    fail("keepassxc did not serve its database " + QString(unlocked ? "unlocked" : "locked") +
         ": " + process_->readAllStandardError());
    return;
  }
  ok_ = true;
}

KeePassXc::~KeePassXc() {
  QDBusConnection::disconnectFromBus(connectionName_);
}

bool KeePassXc::writeSettings(const QString& home) const {
  return writeFile(home + "/.config/keepassxc/keepassxc.ini", kSettings) &&
         QDir().mkpath(home + "/.cache/keepassxc");
}

bool KeePassXc::makeDatabase(const QString& home) {
  const QString xml = home + "/" + kDatabaseName + ".xml";
  if (!writeFile(xml, kDatabaseXml)) {
    fail("cannot write " + xml);
    return false;
  }
  QProcess cli;
  cli.setProcessChannelMode(QProcess::MergedChannels);
  // The password twice, as its prompt asks; a short key derivation keeps the unlocks quick.
  cli.start("keepassxc-cli",
            {"import", "--quiet", "--set-password", "--decryption-time", "100", xml, database_});
  cli.write(QByteArray(kPassword) + "\n" + kPassword + "\n");
  cli.closeWriteChannel();
  const bool made = cli.waitForFinished(30000) && cli.exitStatus() == QProcess::NormalExit &&
                    cli.exitCode() == 0 && QFile::exists(database_);
  QFile::remove(xml);
  if (!made) fail("keepassxc-cli import failed: " + cli.readAll());
  return made;
}

QString KeePassXc::collection() const {
  return QString(kServicePath) + "/collection/" + kDatabaseName;
}

QDBusConnection KeePassXc::connection() const {
  return QDBusConnection(connectionName_);
}

std::optional<bool> KeePassXc::locked() const {
  QDBusMessage get = QDBusMessage::createMethodCall(kService, collection(),
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QString(kCollectionInterface) << QString("Locked");
  const QVariant value = variantOf(connection().call(get, QDBus::Block, 5000));
  if (!value.isValid()) return std::nullopt;
  return value.toBool();
}

bool KeePassXc::waitForLocked(bool locked, int timeoutMs) const {
  QDeadlineTimer deadline(timeoutMs);
  while (this->locked() != locked) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(50);
  }
  return true;
}

bool KeePassXc::lock() const {
  const QDBusMessage reply = connection().call(
      QDBusMessage::createMethodCall(kMainWindow, "/keepassxc", kMainWindow, "lockAllDatabases"),
      QDBus::Block, 10000);
  return reply.type() == QDBusMessage::ReplyMessage && waitForLocked(true);
}

// openDatabase of a database it has open and locked unlocks it in place; of one open and
// unlocked, it does nothing. A shown unlock dialog stays where it is.
bool KeePassXc::unlock() const {
  QDBusMessage open =
      QDBusMessage::createMethodCall(kMainWindow, "/keepassxc", kMainWindow, "openDatabase");
  open << database_ << QString(kPassword);
  const QDBusMessage reply = connection().call(open, QDBus::Block, 20000);
  return reply.type() == QDBusMessage::ReplyMessage && waitForLocked(false);
}

bool KeePassXc::xdotool(const QStringList& arguments) const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display_);
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.start("xdotool", arguments);
  return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
         tool.exitCode() == 0;
}

QString KeePassXc::unlockDialog() const {
  return shownWindows(display_, {"--name", QString("^%1$").arg(kDialogTitle)}).value(0);
}

bool KeePassXc::answerWith(const QList<QStringList>& keys) const {
  // No window manager on the test's X server: the X focus alone leaves the keys with the window
  // Qt holds active (a database locked at start keeps them in its main window); a click into the
  // dialog's margin makes it the active one, its password field the focus. The keys go again
  // while the dialog stays: Qt may take them before it has seen the click.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const QString window = unlockDialog();
    if (window.isEmpty()) return attempt > 0;
    if (!xdotool({"windowfocus", "--sync", window, "mousemove", "--window", window, "5", "5",
                  "click", "1"})) {
      return false;
    }
    for (const QStringList& step : keys) {
      if (!xdotool(step)) return false;
    }
    QDeadlineTimer deadline(3000);
    while (!unlockDialog().isEmpty() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(50);
    }
  }
  return unlockDialog().isEmpty();
}

// The password field may hold a password from before: it is replaced. Return goes on its own: one
// that follows "type" in the same xdotool command leaves the dialog as it is (measured).
bool KeePassXc::answerUnlockDialog() const {
  return answerWith({{"key", "ctrl+a", "type", "--delay", "20", kPassword}, {"key", "Return"}});
}

bool KeePassXc::closeUnlockDialog() const {
  return answerWith({{"key", "Escape"}});
}

QStringList KeePassXc::search(const QMap<QString, QString>& attributes) const {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, collection(), kCollectionInterface, "SearchItems");
  call << QVariant::fromValue(attributes);
  const QDBusMessage reply = connection().call(call, QDBus::Block, 10000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return paths(reply.arguments().constFirst());
}

std::optional<QString> KeePassXc::openPlainSession() const {
  QDBusMessage open =
      QDBusMessage::createMethodCall(kService, kServicePath, kServiceInterface, "OpenSession");
  open << QString("plain") << QVariant::fromValue(QDBusVariant(QString()));
  const QDBusMessage opened = connection().call(open, QDBus::Block, 10000);
  if (opened.type() != QDBusMessage::ReplyMessage || opened.arguments().size() < 2) {
    return std::nullopt;
  }
  return opened.arguments().at(1).value<QDBusObjectPath>().path();
}

QString KeePassXc::createItem(const QString& label, const QMap<QString, QString>& attributes,
                              const QByteArray& secret) const {
  qDBusRegisterMetaType<QMap<QString, QString>>();
  const auto session = openPlainSession();
  if (!session) return {};
  QVariantMap properties{
      {"org.freedesktop.Secret.Item.Label", label},
      {"org.freedesktop.Secret.Item.Attributes", QVariant::fromValue(attributes)}};
  QDBusArgument value;
  value.beginStructure();
  value << QDBusObjectPath(*session) << QByteArray() << secret << QString("text/plain");
  value.endStructure();
  QDBusMessage create =
      QDBusMessage::createMethodCall(kService, collection(), kCollectionInterface, "CreateItem");
  create << properties << QVariant::fromValue(value) << false;
  const QDBusMessage reply = connection().call(create, QDBus::Block, 10000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
  const QString item = reply.arguments()[0].value<QDBusObjectPath>().path();
  if (item != "/") return item;
  // This version makes every item through a prompt, which completes at once with its path.
  const QString prompt = reply.arguments()[1].value<QDBusObjectPath>().path();
  if (prompt == "/") return {};
  PromptCompletion completion(connection(), prompt);
  const QDBusMessage shown = connection().call(
      QDBusMessage::createMethodCall(kService, prompt, "org.freedesktop.Secret.Prompt", "Prompt")
          << QString(),
      QDBus::Block, 10000);
  if (shown.type() != QDBusMessage::ReplyMessage) return {};
  QDeadlineTimer deadline(10000);
  while (!completion.completed && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  if (!completion.completed || completion.dismissed) return {};
  return qdbus_cast<QDBusObjectPath>(completion.result).path();
}

std::optional<QByteArray> KeePassXc::secret(const QString& item) const {
  const auto session = openPlainSession();
  if (!session) return std::nullopt;
  QDBusMessage get =
      QDBusMessage::createMethodCall(kService, item, "org.freedesktop.Secret.Item", "GetSecret");
  get << QVariant::fromValue(QDBusObjectPath(*session));
  const QDBusMessage reply = connection().call(get, QDBus::Block, 10000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  // (oayays): session, parameters, value, content type.
  const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
  QDBusObjectPath sessionPath;
  QByteArray parameters;
  QByteArray value;
  QString contentType;
  arg.beginStructure();
  arg >> sessionPath >> parameters >> value >> contentType;
  arg.endStructure();
  return value;
}

}  // namespace kestro::test

#include "KeePassXcPeer.moc"
