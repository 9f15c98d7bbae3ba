#pragma once

// Tests of the device credentials: a private keyring session to run them in, the keychain calls
// made synchronous, and the sealed values of the earlier releases.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "server/KeychainUtils.h"
#include "server/ServerTestSupport.h"

namespace kestro::test {

// Tests that need the Secret Service run inside a private D-Bus session with an unlocked
// gnome-keyring-daemon: a launcher test runs this executable again there.
inline bool inKeyringSession() {
  return std::getenv("KESTRO_KEYRING_SESSION") != nullptr;
}

#define KESTRO_REQUIRE_KEYRING_SESSION()   \
  if (!::kestro::test::inKeyringSession()) \
  GTEST_SKIP() << "runs inside the keyring session of its launcher test"

// The names ("Suite.Test") of this executable's tests that `filter` selects, as GoogleTest lists
// them; none when the listing fails.
inline std::optional<QStringList> listTests(const QString& filter) {
  QProcess list;
  list.start(QCoreApplication::applicationFilePath(),
             {"--gtest_list_tests", "--gtest_filter=" + filter});
  if (!list.waitForFinished(60000) || list.exitStatus() != QProcess::NormalExit ||
      list.exitCode() != 0) {
    return std::nullopt;
  }
  QStringList names;
  QString suite;
  // Suites stand at the line start, their tests indented below them; a parameterised one carries
  // its parameter in a comment.
  for (const QByteArray& line : list.readAllStandardOutput().split('\n')) {
    const QString name = QString::fromUtf8(line).section('#', 0, 0).trimmed();
    if (name.isEmpty()) continue;
    if (line.startsWith("  ")) {
      names << suite + name;
    } else {
      suite = name;
    }
  }
  return names;
}

// How many of this executable's tests `filter` selects; -1 when the listing fails.
inline int countTests(const QString& filter) {
  const auto names = listTests(filter);
  return names ? static_cast<int>(names->size()) : -1;
}

// Tests that mount over their own home (a read-only or full settings folder) run where their
// mounts reach no other process: a mount namespace of their own.
inline bool inPrivateMounts() {
  return std::getenv("KESTRO_PRIVATE_MOUNTS") != nullptr;
}

#define KESTRO_REQUIRE_PRIVATE_MOUNTS()   \
  if (!::kestro::test::inPrivateMounts()) \
  GTEST_SKIP() << "runs inside the mount namespace of its launcher test"

// The environment of a launcher's child: this one's, with HOME and the XDG folders inside `home`
// (its runtime folder private to the user).
inline QProcessEnvironment privateHomeEnvironment(const QString& home) {
  QDir(home).mkpath("run");
  QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home);
  env.insert("XDG_DATA_HOME", home + "/data");
  env.insert("XDG_CONFIG_HOME", home + "/config");
  env.insert("XDG_CACHE_HOME", home + "/cache");
  env.insert("XDG_RUNTIME_DIR", home + "/run");
  return env;
}

// A launcher's verdict on its child's run: every one of the `count` tests passed, none skipped.
inline void expectEveryTestPassed(int exitCode, const std::string& output, int count) {
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] " + std::to_string(count) + " test"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

// Runs the tests matching `filter` inside a keyring session; expects every one of them to pass.
// With `privateMounts`, the session runs in a mount namespace of its own (root only).
inline void runInKeyringSession(const QString& filter, bool privateMounts = false) {
  if (inKeyringSession()) GTEST_SKIP() << "already inside";
  const QString unshare = QStandardPaths::findExecutable("unshare");
  if (privateMounts && (geteuid() != 0 || unshare.isEmpty())) {
    GTEST_SKIP() << "needs root and unshare: mounts over its own home";
  }
  const QString dbus = QStandardPaths::findExecutable("dbus-run-session");
  const QString keyring = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (dbus.isEmpty() || keyring.isEmpty()) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  }
  const int count = countTests(filter);
  ASSERT_GT(count, 0) << "no test matches " << filter.toStdString();
  QTemporaryDir home(QDir::tempPath() + "/kestro-keyring-XXXXXX");
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = privateHomeEnvironment(home.path());
  env.insert("KESTRO_KEYRING_SESSION", "1");
  QStringList command{dbus,
                      "--",
                      "/bin/sh",
                      "-c",
                      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                      "|| exit 77; exec \"$0\" --gtest_filter=\"$1\"",
                      QCoreApplication::applicationFilePath(),
                      filter};
  if (privateMounts) {
    env.insert("KESTRO_PRIVATE_MOUNTS", "1");
    command = QStringList{"-m", "--propagation", "private"} + command;
  }
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(privateMounts ? unshare : command.takeFirst(), command);
  // A whole suite runs in there; on a loaded machine that takes minutes. CTest's own time-out
  // (run-tests: 600 s) stays the outer bound.
  ASSERT_TRUE(child.waitForFinished(480000)) << "the keyring session did not end";
  const std::string output = child.readAll().toStdString();
  if (child.exitCode() == 77) GTEST_SKIP() << "gnome-keyring-daemon did not start:\n" << output;
  expectEveryTestPassed(child.exitCode(), output, count);
}

// Runs the tests matching `filter` again in a mount namespace of their own (root only), where
// KESTRO_REQUIRE_PRIVATE_MOUNTS lets them run; expects every one of them to pass.
inline void runInPrivateMounts(const QString& filter) {
  if (inPrivateMounts()) GTEST_SKIP() << "already inside";
  const QString unshare = QStandardPaths::findExecutable("unshare");
  if (geteuid() != 0 || unshare.isEmpty()) GTEST_SKIP() << "needs root and unshare";
  const int count = countTests(filter);
  ASSERT_GT(count, 0) << "no test matches " << filter.toStdString();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KESTRO_PRIVATE_MOUNTS", "1");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(unshare, {"-m", "--propagation", "private", QCoreApplication::applicationFilePath(),
                        "--gtest_filter=" + filter});
  ASSERT_TRUE(child.waitForFinished(120000)) << "the tests in their own mounts did not end";
  const std::string output = child.readAll().toStdString();
  expectEveryTestPassed(child.exitCode(), output, count);
}

struct KeychainRead {
  std::optional<std::string> value;
  std::optional<KeychainError> error;
};

// The keychain's answer for `account`, once it came.
inline KeychainRead readKeychain(const std::string& account) {
  std::optional<KeychainRead> out;
  readKeychainPassword(account, [&](std::optional<std::string> v, std::optional<KeychainError> e) {
    out = KeychainRead{std::move(v), e};
  });
  EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
  return out.value_or(KeychainRead{});
}

// The error of adding `value` under `account`; none when it was added.
inline std::optional<KeychainError> addKeychain(const std::string& account,
                                                const std::string& value) {
  std::optional<std::optional<KeychainError>> out;
  addKeychainPassword(account, value, [&](std::optional<KeychainError> e) { out = e; });
  EXPECT_TRUE(waitFor([&] { return out.has_value(); }));
  return out.value_or(KeychainError::unhandledError(-1));
}

// Seals like the earlier releases: base64 of nonce, ciphertext and tag (AES-128-GCM).
inline std::string seal(const std::string& plain, const std::string& key) {
  std::string iv(12, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 12);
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

}  // namespace kestro::test
