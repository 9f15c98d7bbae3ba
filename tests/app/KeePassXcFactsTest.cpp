#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QFile>
#include <QObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "DesktopPeers.h"
#include "KeePassXcPeer.h"
#include "server/KeychainUtils.h"
#include "support/WaitUntil.h"

// What the client meets in KeePassXC serving the Secret Service, with its database locked and
// open: the facts its keychain logic is built on, checked against the installed version.
namespace {

using kestro::test::KeePassXc;
using kestro::test::waitUntil;
using namespace std::chrono_literals;

using Attributes = QMap<QString, QString>;

// The attributes qtkeychain (through libsecret) gives the client's item.
const Attributes kClientItem{{"user", "secret"},
                             {"server", kestro::kKeychainService},
                             {"type", "plaintext"},
                             {"xdg:schema", "org.qt.keychain"}};

// The Secret Service's signals on the bus, by member, with the path each came from.
class SignalLog : public QObject {
  Q_OBJECT
public:
  explicit SignalLog(QDBusConnection bus) {
    for (const char* interface :
         {"org.freedesktop.Secret.Service", "org.freedesktop.Secret.Collection",
          "org.freedesktop.DBus.Properties"}) {
      bus.connect(KeePassXc::kService, {}, interface, {}, this, SLOT(heard(QDBusMessage)));
    }
  }
  QStringList members() const { return members_; }
  QStringList pathsOf(const QString& member) const { return paths_.values(member); }
  void clear() {
    members_.clear();
    paths_.clear();
  }

private slots:
  void heard(const QDBusMessage& message) {
    members_ << message.member();
    paths_.insert(message.member(), message.path());
  }

private:
  QStringList members_;
  QMultiMap<QString, QString> paths_;
};

// Service.SearchItems as the client calls it: the items it found unlocked, and those locked.
struct Found {
  QStringList unlocked;
  QStringList locked;
};

QStringList pathList(const QVariant& value) {
  QStringList out;
  for (const auto& path : qdbus_cast<QList<QDBusObjectPath>>(value)) out << path.path();
  return out;
}

QDBusPendingCall searchService(QDBusConnection bus, const Attributes& attributes) {
  qDBusRegisterMetaType<Attributes>();
  QDBusMessage call =
      QDBusMessage::createMethodCall(KeePassXc::kService, "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "SearchItems");
  call << QVariant::fromValue(attributes);
  return bus.asyncCall(call, 60000);
}

Found found(const QDBusPendingCall& call) {
  const QDBusMessage reply = call.reply();
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
  return {pathList(reply.arguments()[0]), pathList(reply.arguments()[1])};
}

QVariant property(QDBusConnection bus, const QString& path, const QString& interface,
                  const QString& name) {
  QDBusMessage get = QDBusMessage::createMethodCall(KeePassXc::kService, path,
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << interface << name;
  const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

class KeePassXcFactsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("keepassxc").isEmpty() ||
        QStandardPaths::findExecutable("xdotool").isEmpty()) {
      GTEST_SKIP() << "keepassxc or xdotool is not installed (scripts/install-deps)";
    }
    ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
    ASSERT_TRUE(xvfb.ok()) << xvfb.error().toStdString();
    ASSERT_TRUE(home.isValid());
    start(true);
  }

  void start(bool unlocked) {
    keepassxc.reset();
    keepassxc = std::make_unique<KeePassXc>(bus, xvfb.display(), home.path(), unlocked);
    ASSERT_TRUE(keepassxc->ok()) << keepassxc->error().toStdString();
  }

  QDBusConnection connection() const { return keepassxc->connection(); }

  kestro::test::PrivateBus bus;
  kestro::test::Xvfb xvfb;
  QTemporaryDir home;
  std::unique_ptr<KeePassXc> keepassxc;
};

// The search the client makes finds qtkeychain's item by an exact match of each attribute given.
TEST_F(KeePassXcFactsTest, AnOpenDatabaseFindsTheClientsItemByItsAttributes) {
  const QString item = keepassxc->createItem(kestro::kKeychainService, kClientItem, "s3cret");
  ASSERT_FALSE(item.isEmpty());
  struct Case {
    const char* name;
    Attributes attributes;
    bool matches;
  };
  const Case cases[] = {
      {"user and server, as the client looks", {{"user", "secret"}, {"server", "kestro"}}, true},
      {"all four", kClientItem, true},
      {"the schema alone", {{"xdg:schema", "org.qt.keychain"}}, true},
      {"another case", {{"user", "Secret"}, {"server", "kestro"}}, false},
      {"a prefix", {{"user", "secret"}, {"server", "kes"}}, false},
      {"another attribute too", {{"user", "secret"}, {"server", "kestro"}, {"x", "y"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDBusPendingCall call = searchService(connection(), c.attributes);
    call.waitForFinished();
    const Found result = found(call);
    EXPECT_EQ(result.unlocked, c.matches ? QStringList{item} : QStringList{});
    EXPECT_TRUE(result.locked.isEmpty());
    EXPECT_EQ(keepassxc->search(c.attributes), result.unlocked);
  }
  EXPECT_EQ(keepassxc->secret(item), QByteArray("s3cret"));
}

// A locked database is listed, says it is locked and lists no item; it hides its items from a
// search of its collection, which calls up no dialog. A lock withdraws the items with ItemDeleted
// and Service.CollectionChanged; an unlock brings them back under the same paths with
// Service.CollectionChanged alone. Neither changes a property with PropertiesChanged.
TEST_F(KeePassXcFactsTest, ALockHidesTheItemsAndAnUnlockIsToldByCollectionChanged) {
  const QString item = keepassxc->createItem(kestro::kKeychainService, kClientItem, "s3cret");
  ASSERT_FALSE(item.isEmpty());
  SignalLog signals_(connection());

  ASSERT_TRUE(keepassxc->lock());
  ASSERT_TRUE(waitUntil([&] { return signals_.members().contains("CollectionChanged"); }));
  EXPECT_TRUE(signals_.pathsOf("ItemDeleted").contains(keepassxc->collection()));
  EXPECT_FALSE(signals_.members().contains("PropertiesChanged"));
  EXPECT_EQ(pathList(property(connection(), "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service", "Collections")),
            QStringList{keepassxc->collection()});
  EXPECT_EQ(keepassxc->locked(), true);
  EXPECT_TRUE(pathList(property(connection(), keepassxc->collection(),
                                "org.freedesktop.Secret.Collection", "Items"))
                  .isEmpty());
  EXPECT_TRUE(keepassxc->search({{"user", "secret"}, {"server", "kestro"}}).isEmpty());
  EXPECT_TRUE(keepassxc->unlockDialog().isEmpty());

  signals_.clear();
  ASSERT_TRUE(keepassxc->unlock());
  ASSERT_TRUE(waitUntil([&] { return signals_.members().contains("CollectionChanged"); }));
  EXPECT_FALSE(waitUntil(
      [&] {
        const QStringList heard = signals_.members();
        return heard.contains("ItemCreated") || heard.contains("PropertiesChanged");
      },
      2s))
      << signals_.members().join(' ').toStdString();
  EXPECT_EQ(keepassxc->search({{"user", "secret"}, {"server", "kestro"}}), QStringList{item});
  EXPECT_EQ(keepassxc->secret(item), QByteArray("s3cret"));
}

// A search of the service meets the locked database: it waits on the unlock dialog. Dismissed,
// the dialog answers the search with nothing at all, neither found nor locked, even when the
// database was unlocked by another road meanwhile. Answered with the password, it unlocks, and
// the search finds the item.
TEST_F(KeePassXcFactsTest, AServiceSearchOfALockedDatabaseWaitsOnItsDialog) {
  const QString item = keepassxc->createItem(kestro::kKeychainService, kClientItem, "s3cret");
  ASSERT_FALSE(item.isEmpty());
  // Opened locked at start, as at a login before the user unlocks it; the item was saved.
  start(false);
  ASSERT_EQ(keepassxc->locked(), true);
  EXPECT_TRUE(keepassxc->unlockDialog().isEmpty());
  const Attributes look{{"user", "secret"}, {"server", "kestro"}};

  QDBusPendingCall dismissed = searchService(connection(), look);
  ASSERT_TRUE(waitUntil([&] { return !keepassxc->unlockDialog().isEmpty(); }, 20s));
  EXPECT_FALSE(waitUntil([&] { return dismissed.isFinished(); }, 1s));
  ASSERT_TRUE(keepassxc->closeUnlockDialog());
  ASSERT_TRUE(waitUntil([&] { return dismissed.isFinished(); }));
  EXPECT_TRUE(found(dismissed).unlocked.isEmpty());
  EXPECT_TRUE(found(dismissed).locked.isEmpty());
  EXPECT_EQ(keepassxc->locked(), true);

  QDBusPendingCall answered = searchService(connection(), look);
  ASSERT_TRUE(waitUntil([&] { return !keepassxc->unlockDialog().isEmpty(); }, 20s));
  ASSERT_TRUE(keepassxc->answerUnlockDialog());
  ASSERT_TRUE(waitUntil([&] { return answered.isFinished(); }));
  EXPECT_EQ(found(answered).unlocked, QStringList{item});
  EXPECT_EQ(keepassxc->locked(), false);

  ASSERT_TRUE(keepassxc->lock());
  QDBusPendingCall overtaken = searchService(connection(), look);
  ASSERT_TRUE(waitUntil([&] { return !keepassxc->unlockDialog().isEmpty(); }, 20s));
  ASSERT_TRUE(keepassxc->unlock());
  EXPECT_FALSE(waitUntil([&] { return overtaken.isFinished(); }, 1s));
  ASSERT_TRUE(keepassxc->closeUnlockDialog());
  ASSERT_TRUE(waitUntil([&] { return overtaken.isFinished(); }));
  EXPECT_TRUE(found(overtaken).unlocked.isEmpty());
  EXPECT_TRUE(found(overtaken).locked.isEmpty());
}

}  // namespace

#include "KeePassXcFactsTest.moc"
