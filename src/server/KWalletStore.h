#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>

class QTimer;

// KWallet reached over its own D-Bus API, where the keychain library keeps the device secret on a
// KDE desktop: the wallet KWallet names for network passwords, the folder kKeychainService, the
// entry named by the account, stored as the keychain library stores a text password, so that an
// entry written by earlier releases through the library is found. All complete on the main
// thread, after returning.
namespace kestro::kwallet {

// Whether the keychain library takes KWallet on this desktop; the same rule the library follows:
// a Plasma 5 desktop (XDG_CURRENT_DESKTOP=KDE, else DESKTOP_SESSION=kde, else KDE_FULL_SESSION,
// each with KDE_SESSION_VERSION=5) whose session bus has KWallet's daemon running or able to start.
// Asks the bus daemon (two short blocking calls), never KWallet.
bool inUse();

enum class State {
  open,        // the wallet is open: its entries can be read without a dialog
  closed,      // the wallet exists and is closed
  noWallet,    // KWallet runs but has no wallet yet
  notRunning,  // no KWallet daemon on the bus, or KWallet is switched off
  unknown,     // the daemon did not answer (in time)
};

// A look never opens the wallet nor shows anything. `hasEntry` is known only where KWallet
// answered for the wallet, open or closed.
struct Look {
  State state = State::unknown;
  std::optional<bool> hasEntry;
};
void look(const std::string& account, std::function<void(Look look)> completed);

// Reads the entry from an open wallet. With `mayPrompt` a closed wallet is opened with KWallet's
// own dialog (a missing one made with its own wizard) first. `value` is set only when read;
// `notText` when the entry is not UTF-8 text.
struct Read {
  State state = State::unknown;  // as it was when the read ended
  std::optional<std::string> value;
  bool notText = false;
};
void read(const std::string& account, bool mayPrompt, std::function<void(Read read)> completed);

// Writes the entry, replacing one there. With `mayPrompt` as for read. `written` only when stored.
void write(const std::string& account, const std::string& value, bool mayPrompt,
           std::function<void(State state, bool written)> completed);

// Tells when the wallet may have become readable or lost the entry: it opened (by any road), a
// wallet was made, the folder changed, or the daemon appeared on the bus. Main thread.
class Watch : public QObject {
  Q_OBJECT
public:
  Watch(std::function<void()> changed, QObject* parent = nullptr);

private slots:
  void signalled();
  void folderUpdated(const QString& wallet, const QString& folder);

private:
  std::function<void()> changed_;
  QTimer* settle_;
};

}  // namespace kestro::kwallet
