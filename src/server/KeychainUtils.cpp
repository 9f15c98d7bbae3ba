#include "server/KeychainUtils.h"

#include <openssl/evp.h>
#include <qt6keychain/keychain.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLibrary>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <chrono>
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

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr int kCallTimeoutMs = 10000;
// How often a read waiting on the unlock prompt looks again when no signal came.
constexpr std::chrono::seconds kUnlockLookInterval{5};

using Completion =
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>;
using Paths = QList<QDBusObjectPath>;

// The keychain's own connection to the session bus, connected again when the one before was lost
// or never came up: a bus that was not there at the first call is not given up for the run.
QDBusConnection keychainBus() {
  static const QString name = QStringLiteral("kestro-keychain");
  QDBusConnection bus(name);
  if (bus.isConnected()) return bus;
  QDBusConnection::disconnectFromBus(name);
  const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
  return address.isEmpty() ? QDBusConnection::connectToBus(QDBusConnection::SessionBus, name)
                           : QDBusConnection::connectToBus(address, name);
}

// Runs `answered` with the reply of `call`, on the main thread.
void whenAnswered(const QDBusMessage& call,
                  std::function<void(const QDBusPendingCall& reply)> answered) {
  QDBusConnection bus = keychainBus();
  if (!bus.isConnected()) {
    // A call on no connection is never answered.
    QTimer::singleShot(0, QCoreApplication::instance(), [answered = std::move(answered), bus] {
      const QDBusError error = bus.lastError();
      answered(QDBusPendingCall::fromError(
          error.isValid()
              ? error
              : QDBusError(QDBusError::Disconnected, "Not connected to the session bus")));
    });
    return;
  }
  // The application owns what is still waiting when it ends.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs),
                                              QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [answered = std::move(answered)](QDBusPendingCallWatcher* reply) {
                     reply->deleteLater();
                     answered(*reply);
                   });
}

// The account's items as the Secret Service's search finds them, locked or not; none when the
// search failed or was not answered (logged). Nothing is unlocked.
struct Found {
  Paths unlocked;
  Paths locked;
};
void searchItems(const std::string& account,
                 std::function<void(std::optional<Found> found)> completed) {
  using Attributes = QMap<QString, QString>;
  static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
  (void)registered;
  QDBusMessage search = QDBusMessage::createMethodCall(searchService(), kServicePath,
                                                       kServiceInterface, "SearchItems");
  // The attributes qtkeychain gives its items: the key as "user", the service as "server".
  search << QVariant::fromValue(
      Attributes{{"user", QString::fromStdString(account)}, {"server", kKeychainService}});
  whenAnswered(search, [completed = std::move(completed)](const QDBusPendingCall& call) {
    QDBusPendingReply<Paths, Paths> reply = call;
    if (reply.isError()) {
      KLOG_WARN("readKeychainPassword(account:)",
                "Secret Service search failed: " + reply.error().message().toStdString());
      completed(std::nullopt);
      return;
    }
    completed(Found{reply.argumentAt<0>(), reply.argumentAt<1>()});
  });
}

// What a search that found nothing unlocked tells a read: a locked item, or no item at all.
KeychainError unreadable(const std::optional<Found>& found) {
  if (!found) return KeychainError::unhandledError(kKeychainNotAvailable);
  if (!found->locked.isEmpty()) return KeychainError::unhandledError(kKeychainLocked);
  return KeychainError::notFound();
}

// The Secret Service answers a read of an item in a locked collection that it cannot unlock (no
// prompt without a display) as "no such item". Its search sees locked items too, so a "not
// found" is only believed when the search succeeded and found no item of this account at all: a
// failed or unanswered search proves nothing, and "not found" makes a new device secret.
void confirmNotFound(const std::string& account, Completion completed) {
  searchItems(account, [completed = std::move(completed)](std::optional<Found> found) {
    if (found && !found->unlocked.isEmpty()) {
      // Unlocked, yet not read: not a proof of absence either.
      completed(std::nullopt, KeychainError::unhandledError(kKeychainNotAvailable));
      return;
    }
    completed(std::nullopt, unreadable(found));
  });
}

// Reads through the library; only for an item the search found unlocked, which it reads without
// a prompt.
void readUnlockedItem(const std::string& account, Completion completed) {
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

// Whether the default collection, where the library writes, is locked; none when that could not
// be learnt (no Secret Service, or no default collection, which the library would make with a
// prompt).
void defaultCollectionLocked(std::function<void(std::optional<bool> locked)> completed) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(searchService(), "/org/freedesktop/secrets/aliases/default",
                                     "org.freedesktop.DBus.Properties", "Get");
  get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
  whenAnswered(get, [completed = std::move(completed)](const QDBusPendingCall& call) {
    QDBusPendingReply<QDBusVariant> reply = call;
    if (reply.isError()) {
      KLOG_WARN("saveSecret(_:)",
                "Could not look at the default keyring: " + reply.error().message().toStdString());
      completed(std::nullopt);
      return;
    }
    completed(reply.value().variant().toBool());
  });
}

// Writes `value` under `account`, replacing an item there; only into an unlocked default
// collection, since the library would unlock a locked one.
void writeKeychainPassword(const std::string& account, const std::string& value,
                           std::function<void(std::optional<KeychainError> error)> completed) {
  defaultCollectionLocked([account, value,
                           completed = std::move(completed)](std::optional<bool> locked) mutable {
    if (!locked || *locked) {
      completed(KeychainError::unhandledError(locked ? kKeychainLocked : kKeychainNotAvailable));
      return;
    }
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
  });
}

// A read waiting on the Secret Service's unlock prompt. It looks again (one search at a time) on
// the Secret Service's signals, on a timer in case none comes, and once the prompt has answered
// or gone with its daemon; the first look that finds the item unlocked reads it. The prompt is
// not dismissed: gnome-keyring aborts on the Dismiss of an unlock prompt that is on screen.
class UnlockWait : public QObject {
  Q_OBJECT
public:
  UnlockWait(std::string account, const QString& prompt, Completion completed)
      : QObject(QCoreApplication::instance()),
        account_(std::move(account)),
        completed_(std::move(completed)) {
    const QString service = searchService();
    QDBusConnection bus = keychainBus();
    bus.connect(service, prompt, "org.freedesktop.Secret.Prompt", "Completed", this,
                SLOT(promptAnswered()));
    bus.connect(service, kServicePath, kServiceInterface, "CollectionCreated", this,
                SLOT(changed()));
    // Any path: a collection's Locked property changes on the collection's own object.
    bus.connect(service, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                SLOT(changed()));
    // A daemon that ended or was replaced took its prompt along.
    auto* owner =
        new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &UnlockWait::promptAnswered);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &UnlockWait::changed);
    timer->start(kUnlockLookInterval);
    QDBusMessage show =
        QDBusMessage::createMethodCall(service, prompt, "org.freedesktop.Secret.Prompt", "Prompt");
    show << QString();  // no parent window
    whenAnswered(show, [self = QPointer(this)](const QDBusPendingCall& call) {
      if (!self || !call.isError()) return;
      KLOG_WARN("readKeychainPassword(account:)",
                "The keyring's unlock prompt could not be shown: " +
                    call.error().message().toStdString());
      self->promptAnswered();
    });
  }

private slots:
  void changed() { look(); }
  void promptAnswered() {
    answered_ = true;
    look();
  }

private:
  void look() {
    if (done_) return;
    if (looking_) {
      lookAgain_ = true;
      return;
    }
    looking_ = true;
    lookAgain_ = false;
    searchItems(account_, [self = QPointer(this)](std::optional<Found> found) {
      if (!self) return;
      self->looking_ = false;
      self->looked(found);
    });
  }

  void looked(const std::optional<Found>& found) {
    const bool readable = found && !found->unlocked.isEmpty();
    const bool gone = found && found->unlocked.isEmpty() && found->locked.isEmpty();
    // A look asked for meanwhile may see what this one could not (the prompt's own unlock).
    if (!readable && lookAgain_) {
      look();
      return;
    }
    if (!readable && !gone && !answered_) return;
    if (readable && !answered_) {
      KLOG_INFO("readKeychainPassword(account:)",
                std::string("The keyring was unlocked; reading the secret without waiting for "
                            "the unlock prompt"));
    }
    // Nothing of the prompt reaches the read from now on.
    done_ = true;
    deleteLater();
    auto completed = std::move(completed_);
    completed_ = nullptr;
    if (readable) {
      readUnlockedItem(account_, std::move(completed));
    } else {
      completed(std::nullopt, unreadable(found));
    }
  }

  std::string account_;
  Completion completed_;
  bool looking_ = false;
  bool lookAgain_ = false;
  bool answered_ = false;
  bool done_ = false;
};

// Asks the Secret Service to unlock `locked`, the account's items; the read completes once the
// item can be read or the prompt has answered.
void unlockAndRead(const std::string& account, const Paths& locked, Completion completed) {
  QDBusMessage unlock =
      QDBusMessage::createMethodCall(searchService(), kServicePath, kServiceInterface, "Unlock");
  unlock << QVariant::fromValue(locked);
  whenAnswered(unlock, [account, completed = std::move(completed)](const QDBusPendingCall& call) {
    QDBusPendingReply<Paths, QDBusObjectPath> reply = call;
    if (reply.isError()) {
      KLOG_WARN("readKeychainPassword(account:)",
                "Could not ask the keyring to unlock: " + reply.error().message().toStdString());
      completed(std::nullopt, KeychainError::unhandledError(kKeychainLocked));
      return;
    }
    const QString prompt = reply.argumentAt<1>().path();
    if (prompt == "/" || prompt.isEmpty()) {
      // Unlocked without a prompt.
      readUnlockedItem(account, std::move(completed));
      return;
    }
    KLOG_INFO("readKeychainPassword(account:)",
              std::string("The keyring is locked; its unlock prompt is shown"));
    new UnlockWait(account, prompt, std::move(completed));
  });
}

// Reads what the search finds unlocked; with `unlocking`, a locked item through the unlock
// prompt, else it is kKeychainLocked.
void readAfterLooking(const std::string& account, bool unlocking, Completion completed) {
  searchItems(account, [account, unlocking,
                        completed = std::move(completed)](std::optional<Found> found) mutable {
    if (found && !found->unlocked.isEmpty()) {
      readUnlockedItem(account, std::move(completed));
    } else if (unlocking && found && !found->locked.isEmpty()) {
      unlockAndRead(account, found->locked, std::move(completed));
    } else {
      completed(std::nullopt, unreadable(found));
    }
  });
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
  readAfterLooking(account, false, std::move(completed));
}

void readKeychainPasswordUnlocking(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed) {
  readAfterLooking(account, true, std::move(completed));
}

void findKeychainItem(const std::string& account,
                      std::function<void(KeychainItem item)> completed) {
  searchItems(account, [completed = std::move(completed)](std::optional<Found> found) {
    if (!found) {
      completed(KeychainItem::unknown);
    } else if (!found->unlocked.isEmpty()) {
      completed(KeychainItem::unlocked);
    } else {
      completed(found->locked.isEmpty() ? KeychainItem::absent : KeychainItem::locked);
    }
  });
}

void addKeychainPassword(const std::string& account, const std::string& value,
                         std::function<void(std::optional<KeychainError> error)> completed) {
  // The Secret Service replaces an existing item on write; an add must keep it, so look first.
  findKeychainItem(account,
                   [account, value, completed = std::move(completed)](KeychainItem item) mutable {
                     switch (item) {
                       case KeychainItem::absent:
                         writeKeychainPassword(account, value, std::move(completed));
                         break;
                       case KeychainItem::unlocked:
                         completed(KeychainError::unhandledError(kKeychainDuplicateItem));
                         break;
                       case KeychainItem::locked:
                         completed(KeychainError::unhandledError(kKeychainLocked));
                         break;
                       case KeychainItem::unknown:
                         completed(KeychainError::unhandledError(kKeychainNotAvailable));
                         break;
                     }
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

#include "KeychainUtils.moc"
