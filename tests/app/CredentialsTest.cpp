// Device credentials against gnome-keyring in a private D-Bus session: first and later runs, the
// migration of the older sealed secret, and a Secret Service that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <nlohmann/json.hpp>

#include "AppTestSupport.h"
#include "DesktopPeers.h"
#include "KeyringControl.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "app/linux/FreedesktopNotifications.h"
#include "app/linux/SecretServiceWatch.h"
#include "server/KnownSecrets.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::deleteSecret;
using test::kLogin;
using test::lockLoginCollection;
using test::unlockLoginCollection;
using test::waitFor;
using namespace std::chrono_literals;

// Ends the session's keyring daemon, as a crash or a logout would.
void endSecretService() {
  const QString service = "org.freedesktop.secrets";
  auto* bus = QDBusConnection::sessionBus().interface();
  const uint pid = bus->servicePid(service).value();
  ASSERT_GT(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return !bus->isServiceRegistered(service).value(); }, 10s));
}

// Starts another keyring daemon with its login keyring unlocked.
void startSecretService() {
  QProcess daemon;
  daemon.start("/bin/sh",
               {"-c", "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null"});
  ASSERT_TRUE(daemon.waitForFinished(20000));
  ASSERT_EQ(daemon.exitCode(), 0) << daemon.readAllStandardError().toStdString();
}

// Replaces the session's keyring daemon with one whose keyrings are in the empty `folder`: its
// login keyring is new, unlocked, and holds nothing.
void replaceSecretServiceWithAnEmptyOne(const QString& folder) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", folder);
  env.insert("XDG_DATA_HOME", folder + "/data");
  QProcess daemon;
  daemon.setProcessEnvironment(env);
  daemon.start("/bin/sh", {"-c",
                           "printf pw | gnome-keyring-daemon --replace --unlock "
                           "--components=secrets >/dev/null"});
  ASSERT_TRUE(daemon.waitForFinished(20000));
  ASSERT_EQ(daemon.exitCode(), 0) << daemon.readAllStandardError().toStdString();
}

// Points the keychain at a session bus that is not there while it lives.
class NoSecretService {
public:
  NoSecretService() : saved_(qgetenv("DBUS_SESSION_BUS_ADDRESS")) {
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestro-test-bus");
  }
  ~NoSecretService() { qputenv("DBUS_SESSION_BUS_ADDRESS", saved_); }

private:
  QByteArray saved_;
};

class CredentialsTest : public ::testing::Test {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    test::resetSharedState();
    defaults().setBool("logsEnabled", true);
    deleteSecret();
  }

  // One run of the loader, as start-up makes it.
  void load() {
    resetStoredCredentialCaches();
    bool done = false;
    delegate.loadCredentials([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
  }

  test::LogCapture log;
  test::RecordingPeers peers;
  app::AppDelegate delegate{peers.hooks()};
};

TEST_F(CredentialsTest, FirstRunMakesBothAndLaterRunsReadThemBack) {
  load();
  const auto token = defaults().string("token");
  ASSERT_TRUE(token);
  EXPECT_THAT(*token, ::testing::MatchesRegex(
                          "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(*token));
  const auto secret = AppState::shared().secret;
  ASSERT_TRUE(secret);
  EXPECT_THAT(*secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(test::readKeychain("secret").value, secret);
  EXPECT_EQ(log.count("Using device Id"), 0u);
  // Any server text that echoes it is masked.
  EXPECT_EQ(KnownSecrets::shared().masked(*secret), "<masked>");

  AppState::shared().deviceId.reset();
  AppState::shared().secret.reset();
  load();
  EXPECT_EQ(defaults().string("token"), token);
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(*token));
  EXPECT_EQ(AppState::shared().secret, secret);
  EXPECT_TRUE(log.hasLine("StoredSettings", "loadCredentials()", "Using device Id " + *token));
}

TEST_F(CredentialsTest, UpperCaseTokenStaysAndKeychainItemWinsOverTheOlderSetting) {
  const std::string upper = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  defaults().setString("token", upper);
  const std::string older = test::seal("older-secret", credentialKey());
  defaults().setString("secret", older);
  EXPECT_EQ(test::addKeychain("secret", "keychain-secret"), std::nullopt);
  load();
  EXPECT_EQ(defaults().string("token"), upper);
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(upper));
  EXPECT_EQ(AppState::shared().secret, "keychain-secret");
  EXPECT_EQ(defaults().string("secret"), older);
}

TEST_F(CredentialsTest, OlderSecretMovesIntoTheKeychain) {
  defaults().setString("secret", test::seal("older-secret", credentialKey()));
  load();
  EXPECT_EQ(AppState::shared().secret, "older-secret");
  EXPECT_EQ(test::readKeychain("secret").value, "older-secret");
  EXPECT_FALSE(defaults().hasStoredValue("secret"));
}

// A keychain that cannot reach the Secret Service. The first keychain call of the process must
// meet the bus that is not there (a working connection would be kept), so each of these runs in a
// session of its own and touches the keychain in no set-up.
class UnreachableKeychainTest : public CredentialsTest {
protected:
  void SetUp() override {
    KESTRO_REQUIRE_KEYRING_SESSION();
    test::resetSharedState();
    defaults().setBool("logsEnabled", true);
  }
};

// The older secret serves this run's login; it stays in its setting until the keychain has it.
TEST_F(UnreachableKeychainTest, NoNewIdentity) {
  const std::string token = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  defaults().setString("token", token);
  const std::string older = test::seal("older-secret", credentialKey());
  defaults().setString("secret", older);
  {
    NoSecretService away;
    load();
  }
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(token));
  EXPECT_EQ(AppState::shared().secret, "older-secret");
  EXPECT_TRUE(delegate.secretUnread());
  EXPECT_EQ(log.count("Could not read secret from Keychain: "), 1u);
  // The setting survives a restart: nothing to tell the user.
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 0u);
  // Nothing was replaced or moved: the keychain has no item and the older setting stays.
  EXPECT_EQ(test::readKeychain("secret").error, KeychainError::notFound());
  EXPECT_EQ(defaults().string("secret"), older);
  EXPECT_EQ(defaults().string("token"), token);
}

TEST_F(UnreachableKeychainTest, SecretIsReadAgainBeforeTheNextLogin) {
  test::RefServer server;
  ASSERT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
  app::Kestro::wireSharedObjects();
  const std::string token = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  defaults().setString("token", token);
  defaults().setString("api", server.baseUrl());
  auto hooks = peers.hooks();
  hooks.firstRetryPause = std::chrono::hours(1);
  app::AppDelegate launched(hooks);
  kestro::AppDelegate::install(&launched);
  {
    NoSecretService away;
    launched.applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  }
  EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                          "Could not load Device Id and/or secret"));
  EXPECT_EQ(server.requestsTo(kLogin).size(), 0u);
  EXPECT_TRUE(launched.loginRetryWanted());
  // The registered device cannot log in until the keyring answers: the user hears it, naming
  // the keyring.
  ASSERT_EQ(peers.notifications.count("Keyring not available"), 1u);
  EXPECT_THAT(peers.notifications.added.back().body, ::testing::HasSubstr("keyring"));

  // The keychain answers now, with the device's own secret.
  EXPECT_EQ(test::addKeychain("secret", "registered-secret"), std::nullopt);
  launched.serverPathAvailable();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  ASSERT_EQ(server.requestsTo(kLogin).size(), 1u);
  EXPECT_THAT(server.requestsTo(kLogin)[0].body,
              ::testing::HasSubstr("\"secret\":\"registered-secret\""));
  EXPECT_THAT(server.requestsTo(kLogin)[0].body,
              ::testing::HasSubstr(Uuid::parse(token)->uuidString()));
  EXPECT_EQ(defaults().string("token"), token);
  kestro::AppDelegate::install(nullptr);
  HttpTransport::manager().clearConnectionCache();
}

// The client of one test against a reference server, with the retry timer's pauses given.
struct Launched {
  explicit Launched(test::RecordingPeers& peers, std::chrono::milliseconds firstRetryPause,
                    std::function<void(std::function<void()>)> watch = {}) {
    EXPECT_TRUE(HttpTransport::addTrustedCaFile(server.caFile()));
    app::Kestro::wireSharedObjects();
    defaults().setString("api", server.baseUrl());
    auto hooks = peers.hooks();
    hooks.firstRetryPause = firstRetryPause;
    hooks.watchSecretService = std::move(watch);
    delegate = std::make_unique<app::AppDelegate>(hooks);
    kestro::AppDelegate::install(delegate.get());
  }
  ~Launched() {
    kestro::AppDelegate::install(nullptr);
    delegate.reset();
    HttpTransport::manager().clearConnectionCache();
  }
  std::string loginSecret(std::size_t i) const {
    auto logins = server.requestsTo(kLogin);
    if (i >= logins.size()) return {};
    return nlohmann::json::parse(logins[i].body).value("secret", "");
  }

  test::RefServer server;
  std::unique_ptr<app::AppDelegate> delegate;
};

// The secret a later start of the client logs in with, as it reads the credentials again.
std::string secretOfTheNextStart() {
  AppState::shared().deviceId.reset();
  AppState::shared().secret.reset();
  AppState::shared().loggedIn = false;
  test::RecordingPeers peers;
  Launched run(peers, std::chrono::hours(1));
  run.delegate->applicationDidFinishLaunching();
  if (!waitFor([&] { return AppState::shared().loggedIn; })) return {};
  return run.loginSecret(0);
}

// No keyring at the first start: the new secret is used at once, the user is told once that the
// registration will not survive a restart, and the secret is saved when the service appears.
TEST_F(UnreachableKeychainTest, FirstStartUsesItsNewSecretAndSavesItWhenTheServiceAppears) {
  std::function<void()> serviceChanged;
  Launched run(peers, std::chrono::hours(1),
               [&](std::function<void()> changed) { serviceChanged = std::move(changed); });
  {
    NoSecretService away;
    run.delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  }
  const auto secret = AppState::shared().secret;
  ASSERT_TRUE(secret);
  EXPECT_THAT(*secret, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(run.loginSecret(0), *secret);
  EXPECT_TRUE(run.delegate->secretUnsaved());
  ASSERT_EQ(peers.notifications.count("Keyring not available"), 1u);
  EXPECT_THAT(peers.notifications.added.back().body,
              ::testing::HasSubstr("will not survive a restart until a keyring is available"));
  ASSERT_TRUE(serviceChanged);

  serviceChanged();
  ASSERT_TRUE(waitFor([&] { return !run.delegate->secretUnsaved(); }));
  EXPECT_EQ(test::readKeychain("secret").value, secret);
  EXPECT_EQ(AppState::shared().secret, secret);
  EXPECT_EQ(run.server.requestsTo(kLogin).size(), 1u);
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);
  EXPECT_EQ(run.delegate->retryPause(), std::chrono::milliseconds(0));
}

// A registered device with its secret in the older setting logs in with it while the keychain
// fails, and moves it into the keychain on a retry once the keychain works.
TEST_F(UnreachableKeychainTest, OlderSecretLogsInAndMovesIntoTheKeychainOnARetry) {
  defaults().setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  const std::string older = test::seal("older-secret", credentialKey());
  defaults().setString("secret", older);
  Launched run(peers, std::chrono::milliseconds(300));
  {
    NoSecretService away;
    run.delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  }
  EXPECT_EQ(run.loginSecret(0), "older-secret");
  EXPECT_EQ(defaults().string("secret"), older);
  EXPECT_TRUE(run.delegate->secretUnread());
  ASSERT_TRUE(waitFor([&] { return !defaults().hasStoredValue("secret"); }, 10s));
  EXPECT_EQ(test::readKeychain("secret").value, "older-secret");
  EXPECT_FALSE(run.delegate->secretUnread());
  EXPECT_EQ(run.server.requestsTo(kLogin).size(), 1u);
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 0u);
}

// A registered device whose keyring is locked at start-up logs in once the keyring is unlocked,
// without a restart: the Secret Service's own signal brings the retry.
TEST_F(UnreachableKeychainTest, LockedKeyringIsPickedUpOnceUnlocked) {
  defaults().setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  EXPECT_EQ(test::addKeychain("secret", "registered-secret"), std::nullopt);
  lockLoginCollection();
  QObject context;
  Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
  run.delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
  EXPECT_FALSE(AppState::shared().secret);
  EXPECT_TRUE(run.delegate->secretUnread());
  EXPECT_EQ(run.server.requestsTo(kLogin).size(), 0u);
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);

  unlockLoginCollection();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }, 20s));
  EXPECT_EQ(run.loginSecret(0), "registered-secret");
  EXPECT_FALSE(run.delegate->secretUnread());
  EXPECT_EQ(test::readKeychain("secret").value, "registered-secret");
}

// A first start with a locked keyring: the keychain has no item (the search says so), the new
// secret cannot be saved, and it is saved once the keyring is unlocked.
TEST_F(UnreachableKeychainTest, FirstStartWithALockedKeyringSavesOnceUnlocked) {
  lockLoginCollection();
  QObject context;
  Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
  run.delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  const auto secret = AppState::shared().secret;
  ASSERT_TRUE(secret);
  EXPECT_EQ(run.loginSecret(0), *secret);
  EXPECT_TRUE(run.delegate->secretUnsaved());
  EXPECT_EQ(log.count("Could not save secret in Keychain: "), 1u);
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);

  unlockLoginCollection();
  ASSERT_TRUE(waitFor([&] { return !run.delegate->secretUnsaved(); }));
  EXPECT_EQ(test::readKeychain("secret").value, secret);
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);
}

// The keyring daemon that could not take the new secret ends and another starts: the secret waits
// for it, lands in it, and the next start logs in with it.
TEST_F(UnreachableKeychainTest, ASecretServiceStartedAgainTakesTheWaitingSecret) {
  lockLoginCollection();
  QObject context;
  std::optional<std::string> secret;
  {
    Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
    run.delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    secret = AppState::shared().secret;
    ASSERT_TRUE(secret);
    ASSERT_TRUE(run.delegate->secretUnsaved());

    endSecretService();
    startSecretService();
    ASSERT_TRUE(waitFor([&] { return !run.delegate->secretUnsaved(); }, 20s));
    EXPECT_EQ(test::readKeychain("secret").value, secret);
    EXPECT_EQ(log.count("Could not save secret in Keychain: "), 1u);
    EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);
  }
  const auto token = defaults().string("token");
  EXPECT_EQ(secretOfTheNextStart(), *secret);
  EXPECT_EQ(defaults().string("token"), token);
}

// The keyring is replaced by an empty one while a registered device runs: the new Secret Service
// is given the secret the client holds, and the next start logs in with the same id and secret.
TEST_F(UnreachableKeychainTest, AKeyringReplacedByAnEmptyOneIsGivenTheSecretAgain) {
  const std::string token = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  defaults().setString("token", token);
  EXPECT_EQ(test::addKeychain("secret", "registered-secret"), std::nullopt);
  QObject context;
  QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  {
    Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
    run.delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    EXPECT_EQ(run.loginSecret(0), "registered-secret");

    replaceSecretServiceWithAnEmptyOne(empty.path());
    EXPECT_TRUE(waitFor(
        [&] {
          return log.count("The keychain no longer holds the device secret; saving it again") > 0 &&
                 !run.delegate->secretUnsaved();
        },
        20s));
    EXPECT_EQ(test::readKeychain("secret").value, "registered-secret");
    EXPECT_EQ(run.server.requestsTo(kLogin).size(), 1u);
    EXPECT_EQ(peers.notifications.count("Keyring not available"), 0u);
  }
  EXPECT_EQ(secretOfTheNextStart(), "registered-secret");
  EXPECT_EQ(defaults().string("token"), token);
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(token));
}

// A first start meets a locked keyring that holds the secret of an earlier installation (settings
// removed, keyring kept). Once unlocked, this run's secret replaces it, with nothing more told.
TEST_F(UnreachableKeychainTest, FirstStartReplacesTheSecretOfAnEarlierInstallation) {
  EXPECT_EQ(test::addKeychain("secret", "earlier-secret"), std::nullopt);
  lockLoginCollection();
  QObject context;
  std::optional<std::string> secret;
  {
    Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
    run.delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
    secret = AppState::shared().secret;
    ASSERT_TRUE(secret);
    EXPECT_NE(*secret, "earlier-secret");
    EXPECT_EQ(run.loginSecret(0), *secret);
    // True while the keyring is locked: the secret cannot be saved.
    EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);

    unlockLoginCollection();
    ASSERT_TRUE(waitFor([&] { return !run.delegate->secretUnsaved(); }, 20s));
    EXPECT_EQ(test::readKeychain("secret").value, secret);
    EXPECT_FALSE(run.delegate->secretUnread());
    EXPECT_EQ(run.delegate->retryPause(), std::chrono::milliseconds(0));
    // Only the first save, which asked with the keyring's prompt (no display to show it here).
    EXPECT_EQ(log.count("Could not save secret in Keychain: "), 1u);
    EXPECT_EQ(peers.notifications.count("Keyring not available"), 1u);
  }
  EXPECT_EQ(secretOfTheNextStart(), *secret);
}

// First start at login, with neither a keyring nor the server: the keyring notice is not lost to
// the host's within its delay; the notification server shows both.
TEST_F(UnreachableKeychainTest, FirstStartOfflineShowsTheKeyringAndTheHostNotices) {
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error().toStdString();
  test::DbusMock daemon(bus, "notification_daemon", "org.freedesktop.Notifications");
  ASSERT_TRUE(daemon.ok()) << daemon.error().toStdString();
  const QString name = "notices";
  {
    QDBusConnection connection = bus.connect(name);
    app::FreedesktopNotifications center(connection);
    app::Kestro::wireSharedObjects();
    defaults().setString("api", "https://127.0.0.1:1");
    auto hooks = peers.hooks();
    hooks.notifications = &center;
    hooks.firstRetryPause = std::chrono::hours(1);
    app::AppDelegate launched(hooks);
    kestro::AppDelegate::install(&launched);
    {
      NoSecretService away;
      launched.applicationDidFinishLaunching();
      ASSERT_TRUE(waitFor([&] { return peers.completions > 0; }));
    }
    EXPECT_TRUE(launched.secretUnsaved());
    ASSERT_TRUE(waitFor([&] { return test::recordedNotices(connection).size() >= 2; }, 10s));
    QStringList shown;
    for (const auto& notice : test::recordedNotices(connection)) shown << notice.summary;
    EXPECT_THAT(shown,
                ::testing::UnorderedElementsAre("Keyring not available", "Host connection error"));
    kestro::AppDelegate::install(nullptr);
  }
  QDBusConnection::disconnectFromBus(name);
  HttpTransport::manager().clearConnectionCache();
}

// The older secret cannot move into a locked keyring: its setting stays, so the registration is
// safe and nothing is told; it moves once the keyring is unlocked.
TEST_F(UnreachableKeychainTest, OlderSecretMovesOnceTheKeyringIsUnlocked) {
  defaults().setString("token", "6f9619ff-8b86-d011-b42d-00cf4fc964ff");
  defaults().setString("secret", test::seal("older-secret", credentialKey()));
  lockLoginCollection();
  QObject context;
  Launched run(peers, std::chrono::hours(1), app::SecretServiceWatch::hookFor(context));
  run.delegate->applicationDidFinishLaunching();
  ASSERT_TRUE(waitFor([&] { return AppState::shared().loggedIn; }));
  EXPECT_EQ(run.loginSecret(0), "older-secret");
  // A locked keyring is not searched: whether it holds an item is read once it opens.
  EXPECT_TRUE(run.delegate->secretUnread() || run.delegate->secretUnsaved());
  EXPECT_TRUE(defaults().hasStoredValue("secret"));
  EXPECT_EQ(peers.notifications.count("Keyring not available"), 0u);
  // The run holds a secret: no prompt.
  EXPECT_EQ(log.count("The keyring's own prompt is shown"), 0u);

  unlockLoginCollection();
  ASSERT_TRUE(
      waitFor([&] { return !run.delegate->secretUnread() && !run.delegate->secretUnsaved(); }));
  EXPECT_EQ(test::readKeychain("secret").value, "older-secret");
  EXPECT_FALSE(defaults().hasStoredValue("secret"));
}

// A Secret Service that (re)appears on the bus is told, once it had a moment to load its keyrings.
TEST_F(UnreachableKeychainTest, WatchSeesTheSecretServiceAppear) {
  QObject context;
  int told = 0;
  app::SecretServiceWatch::hookFor(context)([&] { ++told; });
  QProcess daemon;
  daemon.start("/bin/sh",
               {"-c", "printf pw | gnome-keyring-daemon --replace --unlock --components=secrets"});
  ASSERT_TRUE(daemon.waitForFinished(20000));
  ASSERT_TRUE(waitFor([&] { return told > 0; }, 10s));
  EXPECT_TRUE(log.hasLine("SecretServiceWatch", "init()",
                          "The Secret Service appeared on the session bus"));
}

// Last of the session's tests: the collection stays locked, since nothing can unlock it without
// a prompt.
TEST_F(CredentialsTest, LockedCollectionMakesNoNewIdentity) {
  const std::string token = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  defaults().setString("token", token);
  EXPECT_EQ(test::addKeychain("secret", "registered-secret"), std::nullopt);
  lockLoginCollection();

  load();
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(token));
  EXPECT_EQ(AppState::shared().secret, std::nullopt);
  EXPECT_TRUE(log.hasLine("AppDelegate", "loadCredentials()",
                          "Could not read secret from Keychain: unhandledError(status: -25308)"));
  EXPECT_EQ(log.count("Could not save secret in Keychain"), 0u);
  EXPECT_EQ(defaults().string("token"), token);
}

TEST(KeyringSession, RunsTheCredentialsTestsInsideIt) {
  test::runInKeyringSession("CredentialsTest.*");
}

// Each in a session of its own: the keychain keeps what it met first, and some lock the keyring.
// The fixture's own listing names them, so that none is left out.
TEST(KeyringSession, RunsTheUnreachableKeychainTestsInsideIt) {
  const auto names = test::listTests("UnreachableKeychainTest.*");
  ASSERT_TRUE(names && !names->isEmpty());
  for (const QString& name : *names) {
    SCOPED_TRACE(name.toStdString());
    test::runInKeyringSession(name);
  }
}

}  // namespace
}  // namespace kestro
