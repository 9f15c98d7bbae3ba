// Device credentials against gnome-keyring in a private D-Bus session: first and later runs, the
// migration of the older sealed secret, and a Secret Service that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include "AppTestSupport.h"
#include "app/AppDelegate.h"
#include "app/Kestro.h"
#include "server/ReportTestSupport.h"
#include "support/LogCapture.h"

namespace kestro {
namespace {

using test::kLogin;
using test::waitFor;

void deleteSecret() {
  auto* job = new QKeychain::DeletePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey("secret");
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, [&](QKeychain::Job*) { done = true; });
  job->start();
  ASSERT_TRUE(waitFor([&] { return done; }));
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

  AppState::shared().deviceId.reset();
  AppState::shared().secret.reset();
  load();
  EXPECT_EQ(defaults().string("token"), token);
  EXPECT_EQ(AppState::shared().deviceId, Uuid::parse(*token));
  EXPECT_EQ(AppState::shared().secret, secret);
  EXPECT_TRUE(log.hasLine("AppDelegate", "loadCredentials()", "Using device Id " + *token));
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

// Last of the session's tests: the collection stays locked, since nothing can unlock it without
// a prompt.
TEST_F(CredentialsTest, LockedCollectionMakesNoNewIdentity) {
  const std::string token = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  defaults().setString("token", token);
  EXPECT_EQ(test::addKeychain("secret", "registered-secret"), std::nullopt);
  QDBusMessage lock =
      QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                     "org.freedesktop.Secret.Service", "Lock");
  lock << QVariant::fromValue(
      QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/collection/login")});
  QDBusMessage locked = QDBusConnection::sessionBus().call(lock, QDBus::Block, 10000);
  ASSERT_NE(locked.type(), QDBusMessage::ErrorMessage) << locked.errorMessage().toStdString();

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

TEST(KeyringSession, RunsTheUnreachableKeychainTestsInsideIt) {
  test::runInKeyringSession("UnreachableKeychainTest.NoNewIdentity");
  test::runInKeyringSession("UnreachableKeychainTest.SecretIsReadAgainBeforeTheNextLogin");
}

}  // namespace
}  // namespace kestro
