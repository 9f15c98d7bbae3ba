/*
 * Tests the tray in two ways: in process, a TrayIcon and its MenuWindow are built over a
 * CurrentState holding the launch menu and checked as the model changes; out of process, the real
 * client runs against a private session bus, and a StatusNotifierWatcher there acts as the panel.
 * The panel side reads and clicks the menu exported over dbusmenu, and xwininfo checks which
 * windows are mapped. The bus must exist before a ClientTray starts, since the client takes its
 * session bus address from the environment at launch.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStyle>
#include <QTemporaryDir>
#include <QUuid>
#include <functional>
#include <map>
#include <set>

#include "AppTestSupport.h"
#include "DesktopPeers.h"
#include "WidgetTestSupport.h"
#include "app/AppDelegate.h"
#include "app/CurrentState.h"
#include "app/linux/FreedesktopNotifications.h"
#include "app/widgets/MenuWindow.h"
#include "app/widgets/TrayIcon.h"
#include "server/ServerTestSupport.h"
#include "support/LogCapture.h"

using kestro::app::CurrentState;
using kestro::app::MenuWindow;
using kestro::app::TrayIcon;
using kestro::test::MenuNode;
using kestro::test::PrivateBus;
using kestro::test::readMenuNode;
using kestro::test::StatusNotifierWatcher;
using kestro::test::visibleLabels;
using kestro::test::waitFor;
using Item = CurrentState::Item;
using namespace std::chrono_literals;

namespace {

// The menu of a launch: Register, Open, Settings, About, a separator, Download Update, Quit,
// with Register, Open and Download Update hidden.
void fillLaunchMenu(CurrentState& state) {
  // An empty optional adds a separator, so this list gives seven entries in menu order, the fifth
  // being the separator.
  for (auto entry :
       {std::optional(Item::registerDevice), std::optional(Item::open),
        std::optional(Item::settings), std::optional(Item::about), std::optional<Item>(),
        std::optional(Item::update), std::optional(Item::quit)}) {
    state.addToMenu(entry);
  }
  // Items are hidden only after all are added, so each hidden item still has its action in place.
  for (Item item : {Item::registerDevice, Item::open, Item::update}) state.setVisible(item, false);
}

// Points at a socket path that does not exist, so the connection cannot be made and the tray has
// no bus on which to find a status area.
QDBusConnection noBus() {
  return QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "none");
}

// Visibility changes must update the existing actions in place; hidden actions are also disabled,
// and an item never added has no action.
TEST(TrayMenuWidgetTest, OneActionPerItemInMenuOrderFollowingTheModel) {
  CurrentState state;
  std::vector<Item> clicked;
  TrayIcon tray(
      state, [&](Item item) { clicked.push_back(item); }, noBus());
  fillLaunchMenu(state);

  const QList<QAction*> actions = tray.menu().actions();
  ASSERT_EQ(actions.size(), 7);
  QStringList texts;
  for (QAction* action : actions) texts << (action->isSeparator() ? "-" : action->text());
  EXPECT_EQ(texts,
            QStringList({"Register", "Open", "Settings", "About", "-", "Download Update", "Quit"}));
  for (Item item : {Item::registerDevice, Item::open, Item::update}) {
    EXPECT_FALSE(tray.action(item)->isVisible()) << CurrentState::title(item);
    EXPECT_FALSE(tray.action(item)->isEnabled()) << CurrentState::title(item);
  }
  EXPECT_TRUE(tray.action(Item::settings)->isVisible());
  // Snooze is never added by fillLaunchMenu, so no action exists for it.
  EXPECT_EQ(tray.action(Item::snooze), nullptr);
  // The status image is compiled in and renders.
  EXPECT_FALSE(QIcon(":/kestro/kestro-tray.svg").pixmap(22).isNull());

  // A registered device: Open shows, Register hides.
  state.setVisible(Item::open, true);
  state.setVisible(Item::registerDevice, false);
  EXPECT_TRUE(tray.action(Item::open)->isVisible());
  EXPECT_TRUE(tray.action(Item::open)->isEnabled());
  // Still seven after the change, so showing Open reused its action rather than adding one.
  EXPECT_EQ(tray.menu().actions().size(), 7);

  tray.action(Item::open)->trigger();
  tray.action(Item::about)->trigger();
  // QAction::trigger does nothing on a disabled action, so Download Update leaves no record in
  // clicked.
  tray.action(Item::update)->trigger();  // disabled: nothing
  EXPECT_EQ(clicked, (std::vector<Item>{Item::open, Item::about}));
}

// With no status area, reveal shows the MenuWindow, which holds one button per visible item and no
// separator; its buttons follow the model while shown, and a click reports the item and hides the
// window.
TEST(TrayMenuWidgetTest, WithoutAStatusAreaTheMenuWindowStandsIn) {
  CurrentState state;
  std::vector<Item> clicked;
  TrayIcon tray(
      state, [&](Item item) { clicked.push_back(item); }, noBus());
  fillLaunchMenu(state);
  EXPECT_FALSE(tray.statusAreaExists());

  tray.reveal();
  MenuWindow& window = tray.menuWindow();
  EXPECT_TRUE(window.isVisible());
  QStringList labels;
  for (QPushButton* button : window.buttons()) labels << button->text();
  EXPECT_EQ(labels, QStringList({"Settings", "About", "Quit"}));

  state.setVisible(Item::open, true);
  labels.clear();
  for (QPushButton* button : window.buttons()) labels << button->text();
  EXPECT_EQ(labels, QStringList({"Open", "Settings", "About", "Quit"}));

  // The last visible button is Quit, since Quit is the last item in the launch menu.
  window.buttons().back()->click();
  EXPECT_EQ(clicked, std::vector<Item>{Item::quit});
  EXPECT_FALSE(window.isVisible());
}

// The window fits its content after every change of the items: no line is clipped.
TEST(TrayMenuWidgetTest, TheMenuWindowResizesToItsContent) {
  CurrentState state;
  TrayIcon tray(state, {}, noBus());
  fillLaunchMenu(state);
  tray.reveal();
  MenuWindow& window = tray.menuWindow();
  QApplication::processEvents();
  const QString dir = kestro::test::screenshotDir();
  // Events are processed first so the layout settles before measuring; each state is also saved as
  // a screenshot for inspection.
  auto fits = [&](const char* name) {
    QApplication::processEvents();
    SCOPED_TRACE(name);
    EXPECT_GE(window.height(), window.layout()->totalHeightForWidth(window.width()));
    for (QWidget* child : window.findChildren<QWidget*>()) {
      if (!child->isVisible()) continue;
      EXPECT_TRUE(window.rect().contains(child->geometry())) << child->objectName().toStdString();
      if (auto* label = qobject_cast<QLabel*>(child)) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      }
    }
    const QString path = dir + "/menuwindow-" + name + ".png";
    EXPECT_TRUE(window.grab().save(path)) << path.toStdString();
  };
  fits("launch");
  // Each palette goes through three states: update shown, all optional items shown, then all three
  // hidden again.
  for (const auto& [name, palette] : {std::pair{"light", QApplication::style()->standardPalette()},
                                      std::pair{"dark", kestro::test::darkPalette()}}) {
    QApplication::setPalette(palette);
    state.setVisible(Item::update, true);
    fits((std::string("update-") + name).c_str());
    state.setVisible(Item::open, true);
    state.setVisible(Item::registerDevice, true);
    fits((std::string("all-") + name).c_str());
    state.setVisible(Item::update, false);
    state.setVisible(Item::open, false);
    state.setVisible(Item::registerDevice, false);
    fits((std::string("fewer-") + name).c_str());
  }
  // The palette is application-wide, so the standard one is restored for the tests that follow in
  // this process.
  QApplication::setPalette(QApplication::style()->standardPalette());
}

// No notification server and no status area: the notice is shown nowhere and the log says so.
TEST(TrayMenuWidgetTest, ANoticeWithNowhereToShowItIsLoggedAsNotDisplayed) {
  // Each connection gets a unique name so that disconnectFromBus at the end removes only this one.
  PrivateBus bus;  // without a notification daemon
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  const QString name = "fallback-" + QUuid::createUuid().toString(QUuid::WithoutBraces);
  {
    QDBusConnection connection = bus.connect(name);
    kestro::app::FreedesktopNotifications notifications(connection);
    CurrentState state;
    TrayIcon tray(state, {}, noBus());
    ASSERT_FALSE(tray.statusAreaExists());
    // With no daemon and no status area, the tray alone reports failure even before the fallback
    // is set.
    EXPECT_FALSE(tray.showMessage("Title", "Message"));
    // The fallback also fails, so the delegate's notify has nowhere to show the notice and must
    // log it.
    notifications.setFallback([&tray](const QString& title, const QString& message) {
      return tray.showMessage(title, message);
    });
    kestro::test::RecordingPeers peers;
    auto hooks = peers.hooks();
    hooks.notifications = &notifications;
    kestro::test::LogCapture log;
    kestro::app::AppDelegate delegate(std::move(hooks));
    // The log line is polled for up to ten seconds rather than checked at once.
    delegate.notify("Host connection error", std::nullopt, "Unreachable", false);
    EXPECT_TRUE(
        waitFor([&] { return log.count("Could not display notification: Optional(") > 0; }, 10s));
  }
  QDBusConnection::disconnectFromBus(name);
}

// The client as a desktop session runs it: on the X server of this test, with a session bus of
// the test's own where a panel's StatusNotifierWatcher may be.
class ClientTray {
public:
  // The client inherits this process's environment with the session bus set to the private one;
  // extraEnv entries are inserted last, so they override inherited values.
  explicit ClientTray(const PrivateBus& bus, const std::map<QString, QString>& extraEnv = {})
      : bus_(bus), name_("tray-" + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
    for (const auto& [key, value] : extraEnv) env.insert(key, value);
    client_.setProcessEnvironment(env);
    client_.start(KESTRO_CLIENT_PATH, {});
    client_.waitForStarted(5000);
  }
  // A polite terminate first, then kill if the process is still running after five seconds, then a
  // second wait for the kill to complete; the connection is dropped before its name is
  // disconnected.
  ~ClientTray() {
    client_.terminate();
    if (!client_.waitForFinished(5000)) client_.kill();
    client_.waitForFinished(5000);
    connection_.reset();
    QDBusConnection::disconnectFromBus(name_);
  }

  QProcess& process() { return client_; }
  // readAllStandardError consumes what it returns, so the text is accumulated to let repeated
  // calls show all output so far.
  QString stderrText() {
    errors_ += QString::fromUtf8(client_.readAllStandardError());
    return errors_;
  }

  QDBusConnection& connection() {
    // Made on first use, then reused under this client's own unique name.
    if (!connection_) connection_ = std::make_unique<QDBusConnection>(bus_.connect(name_));
    return *connection_;
  }

  // The exported menu of the item that registered as `service`.
  std::optional<MenuNode> layout(const QString& service) {
    // Asks for the whole tree from the root: parent 0, depth -1, and no property filter.
    auto call =
        QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = connection().call(call, QDBus::Block, 5000);
    // An error reply, or one without the layout that follows the revision, yields no menu.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
      return std::nullopt;
    }
    return readMenuNode(reply.arguments().at(1).value<QDBusArgument>());
  }

  bool click(const QString& service, int id) {
    auto call =
        QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
    // A dbusmenu Event carries the item id, the event type, a variant of data and a timestamp,
    // here 0.
    call << id << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return connection().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
  }

private:
  const PrivateBus& bus_;
  QString name_;
  QProcess client_;
  QString errors_;
  std::unique_ptr<QDBusConnection> connection_;
};

// Whether a window of that name is mapped on this test's X server.
bool windowViewable(const QString& name) {
  // xwininfo prints IsViewable only for a mapped window; a missing window, or no answer within
  // five seconds, counts as not viewable.
  QProcess xwininfo;
  xwininfo.start("xwininfo", {"-name", name});
  if (!xwininfo.waitForFinished(5000)) return false;
  return xwininfo.readAllStandardOutput().contains("IsViewable");
}

// The tray host registers after the client started; the icon appears all the same, and the
// panel sees the launch menu and can click its items.
TEST(RealTrayWidgetTest, TheIconAppearsWhenATrayHostRegistersLater) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  ClientTray client(bus);
  ASSERT_TRUE(bus.waitForService("org.kestro.Kestro", 15000)) << client.stderrText().toStdString();
  // Give the client time to look for a status area and find none.
  waitFor([] { return false; }, 1s);

  // The watcher appears only now, so the client must notice the late registration and register its
  // item.
  StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(watcher.ok()) << watcher.error().toStdString();
  QStringList items;
  ASSERT_TRUE(waitFor(
      [&] {
        items = watcher.registeredItems();
        return !items.isEmpty();
      },
      15s))
      << client.stderrText().toStdString();
  const QString service = items.front();

  std::optional<MenuNode> menu;
  waitFor(
      [&] {
        menu = client.layout(service);
        return menu && !menu->children.empty();
      },
      10s);
  ASSERT_TRUE(menu) << "no menu exported at /MenuBar";
  // visibleLabels lists a separator as "-" and leaves the hidden items out.
  EXPECT_EQ(visibleLabels(*menu), QStringList({"Settings", "About", "-", "Quit"}));
  std::set<QString> hidden;
  for (const MenuNode& node : menu->children) {
    if (!node.visible()) hidden.insert(node.label());
  }
  // Hidden items are still exported, marked not visible.
  EXPECT_EQ(hidden, (std::set<QString>{"Register", "Open", "Download Update"}));

  int aboutId = -1;
  for (const MenuNode& node : menu->children) {
    if (node.label() == "About") aboutId = node.id;
  }
  ASSERT_GE(aboutId, 0);
  // Checked before the click, so a mapped About window afterwards is due to the click alone.
  EXPECT_FALSE(windowViewable("About"));
  ASSERT_TRUE(client.click(service, aboutId));
  EXPECT_TRUE(waitFor([] { return windowViewable("About"); }, 10s))
      << client.stderrText().toStdString();
  // Opening About must not end the client.
  EXPECT_EQ(client.process().state(), QProcess::Running);
}

// The menu the panel sees once the client's item registered with `watcher`; empty while the
// client exports none.
std::optional<MenuNode> panelMenu(ClientTray& client, StatusNotifierWatcher& watcher,
                                  const std::function<bool(const MenuNode&)>& settled) {
  // Returns nothing if no item registers within 15 seconds; otherwise returns the last layout
  // read, even if settled never held within 20 seconds, so callers check the result again.
  QStringList items;
  if (!waitFor(
          [&] {
            items = watcher.registeredItems();
            return !items.isEmpty();
          },
          15s)) {
    return std::nullopt;
  }
  std::optional<MenuNode> menu;
  waitFor(
      [&] {
        menu = client.layout(items.front());
        return menu && settled(*menu);
      },
      20s);
  return menu;
}

// One login answer, and which menu item it shows and which it hides.
struct LoginCase {
  const char* name;
  int status;          // the server's answer to the device login
  const char* shown;   // the item the answer shows
  const char* hidden;  // and the one it hides
};

class LoginStateWidgetTest : public ::testing::TestWithParam<LoginCase> {};

// The start-up road against the reference server moves the panel's menu: a login answered 401
// asks for registration, one answered 200 offers the location page.
TEST_P(LoginStateWidgetTest, TheLoginAnswerMovesThePanelsMenu) {
  const LoginCase& c = GetParam();
  kestro::test::RefServer server;
  // A 200 answer comes from the reference server unchanged; any other status is forced on the
  // device login route.
  if (c.status != 200) {
    server.setOverride("POST /auth-service/login/device",
                       kestro::test::Override::withStatus(c.status));
  }
  // The client process reads its host from this user-scope ini file, so sync writes the value
  // before the client starts.
  QSettings settings(QSettings::IniFormat, QSettings::UserScope, "kestro", "kestro");
  settings.setValue("api", QString::fromStdString(server.baseUrl()));
  settings.sync();

  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  // The keyring runs on the private bus with its own runtime folder; the test is skipped where it
  // cannot start.
  kestro::test::Keyring keyring(bus, runtime.path());
  if (!keyring.ok()) GTEST_SKIP() << keyring.error().toStdString();
  StatusNotifierWatcher watcher(bus);
  ASSERT_TRUE(watcher.ok()) << watcher.error().toStdString();

  // The CA file lets the client accept the reference server's certificate, and the runtime folder
  // is the one the keyring uses.
  ClientTray client(bus, {{"KESTRO_EXTRA_CA_FILE", QString::fromStdString(server.caFile())},
                          {"XDG_RUNTIME_DIR", runtime.path()}});
  // The menu counts as settled once the item that the answer should show is visible.
  const auto menu = panelMenu(
      client, watcher, [&](const MenuNode& m) { return visibleLabels(m).contains(c.shown); });
  ASSERT_TRUE(menu) << client.stderrText().toStdString();
  EXPECT_TRUE(visibleLabels(*menu).contains(c.shown))
      << visibleLabels(*menu).join(",").toStdString();
  EXPECT_FALSE(visibleLabels(*menu).contains(c.hidden));
  // Confirms the shown menu came after a login request that actually reached the server.
  EXPECT_FALSE(server.requestsTo("POST /auth-service/login/device").empty());
}

// Each case is named from its name field, giving the States/Unregistered and States/Registered
// tests.
INSTANTIATE_TEST_SUITE_P(States, LoginStateWidgetTest,
                         ::testing::Values(LoginCase{"Unregistered", 401, "Register", "Open"},
                                           LoginCase{"Registered", 200, "Open", "Register"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RealTrayWidgetTest, ASecondLaunchWithoutAStatusAreaShowsTheMenuWindow) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  ClientTray first(bus);
  ASSERT_TRUE(bus.waitForService("org.kestro.Kestro", 15000)) << first.stderrText().toStdString();
  // A half-second wait, after which the first client, having no status area, has not yet mapped a
  // window named Kestro.
  waitFor([] { return false; }, 500ms);
  EXPECT_FALSE(windowViewable("Kestro"));

  ClientTray second(bus);
  // The second launch must end by itself within 15 seconds with exit code 0, after which a Kestro
  // window is mapped while the first client keeps running.
  ASSERT_TRUE(second.process().waitForFinished(15000));
  EXPECT_EQ(second.process().exitCode(), 0);
  EXPECT_TRUE(waitFor([] { return windowViewable("Kestro"); }, 10s));
  EXPECT_EQ(first.process().state(), QProcess::Running);
}

}  // namespace
