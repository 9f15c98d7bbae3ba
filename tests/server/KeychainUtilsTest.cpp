#include "server/KeychainUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qt6keychain/keychain.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstdlib>

#include "ServerTestSupport.h"
#include "records/Defaults.h"
#include "records/PlatformInfoTO.h"

namespace kestro {
namespace {

// Seals like the earlier releases: base64 of nonce, ciphertext and tag.
std::string seal(const std::string& plain, const std::string& key,
                 std::optional<std::string> nonce = std::nullopt) {
  std::string iv = nonce.value_or(std::string(12, '\0'));
  if (!nonce) RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 12);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size(), '\0');
  unsigned char tag[16];
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(ctx);
  std::string box = iv + out + std::string(reinterpret_cast<char*>(tag), 16);
  return QByteArray::fromStdString(box).toBase64().toStdString();
}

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
  std::string tampered = QByteArray::fromBase64(QByteArray::fromStdString(sealed)).toStdString();
  tampered.back() ^= 1;
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> expected;
  };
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
    for (const char* key : {"token", "secret", kCredentialKeySetting}) defaults().removeObject(key);
    resetStoredCredentialCaches();
  }
};

TEST_F(StoredCredentialsTest, TokenIsAUuidOrASealedValue) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const std::string uuid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"upper-case UUID kept as is", uuid, uuid},
      {"lower-case UUID kept as is", "3f2504e0-4f89-11d3-9a0c-0305e82c3301",
       "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"sealed with the built-in key", seal(uuid, credentialKey()), uuid},
      {"UUID with blanks is no UUID", " " + uuid + " ", std::nullopt},
      {"garbage", "not sealed", std::nullopt},
  };
  for (const auto& c : cases) {
    resetStoredCredentialCaches();
    if (c.stored) {
      defaults().setString("token", *c.stored);
    } else {
      defaults().removeObject("token");
    }
    EXPECT_EQ(storedDeviceToken(), c.expected) << c.name;
  }
}

TEST_F(StoredCredentialsTest, FirstValueFoundIsKept) {
  defaults().setString("token", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(storedDeviceToken(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  defaults().setString("token", "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(storedDeviceToken(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");

  // A blank value is not kept: the setting is read again.
  resetStoredCredentialCaches();
  defaults().setString("secret", seal("  ", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "  ");
  defaults().setString("secret", seal("device-secret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "device-secret");
}

TEST_F(StoredCredentialsTest, SecretIsAlwaysSealed) {
  defaults().setString("secret", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(storedDeviceSecret(), std::nullopt);
  resetStoredCredentialCaches();
  defaults().setString("secret", seal("s3cret", credentialKey()));
  EXPECT_EQ(storedDeviceSecret(), "s3cret");
}

TEST_F(StoredCredentialsTest, KeyComesFromTheSettingWhenSet) {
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
  PlatformInfoTO info = makePlatformInfo();
  EXPECT_EQ(info.os, "LINUX");
  ASSERT_TRUE(info.osVersion);
  EXPECT_THAT(*info.osVersion, ::testing::MatchesRegex("Linux, version: [0-9]+\\.[0-9]+\\.[0-9]+"));
  EXPECT_EQ(info.type, PlatformInfoTO::PlatformType::pc);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(info.hostName, std::string(host));
  // Without a Wi-Fi interface the key is left out of the body.
  if (!info.macAddress) {
    EXPECT_THAT(toJson(info), ::testing::Not(::testing::HasSubstr("macAddress")));
  }
}

// The keychain tests need a Secret Service: they run inside a private D-Bus session with an
// unlocked gnome-keyring-daemon, started by KeychainSessionTest below.
bool inKeyringSession() {
  return std::getenv("KESTRO_KEYRING_SESSION") != nullptr;
}

struct KeychainResult {
  std::optional<std::string> value;
  std::optional<KeychainError> error;
};

KeychainResult read(const std::string& account) {
  std::optional<KeychainResult> out;
  readKeychainPassword(account, [&](std::optional<std::string> v, std::optional<KeychainError> e) {
    out = KeychainResult{std::move(v), e};
  });
  EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
  return out.value_or(KeychainResult{});
}

std::optional<KeychainError> add(const std::string& account, const std::string& value) {
  std::optional<std::optional<KeychainError>> out;
  addKeychainPassword(account, value, [&](std::optional<KeychainError> e) { out = e; });
  EXPECT_TRUE(test::waitFor([&] { return out.has_value(); }));
  return out.value_or(KeychainError::unhandledError(-1));
}

TEST(KeychainTest, ReadsWhatWasAdded) {
  if (!inKeyringSession()) GTEST_SKIP() << "runs inside the keyring session of KeychainSessionTest";
  KeychainResult missing = read("secret");
  EXPECT_EQ(missing.error, KeychainError::notFound());
  EXPECT_EQ(missing.error->description(), "notFound");

  EXPECT_EQ(add("secret", "first-secret"), std::nullopt);
  KeychainResult found = read("secret");
  EXPECT_EQ(found.value, "first-secret");
  EXPECT_EQ(found.error, std::nullopt);
}

TEST(KeychainTest, SecondAddKeepsTheFirstValue) {
  if (!inKeyringSession()) GTEST_SKIP() << "runs inside the keyring session of KeychainSessionTest";
  EXPECT_EQ(add("twice", "one"), std::nullopt);
  std::optional<KeychainError> second = add("twice", "two");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, KeychainError::unhandledError(-25299));
  EXPECT_EQ(second->description(), "unhandledError(status: -25299)");
  EXPECT_EQ(read("twice").value, "one");
}

TEST(KeychainTest, ValueThatIsNotUtf8) {
  if (!inKeyringSession()) GTEST_SKIP() << "runs inside the keyring session of KeychainSessionTest";
  auto* job = new QKeychain::WritePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey("binary");
  job->setBinaryData(QByteArray("\xFF\xFE\x00\x01", 4));
  bool written = false;
  QObject::connect(job, &QKeychain::Job::finished, [&](QKeychain::Job* j) {
    EXPECT_EQ(j->error(), QKeychain::NoError) << j->errorString().toStdString();
    written = true;
  });
  job->start();
  ASSERT_TRUE(test::waitFor([&] { return written; }));
  EXPECT_EQ(read("binary").error, KeychainError::unexpectedPasswordData());
}

TEST(KeychainSessionTest, RunsTheKeychainTestsInsideAKeyringSession) {
  if (inKeyringSession()) GTEST_SKIP() << "already inside";
  const QString dbus = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (dbus.isEmpty() || keyring.isEmpty()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  QTemporaryDir home(QDir::tempPath() + "/kestro-keyring-XXXXXX");
  ASSERT_TRUE(home.isValid());
  QDir(home.path()).mkpath("run");
  QFile::setPermissions(home.path() + "/run",
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_CACHE_HOME", home.path() + "/cache");
  env.insert("XDG_RUNTIME_DIR", home.path() + "/run");
  env.insert("KESTRO_KEYRING_SESSION", "1");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(dbus, {"--", "/bin/sh", "-c",
                     "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                     "|| exit 77; exec \"$0\" --gtest_filter='KeychainTest.*'",
                     QCoreApplication::applicationFilePath()});
  ASSERT_TRUE(child.waitForFinished(60000)) << "the keyring session did not end";
  const std::string output = child.readAll().toStdString();
  if (child.exitCode() == 77) GTEST_SKIP() << "gnome-keyring-daemon did not start:\n" << output;
  EXPECT_EQ(child.exitCode(), 0) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 3 tests."));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("SKIPPED")));
}

}  // namespace
}  // namespace kestro
