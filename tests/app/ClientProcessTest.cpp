#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QUuid>
#include <functional>

#include "DesktopPeers.h"
#include "KeePassXcPeer.h"
#include "KeyringControl.h"
#include "server/ReportTestSupport.h"
#include "server/ServerTestSupport.h"
#include "support/LeftLock.h"

using kestro::test::PrivateBus;
using kestro::test::waitFor;
using namespace std::chrono_literals;

// The kestro executable as a user's session starts it: without a display here (offscreen), on
// the bus and runtime folder that the test gives it.
namespace {

QProcessEnvironment clientEnvironment(const QString& busAddress, const QString& runtimeDir = {}) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  env.insert("DBUS_SESSION_BUS_ADDRESS", busAddress);
  if (!runtimeDir.isEmpty()) env.insert("XDG_RUNTIME_DIR", runtimeDir);
  return env;
}

std::unique_ptr<QProcess> launch(const QProcessEnvironment& env, const QStringList& args = {}) {
  auto process = std::make_unique<QProcess>();
  process->setProcessEnvironment(env);
  process->start(KESTRO_CLIENT_PATH, args);
  EXPECT_TRUE(process->waitForStarted(5000));
  return process;
}

void stop(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  process.terminate();
  if (!process.waitForFinished(5000)) process.kill();
  process.waitForFinished(5000);
}

// Stops a client that a test started, also when the test ends early.
struct Stop {
  QProcess& process;
  ~Stop() { stop(process); }
};

bool nameOwned(const PrivateBus& bus, const QString& name) {
  const QString connectionName = "probe-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  bool owned = false;
  {
    QDBusConnection connection = bus.connect(connectionName);
    owned = connection.interface()->isServiceRegistered(name).value();
  }
  QDBusConnection::disconnectFromBus(connectionName);
  return owned;
}

// Whether a process holds a lock on `path`, as /proc/locks names it by device and inode. Only
// looked at: a probe that took the flock would, for that moment, turn the client away.
bool locked(const QString& path) {
  struct stat file {};
  if (::stat(QFile::encodeName(path).constData(), &file) != 0) return false;
  const QString id = QString("%1:%2:%3")
                         .arg(major(file.st_dev), 2, 16, QChar('0'))
                         .arg(minor(file.st_dev), 2, 16, QChar('0'))
                         .arg(file.st_ino);
  QFile locks("/proc/locks");
  if (!locks.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  // "1: FLOCK  ADVISORY  WRITE 4242 00:2a:1234 0 EOF"; a waiter's line has "->" after its number.
  for (const QByteArray& line : locks.readAll().split('\n')) {
    const QStringList fields = QString::fromLatin1(line).split(' ', Qt::SkipEmptyParts);
    if (fields.size() > 5 && fields[1] != "->" && fields[5] == id) return true;
  }
  return false;
}

TEST(ClientProcessTest, VersionAndHelpWorkWithoutADisplay) {
  QProcessEnvironment env = clientEnvironment("unix:path=/nonexistent/bus");
  for (const QString& option : {QString("--version"), QString("--help")}) {
    auto process = launch(env, {option});
    ASSERT_TRUE(process->waitForFinished(10000));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit) << option.toStdString();
    EXPECT_EQ(process->exitCode(), 0) << option.toStdString();
    const QString out = process->readAllStandardOutput();
    EXPECT_TRUE(out.contains("kestro")) << out.toStdString();
    if (option == "--help") {
      EXPECT_TRUE(out.contains("--startup-delay"));
    }
  }
}

TEST(ClientProcessTest, ASecondLaunchOnTheSessionBusExitsAndTheFirstRunsOn) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  const QProcessEnvironment env = clientEnvironment(bus.address());
  auto first = launch(env);
  ASSERT_TRUE(waitFor([&] { return nameOwned(bus, "org.kestro.Kestro"); }, 15s))
      << first->readAllStandardError().toStdString();
  // Written before the name was taken, but read from the pipe only as events are processed.
  QByteArray firstErrors;
  EXPECT_TRUE(waitFor(
      [&] {
        firstErrors += first->readAllStandardError();
        return firstErrors.contains("no display");
      },
      5s));

  auto second = launch(env);
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_TRUE(second->readAllStandardError().contains("already running"));

  EXPECT_EQ(first->state(), QProcess::Running);
  EXPECT_TRUE(nameOwned(bus, "org.kestro.Kestro"));
  stop(*first);
}

TEST(ClientProcessTest, WithoutABusTheLockFileKeepsItToOne) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  const QProcessEnvironment env = clientEnvironment("unix:path=/nonexistent/bus", runtime.path());
  const QString lock = runtime.path() + "/org.kestro.Kestro.lock";
  auto first = launch(env);
  ASSERT_TRUE(waitFor([&] { return locked(lock); }, 15s))
      << first->readAllStandardError().toStdString();

  auto second = launch(env);
  ASSERT_TRUE(second->waitForFinished(15000));
  EXPECT_EQ(second->exitCode(), 0);
  EXPECT_EQ(first->state(), QProcess::Running);
  stop(*first);
  EXPECT_FALSE(locked(lock));
}

// Qt's font database frees fontconfig's configuration as the client ends; in a run that drew no
// text that must not first load every font configuration file and font cache, which is slow once
// those files have left memory.
TEST(ClientProcessTest, AnIdleClientEndsWithoutLoadingTheFontConfiguration) {
  kestro::test::RefServer server;
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  {
    // A host, so that start-up opens no dialog.
    QSettings settings(home.filePath(".config/kestro/kestro.ini"), QSettings::IniFormat);
    settings.setValue("api", QString::fromStdString(server.baseUrl()));
  }
  QProcessEnvironment env = clientEnvironment(bus.address());
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
  env.insert("FC_DEBUG", "1024");  // fontconfig names every configuration file it loads
  auto client = launch(env);
  // Start-up has gone as far as it goes: the configuration fetched, and the login sent.
  ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 1, 15s));
  ::kill(static_cast<pid_t>(client->processId()), SIGTERM);
  ASSERT_TRUE(client->waitForFinished(10000));
  EXPECT_EQ(client->exitCode(), 0);
  const QString out = client->readAllStandardOutput();
  EXPECT_FALSE(out.contains("Loading config file")) << out.left(2000).toStdString();
}

// With the logs off, a failed configuration fetch is still told on standard output; a stored host
// with line breaks and a terminal escape in it shows there escaped, on the one line.
TEST(ClientProcessTest, AnUnusableStoredHostIsToldOnOneEscapedConsoleLine) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  {
    QSettings settings(home.filePath(".config/kestro/kestro.ini"), QSettings::IniFormat);
    settings.setValue("api", "https://bad\r\nhost\x1b[2J.example");
  }
  QProcessEnvironment env = clientEnvironment(bus.address());
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  auto client = launch(env);
  QByteArray out;
  ASSERT_TRUE(waitFor(
      [&] {
        out += client->readAllStandardOutput();
        const qsizetype at = out.indexOf("Error: ");
        return at >= 0 && out.indexOf("tessil.info", at) >= 0;
      },
      15s))
      << out.toStdString();
  stop(*client);
  out += client->readAllStandardOutput();
  EXPECT_TRUE(
      out.contains("Error: not a URL with scheme and host: "
                   "https://bad\\r\\nhost\\x1b[2J.example/tessil.info\n"))
      << out.toStdString();
  EXPECT_FALSE(out.contains('\r'));
  EXPECT_FALSE(out.contains('\x1b'));
}

// libfaketime's preload library where the distribution puts it; empty when it is not installed.
QString fakeTimeLibrary() {
  QStringList dirs{"/usr/lib/faketime"};
  for (const QString& arch : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    dirs << "/usr/lib/" + arch + "/faketime";
  }
  for (const QString& dir : dirs) {
    if (QFile::exists(dir + "/libfaketime.so.1")) return dir + "/libfaketime.so.1";
  }
  return {};
}

// What a real client with a keyring runs in: a session bus of its own, a home folder with its
// runtime folder, an unlocked keyring, settings naming `api` with the logs on, and its environment.
struct KeyringHome {
  // A bus that starts no keyring daemon on a call to the Secret Service with `noActivation`.
  explicit KeyringHome(bool noActivation = false)
      : bus(noActivation ? QStringList{"org.freedesktop.secrets"} : QStringList()) {}

  PrivateBus bus;
  QTemporaryDir home;
  std::unique_ptr<kestro::test::Keyring> keyring;
  QProcessEnvironment env;

  // Empty once all is in place; else what is not. Without `unlock` the keyring daemon loads its
  // keyrings locked, and has none yet in a new home.
  std::string setUp(const QString& api, bool unlock = true) {
    if (!bus.ok()) return bus.error().toStdString();
    if (!home.isValid()) return "no temporary home folder";
    const QString runtime = home.filePath("run");
    if (!QDir().mkpath(runtime)) return "no runtime folder";
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (std::string error = startKeyring(unlock); !error.empty()) return error;
    {
      QSettings settings(home.filePath(".config/kestro/kestro.ini"), QSettings::IniFormat);
      settings.setValue("api", api);
      settings.setValue("logsEnabled", true);
    }
    env = clientEnvironment(bus.address(), runtime);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    return {};
  }

  // Ends the keyring daemon there is and starts another on the same keyrings, as at the next login.
  std::string startKeyring(bool unlock) {
    keyring.reset();
    keyring =
        std::make_unique<kestro::test::Keyring>(bus, home.filePath("run"), home.path(), unlock);
    return keyring->ok() ? std::string() : keyring->error().toStdString();
  }
};

// The computer's clock two hours ahead through the preloaded `fakeTime`, its monotonic clock
// untouched.
void clockTwoHoursAhead(QProcessEnvironment& env, const QString& fakeTime) {
  env.insert("LD_PRELOAD", fakeTime);
  env.insert("FAKETIME", "+2h");
  env.insert("DONT_FAKE_MONOTONIC", "1");
  // A sanitizer build wants its runtime first among the loaded libraries; the preload comes first.
  const QString asan = env.value("ASAN_OPTIONS");
  env.insert("ASAN_OPTIONS",
             (asan.isEmpty() ? QString() : asan + ":") + "verify_asan_link_order=0");
}

// The first date of the client's console log lines ("[INFO 2026-12-15 09:43:13] ..."), as its
// wall clock had it.
QDateTime firstLoggedDate(const QString& output) {
  static const QRegularExpression line(R"(\[[A-Z]+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] )");
  const QRegularExpressionMatch match = line.match(output);
  return match.hasMatch() ? QDateTime::fromString(match.captured(1), "yyyy-MM-dd HH:mm:ss")
                          : QDateTime();
}

// The computer's clock two hours ahead of the server's, whose tokens live an hour: every token
// the server has just issued is good, its lifetime counted on the boot clock, which the wall
// clock's error does not touch. The client logs in and reports without renewing a token.
TEST(ClientProcessTest, AClockTwoHoursAheadOfTheServersStillReports) {
  const QString fakeTime = fakeTimeLibrary();
  if (fakeTime.isEmpty()) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps)";
  kestro::test::RefServer server;
  // The device's secret goes to the keyring at its first start.
  KeyringHome home;
  const std::string notReady = home.setUp(QString::fromStdString(server.baseUrl()));
  ASSERT_TRUE(notReady.empty()) << notReady;
  QProcessEnvironment env = home.env;
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
  clockTwoHoursAhead(env, fakeTime);
  const QDateTime started = QDateTime::currentDateTime();
  QElapsedTimer sinceStart;
  sinceStart.start();
  auto client = launch(env, {"--startup-delay", "2"});
  Stop stopAtEnd{*client};

  QByteArray output;
  const bool reported = waitFor(
      [&] {
        output += client->readAllStandardOutput();
        return !server.requestsTo(kestro::test::kDiscover).empty();
      },
      40s);
  output += client->readAllStandardOutput();
  ASSERT_TRUE(reported) << output.right(6000).toStdString();
  EXPECT_LE(sinceStart.elapsed(), 40000);
  // The client's own clock was the one ahead: its log lines carry its dates.
  const QDateTime logged = firstLoggedDate(QString::fromUtf8(output));
  ASSERT_TRUE(logged.isValid()) << output.left(2000).toStdString();
  EXPECT_GE(started.secsTo(logged), 2 * 3600 - 120) << logged.toString().toStdString();
  EXPECT_LE(started.secsTo(logged), 2 * 3600 + 120) << logged.toString().toStdString();
  // One login, no renewal: the token just issued was taken as good, and it went with the report.
  EXPECT_EQ(server.requestsTo(kestro::test::kLogin).size(), 1u);
  EXPECT_TRUE(server.requestsTo(kestro::test::kRefresh).empty());
  EXPECT_EQ(server.requestsTo(kestro::test::kDiscover)[0].header("authorization"),
            "Bearer " + server.lastAccessToken());
}

// Under a preloaded clock shifter, whose timed waits end at once, the client talks TLS to the
// server and is ended by SIGTERM, many times over: every thread that used TLS, and its network
// manager, ends before main returns, so that no exit crashes in the TLS library's exit-time
// clean-up or asks for TLS after the backend is gone.
TEST(ClientProcessTest, EveryExitAfterTalkingTlsIsClean) {
  const QString fakeTime = fakeTimeLibrary();
  if (fakeTime.isEmpty()) GTEST_SKIP() << "libfaketime is not installed (scripts/install-deps)";
  kestro::test::RefServer server;
  constexpr int kRuns = 24;
  constexpr int kAtOnce = 6;
  struct Run {
    std::unique_ptr<KeyringHome> home;
    std::unique_ptr<QProcess> client;
  };
  for (int first = 0; first < kRuns; first += kAtOnce) {
    std::vector<Run> runs(kAtOnce);
    for (Run& run : runs) {
      run.home = std::make_unique<KeyringHome>();
      const std::string notReady = run.home->setUp(QString::fromStdString(server.baseUrl()));
      ASSERT_TRUE(notReady.empty()) << notReady;
      QProcessEnvironment env = run.home->env;
      env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
      clockTwoHoursAhead(env, fakeTime);
      run.client = launch(env, {"--startup-delay", "1"});
    }
    // Each has logged in and reported: its connections to the server are open.
    const std::size_t reports = static_cast<std::size_t>(first + kAtOnce);
    ASSERT_TRUE(
        waitFor([&] { return server.requestsTo(kestro::test::kDiscover).size() >= reports; }, 60s))
        << server.requestsTo(kestro::test::kDiscover).size() << " reports of " << reports;
    for (Run& run : runs) ::kill(static_cast<pid_t>(run.client->processId()), SIGTERM);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      QProcess& client = *runs[i].client;
      const bool ended = client.waitForFinished(10000);
      const std::string errors = client.readAllStandardError().toStdString();
      SCOPED_TRACE("run " + std::to_string(first + static_cast<int>(i)) + ", standard error:\n" +
                   errors);
      EXPECT_TRUE(ended);
      stop(client);
      EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(client.exitCode(), 0);
      EXPECT_EQ(errors.find("QMutex: destroying locked mutex"), std::string::npos);
      EXPECT_EQ(errors.find("No TLS backend"), std::string::npos);
      EXPECT_EQ(errors.find("double free"), std::string::npos);
    }
  }
}

// The session bus goes away under a client that has talked to the keyring over it: the client
// runs on until it is asked to end. (GLib raises SIGTERM in the process when the bus closes the
// connection the keyring library shares.)
TEST(ClientProcessTest, ASessionBusThatGoesAwayDoesNotEndTheClient) {
  // A host that refuses: the fetch's failure is logged once the keychain has answered.
  KeyringHome home;
  const std::string notReady = home.setUp("https://127.0.0.1:1");
  ASSERT_TRUE(notReady.empty()) << notReady;
  auto client = launch(home.env);
  Stop stopAtEnd{*client};
  QByteArray out;
  ASSERT_TRUE(waitFor(
      [&] {
        out += client->readAllStandardOutput();
        return out.contains("Server configuration not loaded");
      },
      20s))
      << out.toStdString();

  home.bus.process().terminate();
  ASSERT_TRUE(home.bus.process().waitForFinished(5000));
  // Nothing tells that the client has seen the bus go; the earlier client ended within a second.
  ASSERT_FALSE(waitFor([&] { return client->state() == QProcess::NotRunning; }, 5s))
      << "ended with code " << client->exitCode() << "\n"
      << client->readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(client->processId()), SIGTERM);
  ASSERT_TRUE(client->waitForFinished(10000));
  EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client->exitCode(), 0);
}

// The calls made to the Secret Service and to its prompts on `bus`, as dbus-monitor sees them,
// told by the process that made them.
class SecretServiceCalls {
public:
  explicit SecretServiceCalls(const PrivateBus& bus)
      : connectionName_("calls-" + QUuid::createUuid().toString(QUuid::WithoutBraces)),
        connection_(bus.connect(connectionName_)) {
    monitor_.setProcessChannelMode(QProcess::MergedChannels);
    monitor_.start("dbus-monitor", {"--address", bus.address(),
                                    "type='method_call',destination='org.freedesktop.secrets'",
                                    "type='signal',sender='org.freedesktop.secrets'"});
    // It prints its own NameAcquired and NameLost once it monitors.
    ok_ = monitor_.waitForStarted(5000) &&
          waitFor([&] { return (seen_ += monitor_.readAll()).contains("NameLost"); }, 10s);
  }
  ~SecretServiceCalls() {
    stop(monitor_);
    QDBusConnection::disconnectFromBus(connectionName_);
  }
  bool ok() const { return ok_; }

  // The members that the connections of process `pid` called so far, in order ("SearchItems",
  // "Unlock", "Prompt", ...).
  QStringList of(qint64 pid) {
    seen_ += monitor_.readAll();
    static const QRegularExpression call(
        R"(method call time=\S+ sender=(\S+) -> destination=\S+ serial=\d+ path=\S+; interface=\S+; member=(\w+))");
    QStringList members;
    for (auto match = call.globalMatch(QString::fromUtf8(seen_)); match.hasNext();) {
      const auto one = match.next();
      if (pidOf(one.captured(1)) == pid) members << one.captured(2);
    }
    return members;
  }

  // How many bursts the client's watch may see in the keyring's signals so far: a quiet moment
  // between two signals ends one, and so does one that lasts past the watch's longest burst. Read
  // from the signals as they came, with half the watch's quiet time, so that a loaded machine
  // that spreads them out is counted as the watch could see it.
  int bursts() {
    seen_ += monitor_.readAll();
    static const QRegularExpression signal(
        R"(signal time=(\S+) sender=\S+ -> destination=[^;]*? serial=\d+ path=\S+; interface=org\.freedesktop\.Secret\.)");
    int count = 0;
    double began = 0;
    double last = 0;
    for (auto match = signal.globalMatch(QString::fromUtf8(seen_)); match.hasNext();) {
      const double at = match.next().captured(1).toDouble();
      if (count == 0 || at - last >= 0.5 || at - began >= 5.0) {
        ++count;
        began = at;
      }
      last = at;
    }
    return count;
  }

private:
  qint64 pidOf(const QString& sender) {
    auto known = pids_.find(sender);
    if (known != pids_.end()) return *known;
    const auto pid = connection_.interface()->servicePid(sender);
    // A connection gone before it was asked about is none of the client's, which runs on.
    return *pids_.insert(sender, pid.isValid() ? pid.value() : 0);
  }

  QString connectionName_;
  QDBusConnection connection_;
  QProcess monitor_;
  QByteArray seen_;
  QHash<QString, qint64> pids_;
  bool ok_ = false;
};

// How many times `members` looked at the keyring (searched it or read a secret).
qsizetype looks(const QStringList& members) {
  return members.count("SearchItems") + members.count("GetSecret") + members.count("GetSecrets");
}

// Another program storing and clearing `pairs` items of its own in the session's keyring.
void storeAndClearItems(const PrivateBus& bus, int pairs) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.setProcessChannelMode(QProcess::MergedChannels);
  tool.start("/bin/sh", {"-c",
                         "i=0; while [ $i -lt \"$0\" ]; do i=$((i+1)); "
                         "printf v | secret-tool store --label=other user other$i server other "
                         "&& secret-tool clear user other$i server other || exit 1; done",
                         QString::number(pairs)});
  ASSERT_TRUE(tool.waitForFinished(30000));
  ASSERT_EQ(tool.exitCode(), 0) << tool.readAll().toStdString();
}

// A client that holds its secret meets the user's lock of the keyring and other programs' items
// coming and going: it asks for no unlock (each would be a password dialog) and looks at the
// keyring once per burst, not once per signal.
TEST(ClientProcessTest, TheKeyringIsNotUnlockedNorReadPerSignalByAClientHoldingItsSecret) {
  kestro::test::RefServer server;
  KeyringHome home;
  const std::string notReady = home.setUp(QString::fromStdString(server.baseUrl()));
  ASSERT_TRUE(notReady.empty()) << notReady;
  SecretServiceCalls calls(home.bus);
  ASSERT_TRUE(calls.ok());
  QProcessEnvironment env = home.env;
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
  auto client = launch(env, {"--startup-delay", "1"});
  Stop stopAtEnd{*client};
  const qint64 pid = client->processId();
  // Its first start saved its new secret, logged in and reported.
  ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kDiscover, 1, 40s));

  const qsizetype before = looks(calls.of(pid));
  const int burstsBefore = calls.bursts();
  storeAndClearItems(home.bus, 20);
  // The deleted items may have taken the client's along: it looks once per burst as its watch
  // sees one, however slowly the other program went.
  ASSERT_TRUE(waitFor([&] { return looks(calls.of(pid)) > before; }, 10s));
  const int bursts = calls.bursts() - burstsBefore;
  EXPECT_FALSE(waitFor([&] { return looks(calls.of(pid)) > before + bursts; }, 3s))
      << bursts << " bursts: " << calls.of(pid).join(' ').toStdString();

  const QString name = "lock-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  kestro::test::lockLoginCollection(home.bus.connect(name));
  QDBusConnection::disconnectFromBus(name);
  // A lock loses nothing.
  EXPECT_FALSE(waitFor(
      [&] {
        const QStringList members = calls.of(pid);
        return members.contains("Unlock") || members.contains("Prompt");
      },
      8s))
      << calls.of(pid).join(' ').toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);
}

// Whether a window titled `title` is shown on `display`; its id, if so.
QString shownWindow(const QString& display, const QString& title) {
  return kestro::test::shownWindows(display, {"--name", title}).value(0);
}

// A registered computer whose keyring is locked at login shows the keyring's unlock prompt; the
// user unlocks the keyring by another road and leaves the prompt where it is. The client logs in
// and reports at once, tells of no missing keyring, and the prompt's late answer changes nothing.
TEST(ClientProcessTest, AnUnlockByAnotherRoadLetsTheClientGoOnWhileItsPromptWaits) {
  if (QStandardPaths::findExecutable("xdotool").isEmpty() ||
      !QFile::exists("/usr/libexec/gcr-prompter")) {
    GTEST_SKIP() << "xdotool or gcr's prompter is not installed (scripts/install-deps)";
  }
  kestro::test::RefServer server;
  KeyringHome home;
  const std::string notReady = home.setUp(QString::fromStdString(server.baseUrl()));
  ASSERT_TRUE(notReady.empty()) << notReady;
  kestro::test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().toStdString();
  kestro::test::DbusMock notices(home.bus, "notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(notices.ok()) << notices.error().toStdString();
  const QString name = "keyring-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDBusConnection bus = home.bus.connect(name);
  // The keyring's prompter, started by the bus, shows its dialogs on the X server.
  QDBusMessage display =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "UpdateActivationEnvironment");
  qDBusRegisterMetaType<QMap<QString, QString>>();
  display << QVariant::fromValue(QMap<QString, QString>{{"DISPLAY", xvfb.display()}});
  ASSERT_EQ(bus.call(display, QDBus::Block, 5000).type(), QDBusMessage::ReplyMessage);
  QProcessEnvironment env = home.env;
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
  {
    // The first start registers: its secret goes to the keyring.
    auto first = launch(env, {"--startup-delay", "1"});
    ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 1, 30s));
    stop(*first);
  }
  const std::size_t reports = server.requestsTo(kestro::test::kDiscover).size();
  kestro::test::lockLoginCollection(bus);

  auto client = launch(env, {"--startup-delay", "1"});
  Stop stopAtEnd{*client};
  QString prompt;
  ASSERT_TRUE(waitFor(
      [&] { return !(prompt = shownWindow(xvfb.display(), "Unlock Login Keyring")).isEmpty(); },
      20s));
  EXPECT_TRUE(server.requestsTo(kestro::test::kLogin).size() == 1u);

  kestro::test::unlockLoginCollection(bus);
  ASSERT_TRUE(waitFor(
      [&] {
        return server.requestsTo(kestro::test::kLogin).size() >= 2 &&
               server.requestsTo(kestro::test::kDiscover).size() > reports;
      },
      60s));
  auto keyringNotices = [&] {
    int count = 0;
    for (const auto& notice : kestro::test::recordedNotices(bus)) {
      count += notice.summary == "Keyring not available";
    }
    return count;
  };
  EXPECT_EQ(keyringNotices(), 0);

  // The user dismisses the prompt at last.
  QProcessEnvironment onDisplay = QProcessEnvironment::systemEnvironment();
  onDisplay.insert("DISPLAY", xvfb.display());
  QProcess escape;
  escape.setProcessEnvironment(onDisplay);
  escape.start("xdotool", {"windowfocus", "--sync", prompt, "key", "Escape"});
  ASSERT_TRUE(escape.waitForFinished(5000));
  ASSERT_TRUE(
      waitFor([&] { return shownWindow(xvfb.display(), "Unlock Login Keyring").isEmpty(); }, 10s));
  EXPECT_FALSE(waitFor([&] { return keyringNotices() > 0; }, 3s));
  EXPECT_EQ(server.requestsTo(kestro::test::kLogin).size(), 2u);
  EXPECT_EQ(client->state(), QProcess::Running);
  QDBusConnection::disconnectFromBus(name);
}

// The keyring's prompter, started by `bus`, shows its dialogs on `display`.
bool promptsOn(QDBusConnection bus, const QString& display) {
  QDBusMessage update =
      QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "UpdateActivationEnvironment");
  qDBusRegisterMetaType<QMap<QString, QString>>();
  update << QVariant::fromValue(QMap<QString, QString>{{"DISPLAY", display}});
  return bus.call(update, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

// The keyring prompt shown on `display` (gcr's prompter names the new keyring's dialog not at all).
QString shownPrompt(const QString& display) {
  return kestro::test::shownWindows(display, {"--class", "gcr-prompter"}).value(0);
}

// The user's answer to `window`: once it has the focus, each of `steps` as one xdotool command
// (its "type" takes every word after it as text to type).
bool answer(const QString& display, const QString& window, const QList<QStringList>& steps) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  for (const QStringList& arguments :
       QList<QStringList>{{"windowfocus", "--sync", window}} + steps) {
    QProcess xdotool;
    xdotool.setProcessEnvironment(env);
    xdotool.start("xdotool", arguments);
    if (!xdotool.waitForFinished(10000) || xdotool.exitCode() != 0) return false;
  }
  return true;
}

std::string loginField(const kestro::test::RefServer& server, std::size_t i, const char* field) {
  const auto logins = server.requestsTo(kestro::test::kLogin);
  if (i >= logins.size()) return {};
  const QJsonObject body =
      QJsonDocument::fromJson(QByteArray::fromStdString(logins[i].body)).object();
  return body.value(field).toString().toStdString();
}

bool promptTools() {
  return !QStandardPaths::findExecutable("xdotool").isEmpty() &&
         QFile::exists("/usr/libexec/gcr-prompter");
}

struct KeptCase {
  const char* name;
  // The keyring daemon loads the keyrings there locked: none yet in a new home.
  bool noKeyringYet;
  // What the user types into the keyring's own prompt.
  QList<QStringList> typed;
};

class NewRegistrationTest : public ::testing::TestWithParam<KeptCase> {};

// The first start's new secret is kept with the keyring's own prompt where the keyring has none
// yet or is locked; the user answers it, and the next start logs in as the same device.
TEST_P(NewRegistrationTest, IsKeptWithTheKeyringsOwnPromptAndTheNextStartIsTheSameDevice) {
  if (!promptTools()) GTEST_SKIP() << "xdotool or gcr's prompter is not installed";
  const KeptCase& row = GetParam();
  kestro::test::RefServer server;
  KeyringHome home;
  const std::string notReady =
      home.setUp(QString::fromStdString(server.baseUrl()), !row.noKeyringYet);
  ASSERT_TRUE(notReady.empty()) << notReady;
  kestro::test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().toStdString();
  const QString name = "kept-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  QDBusConnection bus = home.bus.connect(name);
  ASSERT_TRUE(promptsOn(bus, xvfb.display()));
  if (!row.noKeyringYet) kestro::test::lockLoginCollection(bus);
  QProcessEnvironment env = home.env;
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
  {
    auto first = launch(env, {"--startup-delay", "1"});
    QString prompt;
    ASSERT_TRUE(waitFor([&] { return !(prompt = shownPrompt(xvfb.display())).isEmpty(); }, 30s))
        << "no keyring prompt";
    ASSERT_TRUE(answer(xvfb.display(), prompt, row.typed));
    ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 1, 30s));
    ASSERT_TRUE(waitFor([&] { return shownPrompt(xvfb.display()).isEmpty(); }, 10s));
    // Saved once the prompt's answer opened the keyring; a write that failed is made again on
    // the client's retry timer (30 s and a tenth).
    ASSERT_TRUE(waitFor(
        [&] {
          QProcess tool;
          QProcessEnvironment onBus = QProcessEnvironment::systemEnvironment();
          onBus.insert("DBUS_SESSION_BUS_ADDRESS", home.bus.address());
          tool.setProcessEnvironment(onBus);
          tool.start("secret-tool", {"lookup", "user", "secret", "server", "kestro"});
          return tool.waitForFinished(5000) && !tool.readAllStandardOutput().isEmpty();
        },
        45s))
        << "client:\n"
        << first->readAllStandardOutput().toStdString() << "keyring daemon:\n"
        << home.keyring->process().readAllStandardError().toStdString() << "bus:\n"
        << home.bus.process().readAllStandardError().toStdString();
    stop(*first);
  }
  auto next = launch(env, {"--startup-delay", "1"});
  ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 2, 30s));
  stop(*next);
  EXPECT_EQ(loginField(server, 1, "deviceId"), loginField(server, 0, "deviceId"));
  EXPECT_EQ(loginField(server, 1, "secret"), loginField(server, 0, "secret"));
  EXPECT_FALSE(loginField(server, 0, "secret").empty());
  QDBusConnection::disconnectFromBus(name);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, NewRegistrationTest,
                         ::testing::Values(KeptCase{"NoKeyringYet",
                                                    true,
                                                    {{"type", "--delay", "30", "pw"},
                                                     {"key", "Tab"},
                                                     {"type", "--delay", "30", "pw"},
                                                     {"key", "Return"}}},
                                           KeptCase{"LoginKeyringLocked",
                                                    false,
                                                    {{"type", "--delay", "30", "pw"},
                                                     {"key", "Return"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A computer registered at a first start with its keyring unlocked (the client has ended since),
// and a display for the keyring's prompts. `noActivation` as KeyringHome has it.
struct RegisteredComputer {
  explicit RegisteredComputer(bool noActivation = false) : home(noActivation) {}
  ~RegisteredComputer() {
    if (client) stop(*client);
    QDBusConnection::disconnectFromBus(connectionName);
  }

  // Empty once all is in place; else what is not.
  std::string setUp() {
    if (std::string error = home.setUp(QString::fromStdString(server.baseUrl())); !error.empty()) {
      return error;
    }
    if (!xvfb.ok()) return xvfb.error().toStdString();
    if (!promptsOn(bus(), xvfb.display())) return "the keyring's prompts have no display";
    env = home.env;
    env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
    auto first = launch(env, {"--startup-delay", "1"});
    const bool registered = kestro::test::waitForRequests(server, kestro::test::kLogin, 1, 30s);
    stop(*first);
    return registered ? std::string() : "the first start did not log in";
  }

  // The test's own connection to the session bus.
  QDBusConnection bus() const { return home.bus.connect(connectionName); }

  // The client started again, as at the next login; it is stopped at the end.
  QProcess& startClient() {
    client = launch(env, {"--startup-delay", "1"});
    return *client;
  }

  kestro::test::RefServer server;
  KeyringHome home;
  kestro::test::Xvfb xvfb;
  QProcessEnvironment env;
  const QString connectionName = "test-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  std::unique_ptr<QProcess> client;
};

// A registered computer starts with its keyring loaded locked, as after an automatic login; the
// user closes its unlock prompt with Escape and unlocks the keyring by another road later. The
// keyring tells that first unlock only with CollectionChanged and ItemChanged: the client hears it
// and logs in within seconds, without a second prompt.
TEST(ClientProcessTest, AfterEscapeOnItsPromptAnUnlockByAnotherRoadLogsInWithinSeconds) {
  if (!promptTools()) GTEST_SKIP() << "xdotool or gcr's prompter is not installed";
  RegisteredComputer computer;
  const std::string notReady = computer.setUp();
  ASSERT_TRUE(notReady.empty()) << notReady;
  const std::string error = computer.home.startKeyring(false);
  ASSERT_TRUE(error.empty()) << error;
  const QString display = computer.xvfb.display();

  QProcess& client = computer.startClient();
  QString prompt;
  ASSERT_TRUE(waitFor([&] { return !(prompt = shownPrompt(display)).isEmpty(); }, 30s));
  ASSERT_TRUE(answer(display, prompt, {{"key", "Escape"}}));
  ASSERT_TRUE(waitFor([&] { return shownPrompt(display).isEmpty(); }, 10s));
  // The unlock comes once the retry of the location update soon after start has read the keyring
  // locked again: only what the keyring tells can bring the login before the retry timer's.
  QByteArray out;
  ASSERT_TRUE(waitFor(
      [&] {
        out += client.readAllStandardOutput();
        return out.contains("failed again (location update)") &&
               out.count("Could not read secret") >= 2;
      },
      30s))
      << out.toStdString();
  const auto& server = computer.server;
  EXPECT_EQ(server.requestsTo(kestro::test::kLogin).size(), 1u);

  kestro::test::unlockLoginCollection(computer.bus());
  EXPECT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 2, 10s));
  EXPECT_EQ(loginField(server, 1, "secret"), loginField(server, 0, "secret"));
  EXPECT_TRUE(shownPrompt(display).isEmpty());
}

// A registered computer whose keyring daemon comes late, and locked: the read that met no daemon
// showed nothing, so the daemon that comes gets the run's one unlock prompt, and its answer logs
// the client in within seconds.
TEST(ClientProcessTest, AKeyringThatComesLateAndLockedGetsThePromptAndItsAnswerLogsIn) {
  if (!promptTools()) GTEST_SKIP() << "xdotool or gcr's prompter is not installed";
  RegisteredComputer computer(true);
  const std::string notReady = computer.setUp();
  ASSERT_TRUE(notReady.empty()) << notReady;
  computer.home.keyring.reset();
  const QString display = computer.xvfb.display();

  QElapsedTimer sinceLaunch;
  sinceLaunch.start();
  QProcess& client = computer.startClient();
  QByteArray out;
  ASSERT_TRUE(waitFor(
      [&] { return (out += client.readAllStandardOutput()).contains("Could not read secret"); },
      30s));
  // The daemon comes ten seconds into the session; nothing was shown before.
  ASSERT_TRUE(waitFor([&] { return sinceLaunch.hasExpired(10000); }, 30s));
  EXPECT_TRUE(shownPrompt(display).isEmpty());
  const std::string error = computer.home.startKeyring(false);
  ASSERT_TRUE(error.empty()) << error;

  QString prompt;
  ASSERT_TRUE(waitFor([&] { return !(prompt = shownPrompt(display)).isEmpty(); }, 30s))
      << "no keyring prompt";
  ASSERT_TRUE(answer(display, prompt, {{"type", "--delay", "30", "pw"}, {"key", "Return"}}));
  const auto& server = computer.server;
  EXPECT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 2, 10s));
  EXPECT_EQ(loginField(server, 1, "secret"), loginField(server, 0, "secret"));
}

// What a real client with KeePassXC as its Secret Service runs in: a session bus and an X server of
// its own, KeePassXC there with a new database and the client's settings in one home folder.
struct KeePassXcHome {
  PrivateBus bus;
  kestro::test::Xvfb xvfb;
  QTemporaryDir home;
  std::unique_ptr<kestro::test::KeePassXc> keepassxc;
  QProcessEnvironment env;

  // Empty once all is in place; else what is not.
  std::string setUp(const kestro::test::RefServer& server) {
    if (!bus.ok()) return bus.error().toStdString();
    if (!xvfb.ok()) return xvfb.error().toStdString();
    if (!home.isValid()) return "no temporary home folder";
    const QString runtime = home.filePath("run");
    if (!QDir().mkpath(runtime)) return "no runtime folder";
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (std::string error = startKeePassXc(true); !error.empty()) return error;
    {
      QSettings settings(home.filePath(".config/kestro/kestro.ini"), QSettings::IniFormat);
      settings.setValue("api", QString::fromStdString(server.baseUrl()));
      settings.setValue("logsEnabled", true);
    }
    env = clientEnvironment(bus.address(), runtime);
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));
    return {};
  }

  // Ends the KeePassXC there is and starts another on the same database, as at the next login:
  // opened with its password, or locked until the user unlocks it.
  std::string startKeePassXc(bool unlocked) {
    keepassxc.reset();
    keepassxc = std::make_unique<kestro::test::KeePassXc>(bus, xvfb.display(),
                                                          home.filePath("keepassxc"), unlocked);
    return keepassxc->ok() ? std::string() : keepassxc->error().toStdString();
  }

  // The client's items in the open database.
  QStringList clientItems() const {
    return keepassxc->search({{"user", "secret"}, {"server", kestro::kKeychainService}});
  }
};

bool keePassXcTools() {
  return !QStandardPaths::findExecutable("keepassxc").isEmpty() &&
         !QStandardPaths::findExecutable("xdotool").isEmpty();
}

// A registered computer whose KeePassXC database is locked at login: the client's start calls up
// KeePassXC's unlock dialog at most once, and the user closes it. A locked database hides its
// items, so nothing there says the secret is gone: the client makes no new secret and waits. Once
// the user opens the database by another road, the client logs in as the registered device.
TEST(ClientProcessTest, KeePassXcLockedAtStartAndItsDialogClosedKeepsTheDevice) {
  if (!keePassXcTools()) GTEST_SKIP() << "keepassxc or xdotool is not installed";
  kestro::test::RefServer server;
  KeePassXcHome home;
  const std::string notReady = home.setUp(server);
  ASSERT_TRUE(notReady.empty()) << notReady;
  {
    // The first start registers: its secret goes to the database.
    auto first = launch(home.env, {"--startup-delay", "1"});
    ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, 1, 30s));
    ASSERT_TRUE(waitFor([&] { return !home.clientItems().isEmpty(); }, 20s));
    stop(*first);
  }
  const QStringList items = home.clientItems();
  ASSERT_EQ(items.size(), 1);
  const auto secret = home.keepassxc->secret(items[0]);
  ASSERT_TRUE(secret && !secret->isEmpty());
  ASSERT_EQ(loginField(server, 0, "secret"), secret->toStdString());
  const std::string deviceId = loginField(server, 0, "deviceId");

  const std::string error = home.startKeePassXc(false);
  ASSERT_TRUE(error.empty()) << error;
  SecretServiceCalls calls(home.bus);
  ASSERT_TRUE(calls.ok());
  auto client = launch(home.env, {"--startup-delay", "1"});
  Stop stopAtEnd{*client};
  ASSERT_TRUE(waitFor([&] { return !home.keepassxc->unlockDialog().isEmpty(); }, 30s))
      << "no unlock dialog";
  ASSERT_TRUE(home.keepassxc->closeUnlockDialog());
  // Nothing new: no second dialog, no item made, no login with another secret.
  EXPECT_FALSE(waitFor([&] { return !home.keepassxc->unlockDialog().isEmpty(); }, 5s));
  EXPECT_FALSE(calls.of(client->processId()).contains("CreateItem"))
      << calls.of(client->processId()).join(' ').toStdString();
  for (std::size_t i = 1; i < server.requestsTo(kestro::test::kLogin).size(); ++i) {
    EXPECT_EQ(loginField(server, i, "secret"), secret->toStdString()) << "login " << i;
  }

  const std::size_t logins = server.requestsTo(kestro::test::kLogin).size();
  ASSERT_TRUE(home.keepassxc->unlock());
  ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kLogin, logins + 1, 10s));
  const std::size_t last = server.requestsTo(kestro::test::kLogin).size() - 1;
  EXPECT_EQ(loginField(server, last, "deviceId"), deviceId);
  EXPECT_EQ(loginField(server, last, "secret"), secret->toStdString());
  EXPECT_EQ(home.clientItems(), items);
  EXPECT_EQ(home.keepassxc->secret(items[0]), secret);
  EXPECT_TRUE(home.keepassxc->unlockDialog().isEmpty());
}

// The user locks KeePassXC's database while the client runs with its secret: the database
// withdraws the client's item, and the client, which holds its secret, calls up no dialog.
TEST(ClientProcessTest, KeePassXcLockedWhileTheClientRunsShowsNoDialog) {
  if (!keePassXcTools()) GTEST_SKIP() << "keepassxc or xdotool is not installed";
  kestro::test::RefServer server;
  KeePassXcHome home;
  const std::string notReady = home.setUp(server);
  ASSERT_TRUE(notReady.empty()) << notReady;
  SecretServiceCalls calls(home.bus);
  ASSERT_TRUE(calls.ok());
  auto client = launch(home.env, {"--startup-delay", "1"});
  Stop stopAtEnd{*client};
  const qint64 pid = client->processId();
  // Its first start saved its new secret, logged in and reported.
  ASSERT_TRUE(kestro::test::waitForRequests(server, kestro::test::kDiscover, 1, 40s));
  ASSERT_TRUE(waitFor([&] { return !home.clientItems().isEmpty(); }, 20s));

  // KeePassXC makes every item through a prompt (completed at once, without a window): the calls
  // that count come after the lock.
  const qsizetype before = calls.of(pid).size();
  ASSERT_TRUE(home.keepassxc->lock());
  EXPECT_FALSE(waitFor([&] { return !home.keepassxc->unlockDialog().isEmpty(); }, 8s))
      << calls.of(pid).mid(before).join(' ').toStdString();
  const QStringList members = calls.of(pid).mid(before);
  EXPECT_FALSE(members.contains("Unlock") || members.contains("Prompt"))
      << members.join(' ').toStdString();
  EXPECT_EQ(client->state(), QProcess::Running);
  // A dialog left open would hold KeePassXC as the test ends.
  if (!home.keepassxc->unlockDialog().isEmpty()) home.keepassxc->closeUnlockDialog();
}

struct SignalCase {
  const char* name;
  int signal;
};

class ClientSignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ClientSignalTest, EndsCleanly) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  auto client = launch(clientEnvironment(bus.address()));
  ASSERT_TRUE(waitFor([&] { return nameOwned(bus, "org.kestro.Kestro"); }, 15s));
  ::kill(static_cast<pid_t>(client->processId()), GetParam().signal);
  ASSERT_TRUE(client->waitForFinished(10000));
  EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client->exitCode(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ClientSignalTest,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM},
                                           SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file the client opens, or Qt opens for it, that would hold up whoever opens it (a FIFO in
// place of the settings file, of a stale lock's companion, of the day's log file, of the autostart
// entry, of user-dirs.dirs or of Qt Positioning's last position) or cost a whole read of a huge
// sparse file, that would keep the settings from being written (a folder in place of the lock
// file or of a stale lock's companion, another user's stale lock), or that is not the user's own
// (a link in place of the day's log file, another user's log folder): the client tells the user
// (or the console) and goes on, its memory stays small, and SIGTERM still ends it at once.
struct StuckSettingsCase {
  const char* name;
  // Puts the hindrance in place, in the home folder; `file` is the settings file, whose folder is
  // there.
  std::function<bool(const QString& home, const QString& file)> setup;
  const char* notice;          // its title; null: none
  const char* why;             // in its body, after the file's path; %1 stands for that path
  const char* printed;         // on standard output; null: nothing looked for
  bool asAnotherUser = false;  // the client meets file modes as any user does
  bool unchanged = false;      // the settings file is never written
  // Checks what is left once the client has ended, with all it wrote on standard output.
  std::function<void(const QString& home, const QByteArray& out)> after = {};
};

bool fifo(const QString& path) {
  return QDir().mkpath(QFileInfo(path).absolutePath()) &&
         ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}

// What a file is, to tell that nothing wrote it: its size and time, and its bytes up to 2 MiB.
QString fileState(const QString& path) {
  struct stat info {};
  if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return "none";
  if (!S_ISREG(info.st_mode)) return QString("mode %1").arg(info.st_mode, 0, 8);
  QFile file(path);
  const QByteArray head = file.open(QIODevice::ReadOnly) ? file.read(2 << 20) : QByteArray("?");
  return QString("%1 bytes, modified %2.%3, %4")
      .arg(info.st_size)
      .arg(info.st_mtim.tv_sec)
      .arg(info.st_mtim.tv_nsec)
      .arg(QString::fromLatin1(head.toPercentEncoding()));
}

// The most memory a running process has held, in MiB (VmHWM); -1 when unknown.
qint64 peakResidentMiB(qint64 pid) {
  QFile status(QString("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  static const QRegularExpression peak(R"(VmHWM:\s+(\d+) kB)");
  const QRegularExpressionMatch match = peak.match(QString::fromLatin1(status.readAll()));
  return match.hasMatch() ? match.captured(1).toLongLong() / 1024 : -1;
}

// Coarse: the client takes some tens of MiB, more under the sanitizers; a settings file read
// whole would take many times its size.
constexpr qint64 kPeakResidentMiB = 600;

constexpr const char* kStoredId = "b2e0ac6f-4d34-4c1e-9a57-3f0d2c6b8e41";

bool writeText(const QString& path, const QByteArray& text, QFile::Permissions mode = {}) {
  QFile file(path);
  if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly)) {
    return false;
  }
  return file.write(text) == text.size() &&
         (mode == QFile::Permissions() || file.setPermissions(mode));
}

// Makes `path` with `mode`, as the user `owner`.
bool madeBy(const QString& path, uid_t owner, mode_t mode, bool folder) {
  const QByteArray name = QFile::encodeName(path);
  if (folder ? ::mkdir(name.constData(), 0700) != 0 : !writeText(path, {})) return false;
  return ::chown(name.constData(), owner, owner) == 0 && ::chmod(name.constData(), mode) == 0;
}

constexpr char kBashrc[] = "alias ll='ls -l'\n";

// ~/.bashrc as the row made it: its text, and its mode 0644.
void bashrcUnchanged(const QString& home) {
  QFile bashrc(home + "/.bashrc");
  ASSERT_TRUE(bashrc.open(QIODevice::ReadOnly));
  EXPECT_EQ(bashrc.readAll(), QByteArray(kBashrc));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(bashrc.fileName()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

class StuckSettingsTest : public ::testing::TestWithParam<StuckSettingsCase> {};

TEST_P(StuckSettingsTest, TheClientTellsTheUserAndEndsOnSigterm) {
  const StuckSettingsCase& c = GetParam();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  kestro::test::DbusMock daemon(bus, "notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(daemon.ok()) << daemon.error().toStdString();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString file = home.filePath(".config/kestro/kestro.ini");
  ASSERT_TRUE(QDir().mkpath(home.filePath(".config/kestro")));
  ASSERT_TRUE(c.setup(home.path(), file));
  if (!QFileInfo(file).exists() && !QFileInfo(file).isSymLink()) {
    // No device id yet: the first start writes one; the logs are on.
    QFile settings(file);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("[General]\nlogsEnabled=true\n");
    settings.close();
  }
  const QString before = fileState(file);
  QProcessEnvironment env = clientEnvironment(bus.address());
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  env.insert("XDG_CONFIG_DIRS", home.filePath("etc-xdg"));
  env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
  QElapsedTimer sinceStart;
  sinceStart.start();
  auto client = std::make_unique<QProcess>();
  client->setProcessEnvironment(env);
  if (c.asAnotherUser) {
    // Root keeps passing over file modes through exec unless the capabilities that allow it are
    // gone from the bounding set.
    client->setChildProcessModifier([] {
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);
    });
  }
  client->start(KESTRO_CLIENT_PATH);
  ASSERT_TRUE(client->waitForStarted(5000));
  Stop stopAtEnd{*client};

  if (c.notice) {
    const QString connectionName = "notices-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDBusConnection connection = bus.connect(connectionName);
    std::optional<kestro::test::Notice> told;
    EXPECT_TRUE(waitFor(
        [&] {
          for (const auto& notice : kestro::test::recordedNotices(connection)) {
            if (notice.summary == c.notice) told = notice;
          }
          return told.has_value();
        },
        15s))
        << c.notice;
    if (told) {
      QString why = c.why;
      if (why.contains("%1")) why = why.arg(file);
      EXPECT_TRUE(told->body.contains(file + " (" + why + ")")) << told->body.toStdString();
    }
    QDBusConnection::disconnectFromBus(connectionName);
  }
  QByteArray out;
  if (c.printed) {
    EXPECT_TRUE(waitFor(
        [&] {
          out += client->readAllStandardOutput();
          return out.contains(c.printed);
        },
        15s))
        << c.printed << "\n"
        << out.toStdString();
  }

  ASSERT_TRUE(waitFor([&] { return sinceStart.elapsed() >= 10000; }, 15s));
  ASSERT_EQ(client->state(), QProcess::Running)
      << "ended with " << (client->exitStatus() == QProcess::CrashExit ? "signal " : "code ")
      << client->exitCode() << "\nstandard error:\n"
      << client->readAllStandardError().toStdString() << "\nstandard output:\n"
      << (out + client->readAllStandardOutput()).right(6000).toStdString();
  const qint64 peak = peakResidentMiB(client->processId());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakResidentMiB);
  QElapsedTimer sinceSignal;
  sinceSignal.start();
  ::kill(static_cast<pid_t>(client->processId()), SIGTERM);
  EXPECT_TRUE(client->waitForFinished(2500));
  EXPECT_LT(sinceSignal.elapsed(), 2500);
  EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client->exitCode(), 0);
  if (c.unchanged) {
    EXPECT_EQ(fileState(file), before);
  }
  out += client->readAllStandardOutput();
  if (c.after) c.after(home.path(), out);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StuckSettingsTest,
    ::testing::Values(
        StuckSettingsCase{"Fifo", [](const QString&, const QString& file) { return fifo(file); },
                          "Settings not readable", "it is a FIFO, not a regular file", nullptr},
        StuckSettingsCase{
            "LockFolder",
            [](const QString&, const QString& file) { return QDir().mkpath(file + ".lock"); },
            "Settings not saved", "its lock file %1.lock is a folder", nullptr},
        // QLockFile reads a stale lock's companion before it removes the lock.
        StuckSettingsCase{"StaleLockFifo",
                          [](const QString&, const QString& file) {
                            return kestro::test::leftLock((file + ".lock").toStdString(), 0s, 0,
                                                          0644) &&
                                   fifo(file + ".lock.rmlock");
                          },
                          "Settings not saved",
                          "its lock file %1.lock is stale and cannot be removed (%1.lock.rmlock "
                          "is a FIFO)",
                          nullptr},
        StuckSettingsCase{"StaleLockFolder",
                          [](const QString&, const QString& file) {
                            return kestro::test::leftLock((file + ".lock").toStdString(), 0s, 0,
                                                          0644) &&
                                   QDir().mkpath(file + ".lock.rmlock");
                          },
                          "Settings not saved",
                          "its lock file %1.lock is stale and cannot be removed (%1.lock.rmlock "
                          "is a folder)",
                          nullptr},
        StuckSettingsCase{"AnotherUsersStaleLock",
                          [](const QString&, const QString& file) {
                            return kestro::test::leftLock((file + ".lock").toStdString(), 1h, 65534,
                                                          0600);
                          },
                          "Settings not saved",
                          "its lock file %1.lock is stale and cannot be removed (Permission "
                          "denied)",
                          nullptr, true},
        // The logs are written on a thread of their own, which the exit waits for.
        StuckSettingsCase{"LogFileFifo",
                          [](const QString& home, const QString&) {
                            return fifo(home + "/Documents/logs/0.log");
                          },
                          nullptr, nullptr,
                          "/Documents/logs/0.log cannot be written (it is a FIFO, not a regular "
                          "file)"},
        StuckSettingsCase{"AutostartEntryFifo",
                          [](const QString& home, const QString&) {
                            return fifo(home + "/.config/autostart/org.kestro.Kestro.desktop");
                          },
                          nullptr, nullptr,
                          "/.config/autostart/org.kestro.Kestro.desktop: it is a FIFO, not a "
                          "regular file"},
        // A sparse gigabyte: nothing to store, all of it to read. Left as it is.
        StuckSettingsCase{
            "AutostartEntryHuge",
            [](const QString& home, const QString&) {
              const QString entry = home + "/.config/autostart/org.kestro.Kestro.desktop";
              return writeText(entry, "[Desktop Entry]\n") &&
                     ::truncate(QFile::encodeName(entry).constData(), 1L << 30) == 0;
            },
            nullptr, nullptr,
            "/.config/autostart/org.kestro.Kestro.desktop: it is larger than 65536 "
            "bytes",
            false, false,
            [](const QString& home, const QByteArray&) {
              EXPECT_EQ(QFileInfo(home + "/.config/autostart/org.kestro.Kestro.desktop").size(),
                        1LL << 30);
            }},
        // Qt reads it for the documents folder; the logs then go to ~/Documents.
        StuckSettingsCase{"UserDirsFifo",
                          [](const QString& home, const QString&) {
                            return fifo(home + "/.config/user-dirs.dirs");
                          },
                          nullptr, nullptr,
                          "/.config/user-dirs.dirs is not read (it is a FIFO, not a regular file); "
                          "the documents folder is ",
                          false, false,
                          [](const QString& home, const QByteArray& out) {
                            EXPECT_EQ(out.count("user-dirs.dirs is not read"), 1);
                            EXPECT_TRUE(out.contains("File log directory: file://" +
                                                     QFile::encodeName(home) +
                                                     "/Documents/logs.\n"))
                                << out.toStdString();
                          }},
        // Qt Positioning's geoclue2 source reads the position it kept last as it is made.
        StuckSettingsCase{"PositionFileFifo",
                          [](const QString& home, const QString&) {
                            return fifo(home + "/.local/share/qtposition-geoclue2");
                          },
                          nullptr, nullptr, "Positioning not used: ", false, false,
                          [](const QString& home, const QByteArray& out) {
                            EXPECT_EQ(out.count("Positioning not used: "), 1);
                            EXPECT_TRUE(out.contains(QFile::encodeName(home) +
                                                     "/.local/share/qtposition-geoclue2 is a FIFO, "
                                                     "not a regular file.\n"))
                                << out.toStdString();
                          }},
        // Its lines would go into the file the link names, which would be narrowed to 0600.
        StuckSettingsCase{
            "LogFileLinkToBashrc",
            [](const QString& home, const QString&) {
              return writeText(home + "/.bashrc", kBashrc,
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                   QFile::ReadOther) &&
                     QDir().mkpath(home + "/Documents/logs") &&
                     ::symlink("../../.bashrc",
                               QFile::encodeName(home + "/Documents/logs/0.log").constData()) == 0;
            },
            nullptr, nullptr,
            "/Documents/logs/0.log cannot be written (it is a link, not a regular "
            "file); its lines are not kept.",
            false, false,
            [](const QString& home, const QByteArray& out) {
              EXPECT_EQ(out.count("0.log cannot be written"), 1);
              bashrcUnchanged(home);
            }},
        // Documents in a folder that others can write, where another user made logs/ first.
        StuckSettingsCase{"LogFolderOfAnotherUser",
                          [](const QString& home, const QString&) {
                            return writeText(home + "/.config/user-dirs.dirs",
                                             "XDG_DOCUMENTS_DIR=\"$HOME/shared\"\n") &&
                                   madeBy(home + "/shared", ::geteuid(), 0777, true) &&
                                   madeBy(home + "/shared/logs", 65534, 0777, true) &&
                                   madeBy(home + "/shared/logs/0.log", 65534, 0666, false);
                          },
                          nullptr, nullptr,
                          "/shared/logs cannot be written (it belongs to another user); the logs "
                          "are not kept.",
                          true, false,
                          [](const QString& home, const QByteArray& out) {
                            EXPECT_EQ(out.count("cannot be written"), 1) << out.toStdString();
                            const QString log = home + "/shared/logs/0.log";
                            struct stat info {};
                            ASSERT_EQ(::stat(QFile::encodeName(log).constData(), &info), 0);
                            EXPECT_EQ(info.st_size, 0);
                            EXPECT_EQ(info.st_uid, 65534u);
                            EXPECT_EQ(info.st_mode & 07777, 0666u);
                          }},
        // Read whole, a sparse gigabyte would cost gigabytes of memory and half a minute.
        StuckSettingsCase{"TooLarge",
                          [](const QString&, const QString& file) {
                            return writeText(file, "[General]\nlogsEnabled=true\ntoken=" +
                                                       QByteArray(kStoredId) + "\n") &&
                                   ::truncate(QFile::encodeName(file).constData(), 1LL << 30) == 0;
                          },
                          "Settings not readable",
                          "it holds 1073741824 bytes, more than a settings file is read to (1 "
                          "MiB)",
                          nullptr, false, true},
        // A registered file without the log rotation's keys: the rotation writes nothing into it
        // either, which would rewrite the damaged text the user must mend.
        StuckSettingsCase{"DamagedIdCutOff",
                          [](const QString&, const QString& file) {
                            return writeText(file,
                                             "[General]\napi=https://127.0.0.1:1\n"
                                             "logsEnabled=true\ntoken=b2e0ac6f-4d34\n");
                          },
                          "Settings not readable", "the device id it holds is damaged", nullptr,
                          false, true},
        StuckSettingsCase{"DamagedIdStrayBytes",
                          [](const QString&, const QString& file) {
                            return writeText(file,
                                             "[General]\napi=https://127.0.0.1:1\n"
                                             "logsEnabled=true\ntoken=" +
                                                 QByteArray(kStoredId) + "\xff\xfe\x01\n");
                          },
                          "Settings not readable", "the device id it holds is damaged", nullptr,
                          false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The settings are the client's own file: the files Qt would read beside it for an organisation's
// and an application's names (~/.config/kestro.ini, kestro.ini in the system's config folders)
// are never opened. One of them that cannot be read would fail every write of the settings, and
// each start would be a new device; a FIFO there would hold the client before its event loop.
struct ForeignSettingsCase {
  const char* name;
  // Puts the file in place, in the home folder (the system's config folder is "etc-xdg" there).
  std::function<bool(const QString& home)> setup;
};

class ForeignSettingsTest : public ::testing::TestWithParam<ForeignSettingsCase> {};

// The device id the settings file holds; empty when none.
QString storedId(const QString& file) {
  QFile settings(file);
  if (!settings.open(QIODevice::ReadOnly)) return {};
  static const QRegularExpression token(R"(\ntoken=([0-9a-f-]{36})\n)");
  return token.match(QString::fromLatin1(settings.readAll())).captured(1);
}

TEST_P(ForeignSettingsTest, OneDeviceIdOverTwoStartsAndSigtermEndsEach) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString file = home.filePath(".config/kestro/kestro.ini");
  ASSERT_TRUE(QDir().mkpath(home.filePath(".config/kestro")));
  ASSERT_TRUE(QDir().mkpath(home.filePath("etc-xdg")));
  ASSERT_TRUE(GetParam().setup(home.path()));
  // No device id yet: the first start makes one. The logs are on, so that the console tells the
  // id that the next start uses.
  ASSERT_TRUE(writeText(file, "[General]\nlogsEnabled=true\n"));
  QProcessEnvironment env = clientEnvironment(bus.address());
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
  env.insert("XDG_CONFIG_DIRS", home.filePath("etc-xdg"));

  QString first;
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    QProcess client;
    client.setProcessEnvironment(env);
    // File modes apply to the client as to any user.
    client.setChildProcessModifier([] {
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
    });
    client.start(KESTRO_CLIENT_PATH);
    ASSERT_TRUE(client.waitForStarted(5000));
    Stop stopAtEnd{client};
    // Start-up has run through (the device id was made or read before), with the stored id at
    // the second start.
    const QByteArray used = "Using device Id " + first.toLatin1();
    QByteArray out;
    ASSERT_TRUE(waitFor(
        [&] {
          out += client.readAllStandardOutput();
          return out.contains("Launching Kestro") && (start == 1 || out.contains(used));
        },
        15s))
        << out.right(4000).toStdString() << client.readAllStandardError().toStdString();
    if (start == 1) {
      first = storedId(file);
      ASSERT_FALSE(first.isEmpty()) << "the first start's id was not stored";
    } else {
      EXPECT_EQ(storedId(file), first);
    }
    ASSERT_EQ(client.state(), QProcess::Running) << client.readAllStandardError().toStdString();
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
    EXPECT_TRUE(client.waitForFinished(2500));
    EXPECT_LT(sinceSignal.elapsed(), 2500);
    EXPECT_EQ(client.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(client.exitCode(), 0);
  }
}

// Where Qt would look: the organisation's file in the user's config folder, and the system's.
QString usersOwn(const QString& home) {
  return home + "/.config/kestro.ini";
}
QString systems(const QString& home) {
  return home + "/etc-xdg/kestro.ini";
}
bool folder(const QString& path) {
  return QDir().mkpath(path);
}
// Left by a run as root, say: there, with nothing this user may read.
bool unreadable(const QString& path) {
  return writeText(path, "[General]\napi=https://elsewhere.example.test\n") &&
         ::chmod(QFile::encodeName(path).constData(), 0) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ForeignSettingsTest,
    ::testing::Values(
        ForeignSettingsCase{"UsersFolder", [](const QString& h) { return folder(usersOwn(h)); }},
        ForeignSettingsCase{"UsersUnreadable",
                            [](const QString& h) { return unreadable(usersOwn(h)); }},
        ForeignSettingsCase{"UsersFifo", [](const QString& h) { return fifo(usersOwn(h)); }},
        ForeignSettingsCase{"SystemsFolder", [](const QString& h) { return folder(systems(h)); }},
        ForeignSettingsCase{"SystemsUnreadable",
                            [](const QString& h) { return unreadable(systems(h)); }},
        ForeignSettingsCase{"SystemsFifo", [](const QString& h) { return fifo(systems(h)); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
