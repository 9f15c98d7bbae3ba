#pragma once

// Tests against KDE's wallet daemon: a launcher test runs them again inside a private D-Bus
// session with an X server, where each starts a KWalletPeer of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "support/DesktopPeers.h"
#include "support/KWalletPeer.h"
#include "support/KeychainTestSupport.h"

namespace kestro::test {

inline bool inKWalletSession() {
  return std::getenv("KESTRO_KWALLET_SESSION") != nullptr;
}

#define KESTRO_REQUIRE_KWALLET_SESSION()   \
  if (!::kestro::test::inKWalletSession()) \
  GTEST_SKIP() << "runs inside the wallet session of its launcher test"

// Runs this executable's tests matching `filter` inside a private D-Bus session that cannot start
// services on its own, with an X server for KWallet's dialogs (DISPLAY), a temporary home, and a
// Plasma 5 desktop's environment; expects every one of them to pass, none skipped.
inline void runInKWalletSession(const QString& filter) {
  if (inKWalletSession()) GTEST_SKIP() << "already inside";
  for (const char* tool : {"dbus-run-session", "kwalletd5", "Xvfb", "xdotool"}) {
    if (QStandardPaths::findExecutable(tool).isEmpty()) {
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
  }
  const int count = countTests(filter);
  ASSERT_GT(count, 0) << "no test matches " << filter.toStdString();
  Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error().toStdString();
  QTemporaryDir home(QDir::tempPath() + "/kestro-kwallet-XXXXXX");
  ASSERT_TRUE(home.isValid());
  QProcessEnvironment env = privateHomeEnvironment(home.path());
  env.insert("DISPLAY", xvfb.display());
  env.insert("XDG_CURRENT_DESKTOP", "KDE");
  env.insert("KDE_SESSION_VERSION", "5");
  env.remove("DESKTOP_SESSION");
  env.insert("KESTRO_KWALLET_SESSION", "1");
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QStandardPaths::findExecutable("dbus-run-session"),
              {"--config-file=" + writeBusConfigWithoutActivation(home.path()), "--",
               QCoreApplication::applicationFilePath(), "--gtest_filter=" + filter});
  // Dialogs answered under load take a while; CTest's own time-out stays the outer bound.
  ASSERT_TRUE(child.waitForFinished(480000)) << "the wallet session did not end";
  const std::string output = child.readAll().toStdString();
  expectEveryTestPassed(child.exitCode(), output, count);
}

}  // namespace kestro::test
