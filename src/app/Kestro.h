#pragma once

#include <QObject>
#include <memory>

#include "app/AppDelegate.h"
#include "app/LocationDelegate.h"
#include "app/LocationSource.h"

namespace kestro::app {

// The application type and the one place that composes the client: it creates the shared
// objects of network discovery and server access, wires the hooks between them once, creates the
// application delegate, and connects the event sources (path monitor, location source,
// notifications) in start-up order. run() then starts the delegate's start-up road.
class Kestro : public QObject {
  Q_OBJECT
public:
  Kestro(AppDelegate::Hooks hooks, std::unique_ptr<LocationSource> locMgr,
         QObject* parent = nullptr);
  ~Kestro() override;

  AppDelegate& appDelegate() { return *appDelegate_; }
  LocationSource& locMgr() { return *locMgr_; }

  // Creates the shared objects of server access and connects them to each other: the daily
  // report of a login, the update check's readiness and its token renewal. Runs once; later
  // calls do nothing.
  static void wireSharedObjects();
  // As the client ends, once this object is gone and before main returns: ends in order what the
  // shared objects run beside the main thread. The network managers go, with the thread Qt runs
  // their exchanges on, which has ended entirely on return (the TLS library cleans up as the
  // process exits); then the log lines still queued are written, so that the log's thread is idle
  // while the statics go. The threads left (D-Bus's, the keyring library's GLib threads) never
  // touch TLS.
  static void endSharedObjects();

  // Asks the notification server for permission and logs what it granted.
  void setupNotifications();
  // Launching has finished: the delegate's start-up.
  void run();

private:
  std::unique_ptr<AppDelegate> appDelegate_;
  Delegate delegate_;
  std::unique_ptr<LocationSource> locMgr_;
};

}  // namespace kestro::app
