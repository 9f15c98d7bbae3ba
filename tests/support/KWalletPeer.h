#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <optional>

#include "DesktopPeers.h"

// KDE's wallet daemon (kwalletd5) as a test meets it: started on this process's session bus with
// its wallets and settings below a home of the test's, its dialogs on an X server, driven the way
// a desktop would (a wallet made and opened without a dialog by a login's password hash, closed by
// the user, its dialogs answered with xdotool).
//
// kwalletd5 stays when its bus goes: the peer ends it, and so does the kernel when the test
// process dies. Tests run it on a bus that cannot start another one (KWalletTestSupport.h), since a
// call to a daemon that is not there would start one the test does not own.
namespace kestro::test {

class KWalletPeer : public PeerProcess {
public:
  // The wallet KWallet names for network passwords.
  static constexpr const char* kWallet = "kdewallet";

  // `display` ":N" for its dialogs (none: offscreen, no dialog can be answered). Without
  // `firstUse`, KWallet has been used before on this account: a missing wallet is made with its
  // new-password dialog, not its first-use wizard (which xdotool does not answer reliably).
  explicit KWalletPeer(const QString& home, const QString& display = {}, bool firstUse = false);
  ~KWalletPeer();

  // Makes the network wallet with `password` and leaves it open, as a login's PAM module does:
  // no dialog. The same password opens it in KWallet's own dialog later.
  bool createWallet(const QString& password);
  // Opens the closed wallet without a dialog, as another program (a login) would.
  bool openWallet(const QString& password);
  // Closes the wallet for every program, as the user does from the tray.
  bool closeWallet();
  bool isOpen();
  // Stores and reads an entry as the keychain library does: a password entry, folder and
  // application "kestro". The wallet must be open.
  bool storeEntry(const QString& account, const QString& value);
  std::optional<QString> readEntry(const QString& account);

  // The kwalletd5 windows on screen.
  QStringList dialogs() const;
  // Waits for exactly one dialog and answers it: a wallet's password (typed, Return); a new
  // wallet's password (the classic file chosen, the password typed twice); Escape on each window
  // shown until none is left.
  bool answerPassword(const QString& password) const;
  bool answerNewPassword(const QString& password) const;
  bool dismissDialog() const;

private:
  QDBusConnection bus() const;
  // The one dialog on screen, other than `notThis`, once it stays.
  std::optional<QString> waitForDialog(const QString& notThis = {}) const;
  bool xdotool(const QStringList& args) const;
  bool typeNewPassword(const QString& window, const QString& password) const;
  bool pamOpen(const QString& password, bool makeSalt);

  QString home_;
  QString display_;
  QString connectionName_;
};

// A private D-Bus session's configuration without service activation, written below `dir`.
QString writeBusConfigWithoutActivation(const QString& dir);

}  // namespace kestro::test
