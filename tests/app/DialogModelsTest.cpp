/*
 * Tests the dialog view models (settings, registration, verification, snooze, about and quit) and
 * the application delegate's openers against the reference server the fixtures start.
 * DialogFixture gives each view a context with a recording delegate, a settings store and
 * callbacks the tests count. SaveTest uses SharedDialogFixture instead, so Save's configuration
 * fetch and login run on the application delegate's road with the shared clients. Each test drives
 * a view through its setters and actions and then waits with waitFor for server requests or state
 * changes. It checks stored settings, the closeRequested and changed signals, log lines and
 * notices, usually over a table of cases marked with SCOPED_TRACE.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "DialogTestSupport.h"
#include "SharedDialogFixture.h"
#include "app/AboutView.h"
#include "app/AppDelegate.h"
#include "app/DialogModels.h"
#include "app/QuitView.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/SnoozeView.h"
#include "app/VerificationView.h"
#include "logging/KestroLogger.h"
#include "support/FileModesApply.h"
#include "support/LogCapture.h"

using namespace kestro;
using namespace kestro::test;
using app::DialogKind;

namespace {

// Lets answers arrive for a while; for checks that nothing happens.
void settle(std::chrono::milliseconds time = std::chrono::milliseconds(300)) {
  // A predicate that never holds makes waitFor use up the whole time while answers are handled.
  // Its result is ignored, because the callers only check afterwards that nothing arrived.
  waitFor([] { return false; }, time);
}

}  // namespace

// --- Settings -------------------------------------------------------------------------------

class SettingsViewTest : public DialogFixture {};

// Three spellings of the stored host: an upper-case scheme, a trailing slash, and the bare address
// with blanks and a line end. Each normalises to the stored value. With that host's configuration
// loaded and the user logged in, each Save is expected to log the skip, leave "api" as it was and
// fetch nothing.
TEST_F(SettingsViewTest, AHostEqualAfterNormalisationIsNotSavedOrFetched) {
  const std::string stored = server.baseUrl();  // "https://127.0.0.1:<port>"
  const std::string bare = stored.substr(std::string("https://").size());
  settings->setString("api", stored);
  // Both loadedHost and loggedIn are set, so the skip applies. SaveTest shows that if either is
  // missing, saving the stored host fetches again.
  tessil.loadedHost = stored;
  state.loggedIn = true;
  for (const std::string& typed :
       {"HTTPS://127.0.0.1:" + std::to_string(server.port()), stored + "/", "  " + bare + "\n"}) {
    SCOPED_TRACE(typed);
    LogCapture log;
    // The arguments are the shown host, the LLDP wait, the logging switch and whether the wait is
    // offered, in the order TheWaitingTimeIsStoredOnlyWhenOffered's case table passes them.
    app::SettingsView view(typed, 0, true, false, context());
    view.save();
    // Gives a fetch time to start if one were started, so the check after the loop would see it.
    settle(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.hasLine("SettingsView", "save()", "Host did not change, skipping saving it"));
    EXPECT_EQ(settings->string("api"), stored);
  }
  EXPECT_TRUE(server.requestsTo(kTessil).empty());
}

TEST_F(SettingsViewTest, ATypedHostIsNormalisedBeforeItIsStored) {
  struct Case {
    std::string typed, stored;
  } cases[] = {{"HTTPS://127.0.0.1:1/", "https://127.0.0.1:1"},
               {"http://127.0.0.1:1", "http://127.0.0.1:1"},
               {" E911.Example.TEST ", "https://e911.example.test"},
               {"https://[::1]:8443", "https://[::1]:8443"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Reset to another value each pass, so the check below proves that this Save wrote the host.
    settings->setString("api", "https://before.example.test");
    // Logged out and with no loaded host, so no case takes the unchanged-host skip.
    app::SettingsView view(c.typed, 0, false, false, context());
    view.save();
    EXPECT_EQ(settings->string("api"), c.stored);
  }
}

// A host the settings file does not take (here its folder is a plain file, which fails root's
// writes too) is handed to the application delegate, which keeps it and writes it later.
TEST_F(SettingsViewTest, AHostTheSettingsFileDoesNotTakeIsHandedOn) {
  // Makes the folder name "kestro" a plain file. Creating kestro/kestro.ini then fails whatever
  // the file permissions are.
  QTemporaryDir dir;
  QFile blocker(dir.filePath("kestro"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  Defaults unwritable(dir.filePath("kestro/kestro.ini").toStdString());
  std::vector<std::pair<std::string, std::string>> handed;
  auto c = context();
  c.defaults = &unwritable;
  c.settingNotSaved = [&](const std::string& key, const std::string& value) {
    handed.emplace_back(key, value);
  };
  app::SettingsView view(" 127.0.0.1:1/ ", 0, false, false, c);
  view.save();
  EXPECT_EQ(handed,
            (std::vector<std::pair<std::string, std::string>>{{"api", "https://127.0.0.1:1"}}));
}

// Input that can make no request gets the notice of every other unusable host and a log line;
// nothing of that Save is stored, and the dialog, when opened again, shows the stored values.
TEST_F(SettingsViewTest, AHostThatMakesNoRequestIsToldAndNothingIsStored) {
  // The cases are empty input, blanks only, a blank inside the address before the port, and a
  // 1000-character host. None of them may lead to a request.
  const std::string cases[] = {"", "   ", "127.0.0.1 :18494", std::string(1000, 'a')};
  for (const auto& typed : cases) {
    SCOPED_TRACE(typed.substr(0, 40));
    // A fresh recording delegate per case keeps the notice count at one for each input.
    freshDelegate();
    LogCapture log;
    settings->setString("api", "https://before.example.test");
    settings->setInteger("lldpTimeput", 2);
    settings->setBool("logsEnabled", false);
    // The view starts with the stored values, with the wait offered. The three setters then change
    // every field before the refused Save.
    app::SettingsView view("https://before.example.test", 2, false, true, context());
    view.setHost(typed);
    view.setLldpTimeout(5);
    view.setLogsEnabled(true);
    // Made after the setters, so it counts only what saveAction emits.
    QSignalSpy changed(&view, &app::DialogModel::changed);
    view.saveAction();
    EXPECT_EQ(settings->string("api"), "https://before.example.test");
    EXPECT_EQ(settings->integer("lldpTimeput"), 2);
    EXPECT_FALSE(settings->boolean("logsEnabled"));
    EXPECT_EQ(delegate->count("Host connection error"), 1u);
    EXPECT_EQ(log.count("Host not saved: "), 1u) << log.all();
    EXPECT_GE(changed.count(), 1);
    // The same view reads back the stored host, wait and switch, so the refused Save has put the
    // typed values back.
    EXPECT_EQ(view.host(), "https://before.example.test");
    EXPECT_EQ(view.lldpTimeout(), 2);
    EXPECT_FALSE(view.logsEnabled());
  }
  // After all the cases, the server must have seen no request of any kind.
  settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requests().empty());
}

// The wait is stored only when it is offered: 7 in the last two cases, 2 left in the first. The
// logging switch is stored and applied to the shared logger in every case. The "active" line shows
// up only in the third case, so it is written only when the wait is stored, and under the switch
// as it was before this Save.
TEST_F(SettingsViewTest, TheWaitingTimeIsStoredOnlyWhenOffered) {
  struct Case {
    bool showLldp, logsBefore, logsAfter;
    std::int64_t storedAfter;
    std::size_t activeLines;  // written under the switch as it was before the save
  } cases[] = {{false, true, true, 2, 0}, {true, false, true, 7, 0}, {true, true, false, 7, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.showLldp << c.logsBefore << c.logsAfter);
    LogCapture log;
    // The shared logger starts at the case's switch, because whether the LLDP line is written
    // depends on it.
    KestroLogger::shared().setEnabled(c.logsBefore);
    settings->setInteger("lldpTimeput", 2);
    settings->setString("api", server.baseUrl());
    // Loaded and logged in with the same host, so Save fetches nothing and only the wait and the
    // switch are at stake.
    tessil.loadedHost = server.baseUrl();
    state.loggedIn = true;
    app::SettingsView view(server.baseUrl(), 2, c.logsBefore, c.showLldp, context());
    view.setLldpTimeout(7);
    view.setLogsEnabled(c.logsAfter);
    view.save();
    EXPECT_EQ(settings->integer("lldpTimeput"), c.storedAfter);
    EXPECT_EQ(settings->boolean("logsEnabled"), c.logsAfter);
    EXPECT_EQ(KestroLogger::shared().enabled(), c.logsAfter);
    EXPECT_EQ(log.count("LLDP Timeout is active"), c.activeLines);
  }
}

// While the settings file is there but cannot be read, Save keeps nothing: nothing is stored,
// handed on or fetched, the logging switch stays, and the dialog stays open with a line that names
// the file as it is (the view makes its controls harmless) and says why. Cancel clears the line;
// once the file reads, Save goes through.
TEST_F(SettingsViewTest, ASaveWhileTheSettingsFileCannotBeReadIsRefusedInTheDialog) {
  // Skipped when FileModesApply says file modes do not apply to this thread, because the mode-000
  // cases need the file to really become unreadable.
  test::FileModesApply modes;
  if (!modes.applies()) GTEST_SKIP() << "file modes cannot be made to apply to this thread";
  // Each case has a folder, a spoil step that makes the existing file unreadable, a mend step that
  // undoes it, and the reason expected in the message. The folder names with a line break and a
  // backslash check that the message shows the path exactly as it is.
  struct Case {
    const char* name;
    std::string folder;
    std::function<bool(const std::string& file)> spoil;
    std::function<bool(const std::string& file)> mend;
    std::string why;
  } cases[] = {
      {"file mode 000", dir.filePath("a").toStdString(),
       [](const std::string& file) { return ::chmod(file.c_str(), 0) == 0; },
       [](const std::string& file) { return ::chmod(file.c_str(), 0600) == 0; },
       "(Permission denied)"},
      {"a FIFO in its place, in a folder with a line break in its name",
       dir.filePath("line\nbreak").toStdString(),
       [](const std::string& file) {
         return ::rename(file.c_str(), (file + ".away").c_str()) == 0 &&
                ::mkfifo(file.c_str(), 0600) == 0;
       },
       [](const std::string& file) {
         // Removes the FIFO and moves the original back, so the values written before the spoil
         // can be read again.
         return ::unlink(file.c_str()) == 0 &&
                ::rename((file + ".away").c_str(), file.c_str()) == 0;
       },
       "(it is a FIFO, not a regular file)"},
      {"file mode 000, in a folder with a backslash in its name",
       dir.filePath("back\\slash").toStdString(),
       [](const std::string& file) { return ::chmod(file.c_str(), 0) == 0; },
       [](const std::string& file) { return ::chmod(file.c_str(), 0600) == 0; },
       "(Permission denied)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.folder + "/kestro.ini";
    // A store on this case's path, given the defaults and written while it is still readable. The
    // ASSERTs make sure the values are there before the spoil.
    Defaults store(file);
    registerDefaultsIn(store);
    ASSERT_TRUE(store.setString("api", "https://before.example.test"));
    ASSERT_TRUE(store.setInteger("lldpTimeput", 2));
    ASSERT_TRUE(store.setBool("logsEnabled", true));
    // An ASSERT, so a spoil that failed ends the case instead of testing a readable file.
    ASSERT_TRUE(c.spoil(file));
    std::vector<std::string> handed;
    auto context = this->context();
    context.defaults = &store;
    // Both callbacks write into `handed`. It must stay empty after the refused Save and then hold
    // only "saved <host>". Because hostSaved is the test's own lambda, nothing fetches.
    context.hostSaved = [&](const std::string& host) { handed.push_back("saved " + host); };
    context.settingNotSaved = [&](const std::string& key, const std::string&) {
      handed.push_back("not saved " + key);
    };
    KestroLogger::shared().setEnabled(true);
    LogCapture log;
    // Starts with an empty host and logging on, with the wait offered, so a Save that went through
    // would store all three fields.
    app::SettingsView view("", 0, true, true, context);
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    QSignalSpy changed(&view, &app::DialogModel::changed);
    view.setHost(server.baseUrl());
    view.setLldpTimeout(5);
    view.setLogsEnabled(false);
    view.saveAction();
    EXPECT_EQ(closed.count(), 0);
    // The spy sees the three setters and the refused Save, so at least four changes.
    EXPECT_GE(changed.count(), 4);
    // The file is named as it is, followed by the case's reason in parentheses.
    EXPECT_EQ(view.message(), "Not saved: Kestro cannot read its settings file " + file + " " +
                                  c.why + ". Settings can be saved once it can be read.");
    // The logger stays on even though the view's switch was set to off.
    EXPECT_TRUE(KestroLogger::shared().enabled());
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(log.count("Settings not saved: the settings file "), 1u) << log.all();
    // Cancel clears the line and counts one closeRequested. That is why the count below is 2.
    view.cancel();
    EXPECT_EQ(view.message(), "");

    // Once the file is mended, the values written before the spoil are still there, which shows
    // the refused Save wrote nothing.
    ASSERT_TRUE(c.mend(file));
    EXPECT_EQ(store.string("api"), "https://before.example.test");
    EXPECT_EQ(store.integer("lldpTimeput"), 2);
    EXPECT_TRUE(store.boolean("logsEnabled"));
    view.setHost(server.baseUrl());
    view.saveAction();
    EXPECT_EQ(closed.count(), 2);  // Cancel's and this Save's
    EXPECT_EQ(view.message(), "");
    // Now the host is stored, and hostSaved is the only callback that ran.
    EXPECT_EQ(store.string("api"), server.baseUrl());
    EXPECT_EQ(handed, std::vector<std::string>{"saved " + server.baseUrl()});
  }
  // No request at all, because hostSaved here only records the host.
  settle(std::chrono::milliseconds(100));
  EXPECT_TRUE(server.requests().empty());
}

// Cancel restores the wait (3) and the switch (on) from the store, leaves the typed host in the
// field and stores no "api".
TEST_F(SettingsViewTest, CancelPutsTheStoredValuesBackAndKeepsTheTypedHost) {
  settings->setInteger("lldpTimeput", 3);
  settings->setBool("logsEnabled", true);
  app::SettingsView view("old.example.test", 3, true, true, context());
  QSignalSpy closed(&view, &app::DialogModel::closeRequested);
  view.setHost("typed.example.test");
  view.setLldpTimeout(9);
  view.setLogsEnabled(false);
  // 99 is cut to maxLldpTimeout, the top of the range the dialog offers.
  view.setLldpTimeout(99);  // beyond the offered range
  EXPECT_EQ(view.lldpTimeout(), app::SettingsView::maxLldpTimeout);
  view.cancel();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(view.lldpTimeout(), 3);
  EXPECT_TRUE(view.logsEnabled());
  EXPECT_EQ(view.host(), "typed.example.test");
  EXPECT_FALSE(settings->string("api"));
}

// Save hands a new host to the application delegate: the configuration fetch and the login run
// on its road, with the shared objects.
class SaveTest : public SharedDialogFixture {};

// A save whose fetch failed stored the host; saving it again must fetch again, unless this run
// has read that host's configuration and is logged in.
TEST_F(SaveTest, SavingTheStoredHostFetchesUnlessItsConfigurationWasLoaded) {
  // The view fetches only if loadedHost is not this server's address or the user is logged out. Of
  // the four cases, only {server, logged in} skips the fetch.
  struct Case {
    std::optional<std::string> loadedHost;
    bool loggedIn;
    bool fetches;
  } cases[] = {{std::nullopt, true, true},
               {server.baseUrl(), true, false},
               {"https://other.test", true, true},
               {server.baseUrl(), false, true}};
  // Requests are not cleared between cases, so expected adds up the fetches. After the four cases
  // it is 3.
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loadedHost.value_or("none") + (c.loggedIn ? " logged in" : ""));
    settings.setString("api", server.baseUrl());
    tessil.loadedHost = c.loadedHost;
    state.loggedIn = c.loggedIn;
    app::SettingsView view(server.baseUrl(), 0, false, false, context());
    view.save();
    expected += c.fetches;
    if (c.fetches) {
      // Each fetch is followed by a login on the delegate's road, so both counts rise together.
      ASSERT_TRUE(waitForRequests(server, kTessil, expected));
      ASSERT_TRUE(waitForRequests(server, kLogin, expected));
    }
    // The settle before the exact count catches a fetch that a skipping case should not have made.
    settle(std::chrono::milliseconds(150));
    EXPECT_EQ(server.requestsTo(kTessil).size(), expected);
  }
  // The last fetch leaves the server's address as the loaded host.
  EXPECT_EQ(tessil.loadedHost, server.baseUrl());
}

// The configuration is read at <host>/tessil.info, so only a server's address is saved (a trailing
// slash dropped, in lower case). A host with more keeps the dialog open with a line that says what
// it has, never a password; nothing of that Save is stored or fetched, and no notice is shown.
TEST_F(SaveTest, AHostWithMoreThanTheServerAddressIsRefusedInTheDialog) {
  const std::string base = server.baseUrl();
  const std::string bare = base.substr(std::string("https://").size());
  // Counts every request whose path plus query contains "tessil.info". A fetch sent to a host that
  // kept a path or query would still be counted.
  const auto fetches = [&] {
    std::size_t n = 0;
    for (const RecordedRequest& r : server.requests()) {
      n += (r.path + "?" + r.query).find("tessil.info") != std::string::npos;
    }
    return n;
  };
  struct Case {
    std::string typed;
    std::string has;  // what the line names; empty: saved as `base`
  } cases[] = {
      {base + "/some/path?q=1", "a path (/some/path) and a query (?q=1)"},
      {"HTTPS://" + bare + "/", ""},
      {" " + bare + "/Path/ ", "a path (/path)"},
      {base + "//", "a path (/)"},
      {base + "?", "a query (?)"},
      {base + "#top", "a fragment (#top)"},
      {base + "/x?y#z", "a path (/x), a query (?y) and a fragment (#z)"},
      {"https://kestro:hunter2@" + bare, "a user name or password"},
      {"https://@" + bare, "a user name or password"},
      {" " + bare + " ", ""},
  };
  // Counts the fetches of the accepted cases. The two cases whose `has` is empty give the 2
  // checked at the end.
  std::size_t fetched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    settings.setString("api", "https://before.example.test");
    settings.setInteger("lldpTimeput", 2);
    settings.setBool("logsEnabled", false);
    // The loaded host is cleared so an accepted Save fetches, and the notices are cleared so a
    // refused case can show that none was given.
    tessil.loadedHost.reset();
    delegate.notices.clear();
    LogCapture log;
    app::SettingsView view("https://before.example.test", 2, false, true, context());
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    view.setHost(c.typed);
    view.setLldpTimeout(5);
    view.setLogsEnabled(true);
    view.saveAction();
    // Accepted: the dialog closes, the normalised host and the wait 5 are stored, a new fetch
    // arrives and its host becomes the loaded one.
    if (c.has.empty()) {
      EXPECT_EQ(closed.count(), 1);
      EXPECT_EQ(view.message(), "");
      EXPECT_EQ(settings.string("api"), base);
      EXPECT_EQ(settings.integer("lldpTimeput"), 5);
      ASSERT_TRUE(waitFor([&] { return fetches() > fetched; }));
      ASSERT_TRUE(waitFor([&] { return tessil.loadedHost == base; }));
      fetched = fetches();
      continue;
    }
    EXPECT_EQ(closed.count(), 0);
    EXPECT_EQ(view.message(), "Not saved: this host has " + c.has +
                                  ". Type the server's address alone, such as "
                                  "https://e911.example.com:8443.");
    EXPECT_EQ(view.host(), c.typed);  // left to be mended
    EXPECT_EQ(settings.string("api"), "https://before.example.test");
    EXPECT_EQ(settings.integer("lldpTimeput"), 2);
    EXPECT_FALSE(settings.boolean("logsEnabled"));
    // The log line names the same parts as the dialog line. Both "kestro:hunter2@" and a bare "@"
    // count as a user name or password.
    EXPECT_EQ(log.count("Host not saved: it has " + c.has), 1u) << log.all();
    // The password in the typed address must appear in no log line.
    EXPECT_EQ(log.all().find("hunter2"), std::string::npos);
    settle(std::chrono::milliseconds(150));
    // A refused Save makes no fetch, even after the settle.
    EXPECT_EQ(fetches(), fetched);
    EXPECT_TRUE(delegate.notices.empty());
  }
  EXPECT_EQ(fetched, 2u);
}

// A 200 logs in and moves the menu to 3, and a 401 moves it to 2 and opens the registration. A 500
// leaves it at 1 with a warning. In every case all the clients move to the new host.
TEST_F(SaveTest, TheLoginOnANewHostMovesTheMenu) {
  struct Case {
    int status;
    std::int64_t menu;
    std::vector<app::DialogKind> dialogs;
    bool loggedIn;
    std::string warning;
  } cases[] = {{200, 3, {}, true, ""},
               {401, 2, {DialogKind::registration}, false, ""},
               // Another endpoint: Open is not offered until its login answers.
               {500, 1, {}, false, "Unknown status received from login call 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new application delegate for each case, with the same hooks, so curMenuState does not
    // carry over between cases.
    road = std::make_unique<app::AppDelegate>(road->hooks());
    dialogs.opened.clear();
    LogCapture log;
    server.clearOverrides();
    // For 200 the server answers the login itself. The other statuses are forced with an override.
    if (c.status != 200) server.setOverride(kLogin, Override::withStatus(c.status, "{}"));
    // Points every client at an unreachable endpoint first, so the check below proves that Save
    // moved each client to the new host.
    for (ApiClient* client : clients()) client->endpoint = "https://127.0.0.1:1";
    // Logged in beforehand, so the 401 and 500 cases show that the login on the new host changes
    // the state.
    state.loggedIn = true;
    settings.setString("api", "https://before.example.test");
    app::SettingsView view(server.baseUrl(), 0, true, false, context());
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    view.saveAction();
    // Waits until the menu passes 1 or a line containing "Unknown" is logged, which is how the 500
    // case ends.
    ASSERT_TRUE(waitFor([&] { return road->curMenuState > 1 || log.count("Unknown"); }));
    for (ApiClient* client : clients()) EXPECT_EQ(client->endpoint, server.baseUrl());
    EXPECT_EQ(road->curMenuState, c.menu);
    EXPECT_EQ(dialogs.opened, c.dialogs);
    EXPECT_EQ(state.loggedIn, c.loggedIn);
    EXPECT_EQ(jwt.accessToken.has_value(), c.status == 200);
    EXPECT_EQ(closed.count(), 1);  // by Save; the login's answer closes nothing
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)", c.warning));
    }
    EXPECT_TRUE(log.hasLine("AppDelegate", "setupProperties(completed:)",
                            "API endpoint set to " + server.baseUrl()));
    // Updates the token with an empty result, so the next case's token check does not see this
    // case's token.
    jwt.update(AuthResultTO{});
  }
}

// Without a secret, the configuration is fetched and the auth client moves to the new host, but no
// login is sent and loggedIn stays as it was.
TEST_F(SaveTest, WithoutDeviceCredentialsTheNewHostIsNotLoggedInto) {
  state.secret.reset();
  state.loggedIn = true;
  app::SettingsView view(server.baseUrl(), 0, false, false, context());
  view.save();
  ASSERT_TRUE(waitFor([&] { return tessil.loadedHost.has_value(); }));
  settle();
  EXPECT_TRUE(server.requestsTo(kLogin).empty());
  EXPECT_TRUE(state.loggedIn);  // the endpoint did not change
  EXPECT_EQ(auth.endpoint, server.baseUrl());
}

// --- Registration ---------------------------------------------------------------------------

class RegistrationViewTest : public DialogFixture {};

// A blank address, including tabs and a line end, shows emailMissing and logs that the email is
// empty. A missing device id only logs. The padded address goes out as typed.
TEST_F(RegistrationViewTest, SendNeedsAnAddressAndADeviceId) {
  struct Case {
    std::string email;
    bool hasDeviceId;
    bool sent;
    std::string line;
    std::string errorLine;
  } cases[] = {{"", true, false, "Email is empty", app::RegistrationView::emailMissing},
               {"   ", true, false, "Email is empty", app::RegistrationView::emailMissing},
               {"\n\t ", true, false, "Email is empty", app::RegistrationView::emailMissing},
               {"user@example.test", false, false,
                "Could not determine Device Id, cannot send registration request", ""},
               {" user@example.test ", true, true, "", ""}};
  // Adds up the sends, because registration requests are not cleared between cases.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.email + "'");
    LogCapture log;
    if (c.hasDeviceId) {
      state.deviceId = Uuid::parse(kDeviceId);
    } else {
      state.deviceId.reset();
    }
    // Preset, so the check shows that only a sent registration stores the typed address.
    state.email = "before@example.test";
    // verifyClicks counts the context's didClickVerify, through which a sent registration opens
    // the verification.
    verifyClicks = 0;
    app::RegistrationView view(c.email, context());
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    view.send();
    sent += c.sent;
    EXPECT_EQ(closed.count(), c.sent ? 1 : 0);
    EXPECT_EQ(verifyClicks, c.sent ? 1 : 0);
    EXPECT_EQ(state.email, c.sent ? c.email : "before@example.test");
    EXPECT_EQ(view.errorMessage(), c.errorLine);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.hasLine("RegistrationView", "populateRegistrationRequest()", c.line));
    }
    if (c.sent) {
      ASSERT_TRUE(waitForRequests(server, kRegister, sent));
    }
  }
  // After all the cases, exactly one body: the address with its blanks, no "secret" key, and a
  // platformInfoTO.
  settle();
  auto bodies = server.requestsTo(kRegister);
  ASSERT_EQ(bodies.size(), 1u);
  auto body = nlohmann::json::parse(bodies[0].body);
  EXPECT_EQ(body["email"], " user@example.test ");  // as typed
  EXPECT_FALSE(body.contains("secret"));
  EXPECT_TRUE(body.contains("platformInfoTO"));
}

// Typing a valid address leaves the error line in place. Only a Send that goes out clears it. The
// spy is made after setEmail, so it counts the Send's single change.
TEST_F(RegistrationViewTest, TheErrorLineStaysUntilASendGoesOut) {
  app::RegistrationView view(" ", context());
  view.send();
  ASSERT_EQ(view.errorMessage(), app::RegistrationView::emailMissing);
  view.setEmail("user@example.test");
  EXPECT_EQ(view.errorMessage(), app::RegistrationView::emailMissing);
  QSignalSpy changed(&view, &app::DialogModel::changed);
  view.send();
  EXPECT_EQ(view.errorMessage(), "");
  EXPECT_EQ(changed.count(), 1);
  ASSERT_TRUE(waitForRequests(server, kRegister, 1));
}

// Cancel closes once, keeps the address and opens no verification.
TEST_F(RegistrationViewTest, CancelOnlyCloses) {
  app::RegistrationView view("user@example.test", context());
  QSignalSpy closed(&view, &app::DialogModel::closeRequested);
  view.cancel();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(view.email(), "user@example.test");
  EXPECT_EQ(verifyClicks, 0);
}

// --- Verification ---------------------------------------------------------------------------

class VerificationViewTest : public DialogFixture {
protected:
  // Registers the address with the server and returns the code it issued.
  std::string registered(const std::string& email) {
    // The waitFor result is not checked, so if the code does not arrive in time the helper returns
    // an empty string.
    app::RegistrationView registration(email, context());
    registration.send();
    waitFor([&] { return !server.verificationCodeFor(email).empty(); });
    return server.verificationCodeFor(email);
  }
};

TEST_F(VerificationViewTest, AnEmptyOrBlankCodeShowsTheErrorAndSendsNothing) {
  // The third code ends with U+00A0, a no-break space, which counts as blank like the others.
  for (const std::string code : {"", "  ", "\n\t\u00a0"}) {
    SCOPED_TRACE("'" + code + "'");
    app::VerificationView view("user@example.test", context());
    view.setVerification(code);
    view.verifyAction();
    // The error line shows and stays after the user types "1". No verify request is sent for any
    // of these codes.
    EXPECT_TRUE(view.model().showErrorMessage);
    // Typing does not hide the line.
    view.setVerification("1");
    EXPECT_TRUE(view.model().showErrorMessage);
  }
  settle();
  EXPECT_TRUE(server.requestsTo(kVerify).empty());
}

// A code pasted from the e-mail with blanks or a line end around it is verified.
TEST_F(VerificationViewTest, TheCodeGoesOutWithoutTheBlanksAroundIt) {
  // Each form puts the code in place of "%s", with blanks, a line end or a no-break space around
  // it.
  const std::string pasted[] = {" %s ", "%s\n", "\t%s\u00a0"};
  int n = 0;
  for (const std::string& form : pasted) {
    SCOPED_TRACE(form);
    const std::string email = "paste" + std::to_string(++n) + "@example.test";
    const std::string code = registered(email);
    std::string typed = form;
    typed.replace(typed.find("%s"), 2, code);
    // Reset so the wait below sees this case's verification alone.
    verifiedRegistrations = 0;
    app::VerificationView view(email, context());
    view.setVerification(typed);
    view.verifyAction();
    ASSERT_TRUE(waitFor([&] { return verifiedRegistrations == 1; }));
    EXPECT_FALSE(view.model().showErrorMessage);
    // The request path carries only the trimmed code, while the field keeps the text as it was
    // pasted.
    EXPECT_EQ(view.model().verification, typed);  // the field keeps what was typed
    EXPECT_EQ(server.requestsTo(kVerify).back().path, "/auth-service/registration/verify/" + code);
  }
}

// The server's own check, 201 and 204 are successes and close the dialog. 404 and 500 keep it open
// with the error line and the code.
TEST_F(VerificationViewTest, EveryAnswerFrom200To299IsASuccess) {
  struct Case {
    std::optional<Override> answer;  // none: the server checks the code
    bool success;
  } cases[] = {{std::nullopt, true},
               {Override::withStatus(201, "created"), true},
               {Override::withStatus(204), true},
               {Override::withStatus(404, "{}"), false},
               {Override::withStatus(500, "{}"), false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string email = "user" + std::to_string(++n) + "@example.test";
    const std::string code = registered(email);
    server.clearOverrides();
    if (c.answer) server.setOverride(kVerify, *c.answer);
    LogCapture log;
    freshDelegate();
    verifiedRegistrations = 0;
    app::VerificationView view(email, context());
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    view.verifyAction();  // empty first: the line shows
    view.setVerification(code);
    view.verifyAction();
    if (c.success) {
      ASSERT_TRUE(waitFor([&] { return verifiedRegistrations == 1; }));
      EXPECT_FALSE(view.model().showErrorMessage);
      EXPECT_EQ(closed.count(), 1);
      EXPECT_EQ(delegate->count("Verification success"), 1u);
    } else {
      // A failure closes nothing, so the wait is for its log line.
      ASSERT_TRUE(waitFor([&] { return log.count("Verification request failed"); }));
      EXPECT_TRUE(view.model().showErrorMessage);
      EXPECT_EQ(closed.count(), 0);
      EXPECT_EQ(view.model().verification, code);
      EXPECT_EQ(verifiedRegistrations, 0);
    }
    EXPECT_TRUE(server.requestsTo(kLogin).empty()) << "the application delegate logs in";
  }
}

// A verification the server accepts asks the application delegate for the login, which its road
// sends and retries; without the secret at hand none is asked for, and the user hears why.
TEST_F(VerificationViewTest, TheLoginAfterAVerificationIsTheApplicationDelegates) {
  // Runs once with the device secret present and once without it.
  for (const bool hasSecret : {true, false}) {
    SCOPED_TRACE(hasSecret ? "secret at hand" : "no secret");
    const std::string email = std::string(hasSecret ? "with" : "without") + "@example.test";
    const std::string code = registered(email);
    server.clearRequests();
    if (!hasSecret) state.secret.reset();
    state.loggedIn = true;  // as before the verification; without a secret it stays so
    verifiedRegistrations = 0;
    LogCapture log;
    freshDelegate();
    app::VerificationView view(email, context());
    QSignalSpy closed(&view, &app::DialogModel::closeRequested);
    view.setVerification(code);
    // Calls verify() directly rather than through the action.
    view.verify();
    // The dialog closes in both cases once the server accepts the code.
    ASSERT_TRUE(waitFor([&] { return closed.count() == 1; }));
    settle();
    // Only a present secret asks the delegate for the login, and the view itself sends no login.
    // The recording delegate gets no menu states, because the login is the application delegate's.
    EXPECT_EQ(verifiedRegistrations, hasSecret ? 1 : 0);
    EXPECT_TRUE(server.requestsTo(kLogin).empty());
    EXPECT_TRUE(delegate->menuStates.empty());
    if (!hasSecret) {
      EXPECT_TRUE(state.loggedIn);
      // Said, not skipped silently: the login waits for the keyring.
      EXPECT_TRUE(log.hasLine("VerificationView", "verify()",
                              "Verification succeeded, but the device secret is not at hand (the "
                              "keyring could not be read); logging in once it can be read"));
      EXPECT_EQ(delegate->count("Keyring not available"), 1u);
    }
    // The secret is put back so the next pass, and anything after the loop, starts with it.
    state.secret = kSecret;
  }
}

// Retry closes the dialog and asks the delegate for the registration once.
TEST_F(VerificationViewTest, RetryClosesAndOpensTheRegistration) {
  app::VerificationView view("user@example.test", context());
  QSignalSpy closed(&view, &app::DialogModel::closeRequested);
  view.retry();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(delegate->registerClicks, 1);
}

// --- Snooze, about, quit --------------------------------------------------------------------

class SmallDialogsTest : public DialogFixture {};

// Freezes the clock so snoozeUntil can be compared exactly.
TEST_F(SmallDialogsTest, SnoozeSlider) {
  const QDateTime now = QDateTime::currentDateTime();
  state.now = [now] { return now; };
  app::SnoozeView view(context());
  ASSERT_EQ(view.page(), app::SnoozeView::Page::awake);
  QSignalSpy closed(&view, &app::DialogModel::closeRequested);
  struct Case {
    double set, amount;
    bool enabled;
    std::string text;
  } cases[] = {{0, 0, false, "Snooze for 0 hours"},   {1, 1, true, "Snooze for 1 hours"},
               {24, 24, true, "Snooze for 24 hours"}, {30, 24, true, "Snooze for 24 hours"},
               {-2, 0, false, "Snooze for 0 hours"},  {2.4, 2, true, "Snooze for 2 hours"}};
  for (const auto& c : cases) {
    view.setAmount(c.set);
    EXPECT_EQ(view.amount(), c.amount) << c.set;
    EXPECT_EQ(view.snoozeEnabled(), c.enabled) << c.set;
    EXPECT_EQ(view.amountText(), c.text) << c.set;
  }
  view.setAmount(0);
  // At 0, Snooze neither sets a time nor closes the dialog. Only Cancel closes it here.
  view.snooze();  // disabled at 0
  EXPECT_FALSE(state.snoozeUntil);
  view.cancel();  // Return
  EXPECT_EQ(closed.count(), 1);
  EXPECT_FALSE(state.snoozeUntil);

  // Snoozing 24 hours sets now + 86400 s, closes the dialog and resets the slider to 0.
  view.setAmount(24);
  view.snooze();
  EXPECT_EQ(closed.count(), 2);
  EXPECT_EQ(view.amount(), 0);
  ASSERT_TRUE(state.snoozeUntil);
  EXPECT_EQ(*state.snoozeUntil, now.addSecs(24 * 3600));

  // A new view reads the stored snooze and opens on the snoozed page.
  app::SnoozeView next(context());
  ASSERT_EQ(next.page(), app::SnoozeView::Page::snoozed);
  EXPECT_EQ(next.snoozedText(), "Snoozed until " + state.snoozeUntilText());
  QSignalSpy nextClosed(&next, &app::DialogModel::closeRequested);
  // Cancelling clears the time, stops the timer and closes. A second cancel only closes, and a
  // view made afterwards opens awake.
  next.cancelSnooze();
  EXPECT_FALSE(state.snoozeUntil);
  EXPECT_FALSE(state.snoozeTimer->isActive());
  next.cancelSnooze();  // after the snooze ended: only closes
  EXPECT_EQ(nextClosed.count(), 2);
  EXPECT_EQ(app::SnoozeView(context()).page(), app::SnoozeView::Page::awake);
}

TEST_F(SmallDialogsTest, AboutShowsTheDeviceUserOfAValidLogin) {
  using namespace std::chrono;
  // Whole seconds, like the token's expiry time.
  const auto now = time_point_cast<seconds>(system_clock::now());
  struct Case {
    std::optional<JsonWebToken::Time> expiry;
    std::optional<std::string> user;
    std::string shown;
  } cases[] = {{std::nullopt, std::nullopt, "Not Logged In Yet"},
               {std::nullopt, "alice", "Not Logged In Yet"},
               {now + hours(1), "alice", "alice"},
               {now + hours(1), std::nullopt, "Not Logged In Yet"},
               {now - seconds(5), "alice", "Not Logged In Yet"}};
  for (const auto& c : cases) {
    jwt.accessTokenExpTime = c.expiry;
    jwt.deviceUser = c.user;
    // The given date ends the notice's year range, as the check for "2019-2031" shows.
    app::AboutView view(context(), QDate(2031, 5, 1));
    EXPECT_EQ(view.deviceUser(), c.shown);
  }
  app::AboutView view(context(), QDate(2031, 5, 1));
  EXPECT_EQ(view.version(), "2.4");
  EXPECT_EQ(view.build(), "2.4-57");  // whole, both sides of the "-"
  EXPECT_NE(view.notice().find("2019-2031"), std::string::npos);
  EXPECT_NE(view.notice().find("Kestro"), std::string::npos);
  // A view reads the device user when it is made, so a later login does not change it.
  jwt.deviceUser = "bob";  // a later login leaves a made view as it was
  jwt.accessTokenExpTime = now + hours(1);
  EXPECT_EQ(view.deviceUser(), "Not Logged In Yet");

  // With an empty bundle, both the version and the build read "Unknown".
  bundle = Bundle({});
  app::AboutView bare(context());
  EXPECT_EQ(bare.version(), "Unknown");
  EXPECT_EQ(bare.build(), "Unknown");
}

TEST_F(SmallDialogsTest, QuitWarnsAndEndsOnlyOnYes) {
  // Checks the warning's exact size, and then its shape line by line.
  const std::string& text = app::QuitView::warningMsg;
  EXPECT_EQ(text.size(), 405u);
  std::vector<std::string> lines;
  // Splits on '\n'. For the last line, find returns npos and substr takes the rest, so 11 breaks
  // give the 12 lines checked.
  for (std::size_t start = 0;;) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 12u);
  for (std::size_t i : {2, 5, 9, 10}) EXPECT_TRUE(lines[i].empty()) << i;
  EXPECT_EQ(lines[11], "Are you sure you want to close Kestro?");

  app::QuitView view(context());
  QSignalSpy closed(&view, &app::DialogModel::closeRequested);
  // No only closes. Yes ends the program once through the context's terminate.
  view.no();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(terminations, 0);
  view.yes();
  EXPECT_EQ(terminations, 1);
}

// --- Openers --------------------------------------------------------------------------------

class OpenersTest : public DialogFixture {
protected:
  // didClickVerify and terminate are cleared so opening and quitting go through the application
  // delegate, whose hook counts terminations. The shared AppState is used because that is the
  // state the openers read.
  void SetUp() override {
    DialogFixture::SetUp();
    auto c = context();
    c.didClickVerify = nullptr;  // through the opener that set appDelegate
    c.terminate = nullptr;
    c.appState = &AppState::shared();
    models = std::make_unique<app::DialogModels>(c);
    app::AppDelegate::Hooks hooks;
    hooks.dialogs = models.get();
    hooks.terminate = [this] { ++terminations; };
    delegateUnderTest = std::make_unique<app::AppDelegate>(hooks);
    AppState::shared().deviceId = Uuid::parse(kDeviceId);
  }
  // Clears the shared address, because AppState::shared outlives each test.
  void TearDown() override {
    AppState::shared().email.clear();
    DialogFixture::TearDown();
  }
  std::unique_ptr<app::DialogModels> models;
  std::unique_ptr<app::AppDelegate> delegateUnderTest;
};

// A second click keeps the same view and the typed host. Each click writes two lines of the
// delegate's line trace and one "Settings option selected" line, and the props line shows the
// empty stored values.
TEST_F(OpenersTest, SettingsTwiceLogsTwiceAndKeepsTheDialog) {
  LogCapture log;
  delegateUnderTest->didClickSettings();
  app::SettingsView* first = models->settings();
  ASSERT_TRUE(first);
  first->setHost("typed.example.test");
  delegateUnderTest->didClickSettings();
  EXPECT_EQ(models->settings(), first);
  EXPECT_EQ(first->host(), "typed.example.test");
  EXPECT_EQ(log.count("AppDelegate - didClickSettings() - line"), 4u);
  EXPECT_EQ(log.count("Settings option selected"), 2u);
  EXPECT_TRUE(log.hasLine("AppDelegate", "didClickSettings()", "Props loaded: (\"\", 0, false)"));
}

// A saved host whose configuration cannot be fetched is retried with the start-up steps.
TEST_F(OpenersTest, AFailedFetchOfASavedHostIsRetried) {
  // The configuration fetch answers 503, so the saved host's fetch fails.
  server.setOverride(kTessil, Override::withStatus(503, "down"));
  delegateUnderTest->didClickSettings();
  app::SettingsView* view = models->settings();
  ASSERT_TRUE(view);
  view->setHost(server.baseUrl());
  view->saveAction();
  // After the failure, the delegate wants the configuration again with a pause above zero, and the
  // user gets the connection notice once.
  ASSERT_TRUE(waitFor([&] { return delegateUnderTest->configurationWanted(); }));
  EXPECT_GT(delegateUnderTest->retryPause(), std::chrono::milliseconds(0));
  EXPECT_EQ(delegate->count("Host connection error"), 1u);
}

// A wrong code shows the error. Clicking Verify again with a new address reuses the view, takes
// that address, and clears the code and the error.
TEST_F(OpenersTest, VerificationStartsOverWithTheCurrentAddress) {
  LogCapture log;
  AppState::shared().email = "typo@example.tset";
  delegateUnderTest->didClickVerify();
  app::VerificationView* view = models->verification();
  ASSERT_TRUE(view);
  view->setVerification("123456");
  view->verifyAction();
  ASSERT_TRUE(waitFor([&] { return view->model().showErrorMessage; }));

  AppState::shared().email = "user@example.test";
  delegateUnderTest->didClickVerify();
  EXPECT_EQ(models->verification(), view);
  EXPECT_EQ(view->email(), "user@example.test");
  EXPECT_EQ(view->model().verification, "");
  EXPECT_FALSE(view->model().showErrorMessage);
  EXPECT_EQ(log.count("Verify button pressed"), 2u);
}

// A second opening keeps the address the user typed and ignores the changed state. Send opens the
// verification with that address and sends one registration.
TEST_F(OpenersTest, RegistrationKeepsItsAddressAndSendOpensTheVerification) {
  AppState::shared().email = "first@example.test";
  delegateUnderTest->didClickRegister();
  app::RegistrationView* view = models->registration();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->email(), "first@example.test");
  view->setEmail("typed@example.test");
  AppState::shared().email = "other@example.test";
  delegateUnderTest->didClickRegister();
  EXPECT_EQ(view->email(), "typed@example.test");
  view->send();
  ASSERT_TRUE(models->verification());
  EXPECT_EQ(models->verification()->email(), "typed@example.test");
  ASSERT_TRUE(waitForRequests(server, kRegister, 1));
}

// Snooze makes a new view on each opening, so the QPointer to the first goes null. About keeps its
// view, and Quit's Yes ends through the hook.
TEST_F(OpenersTest, SnoozeIsNewOnEveryOpeningAndQuitEndsThroughTheHook) {
  delegateUnderTest->didClickSnooze();
  ASSERT_TRUE(models->snooze());
  QPointer<app::SnoozeView> first = models->snooze();
  first->setAmount(3);
  delegateUnderTest->didClickSnooze();
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(models->snooze()->amount(), 0);

  delegateUnderTest->didClickAbout();
  app::AboutView* about = models->about();
  delegateUnderTest->didClickAbout();
  EXPECT_EQ(models->about(), about);

  delegateUnderTest->didClickQuit();
  models->quit()->yes();
  EXPECT_EQ(terminations, 1);
}
