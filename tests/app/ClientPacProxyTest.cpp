#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>
#include <atomic>
#include <memory>
#include <thread>

#include "DesktopPeers.h"
#include "server/ReportTestSupport.h"
#include "server/ServerTestSupport.h"
#include "support/Squid.h"

// The real client on a GNOME desktop whose proxy is "automatic" with a PAC file: its calls take
// the proxy the PAC file names, and it ends as it should, on SIGTERM and on Quit.
namespace {

using kestro::test::PrivateBus;
using kestro::test::waitFor;
using namespace std::chrono_literals;

// A name only the PAC file's proxy resolves: a call that goes around it finds no such host.
constexpr const char* kHost = "e911.pac.test";

// The PAC file on a tiny HTTP server on loopback, counting its fetches.
class PacServer {
public:
  explicit PacServer(std::string pac) : pac_(std::move(pac)) {
    server_.Get("/proxy.pac", [this](const httplib::Request&, httplib::Response& response) {
      ++fetches_;
      response.set_content(pac_, "application/x-ns-proxy-autoconfig");
    });
    // Bound and listening here: a fetch made before the thread accepts waits in the backlog.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PacServer() {
    server_.stop();
    thread_.join();
  }
  QString url() const { return QString("http://127.0.0.1:%1/proxy.pac").arg(port_); }
  int fetches() const { return fetches_; }

private:
  std::string pac_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> fetches_{0};
};

// Whether libproxy has its modules for GNOME's settings and a PAC runner, where Debian puts them
// (/usr/lib/<arch>/libproxy/<version>/modules).
bool libproxyRunsGnomePacFiles() {
  bool gnome = false;
  bool runner = false;
  for (const QString& arch : QDir("/usr/lib").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QDirIterator modules("/usr/lib/" + arch + "/libproxy", {"config_gnome3.so", "pacrunner_*.so"},
                         QDir::Files, QDirIterator::Subdirectories);
    while (modules.hasNext()) {
      const QString path = modules.next();
      gnome = gnome || path.endsWith("/config_gnome3.so");
      runner = runner || path.contains("/pacrunner_");
    }
  }
  return gnome && runner;
}

// Writes GNOME's proxy settings where GLib's keyfile backend reads them, in `configHome`: the
// "automatic" mode with `pacUrl`.
bool writeGnomeProxySettings(const QString& configHome, const QString& pacUrl) {
  const QString dir = configHome + "/glib-2.0/settings";
  const QByteArray text =
      QString("[system/proxy]\nmode='auto'\nautoconfig-url='%1'\n").arg(pacUrl).toUtf8();
  QFile keyfile(dir + "/keyfile");
  return QDir().mkpath(dir) && keyfile.open(QIODevice::WriteOnly) &&
         keyfile.write(text) == text.size();
}

// What the client wrote to its log files.
QString clientLogs(const QString& home) {
  QString text;
  QDirIterator files(home + "/Documents/logs", QDir::Files, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    QFile file(files.next());
    if (file.open(QIODevice::ReadOnly)) text += QString::fromUtf8(file.readAll());
  }
  return text;
}

// Clicks the visible entry `label` of the menu the status item `item` exports on `bus`; `seen`
// tells what the menu showed.
bool clickMenuEntry(const PrivateBus& bus, const QString& item, const QString& label,
                    QStringList& seen) {
  const QString name = "menu-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  bool clicked = false;
  {
    QDBusConnection connection = bus.connect(name);
    auto layout =
        QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
    layout << 0 << -1 << QStringList();
    const QDBusMessage reply = connection.call(layout, QDBus::Block, 5000);
    seen = QStringList{reply.errorMessage()};
    if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() >= 2) {
      const kestro::test::MenuNode root =
          kestro::test::readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
      seen = kestro::test::visibleLabels(root);
      for (const kestro::test::MenuNode& node : root.children) {
        if (node.label() != label || !node.visible()) continue;
        auto event =
            QDBusMessage::createMethodCall(item, "/MenuBar", "com.canonical.dbusmenu", "Event");
        event << node.id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
        clicked = connection.call(event, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
        break;
      }
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return clicked;
}

// Runs xdotool on `display`; true when it succeeded.
bool xdotool(const QString& display, const QStringList& args) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  QProcess tool;
  tool.setProcessEnvironment(env);
  tool.start("xdotool", args);
  return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit &&
         tool.exitCode() == 0;
}

// Answers the Quit question ("Warning!") with its last button, Yes, which Shift+Tab reaches from
// its first one. There is no window manager: the test gives the dialog the keyboard itself.
bool confirmQuit(const QString& display) {
  return waitFor(
             [&] {
               const QString dialog =
                   kestro::test::shownWindows(display, {"--name", "^Warning!$"}).value(0);
               return !dialog.isEmpty() && xdotool(display, {"windowfocus", "--sync", dialog});
             },
             15s) &&
         xdotool(display, {"key", "--delay", "50", "shift+Tab", "space"});
}

enum class Ending { sigterm, quitInMenu };

struct EndingCase {
  const char* name;
  Ending ending;
  const char* lastLogged;  // among the last lines logged before the end
};

class ClientPacProxyTest : public ::testing::TestWithParam<EndingCase> {};

// The calls reach the server through the PAC file's proxy only (the name is the proxy's to
// resolve). Then the client is asked to end: it ends with status 0, its log and settings written,
// and no crash as libproxy's teardown unloads the PAC runner at exit.
TEST_P(ClientPacProxyTest, ReportsThroughThePacProxyAndEndsWithStatusZero) {
  if (!libproxyRunsGnomePacFiles()) {
    GTEST_SKIP() << "libproxy's GNOME settings or PAC runner module is not installed "
                    "(scripts/install-deps)";
  }
  QTemporaryDir squidDir;
  ASSERT_TRUE(squidDir.isValid());
  // The user squid works as reads and writes there.
  QFile::setPermissions(squidDir.path(),
                        QFile::permissions(squidDir.path()) | QFile::ReadOther | QFile::ExeOther);
  kestro::test::Squid squid(squidDir.path(), {{kHost}, {}, "kestro", "unused"});
  std::string fault;
  ASSERT_TRUE(squid.start(fault)) << fault;
  kestro::test::RefServer::Options options;
  options.serverName = kHost;
  kestro::test::RefServer server(options);
  const std::string base = "https://" + std::string(kHost) + ":" + std::to_string(server.port());
  server.setTessilInfo("tessil.api.url=" + base + "\ntessil.kestro.ui.url=" + base + "/portal\n");
  // The proxy for the server's name; every other host direct.
  PacServer pac(QString("function FindProxyForURL(url, host) {\n"
                        "  if (host == \"%1\") return \"PROXY 127.0.0.1:%2\";\n"
                        "  return \"DIRECT\";\n"
                        "}\n")
                    .arg(kHost)
                    .arg(squid.openPort())
                    .toStdString());

  // A desktop with a display and a panel: Quit is in the status item's menu.
  kestro::test::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().toStdString();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  kestro::test::StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(watcher.ok()) << watcher.error().toStdString();
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString runtime = home.filePath("run");
  ASSERT_TRUE(QDir().mkpath(runtime));
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  kestro::test::Keyring keyring(bus, runtime, home.path());
  ASSERT_TRUE(keyring.ok()) << keyring.error().toStdString();
  const QString configHome = home.filePath(".config");
  const QString settingsFile = configHome + "/kestro/kestro.ini";
  {
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.setValue("api", QString::fromStdString(base));
    settings.setValue("logsEnabled", true);
  }
  ASSERT_TRUE(writeGnomeProxySettings(configHome, pac.url()));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
        "all_proxy", "ALL_PROXY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP",
        "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION"}) {
    env.remove(name);
  }
  env.insert("DISPLAY", xvfb.display());
  env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
  env.insert("XDG_RUNTIME_DIR", runtime);
  env.insert("HOME", home.path());
  env.insert("XDG_CONFIG_HOME", configHome);
  env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
  // libproxy takes GNOME's settings on this name of the session; GLib reads them from the
  // keyfile above.
  env.insert("DESKTOP_SESSION", "gnome");
  env.insert("GSETTINGS_BACKEND", "keyfile");
  env.insert("KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile()));

  const qsizetype itemsBefore = watcher.registeredItems().size();
  QProcess client;
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::MergedChannels);
  client.start(KESTRO_CLIENT_PATH, {"--startup-delay", "1"});
  ASSERT_TRUE(client.waitForStarted(5000));
  struct Stop {
    QProcess& process;
    ~Stop() {
      if (process.state() == QProcess::NotRunning) return;
      process.kill();
      process.waitForFinished(5000);
    }
  } stopAtEnd{client};

  // The configuration, the login and a report, the report's answer logged.
  QByteArray output;
  ASSERT_TRUE(waitFor(
      [&] {
        output += client.readAll();
        return output.contains("Netdisco response");
      },
      60s))
      << output.toStdString();
  EXPECT_GE(server.requestsTo(kestro::test::kDiscover).size(), 1u);
  EXPECT_GE(pac.fetches(), 1);

  if (GetParam().ending == Ending::sigterm) {
    ::kill(static_cast<pid_t>(client.processId()), SIGTERM);
  } else {
    ASSERT_TRUE(waitFor([&] { return watcher.registeredItems().size() > itemsBefore; }, 15s));
    const QString item = watcher.registeredItems().back();
    QStringList menu;
    ASSERT_TRUE(waitFor([&] { return clickMenuEntry(bus, item, "Quit", menu); }, 15s))
        << item.toStdString() << ": " << menu.join(", ").toStdString();
    ASSERT_TRUE(confirmQuit(xvfb.display()));
  }
  ASSERT_TRUE(client.waitForFinished(20000));
  output += client.readAll();
  EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << output.right(3000).toStdString();
  EXPECT_EQ(client.exitCode(), 0) << output.right(3000).toStdString();
  // Each call went through a tunnel of the PAC file's proxy, which logs a tunnel as it closes.
  const std::string tunnel = std::to_string(squid.openPort()) + " CONNECT " + kHost + ":" +
                             std::to_string(server.port()) + " 200 -";
  const std::vector<std::string> connects = squid.takeConnects();
  EXPECT_GE(std::count(connects.begin(), connects.end(), tunnel), 3) << connects.size();
  // What the run wrote is on disk: its log up to its end, and the device it reported as.
  const QString logs = clientLogs(home.path());
  EXPECT_TRUE(logs.contains(GetParam().lastLogged)) << logs.right(3000).toStdString();
  EXPECT_FALSE(QSettings(settingsFile, QSettings::IniFormat).value("token").toString().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientPacProxyTest,
    ::testing::Values(EndingCase{"Sigterm", Ending::sigterm, "Netdisco response"},
                      EndingCase{"QuitInTheMenu", Ending::quitInMenu, "Quit option selected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
