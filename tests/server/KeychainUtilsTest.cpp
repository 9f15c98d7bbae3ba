/*
 * Tests the opening of sealed values, the stored-credential caches kept in defaults, the platform
 * info record, and keychain access through a Secret Service. A sealed value is base64 text holding
 * a 12-byte nonce, the ciphertext and a 16-byte tag, opened with a 16-byte key.
 * StoredCredentialsTest clears the settings and caches before each test. The KeychainTest cases
 * need a keyring session, which KeychainSessionTest provides by running them through a name
 * filter.
 */
#include "server/KeychainUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <unistd.h>

#include <QByteArray>

#include "ServerTestSupport.h"
#include "records/Defaults.h"
#include "records/PlatformInfoTO.h"
#include "support/KeychainTestSupport.h"

namespace kestro {
namespace {

using test::seal;

// Sixteen characters, the key length that sealing and opening use; the "short" key in the cases
// fails.
const std::string kKey = "0123456789abcdef";

TEST(SealedValueTest, KnownAnswer) {
  // AES-128-GCM, zero key and nonce, sixteen zero bytes (the GCM paper's second test case).
  QByteArray box = QByteArray(12, '\0') + QByteArray::fromHex("0388dace60b6a392f328c2b971b2fe78") +
                   QByteArray::fromHex("ab6e47d42cec13bdf53a67b21257bddf");
  EXPECT_EQ(openSealedValue(box.toBase64().toStdString(), std::string(16, '\0')),
            std::string(16, '\0'));
}

TEST(SealedValueTest, OpensWhatWasSealedAndNothingElse) {
  const std::string sealed = seal("3F2504E0-4F89-11D3-9A0C-0305E82C3301", kKey);
  // One bit of the last byte is flipped. That byte lies in the tag, so opening must fail.
  std::string tampered = QByteArray::fromBase64(QByteArray::fromStdString(sealed)).toStdString();
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> expected;
  };
  // 27 bytes is shorter than the 12-byte nonce plus the 16-byte tag, so it cannot be a sealed
  // value. A plaintext that is not UTF-8, or base64 broken by a line break, also yields nothing.
  const Case cases[] = {
      {"sealed", sealed, kKey, "3F2504E0-4F89-11D3-9A0C-0305E82C3301"},
      {"empty plaintext", seal("", kKey), kKey, ""},
      {"unicode", seal("gr\xC3\xBC\xC3\x9F", kKey), kKey, "gr\xC3\xBC\xC3\x9F"},
      {"wrong key", sealed, "fedcba9876543210", std::nullopt},
      {"tampered tag", QByteArray::fromStdString(tampered).toBase64().toStdString(), kKey,
       std::nullopt},
      {"not UTF-8", seal("\xFF\xFE", kKey), kKey, std::nullopt},
      {"27 bytes", QByteArray(27, 'x').toBase64().toStdString(), kKey, std::nullopt},
      {"not base64", "@@@@", kKey, std::nullopt},
      {"line break inside", sealed.substr(0, 8) + "\n" + sealed.substr(8), kKey, std::nullopt},
      {"empty", "", kKey, std::nullopt},
      {"short key", sealed, "short", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openSealedValue(c.text, c.key), c.expected) << c.name;
  }
}

class StoredCredentialsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Each test starts with no token, no secret, no key setting and empty caches, since a cache
    // would otherwise carry a secret over from the test before.
    for (const char* key : {"token", "secret", kCredentialKeySetting}) defaults().removeObject(key);
    resetStoredCredentialCaches();
  }
};

// The first secret found is kept for the run; a blank one is not kept, and the setting is read
// again.
TEST_F(StoredCredentialsTest, FirstSecretFoundIsKept) {
  // Once found, the secret is cached. A newly sealed value in the setting is not seen until
  // resetStoredCredentialCaches is called.
  defaults().setString("secret", seal("device-secret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "device-secret");
  defaults().setString("secret", seal("other-secret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "device-secret");

  resetStoredCredentialCaches();
  defaults().setString("secret", seal("  ", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "  ");
  defaults().setString("secret", seal("device-secret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "device-secret");
}

TEST_F(StoredCredentialsTest, SecretIsAlwaysSealed) {
  // A secret stored without sealing opens to nothing.
  defaults().setString("secret", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(storedDeviceSecret(), std::nullopt);
  resetStoredCredentialCaches();
  defaults().setString("secret", seal("s3cret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "s3cret");
}

TEST_F(StoredCredentialsTest, KeyComesFromTheSettingWhenSet) {
  // The built-in key is 16 bytes. A key in kCredentialKeySetting takes its place without a cache
  // reset, and removing the setting brings the built-in key back.
  const std::string builtIn = credentialKey();
  EXPECT_EQ(builtIn.size(), 16u);
  defaults().setString(kCredentialKeySetting, "fedcba9876543210");
  EXPECT_EQ(credentialKey(), "fedcba9876543210");
  defaults().setString("secret", seal("other-key", "fedcba9876543210"));
  EXPECT_EQ(storedDeviceSecret(), "other-key");
  defaults().removeObject(kCredentialKeySetting);
  EXPECT_EQ(credentialKey(), builtIn);
}

TEST(PlatformInfoTest, DescribesThisLinuxComputer) {
  // The record says LINUX, a kernel version in x.y.z form, the PC type and the same host name as
  // gethostname.
  PlatformInfoTO info = makePlatformInfo();
  EXPECT_EQ(info.os, "LINUX");
  ASSERT_TRUE(info.osVersion);
  EXPECT_THAT(*info.osVersion, ::testing::MatchesRegex("Linux, version: [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(info.type, PlatformInfoTO::PlatformType::pc);
  char host[256] = {};
  // The buffer is zeroed and its last byte held back, so the name stays terminated even if it is
  // cut short.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.hostName, std::string(host));
  // Without a Wi-Fi interface the key is left out of the body.
  if (!info.macAddress) {
    EXPECT_THAT(toJson(info), ::testing::Not(::testing::HasSubstr("macAddress")));
  }
}

// The keychain tests need a Secret Service: KeychainSessionTest below runs them inside a private
// keyring session.
using test::addKeychain;
using test::readKeychain;

TEST(KeychainTest, ReadsWhatWasAdded) {
  KESTRO_REQUIRE_KEYRING_SESSION();
  // A missing entry gives notFound, whose description is the bare word.
  test::KeychainRead missing = readKeychain("secret");
  EXPECT_EQ(missing.error, KeychainError::notFound());
  EXPECT_EQ(missing.error->description(), "notFound");

  EXPECT_EQ(addKeychain("secret", "first-secret"), std::nullopt);
  test::KeychainRead found = readKeychain("secret");
  EXPECT_EQ(found.value, "first-secret");
  EXPECT_EQ(found.error, std::nullopt);
}

TEST(KeychainTest, SecondAddKeepsTheFirstValue) {
  KESTRO_REQUIRE_KEYRING_SESSION();
  EXPECT_EQ(addKeychain("twice", "one"), std::nullopt);
  // Adding a key that already exists fails with the error value shown, and the first value stays.
  std::optional<KeychainError> second = addKeychain("twice", "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, KeychainError::unhandledError(-25299));
  EXPECT_EQ(second->description(), "unhandledError(status: -25299)");
  EXPECT_EQ(readKeychain("twice").value, "one");
}

TEST(KeychainTest, ValueThatIsNotUtf8) {
  KESTRO_REQUIRE_KEYRING_SESSION();
  auto* job = new QKeychain::WritePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey("binary");
  // Binary bytes that are not valid UTF-8 are written through the library directly, so
  // readKeychain must report unexpectedPasswordData.
  job->setBinaryData(QByteArray("\xFF\xFE\x00\x01", 4));
  bool written = false;
  QObject::connect(job, &QKeychain::Job::finished, [&](QKeychain::Job* j) {
    EXPECT_EQ(j->error(), QKeychain::NoError) << j->errorString().toStdString();
    written = true;
  });
  job->start();
  ASSERT_TRUE(test::waitFor([&] { return written; }));
  EXPECT_EQ(readKeychain("binary").error, KeychainError::unexpectedPasswordData());
}

// "Not found" makes a new device secret, so it needs a search that worked and found nothing; a
// search that failed is a keychain error.
TEST(KeychainTest, NotFoundOnlyWhenTheSearchWorked) {
  KESTRO_REQUIRE_KEYRING_SESSION();
  // A service name that no Secret Service owns makes the search itself fail. The real name is
  // restored at once, so the last read runs against the working service.
  setKeychainSearchService("org.kestro.test.NoSecretService");
  test::KeychainRead unconfirmed = readKeychain("absent");
  setKeychainSearchService("org.freedesktop.secrets");
  EXPECT_EQ(unconfirmed.value, std::nullopt);
  EXPECT_EQ(unconfirmed.error, KeychainError::unhandledError(kKeychainNotAvailable));
  EXPECT_EQ(readKeychain("absent").error, KeychainError::notFound());
}

TEST(KeychainSessionTest, RunsTheKeychainTestsInsideAKeyringSession) {
  // Runs every KeychainTest case inside a private keyring session.
  test::runInKeyringSession("KeychainTest.*");
}

}  // namespace
}  // namespace kestro
