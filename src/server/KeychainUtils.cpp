#include "server/KeychainUtils.h"

#include <openssl/evp.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLibrary>
#include <QStringDecoder>
#include <memory>

#include "logging/KestroLogger.h"
#include "netdisco/Sysctl.h"
#include "netdisco/linux/Nl80211.h"
#include "records/Defaults.h"
#include "records/PlatformInfoTO.h"
#include "records/StringHelpers.h"
#include "server/HttpTransport.h"

namespace kestro {

namespace {

std::optional<std::string> storedDeviceSecretCache;

// The key the earlier releases sealed with; only the default of the setting.
constexpr const char* kBuiltInCredentialKey = "Kx7Qm2Vt9Lp4Rw8N";

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

std::optional<std::string> settingText(const char* key) {
  return defaults().string(key);
}

bool isUtf8(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder.decode(bytes);  // decoding happens on this conversion
  return !decoder.hasError();
}

std::optional<std::string> readSealed(std::optional<std::string>& cache, const char* key) {
  if (!isBlank(cache)) return cache;
  cache = settingText(key);
  if (!cache) return std::nullopt;
  cache = openSealedValue(*cache, credentialKey());
  return cache;
}

QString& searchService() {
  static QString name = QStringLiteral("org.freedesktop.secrets");
  return name;
}

// The Secret Service answers a read of an item in a locked collection that it cannot unlock (no
// prompt without a display) as "no such item". Its search sees locked items too, so a "not
// found" is only believed when the search succeeded and found no item of this account at all: a
// failed or unanswered search proves nothing, and "not found" makes a new device secret.
void confirmNotFound(
    const std::string& account,
    std::function<void(std::optional<std::string>, std::optional<KeychainError>)> completed) {
  using Attributes = QMap<QString, QString>;
  static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
  (void)registered;
  QDBusMessage search = QDBusMessage::createMethodCall(
      searchService(), "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems");
  // The attributes qtkeychain gives its items: the key as "user", the service as "server".
  search << QVariant::fromValue(
      Attributes{{"user", QString::fromStdString(account)}, {"server", kKeychainService}});
  auto* watcher =
      new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(search, 10000));
  QObject::connect(
      watcher, &QDBusPendingCallWatcher::finished, watcher,
      [completed = std::move(completed)](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply = *call;
        if (reply.isError()) {
          KLOG_WARN("readKeychainPassword(account:)",
                    "Secret Service search failed: " + reply.error().message().toStdString());
          completed(std::nullopt, KeychainError::unhandledError(kKeychainNotAvailable));
        } else if (!reply.argumentAt<1>().isEmpty()) {
          completed(std::nullopt, KeychainError::unhandledError(kKeychainLocked));
        } else if (!reply.argumentAt<0>().isEmpty()) {
          // Unlocked, yet not read: not a proof of absence either.
          completed(std::nullopt, KeychainError::unhandledError(kKeychainNotAvailable));
        } else {
          completed(std::nullopt, KeychainError::notFound());
        }
      });
}

// Writes `value` under `account`, replacing an item there.
void writeKeychainPassword(const std::string& account, const std::string& value,
                           std::function<void(std::optional<KeychainError> error)> completed) {
  auto* job = new QKeychain::WritePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setAutoDelete(true);
  job->setKey(QString::fromStdString(account));
  job->setTextData(QString::fromStdString(value));
  QObject::connect(
      job, &QKeychain::Job::finished, job,
      [completed = std::move(completed)](QKeychain::Job* finished) {
        if (finished->error() != QKeychain::NoError) {
          forgetSecretServiceConnection();
          completed(KeychainError::unhandledError(static_cast<int>(finished->error())));
        } else {
          completed(std::nullopt);
        }
      });
  job->start();
}

}  // namespace

std::optional<std::string> storedDeviceSecret() {
  return readSealed(storedDeviceSecretCache, "secret");
}

void setKeychainSearchService(const std::string& name) {
  searchService() = QString::fromStdString(name);
}

void resetStoredCredentialCaches() {
  storedDeviceSecretCache.reset();
}

std::string credentialKey() {
  std::optional<std::string> configured = settingText(kCredentialKeySetting);
  return configured && !configured->empty() ? *configured : std::string(kBuiltInCredentialKey);
}

std::optional<std::string> openSealedValue(std::string_view base64, std::string_view key) {
  auto decoded = QByteArray::fromBase64Encoding(
      QByteArray(base64.data(), static_cast<qsizetype>(base64.size())),
      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  const QByteArray& box = *decoded;
  if (static_cast<std::size_t>(box.size()) < kNonceSize + kTagSize) return std::nullopt;
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_gcm()
                             : key.size() == 24 ? EVP_aes_192_gcm()
                             : key.size() == 32 ? EVP_aes_256_gcm()
                                                : nullptr;
  if (!cipher) return std::nullopt;

  const auto* bytes = reinterpret_cast<const unsigned char*>(box.constData());
  const int cipherSize = static_cast<int>(box.size() - kNonceSize - kTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  QByteArray plain(cipherSize, '\0');
  int len = 0;
  int finalLen = 0;
  std::string tag(reinterpret_cast<const char*>(bytes + kNonceSize + cipherSize), kTagSize);
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              bytes + kNonceSize, cipherSize) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &finalLen) == 1;
  if (!ok) return std::nullopt;
  plain.resize(len + finalLen);
  if (!isUtf8(plain)) return std::nullopt;
  return plain.toStdString();
}

std::string KeychainError::description() const {
  switch (code) {
    case Code::unhandledError: return "unhandledError(status: " + std::to_string(status) + ")";
    case Code::notFound: return "notFound";
    case Code::unexpectedPasswordData: return "unexpectedPasswordData";
  }
  return "unhandledError(status: " + std::to_string(status) + ")";
}

void readKeychainPassword(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed) {
  auto* job = new QKeychain::ReadPasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setAutoDelete(true);
  job->setKey(QString::fromStdString(account));
  QObject::connect(job, &QKeychain::Job::finished, job,
                   [account, completed = std::move(completed)](QKeychain::Job* finished) {
                     auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
                     if (read->error() == QKeychain::EntryNotFound) {
                       confirmNotFound(account, std::move(completed));
                     } else if (read->error() != QKeychain::NoError) {
                       forgetSecretServiceConnection();
                       completed(std::nullopt,
                                 KeychainError::unhandledError(static_cast<int>(read->error())));
                     } else if (QByteArray data = read->binaryData(); !isUtf8(data)) {
                       completed(std::nullopt, KeychainError::unexpectedPasswordData());
                     } else {
                       completed(data.toStdString(), std::nullopt);
                     }
                   });
  job->start();
}

void addKeychainPassword(const std::string& account, const std::string& value,
                         std::function<void(std::optional<KeychainError> error)> completed) {
  // The Secret Service replaces an existing item on write; an add must keep it, so look first.
  readKeychainPassword(account,
                       [account, value, completed = std::move(completed)](
                           std::optional<std::string>, std::optional<KeychainError> error) mutable {
                         if (!error || error->code == KeychainError::Code::unexpectedPasswordData) {
                           completed(KeychainError::unhandledError(kKeychainDuplicateItem));
                           return;
                         }
                         if (error->code != KeychainError::Code::notFound) {
                           completed(error);
                           return;
                         }
                         writeKeychainPassword(account, value, std::move(completed));
                       });
}

void forgetSecretServiceConnection() {
  // qtkeychain reaches the Secret Service through libsecret, which it loads at run time; this is
  // the same library, loaded once.
  using Disconnect = void (*)();
  static const auto disconnect = [] {
    QLibrary libsecret(QStringLiteral("secret-1"), 0);
    return libsecret.load()
               ? reinterpret_cast<Disconnect>(libsecret.resolve("secret_service_disconnect"))
               : nullptr;
  }();
  if (disconnect) disconnect();
}

void saveSecret(const std::string& secret, bool replace,
                std::function<void(SecretSave outcome)> completed) {
  auto saved = [completed = std::move(completed)](std::optional<KeychainError> error) {
    SecretSave outcome = SecretSave::saved;
    if (error == KeychainError::unhandledError(kKeychainDuplicateItem)) {
      KLOG_WARN("saveSecret(_:)", std::string("Keychain holds a secret already; it was kept"));
      outcome = SecretSave::itemExists;
    } else if (error) {
      KLOG_ERROR("saveSecret(_:)", "Could not save secret in Keychain: " + error->description());
      outcome = SecretSave::failed;
    }
    if (completed) completed(outcome);
  };
  if (replace) {
    writeKeychainPassword("secret", secret, std::move(saved));
  } else {
    addKeychainPassword("secret", secret, std::move(saved));
  }
}

PlatformInfoTO makePlatformInfo() {
  PlatformInfoTO info;
  info.hostName = Sysctl::hostName();
  // The Wi-Fi interface's own address; the first wireless interface stands for the default one.
  if (auto nl80211 = linuxnet::Nl80211::open()) {
    std::vector<linuxnet::WirelessInterface> interfaces;
    if (nl80211->interfaces(interfaces)) {
      for (const auto& wireless : interfaces) {
        if (!wireless.hardwareAddress.empty()) {
          info.macAddress = wireless.hardwareAddress;
          break;
        }
      }
    }
  }
  info.model = Sysctl::model();
  info.os = "LINUX";
  info.osVersion = "Linux, version: " + HttpTransport::kernelVersion();
  info.type = PlatformInfoTO::PlatformType::pc;
  return info;
}

}  // namespace kestro
