#include "server/KWalletStore.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QTimer>
#include <QUtf8StringView>

#include "logging/KestroLogger.h"
#include "server/KeychainUtils.h"
#include "server/SessionBus.h"

namespace kestro::kwallet {

namespace {

constexpr const char* kService = "org.kde.kwalletd5";
constexpr const char* kPath = "/modules/kwalletd5";
constexpr const char* kInterface = "org.kde.KWallet";
constexpr int kCallTimeoutMs = 10000;
// KWallet's own dialog waits for the user; past this the wallet may still open later, which the
// Watch hears (walletOpened).
constexpr int kPromptTimeoutMs = 5 * 60 * 1000;
// Bursts of KWallet's signals (walletListDirty comes four times for one new wallet) tell once.
constexpr int kWatchSettleMs = 50;

// KWallet's entry types, as the keychain library reads them.
enum EntryType { unknownType = 0, passwordType = 1, streamType = 2, mapType = 3 };

// The qtkeychain rule for Plasma 5, read from its 0.13 sources and checked against its choice on
// a private bus: the desktop names KDE with session version 5 (in XDG_CURRENT_DESKTOP, else
// DESKTOP_SESSION, else KDE_FULL_SESSION); every other desktop takes the Secret Service.
bool plasma5Desktop() {
  const bool version5 = qgetenv("KDE_SESSION_VERSION") == "5";
  const QByteArray current = qgetenv("XDG_CURRENT_DESKTOP");
  if (current == "GNOME" || current == "Unity" || current == "XFCE") return false;
  if (current == "KDE") return version5;
  const QByteArray session = qgetenv("DESKTOP_SESSION");
  if (session == "gnome" || session == "kde4") return false;
  if (session == "kde") return version5;
  if (session.contains("xfce") || session == "xubuntu") return false;
  if (!qgetenv("GNOME_DESKTOP_SESSION_ID").isEmpty()) return false;
  if (!qgetenv("KDE_FULL_SESSION").isEmpty()) return version5;
  return false;
}

// A connection of the wallet road's own, connected again when the one before was lost: wallet
// handles belong to the connection that opened them, and none is kept across calls.
QDBusConnection walletBus() {
  return namedSessionBus(QStringLiteral("kestro-kwallet"));
}

QString appId() {
  return QString::fromLatin1(kKeychainService);
}

// Runs `answered` with the reply of `method`, on the main thread, after returning.
void call(const QString& method, const QVariantList& arguments, int timeoutMs,
          std::function<void(const QDBusMessage& reply)> answered) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  message.setArguments(arguments);
  QDBusConnection bus = walletBus();
  if (!bus.isConnected()) {
    QTimer::singleShot(0, QCoreApplication::instance(), [message, answered = std::move(answered)] {
      answered(message.createErrorReply(QDBusError::Disconnected, "No session bus"));
    });
    return;
  }
  auto* watcher =
      new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), QCoreApplication::instance());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [answered = std::move(answered)](QDBusPendingCallWatcher* reply) {
                     reply->deleteLater();
                     answered(reply->reply());
                   });
}

bool failed(const QDBusMessage& reply) {
  return reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty();
}

// A daemon that is not on the bus (nor can be started) is told apart from one that did not
// answer: only the latter may still answer later.
State stateOfError(const QDBusMessage& reply, const char* step) {
  const QString name = reply.errorName();
  KLOG_WARN("KWallet", std::string(step) + " failed: " + name.toStdString() + " " +
                           reply.errorMessage().toStdString());
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name == "org.freedesktop.DBus.Error.Disconnected" ||
      name.startsWith("org.freedesktop.DBus.Error.Spawn")) {
    return State::notRunning;
  }
  return State::unknown;
}

// Where the wallet stands, and a handle when it is open.
struct Reached {
  State state = State::unknown;
  QString wallet;
  int handle = -1;
};

void openWallet(const QString& wallet, int timeoutMs, std::function<void(Reached)> done) {
  call("open", {wallet, qlonglong(0), appId()}, timeoutMs,
       [wallet, done = std::move(done)](const QDBusMessage& reply) {
         if (failed(reply)) {
           done(Reached{stateOfError(reply, "open"), wallet, -1});
           return;
         }
         const int handle = reply.arguments().constFirst().toInt();
         // A refused dialog or access answers -1; the wallet stays as it was.
         if (handle < 0) {
           done(Reached{State::closed, wallet, -1});
           return;
         }
         done(Reached{State::open, wallet, handle});
       });
}

// Finds the wallet for network passwords and, where it is open (or opened with KWallet's own
// dialog when `mayPrompt`), a handle of ours on it. Without `mayPrompt` nothing is shown: a wallet
// is opened only after KWallet said it is open already, as a handle is needed to see its entries
// (keyDoesNotExist answers "absent" for entries written since a wallet was made in this run).
// Handles are not closed, as the keychain library never closed them: KWallet counts the client
// as a user of the wallet until it leaves the bus.
void reach(bool mayPrompt, std::function<void(Reached)> done) {
  call("isEnabled", {}, kCallTimeoutMs,
       [mayPrompt, done = std::move(done)](const QDBusMessage& enabled) mutable {
         if (failed(enabled)) return done(Reached{stateOfError(enabled, "isEnabled"), {}, -1});
         if (!enabled.arguments().constFirst().toBool())
           return done(Reached{State::notRunning, {}, -1});
         call("networkWallet", {}, kCallTimeoutMs,
              [mayPrompt, done = std::move(done)](const QDBusMessage& named) mutable {
                if (failed(named))
                  return done(Reached{stateOfError(named, "networkWallet"), {}, -1});
                const QString wallet = named.arguments().constFirst().toString();
                call("wallets", {}, kCallTimeoutMs,
                     [wallet, mayPrompt,
                      done = std::move(done)](const QDBusMessage& listed) mutable {
                       if (failed(listed))
                         return done(Reached{stateOfError(listed, "wallets"), {}, -1});
                       if (!listed.arguments().constFirst().toStringList().contains(wallet)) {
                         // KWallet's wizard makes the wallet on the first open.
                         if (mayPrompt) {
                           return openWallet(wallet, kPromptTimeoutMs,
                                             [done = std::move(done)](Reached reached) {
                                               if (reached.state == State::closed) {
                                                 reached.state = State::noWallet;
                                               }
                                               done(reached);
                                             });
                         }
                         return done(Reached{State::noWallet, wallet, -1});
                       }
                       call("isOpen", {wallet}, kCallTimeoutMs,
                            [wallet, mayPrompt, done = std::move(done)](const QDBusMessage& open) {
                              if (failed(open)) {
                                return done(Reached{stateOfError(open, "isOpen"), wallet, -1});
                              }
                              if (open.arguments().constFirst().toBool()) {
                                return openWallet(wallet, kCallTimeoutMs, done);
                              }
                              if (mayPrompt) return openWallet(wallet, kPromptTimeoutMs, done);
                              done(Reached{State::closed, wallet, -1});
                            });
                     });
              });
       });
}

QVariantList entryArguments(const Reached& reached, const std::string& account) {
  return {reached.handle, appId(), QString::fromStdString(account), appId()};
}

void readEntry(const Reached& reached, const std::string& account,
               std::function<void(Read read)> completed) {
  call("entryType", entryArguments(reached, account), kCallTimeoutMs,
       [reached, account, completed = std::move(completed)](const QDBusMessage& typed) {
         if (failed(typed)) return completed(Read{stateOfError(typed, "entryType"), {}, false});
         const int type = typed.arguments().constFirst().toInt();
         if (type == unknownType) return completed(Read{State::open, {}, false});
         if (type != passwordType && type != streamType) {
           KLOG_WARN("KWallet", "The entry is of another kind than text: " + std::to_string(type));
           return completed(Read{State::open, {}, true});
         }
         // Text is stored as a password; a stream is read as bytes and taken when it is text.
         const QString method = type == passwordType ? "readPassword" : "readEntry";
         call(method, entryArguments(reached, account), kCallTimeoutMs,
              [type, completed](const QDBusMessage& answer) {
                if (failed(answer)) return completed(Read{stateOfError(answer, "read"), {}, false});
                const QVariant value = answer.arguments().constFirst();
                if (type == passwordType) {
                  return completed(Read{State::open, value.toString().toStdString(), false});
                }
                const QByteArray bytes = value.toByteArray();
                if (!QUtf8StringView(bytes).isValidUtf8()) {
                  KLOG_WARN("KWallet", "The entry is not UTF-8 text");
                  return completed(Read{State::open, {}, true});
                }
                completed(Read{State::open, bytes.toStdString(), false});
              });
       });
}

}  // namespace

bool inUse() {
  if (!plasma5Desktop()) return false;
  QDBusConnection bus = walletBus();
  if (!bus.isConnected()) return false;
  // Asked of the bus alone, never of KWallet: its daemon is the store where it runs or can be
  // started. (The keychain library asks the daemon itself with a 500 ms bound, about what the
  // daemon's start by the bus takes here, so its own choice is a race on a desktop without it.)
  QDBusConnectionInterface* names = bus.interface();
  if (names->isServiceRegistered(kService).value()) return true;
  return names->activatableServiceNames().value().contains(kService);
}

void look(const std::string& account, std::function<void(Look look)> completed) {
  reach(false, [account, completed = std::move(completed)](Reached reached) {
    if (reached.state == State::open) {
      call("hasEntry", entryArguments(reached, account), kCallTimeoutMs,
           [completed](const QDBusMessage& has) {
             if (failed(has)) return completed(Look{stateOfError(has, "hasEntry"), {}});
             completed(Look{State::open, has.arguments().constFirst().toBool()});
           });
      return;
    }
    if (reached.state != State::closed) return completed(Look{reached.state, {}});
    // Answered from the wallet file's index, without opening it.
    call("keyDoesNotExist", {reached.wallet, appId(), QString::fromStdString(account)},
         kCallTimeoutMs, [completed](const QDBusMessage& absent) {
           if (failed(absent)) return completed(Look{stateOfError(absent, "keyDoesNotExist"), {}});
           completed(Look{State::closed, !absent.arguments().constFirst().toBool()});
         });
  });
}

void read(const std::string& account, bool mayPrompt, std::function<void(Read read)> completed) {
  reach(mayPrompt, [account, completed = std::move(completed)](Reached reached) {
    if (reached.state != State::open) return completed(Read{reached.state, {}, false});
    readEntry(reached, account, completed);
  });
}

void write(const std::string& account, const std::string& value, bool mayPrompt,
           std::function<void(State state, bool written)> completed) {
  reach(mayPrompt, [account, value, completed = std::move(completed)](Reached reached) {
    if (reached.state != State::open) return completed(reached.state, false);
    // As the keychain library stores text: a password entry in the folder of the service.
    call("writePassword",
         {reached.handle, appId(), QString::fromStdString(account), QString::fromStdString(value),
          appId()},
         kCallTimeoutMs, [reached, completed](const QDBusMessage& written) {
           if (failed(written)) return completed(stateOfError(written, "writePassword"), false);
           if (written.arguments().constFirst().toInt() != 0) {
             KLOG_WARN("KWallet", "The wallet refused the entry");
             return completed(State::open, false);
           }
           // On disk now rather than at KWallet's next timed sync.
           call("sync", {reached.handle, appId()}, kCallTimeoutMs,
                [completed](const QDBusMessage&) { completed(State::open, true); });
         });
  });
}

Watch::Watch(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)), settle_(new QTimer(this)) {
  settle_->setSingleShot(true);
  settle_->setInterval(kWatchSettleMs);
  connect(settle_, &QTimer::timeout, this, [this] { changed_(); });
  QDBusConnection bus = walletBus();
  bus.connect(kService, kPath, kInterface, "walletOpened", this, SLOT(signalled()));
  bus.connect(kService, kPath, kInterface, "walletCreated", this, SLOT(signalled()));
  bus.connect(kService, kPath, kInterface, "walletListDirty", this, SLOT(signalled()));
  bus.connect(kService, kPath, kInterface, "folderUpdated", this,
              SLOT(folderUpdated(QString, QString)));
  auto* owner =
      new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& newOwner) {
            if (!newOwner.isEmpty()) signalled();
          });
}

void Watch::signalled() {
  settle_->start();
}

void Watch::folderUpdated(const QString&, const QString& folder) {
  if (folder == appId()) signalled();
}

}  // namespace kestro::kwallet
