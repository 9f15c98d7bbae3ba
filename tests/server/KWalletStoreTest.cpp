/*
 * Tests the kwallet look, read, write, Watch and inUse calls against a wallet daemon that
 * KWalletPeer runs and drives on a private X server. The plain test launches the KWalletSession
 * fixture tests inside a wallet session. Each fixture test gets a temporary home and its own Xvfb,
 * then starts a peer. Every store call answers through a callback. The helpers either wait up to
 * kAnswered for it, or only start the call, so that the test can answer a dialog through the peer
 * before waiting.
 */
#include "server/KWalletStore.h"

#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>
#include <signal.h>

#include <QTemporaryDir>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "server/KeychainUtils.h"
#include "support/KWalletPeer.h"
#include "support/KWalletTestSupport.h"
#include "support/WaitUntil.h"

namespace kestro::kwallet {
namespace {

using test::KWalletPeer;
using test::waitUntil;
using namespace std::chrono_literals;

// The entry key used both by the store calls and by the keychain library jobs, so both sides
// address the same entry.
constexpr const char* kAccount = "secret";
// A dialog answered under load takes a while; the calls without one answer in milliseconds.
constexpr auto kAnswered = 60s;

TEST(KWalletSessionTest, RunsTheWalletTestsInsideAWalletSession) {
  // The fixture tests need a wallet session, so this entry runs them inside one, chosen by
  // test-name pattern.
  test::runInKWalletSession("KWalletSession.*");
}

class KWalletSession : public ::testing::Test {
protected:
  void SetUp() override {
    // The session check comes first. The temporary home and the X server follow, because every
    // peer below is started on this home and display.
    KESTRO_REQUIRE_KWALLET_SESSION();
    ASSERT_TRUE(home_.isValid());
    xvfb_ = std::make_unique<test::Xvfb>();
    ASSERT_TRUE(xvfb_->ok()) << xvfb_->error().toStdString();
  }

  // Each on an X server of its own: keys sent to an earlier test's dialog can reach the next one's
  // (measured: the new-wallet dialog then left its first page unasked).
  std::unique_ptr<KWalletPeer> startWallet(bool firstUse = false) {
    // A peer that failed to start is reported but still returned, so the calling test fails on its
    // next assertion about the wallet.
    auto peer = std::make_unique<KWalletPeer>(home_.path(), xvfb_->display(), firstUse);
    EXPECT_TRUE(peer->ok()) << peer->error().toStdString();
    return peer;
  }

  // Blocks in waitUntil until look's callback fills the result. If kAnswered passes first, the
  // expectation fails and the result stays empty.
  static std::optional<Look> lookNow(const std::string& account = kAccount) {
    std::optional<Look> result;
    look(account, [&](Look l) { result = l; });
    EXPECT_TRUE(waitUntil([&] { return result.has_value(); }, kAnswered));
    return result;
  }

  // Starts a read; the test answers a dialog meanwhile, then waits for the result. The result
  // outlives a test that failed before its read ended.
  static std::shared_ptr<std::optional<Read>> startRead(bool mayPrompt) {
    auto result = std::make_shared<std::optional<Read>>();
    // The callback holds the shared pointer by value, and that is what keeps the result alive
    // after an early return.
    read(kAccount, mayPrompt, [result](Read r) { *result = r; });
    return result;
  }

  static std::optional<Read> readNow(bool mayPrompt) {
    auto result = startRead(mayPrompt);
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, kAnswered));
    return *result;
  }

  // What a write's callback reports: the wallet state it saw and whether the value was stored. The
  // state starts as unknown until the callback sets it.
  struct Written {
    State state = State::unknown;
    bool written = false;
  };
  static std::shared_ptr<std::optional<Written>> startWrite(const std::string& value,
                                                            bool mayPrompt) {
    auto result = std::make_shared<std::optional<Written>>();
    write(kAccount, value, mayPrompt, [result](State state, bool written) {
      *result = Written{state, written};
    });
    return result;
  }

  static std::optional<Written> writeNow(const std::string& value, bool mayPrompt) {
    auto result = startWrite(value, mayPrompt);
    EXPECT_TRUE(waitUntil([&] { return result->has_value(); }, kAnswered));
    return *result;
  }

  QTemporaryDir home_;
  std::unique_ptr<test::Xvfb> xvfb_;
};

// The keychain library's own jobs, as earlier releases stored and read the secret.
void libraryWrite(const QString& value) {
  // Writes through the keychain library with the insecure fallback off, so the secret can only go
  // to the platform store. ASSERT here returns from this helper only, so the calling test goes on.
  auto* job = new QKeychain::WritePasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey(kAccount);
  job->setTextData(value);
  std::optional<QKeychain::Error> error;
  QObject::connect(job, &QKeychain::Job::finished,
                   [&](QKeychain::Job* done) { error = done->error(); });
  job->start();
  ASSERT_TRUE(waitUntil([&] { return error.has_value(); }, kAnswered));
  ASSERT_EQ(*error, QKeychain::NoError);
}

std::optional<QString> libraryRead() {
  // The value is set only when the job finished without error, so a missing entry and a failed
  // read both come back empty.
  auto* job = new QKeychain::ReadPasswordJob(kKeychainService);
  job->setInsecureFallback(false);
  job->setKey(kAccount);
  std::optional<QString> value;
  bool done = false;
  QObject::connect(job, &QKeychain::Job::finished, [&](QKeychain::Job*) {
    if (job->error() == QKeychain::NoError) value = job->textData();
    done = true;
  });
  job->start();
  EXPECT_TRUE(waitUntil([&] { return done; }, kAnswered));
  return value;
}

TEST_F(KWalletSession, AnEntryTheKeychainLibraryStoredIsFoundReadAndKept) {
  auto wallet = startWallet();
  ASSERT_TRUE(wallet->createWallet("pw"));
  libraryWrite("registered-secret");

  // A look on the open wallet finds the entry that the library stored, and a read without
  // prompting returns its text.
  auto found = lookNow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, State::open);
  EXPECT_EQ(found->hasEntry, std::optional<bool>(true));
  auto read = readNow(false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, State::open);
  EXPECT_EQ(read->value, std::optional<std::string>("registered-secret"));

  // Absence is told by an open wallet only.
  auto other = lookNow("another-account");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->state, State::open);
  EXPECT_EQ(other->hasEntry, std::optional<bool>(false));

  // Ours is stored where the library reads it.
  auto written = writeNow("new-secret", false);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->state, State::open);
  EXPECT_TRUE(written->written);
  EXPECT_EQ(libraryRead(), std::optional<QString>("new-secret"));

  // Closed, the wallet still tells that the entry is there, without a dialog.
  ASSERT_TRUE(wallet->closeWallet());
  found = lookNow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, State::closed);
  EXPECT_EQ(found->hasEntry, std::optional<bool>(true));
  other = lookNow("another-account");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->hasEntry, std::optional<bool>(false));
  EXPECT_TRUE(wallet->dialogs().isEmpty());
  EXPECT_FALSE(wallet->isOpen());
}

// Without leave to prompt, a read and a write on a closed wallet both report closed, change
// nothing and raise no dialog.
TEST_F(KWalletSession, AClosedWalletOpensOnlyWithItsOwnDialogWhereAPromptMayBeShown) {
  auto wallet = startWallet();
  ASSERT_TRUE(wallet->createWallet("pw"));
  ASSERT_TRUE(wallet->storeEntry(kAccount, "registered-secret"));
  ASSERT_TRUE(wallet->closeWallet());

  auto read = readNow(false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, State::closed);
  EXPECT_FALSE(read->value);
  auto written = writeNow("other", false);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->state, State::closed);
  EXPECT_FALSE(written->written);
  EXPECT_TRUE(wallet->dialogs().isEmpty());
  EXPECT_FALSE(wallet->isOpen());

  // The user declines: still closed, nothing read.
  const auto declined = startRead(true);
  // The read must already be running when the peer dismisses its dialog, which is why startRead
  // returns before any answer.
  ASSERT_TRUE(wallet->dismissDialog());
  ASSERT_TRUE(waitUntil([&] { return declined->has_value(); }, kAnswered));
  EXPECT_EQ((*declined)->state, State::closed);
  EXPECT_FALSE((*declined)->value);

  // The user opens it in the one dialog shown.
  const auto opened = startRead(true);
  // answerPassword types the wallet's password into the dialog the read raised; the read then sees
  // the wallet open and gets the stored value.
  ASSERT_TRUE(wallet->answerPassword("pw"));
  ASSERT_TRUE(waitUntil([&] { return opened->has_value(); }, kAnswered));
  EXPECT_EQ((*opened)->state, State::open);
  EXPECT_EQ((*opened)->value, std::optional<std::string>("registered-secret"));
  EXPECT_TRUE(wallet->dialogs().isEmpty());
}

TEST_F(KWalletSession, WithoutAWalletNothingIsReadWrittenOrShownUnasked) {
  auto wallet = startWallet();

  // No wallet has been created, so look, read and write without prompting all report noWallet and
  // raise no dialog.
  auto found = lookNow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, State::noWallet);
  EXPECT_FALSE(found->hasEntry);
  auto read = readNow(false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, State::noWallet);
  auto refused = writeNow("new-secret", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, State::noWallet);
  EXPECT_FALSE(refused->written);
  EXPECT_TRUE(wallet->dialogs().isEmpty());
}

TEST_F(KWalletSession, WithoutAWalletTheWriteThatMayPromptMakesItWithItsOwnDialog) {
  auto wallet = startWallet();
  // KWallet's new-wallet dialog makes the wallet; the secret goes in.
  const auto written = startWrite("new-secret", true);
  ASSERT_TRUE(wallet->answerNewPassword("pw"));
  ASSERT_TRUE(waitUntil([&] { return written->has_value(); }, kAnswered));
  EXPECT_EQ((*written)->state, State::open);
  EXPECT_TRUE((*written)->written);
  EXPECT_EQ(wallet->readEntry(kAccount), std::optional<QString>("new-secret"));

  // After the wallet is closed, a look still finds the entry that the prompting write put in.
  ASSERT_TRUE(wallet->closeWallet());
  auto found = lookNow();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, State::closed);
  EXPECT_EQ(found->hasEntry, std::optional<bool>(true));
}

TEST_F(KWalletSession, TheWatchHearsTheWalletOpenChangeAndItsDaemonCome) {
  int changes = 0;
  // The callback only counts. The first count comes when the peer's daemon appears on the bus
  // after startWallet.
  Watch watch([&] { ++changes; });
  auto wallet = startWallet();
  // A daemon that came on the bus.
  EXPECT_TRUE(waitUntil([&] { return changes > 0; }));
  ASSERT_TRUE(wallet->createWallet("pw"));
  ASSERT_TRUE(wallet->closeWallet());

  struct Case {
    const char* what;
    std::function<bool()> act;
  };
  const Case cases[] = {
      {"another program opens the wallet", [&] { return wallet->openWallet("pw"); }},
      {"another program writes the entry", [&] { return wallet->storeEntry(kAccount, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Settled first: what came before is not counted.
    waitUntil([] { return false; }, 300ms);
    changes = 0;
    ASSERT_TRUE(c.act());
    EXPECT_TRUE(waitUntil([&] { return changes > 0; }, 10s));
  }
}

TEST_F(KWalletSession, AMissingOrSilentDaemonProvesNothing) {
  {
    // No peer has started yet, so both look and a prompting read report notRunning.
    auto found = lookNow();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, State::notRunning);
    auto read = readNow(true);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, State::notRunning);
  }
  auto wallet = startWallet();
  ASSERT_TRUE(wallet->createWallet("pw"));
  ASSERT_TRUE(wallet->storeEntry(kAccount, "registered-secret"));
  const auto pid = static_cast<pid_t>(wallet->process().processId());
  // SIGSTOP keeps the daemon on the bus while it cannot answer, so look reports unknown with no
  // hasEntry. SIGCONT is sent before the assertions, so a failed ASSERT does not leave the daemon
  // stopped.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto found = lookNow();
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, State::unknown);
  EXPECT_FALSE(found->hasEntry);
}

// The measured cases show that a set XDG_CURRENT_DESKTOP decides on its own: KDE counts only as
// the whole value, so ubuntu:KDE and GNOME do not. Otherwise DESKTOP_SESSION kde or
// KDE_FULL_SESSION counts. Every true case also needs KDE_SESSION_VERSION 5.
TEST_F(KWalletSession, InUseFollowsTheKeychainLibrarysChoiceOfDesktop) {
  struct Case {
    const char* current;  // XDG_CURRENT_DESKTOP
    const char* session;  // DESKTOP_SESSION
    const char* full;     // KDE_FULL_SESSION
    const char* version;  // KDE_SESSION_VERSION
    bool kwallet;
  };
  // As measured with the library's jobs on a private bus with kwalletd5 and gnome-keyring.
  const Case cases[] = {
      {"KDE", nullptr, nullptr, "5", true},        {"KDE", nullptr, nullptr, nullptr, false},
      {"KDE", nullptr, nullptr, "6", false},       {"ubuntu:KDE", nullptr, nullptr, "5", false},
      {nullptr, "kde", nullptr, "5", true},        {nullptr, "plasma", nullptr, "5", false},
      {nullptr, nullptr, "true", "5", true},       {"GNOME", nullptr, "true", "5", false},
      {nullptr, nullptr, nullptr, nullptr, false},
  };
  // A null value unsets the variable, so no case inherits a setting from the one before.
  const auto set = [](const char* name, const char* value) {
    if (value) {
      qputenv(name, value);
    } else {
      qunsetenv(name);
    }
  };
  const auto setDesktop = [&](const Case& c) {
    set("XDG_CURRENT_DESKTOP", c.current);
    set("DESKTOP_SESSION", c.session);
    set("KDE_FULL_SESSION", c.full);
    set("KDE_SESSION_VERSION", c.version);
  };
  // No daemon, none to start: the library takes the Secret Service.
  setDesktop(cases[0]);
  // Even with the first case's KDE 5 desktop, inUse is false while no wallet daemon runs.
  EXPECT_FALSE(inUse());
  {
    auto wallet = startWallet();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.current ? c.current : "-") + " " + (c.session ? c.session : "-") +
                   " " + (c.full ? c.full : "-") + " " + (c.version ? c.version : "-"));
      setDesktop(c);
      EXPECT_EQ(inUse(), c.kwallet);
    }
  }
  // Ends on the first case's settings, the same ones inUse was checked with before the peer
  // started.
  setDesktop(cases[0]);
}

}  // namespace
}  // namespace kestro::kwallet
