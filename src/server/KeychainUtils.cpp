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
#include "server/KWalletStore.h"
#include "server/SessionBus.h"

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
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr int kCallTimeoutMs = 10000;
// How often a read waiting on the unlock prompt looks again when no signal came.
constexpr std::chrono::seconds kUnlockLookInterval{5};

using Completion =
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>;
using Paths = QList<QDBusObjectPath>;

// The keychain's own connection to the session bus, connected again when the one before was lost
// or never came up: a bus that was not there at the first call is not given up for the run.
QDBusConnection keychainBus() {
  return namedSessionBus(QStringLiteral("kestro-keychain"));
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

// The account's items as the Secret Service's search finds them.
struct Found {
  Paths unlocked;
  Paths locked;
};

// Runs `answered` with the value of a D-Bus property; none when it could not be read (logged).
void getProperty(const QString& path, const char* interface, const char* name,
                 std::function<void(std::optional<QVariant> value)> answered) {
  QDBusMessage get = QDBusMessage::createMethodCall(searchService(), path,
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QString::fromLatin1(interface) << QString::fromLatin1(name);
  whenAnswered(get, [name, answered = std::move(answered)](const QDBusPendingCall& call) {
    QDBusPendingReply<QDBusVariant> reply = call;
    if (reply.isError()) {
      KLOG_WARN("readKeychainPassword(account:)", std::string("Could not ask the keyring for ") +
                                                      name + ": " +
                                                      reply.error().message().toStdString());
      answered(std::nullopt);
      return;
    }
    answered(reply.value().variant());
  });
}

// The collection under the alias "default", where the library writes: "/" when there is none
// (no keyring yet); none when it could not be learnt.
void readDefaultAlias(std::function<void(std::optional<QString> path)> answered) {
  QDBusMessage read =
      QDBusMessage::createMethodCall(searchService(), kServicePath, kServiceInterface, "ReadAlias");
  read << QStringLiteral("default");
  whenAnswered(read, [answered = std::move(answered)](const QDBusPendingCall& call) {
    QDBusPendingReply<QDBusObjectPath> reply = call;
    if (reply.isError()) {
      KLOG_WARN("saveSecret(_:)",
                "Could not look at the default keyring: " + reply.error().message().toStdString());
      answered(std::nullopt);
      return;
    }
    const QString path = reply.value().path();
    answered(path.isEmpty() ? QStringLiteral("/") : path);
  });
}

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

// What the Secret Service tells of the store and the account's item, without unlocking or
// prompting. The collections' Locked property comes first and never prompts; the search only
// where no collection is locked, since a password manager may call up its unlock dialog on a
// search of a locked database, and hides what it holds there.
struct StoreLook {
  enum class Store {
    open,       // every collection unlocked, the default one there: the search is the answer
    noKeyring,  // every collection unlocked, none under the alias "default"
    locked,     // a collection is locked: not searched, nothing proved
    unknown,    // no Secret Service, or it did not answer
  };
  Store store = Store::unknown;
  Paths lockedCollections;
  Found found;
};

void lookAtStore(const std::string& account, std::function<void(StoreLook look)> completed) {
  getProperty(
      kServicePath, kServiceInterface, "Collections",
      [account, completed = std::move(completed)](std::optional<QVariant> value) {
        if (!value) {
          completed({});
          return;
        }
        const Paths collections = qdbus_cast<Paths>(*value);
        struct Locks {
          qsizetype left = 0;
          bool failed = false;
          Paths locked;
          std::function<void(StoreLook)> completed;
        };
        auto locks = std::make_shared<Locks>();
        locks->left = collections.size();
        locks->completed = completed;
        auto searchWhenAllKnown = [account, locks] {
          if (locks->failed) {
            locks->completed({});
          } else if (!locks->locked.isEmpty()) {
            locks->completed({StoreLook::Store::locked, locks->locked, {}});
          } else {
            readDefaultAlias([account, locks](std::optional<QString> alias) {
              if (!alias) {
                locks->completed({});
                return;
              }
              const bool noKeyring = *alias == "/";
              searchItems(account, [locks, noKeyring](std::optional<Found> found) {
                if (!found) {
                  locks->completed({});
                  return;
                }
                locks->completed(
                    {noKeyring ? StoreLook::Store::noKeyring : StoreLook::Store::open, {}, *found});
              });
            });
          }
        };
        if (collections.isEmpty()) {
          searchWhenAllKnown();
          return;
        }
        for (const QDBusObjectPath& collection : collections) {
          getProperty(collection.path(), kCollectionInterface, "Locked",
                      [locks, collection, searchWhenAllKnown](std::optional<QVariant> locked) {
                        if (!locked) {
                          locks->failed = true;
                        } else if (locked->toBool()) {
                          locks->locked << collection;
                        }
                        if (--locks->left == 0) searchWhenAllKnown();
                      });
        }
      });
}

// What a look that found nothing readable tells a read.
KeychainError unreadable(const StoreLook& look) {
  switch (look.store) {
    case StoreLook::Store::unknown: return KeychainError::unhandledError(kKeychainNotAvailable);
    case StoreLook::Store::locked: return KeychainError::unhandledError(kKeychainLocked);
    case StoreLook::Store::open:
    case StoreLook::Store::noKeyring: break;
  }
  // Listed as locked in a collection that reads unlocked: proves nothing either.
  if (!look.found.locked.isEmpty()) return KeychainError::unhandledError(kKeychainLocked);
  return KeychainError::notFound();
}

// The Secret Service answers a read of an item it cannot give without a prompt as "no such item".
// "Not found" makes a new device secret, so it is only believed from an open store that found no
// item of this account at all.
void confirmNotFound(const std::string& account, Completion completed) {
  lookAtStore(account, [completed = std::move(completed)](StoreLook look) {
    if (!look.found.unlocked.isEmpty()) {
      // Unlocked, yet not read: not a proof of absence either.
      completed(std::nullopt, KeychainError::unhandledError(kKeychainNotAvailable));
      return;
    }
    completed(std::nullopt, unreadable(look));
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

// Whether the collection under the alias "default" is there and unlocked; never prompts.
void defaultCollectionOpen(std::function<void(bool open)> answered) {
  readDefaultAlias([answered = std::move(answered)](std::optional<QString> alias) {
    if (!alias || *alias == "/") {
      answered(false);
      return;
    }
    getProperty(*alias, kCollectionInterface, "Locked", [answered](std::optional<QVariant> locked) {
      answered(locked && !locked->toBool());
    });
  });
}

// Waits on one of the Secret Service's own prompts, shown once. Its aim (`check`, asked without
// prompting) is looked at again, one look at a time, on the Secret Service's signals, on a timer
// in case none comes, and once the prompt has answered or gone with its daemon: reached by any
// road, the wait ends at once, and the prompt's later answer changes nothing. The prompt is not
// dismissed: gnome-keyring aborts on the Dismiss of a prompt that is on screen.
class PromptWait : public QObject {
  Q_OBJECT
public:
  using Check = std::function<void(std::function<void(bool reached)> answered)>;
  PromptWait(const QString& prompt, Check check, std::function<void()> shown,
             std::function<void(bool reached)> done)
      : QObject(QCoreApplication::instance()), check_(std::move(check)), done_(std::move(done)) {
    const QString service = searchService();
    QDBusConnection bus = keychainBus();
    bus.connect(service, prompt, "org.freedesktop.Secret.Prompt", "Completed", this,
                SLOT(promptAnswered()));
    // gnome-keyring tells the first unlock of a keyring it loaded locked only with
    // CollectionChanged and ItemChanged; later ones with PropertiesChanged too.
    for (const char* member : {"CollectionCreated", "CollectionChanged"}) {
      bus.connect(service, kServicePath, kServiceInterface, member, this, SLOT(changed()));
    }
    bus.connect(service, QString(), kCollectionInterface, "ItemChanged", this, SLOT(changed()));
    bus.connect(service, QString(), "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                SLOT(changed()));
    // A daemon that ended or was replaced took its prompt along.
    auto* owner =
        new QDBusServiceWatcher(service, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &PromptWait::promptAnswered);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &PromptWait::changed);
    timer->start(kUnlockLookInterval);
    QDBusMessage show =
        QDBusMessage::createMethodCall(service, prompt, "org.freedesktop.Secret.Prompt", "Prompt");
    show << QString();  // no parent window
    whenAnswered(
        show, [self = QPointer(this), shown = std::move(shown)](const QDBusPendingCall& call) {
          if (!self) return;
          if (!call.isError()) {
            if (shown) shown();
            return;
          }
          KLOG_WARN("readKeychainPassword(account:)", "The keyring's prompt could not be shown: " +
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
    if (finished_) return;
    if (looking_) {
      lookAgain_ = true;
      return;
    }
    looking_ = true;
    lookAgain_ = false;
    check_([self = QPointer(this)](bool reached) {
      if (!self) return;
      self->looking_ = false;
      // A look asked for meanwhile may see what this one could not (the prompt's own answer).
      if (!reached && self->lookAgain_) {
        self->look();
      } else if (reached || self->answered_) {
        self->finish(reached);
      }
    });
  }

  void finish(bool reached) {
    // Nothing of the prompt reaches the caller from now on.
    finished_ = true;
    deleteLater();
    auto done = std::move(done_);
    done_ = nullptr;
    done(reached);
  }

  Check check_;
  std::function<void(bool reached)> done_;
  bool looking_ = false;
  bool lookAgain_ = false;
  bool answered_ = false;
  bool finished_ = false;
};

// Calls `method` (Unlock or CreateCollection) with `arguments`, whose reply names a prompt second,
// and waits on that prompt until `check` holds or the prompt answered. `done` is told whether the
// aim was reached; `shown` once the prompt is on its way to the screen.
void promptFor(const char* method, const QVariantList& arguments, PromptWait::Check check,
               std::function<void()> shown, std::function<void(bool reached)> done) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(searchService(), kServicePath, kServiceInterface, method);
  call.setArguments(arguments);
  whenAnswered(call, [method, check = std::move(check), shown = std::move(shown),
                      done = std::move(done)](const QDBusPendingCall& answer) mutable {
    // Unlock answers (ao, o), CreateCollection (o, o): the prompt comes second in both.
    const QDBusMessage reply = answer.reply();
    if (answer.isError() || reply.arguments().size() != 2) {
      KLOG_WARN("readKeychainPassword(account:)", std::string("The keyring refused ") + method +
                                                      ": " +
                                                      answer.error().message().toStdString());
      done(false);
      return;
    }
    const QString prompt = reply.arguments().at(1).value<QDBusObjectPath>().path();
    if (prompt == "/" || prompt.isEmpty()) {
      // Done without a prompt.
      check(std::move(done));
      return;
    }
    KLOG_INFO("readKeychainPassword(account:)",
              std::string("The keyring's own prompt is shown (") + method + ")");
    new PromptWait(prompt, std::move(check), std::move(shown), std::move(done));
  });
}

// Reads what an open store holds; with `unlocking`, a locked store is first unlocked through its
// own prompt (`shown` told when it is shown), else the read is kKeychainLocked.
void readAfterLooking(const std::string& account, bool unlocking, std::function<void()> shown,
                      Completion completed) {
  lookAtStore(account, [account, unlocking, shown = std::move(shown),
                        completed = std::move(completed)](StoreLook look) mutable {
    if (!look.found.unlocked.isEmpty()) {
      readUnlockedItem(account, std::move(completed));
      return;
    }
    if (!unlocking || look.store != StoreLook::Store::locked) {
      completed(std::nullopt, unreadable(look));
      return;
    }
    // Readable, or proved gone, once every collection is unlocked, by any road.
    auto settled = [account](std::function<void(bool reached)> answered) {
      lookAtStore(account, [answered = std::move(answered)](StoreLook again) {
        answered(again.store == StoreLook::Store::open ||
                 again.store == StoreLook::Store::noKeyring);
      });
    };
    promptFor("Unlock", {QVariant::fromValue(look.lockedCollections)}, std::move(settled),
              std::move(shown), [account, completed = std::move(completed)](bool reached) mutable {
                if (reached) {
                  KLOG_INFO("readKeychainPassword(account:)",
                            std::string("The keyring was unlocked; reading the secret"));
                }
                readAfterLooking(account, false, {}, std::move(completed));
              });
  });
}

// Makes sure the collection under the alias "default" is there and unlocked before a write:
// without `mayPrompt` only by looking (kKeychainLocked, kKeychainNoKeyring); with it through the
// store's own prompt, its unlock or gnome-keyring's "choose password for new keyring" (declined:
// kKeychainDeclined).
void openDefaultCollection(bool mayPrompt, std::function<void()> shown,
                           std::function<void(std::optional<KeychainError> error)> completed) {
  readDefaultAlias([mayPrompt, shown = std::move(shown),
                    completed = std::move(completed)](std::optional<QString> alias) mutable {
    if (!alias) {
      completed(KeychainError::unhandledError(kKeychainNotAvailable));
      return;
    }
    auto prompted = [completed](bool reached) {
      completed(reached ? std::nullopt
                        : std::optional(KeychainError::unhandledError(kKeychainDeclined)));
    };
    if (*alias == "/") {
      if (!mayPrompt) {
        completed(KeychainError::unhandledError(kKeychainNoKeyring));
        return;
      }
      using Properties = QMap<QString, QVariant>;
      // The label libsecret gives the default keyring it makes.
      const Properties properties{
          {"org.freedesktop.Secret.Collection.Label", QStringLiteral("Default keyring")}};
      promptFor("CreateCollection", {QVariant::fromValue(properties), QStringLiteral("default")},
                &defaultCollectionOpen, std::move(shown), std::move(prompted));
      return;
    }
    getProperty(
        *alias, kCollectionInterface, "Locked",
        [mayPrompt, path = *alias, shown = std::move(shown), completed = std::move(completed),
         prompted = std::move(prompted)](std::optional<QVariant> locked) mutable {
          if (!locked) {
            completed(KeychainError::unhandledError(kKeychainNotAvailable));
          } else if (!locked->toBool()) {
            completed(std::nullopt);
          } else if (!mayPrompt) {
            completed(KeychainError::unhandledError(kKeychainLocked));
          } else {
            promptFor("Unlock", {QVariant::fromValue(Paths{QDBusObjectPath(path)})},
                      &defaultCollectionOpen, std::move(shown), std::move(prompted));
          }
        });
  });
}

// Writes `value` under `account`, replacing an item there; only into an open default collection,
// since the library would prompt for a locked or missing one.
void writeKeychainPassword(const std::string& account, const std::string& value, bool mayPrompt,
                           std::function<void()> shown,
                           std::function<void(std::optional<KeychainError> error)> completed) {
  openDefaultCollection(
      mayPrompt, std::move(shown),
      [account, value,
       completed = std::move(completed)](std::optional<KeychainError> notOpen) mutable {
        if (notOpen) {
          completed(notOpen);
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

namespace {

using ErrorCompletion = std::function<void(std::optional<KeychainError> error)>;

// What a wallet that could not be used tells a keychain call.
KeychainError walletError(kwallet::State state, bool prompted) {
  switch (state) {
    case kwallet::State::closed:
      return KeychainError::unhandledError(prompted ? kKeychainDeclined : kKeychainLocked);
    case kwallet::State::noWallet:
      return KeychainError::unhandledError(prompted ? kKeychainDeclined : kKeychainNoKeyring);
    case kwallet::State::open:
    case kwallet::State::notRunning:
    case kwallet::State::unknown: break;
  }
  return KeychainError::unhandledError(kKeychainNotAvailable);
}

void readWallet(const std::string& account, bool mayPrompt, std::function<void()> shown,
                Completion completed) {
  kwallet::look(account, [account, mayPrompt, shown = std::move(shown),
                          completed = std::move(completed)](kwallet::Look look) mutable {
    // Only a closed wallet is opened with a dialog; an open or missing one needs none.
    const bool prompting = mayPrompt && look.state == kwallet::State::closed;
    if (prompting && shown) shown();
    kwallet::read(
        account, prompting, [prompting, completed = std::move(completed)](kwallet::Read read) {
          if (read.value) {
            completed(read.value, std::nullopt);
          } else if (read.notText) {
            completed(std::nullopt, KeychainError::unexpectedPasswordData());
          } else if (read.state == kwallet::State::open || read.state == kwallet::State::noWallet) {
            // An open wallet without the entry, or no wallet at all: nothing is kept.
            completed(std::nullopt, KeychainError::notFound());
          } else {
            completed(std::nullopt, walletError(read.state, prompting));
          }
        });
  });
}

void writeWallet(const std::string& account, const std::string& value, bool mayPrompt,
                 std::function<void()> shown, ErrorCompletion completed) {
  kwallet::look(account, [account, value, mayPrompt, shown = std::move(shown),
                          completed = std::move(completed)](kwallet::Look look) mutable {
    const bool prompting = mayPrompt && (look.state == kwallet::State::closed ||
                                         look.state == kwallet::State::noWallet);
    if (prompting && shown) shown();
    kwallet::write(
        account, value, prompting,
        [prompting, completed = std::move(completed)](kwallet::State state, bool written) {
          completed(written ? std::nullopt : std::optional(walletError(state, prompting)));
        });
  });
}

// Adds unless the wallet holds the entry; a closed wallet whose entry is not known is opened
// (with `mayPrompt`) and read first, so that a registered secret is never written over.
void addToWallet(const std::string& account, const std::string& value, bool mayPrompt,
                 std::function<void()> shown, ErrorCompletion completed) {
  kwallet::look(account, [account, value, mayPrompt, shown = std::move(shown),
                          completed = std::move(completed)](kwallet::Look look) mutable {
    if (look.hasEntry == true) {
      completed(KeychainError::unhandledError(kKeychainDuplicateItem));
    } else if (look.state == kwallet::State::open || look.state == kwallet::State::noWallet) {
      writeWallet(account, value, mayPrompt, std::move(shown), std::move(completed));
    } else if (look.state != kwallet::State::closed) {
      completed(walletError(look.state, false));
    } else if (!mayPrompt) {
      completed(KeychainError::unhandledError(kKeychainLocked));
    } else {
      if (shown) shown();
      kwallet::read(account, true,
                    [account, value, completed = std::move(completed)](kwallet::Read read) {
                      if (read.value || read.notText) {
                        completed(KeychainError::unhandledError(kKeychainDuplicateItem));
                      } else if (read.state == kwallet::State::open) {
                        writeWallet(account, value, false, {}, std::move(completed));
                      } else {
                        completed(walletError(read.state, true));
                      }
                    });
    }
  });
}

void addToSecretService(const std::string& account, const std::string& value,
                        ErrorCompletion completed) {
  // The Secret Service replaces an existing item on write; an add must keep it, so look first.
  findKeychainItem(account,
                   [account, value, completed = std::move(completed)](KeychainItem item) mutable {
                     switch (item) {
                       case KeychainItem::absent:
                         writeKeychainPassword(account, value, false, {}, std::move(completed));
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

}  // namespace

bool keychainInKWallet() {
  // Once a run, as the keychain library chooses its store once: the watch and every call then
  // speak to the same store, and the bus is asked once.
  static const bool inKWallet = kwallet::inUse();
  return inKWallet;
}

void readKeychainPassword(
    const std::string& account,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed) {
  if (keychainInKWallet()) {
    readWallet(account, false, {}, std::move(completed));
  } else {
    readAfterLooking(account, false, {}, std::move(completed));
  }
}

void readKeychainPasswordUnlocking(
    const std::string& account, std::function<void()> shown,
    std::function<void(std::optional<std::string> value, std::optional<KeychainError> error)>
        completed) {
  if (keychainInKWallet()) {
    readWallet(account, true, std::move(shown), std::move(completed));
  } else {
    readAfterLooking(account, true, std::move(shown), std::move(completed));
  }
}

void findKeychainItem(const std::string& account,
                      std::function<void(KeychainItem item)> completed) {
  if (keychainInKWallet()) {
    kwallet::look(account, [completed = std::move(completed)](kwallet::Look look) {
      switch (look.state) {
        case kwallet::State::open:
          completed(!look.hasEntry   ? KeychainItem::unknown
                    : *look.hasEntry ? KeychainItem::unlocked
                                     : KeychainItem::absent);
          break;
        // A closed wallet proves nothing gone; no wallet at all holds nothing.
        case kwallet::State::closed: completed(KeychainItem::locked); break;
        case kwallet::State::noWallet: completed(KeychainItem::absent); break;
        case kwallet::State::notRunning:
        case kwallet::State::unknown: completed(KeychainItem::unknown); break;
      }
    });
    return;
  }
  lookAtStore(account, [completed = std::move(completed)](StoreLook look) {
    if (!look.found.unlocked.isEmpty()) {
      completed(KeychainItem::unlocked);
      return;
    }
    switch (look.store) {
      case StoreLook::Store::unknown: completed(KeychainItem::unknown); break;
      case StoreLook::Store::locked: completed(KeychainItem::locked); break;
      case StoreLook::Store::open:
      case StoreLook::Store::noKeyring:
        completed(look.found.locked.isEmpty() ? KeychainItem::absent : KeychainItem::locked);
        break;
    }
  });
}

void addKeychainPassword(const std::string& account, const std::string& value,
                         std::function<void(std::optional<KeychainError> error)> completed) {
  if (keychainInKWallet()) {
    addToWallet(account, value, false, {}, std::move(completed));
  } else {
    addToSecretService(account, value, std::move(completed));
  }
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

void saveSecret(
    const std::string& secret, bool replace, bool mayPrompt, std::function<void()> shown,
    std::function<void(SecretSave outcome, std::optional<KeychainError> error)> completed) {
  auto saved = [completed = std::move(completed)](std::optional<KeychainError> error) {
    SecretSave outcome = SecretSave::saved;
    if (error == KeychainError::unhandledError(kKeychainDuplicateItem)) {
      KLOG_WARN("saveSecret(_:)", std::string("Keychain holds a secret already; it was kept"));
      outcome = SecretSave::itemExists;
      error.reset();
    } else if (error) {
      KLOG_ERROR("saveSecret(_:)", "Could not save secret in Keychain: " + error->description());
      outcome = SecretSave::failed;
    }
    if (completed) completed(outcome, error);
  };
  if (keychainInKWallet()) {
    if (replace) {
      writeWallet("secret", secret, mayPrompt, std::move(shown), std::move(saved));
    } else {
      addToWallet("secret", secret, mayPrompt, std::move(shown), std::move(saved));
    }
    return;
  }
  if (replace) {
    writeKeychainPassword("secret", secret, mayPrompt, std::move(shown), std::move(saved));
    return;
  }
  if (!mayPrompt) {
    addToSecretService("secret", secret, std::move(saved));
    return;
  }
  // The store is opened with its own prompt first; the add then looks as every add does.
  openDefaultCollection(true, std::move(shown),
                        [secret, saved = std::move(saved)](std::optional<KeychainError> notOpen) {
                          if (notOpen) {
                            saved(notOpen);
                          } else {
                            addToSecretService("secret", secret, saved);
                          }
                        });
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
