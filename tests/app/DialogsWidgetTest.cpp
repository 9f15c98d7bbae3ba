/*
 * Widget tests for the dialog windows that app::DialogWindows builds over DialogFixture's context.
 * Each test opens a dialog kind through open(), drives its Qt widgets with QTest, and checks
 * visibility, default buttons, layout geometry, plain-text labels, and what reached the reference
 * server or the fixture's counters. The QApplication style, palette and font are global, so tests
 * that change them set them back at the end. Tests that need a different context (unreadable
 * defaults, a larger font, another user name) replace windows with a new DialogWindows. Many tests
 * save grabbed screenshots in a light and a dark palette into screenshotDir(), and a last test
 * drives ContentView against a recording notification center and an injected browser opener.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QTextDocument>
#include <QWindow>
#include <sstream>

#include "DialogTestSupport.h"
#include "WidgetTestSupport.h"
#include "app/QuitView.h"
#include "app/RegistrationView.h"
#include "app/SettingsView.h"
#include "app/SnoozeView.h"
#include "app/VerificationView.h"
#include "app/widgets/ContentView.h"
#include "app/widgets/DialogWidgets.h"
#include "app/widgets/DialogWindows.h"
#include "app/widgets/LogoView.h"

using namespace kestro;
using namespace kestro::test;
using app::DialogKind;

namespace {

// A tooltip's text as it is drawn: markup in it rendered.
QString shownToolTip(const QWidget* widget) {
  // Renders the tooltip the way the widget would. Text that Qt::mightBeRichText takes for markup
  // goes through setHtml, so its tags drop out; other text is kept as typed. toPlainText then
  // returns what the user reads.
  QTextDocument document;
  if (Qt::mightBeRichText(widget->toolTip())) {
    document.setHtml(widget->toolTip());
  } else {
    document.setPlainText(widget->toolTip());
  }
  return document.toPlainText();
}

// Returns the dialog content cast to T. It is null when the kind has no window yet or its content
// is of another type, so callers ASSERT the result before using it.
template <class T>
T* contentOf(app::DialogWindows& windows, DialogKind kind) {
  return windows.window(kind) ? qobject_cast<T*>(windows.window(kind)->content()) : nullptr;
}

}  // namespace

class DialogsWidgetTest : public DialogFixture {
protected:
  void SetUp() override {
    DialogFixture::SetUp();
    // The Fusion style with its own standard palette gives every run the same metrics and colours
    // whatever the desktop theme, which the geometry checks and screenshots rely on.
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(QApplication::style()->standardPalette());
    // Built after the style is set and from context(), so the dialogs' callbacks count into the
    // fixture's verifyClicks, verifiedRegistrations and terminations.
    windows = std::make_unique<app::DialogWindows>(context());
  }
  void TearDown() override {
    // Destroying the windows before the base TearDown means no dialog is alive while it drains
    // late answers and clears the connection cache.
    windows.reset();
    DialogFixture::TearDown();
  }
  // Every dialog gets the same values and only the email varies. Later tests expect the settings
  // host field to start with this host.
  void open(DialogKind kind, const std::string& email = "user@example.test") {
    app::DialogValues values;
    values.host = "https://e911.example.test";
    values.lldpTimeout = 2;
    values.showLldp = true;
    values.email = email;
    windows->open(kind, values);
  }
  std::unique_ptr<app::DialogWindows> windows;
};

// In each dialog the dismissing button is the default and the committing one is neither default
// nor autoDefault, so Return closes the dialog without committing anything, even from a filled
// field or the moved slider.
TEST_F(DialogsWidgetTest, ReturnActivatesTheDismissingButton) {
  // Each case holds the kind and the texts of its dismissing and committing buttons; About has no
  // committing button, marked by an empty string.
  struct Case {
    DialogKind kind;
    QString dismissing, committing;
  } cases[] = {{DialogKind::settings, "Cancel", "Save"},
               {DialogKind::registration, "Cancel", "Send"},
               {DialogKind::verification, "Retry", "Verify"},
               {DialogKind::snooze, "Cancel", "Snooze"},
               {DialogKind::about, "Close", ""},
               {DialogKind::quit, "No", "Yes"}};
  // All six dialogs are opened in turn in one fixture, each closed by Return before the next
  // opens; the checks after the loop cover their side effects together.
  for (const auto& c : cases) {
    SCOPED_TRACE(app::DialogWindows::title(c.kind).toStdString() + " " +
                 c.dismissing.toStdString());
    open(c.kind);
    app::DialogWindow* window = windows->window(c.kind);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->isVisible());
    // Buttons are found by their visible text, so a dialog without a button of that text fails the
    // ASSERT below.
    QPushButton* dismissing = nullptr;
    QPushButton* committing = nullptr;
    for (auto* button : window->findChildren<QPushButton*>()) {
      if (button->text() == c.dismissing) dismissing = button;
      if (button->text() == c.committing) committing = button;
    }
    ASSERT_TRUE(dismissing);
    EXPECT_TRUE(dismissing->isDefault());
    if (!c.committing.isEmpty()) {
      ASSERT_TRUE(committing);
      EXPECT_FALSE(committing->isDefault());
      EXPECT_FALSE(committing->autoDefault());
    }
    // Typed into the dialog's field, Return still takes the dismissing button.
    QWidget* target = window->focusWidget() ? window->focusWidget() : window;
    // A line edit, when present, gets a new address typed into it and becomes the key target, so
    // Return is pressed on a filled form rather than an empty one.
    if (auto* field = window->findChild<QLineEdit*>()) {
      QTest::keyClicks(field, "user2@example.test");
      target = field;
    }
    // For snooze the slider is moved and takes the key; state.snoozeUntil must still be unset
    // after Return.
    if (c.kind == DialogKind::snooze) {
      window->findChild<QSlider*>()->setValue(5);
      target = window->findChild<QSlider*>();
    }
    QTest::keyClick(target, Qt::Key_Return);
    EXPECT_FALSE(window->isVisible());
  }
  // A never-true predicate just runs the event loop for 200 ms, so any request a wrongly committed
  // dialog started has time to reach the server before the checks.
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  // Each check answers one dialog: Settings stored no api, Registration and Verification sent
  // nothing, Snooze set no time, Quit terminated nothing.
  EXPECT_FALSE(settings->string("api"));   // Settings: not saved
  EXPECT_TRUE(server.requests().empty());  // nothing registered or verified
  EXPECT_EQ(verifyClicks, 0);
  // Verification's dismissing button is Retry, and it is expected to count one register click on
  // the delegate; it is the only case that does.
  EXPECT_EQ(delegate->registerClicks, 1);  // Retry
  EXPECT_FALSE(state.snoozeUntil);
  EXPECT_EQ(terminations, 0);
}

// Reopening a dialog kind returns the same DialogWindow and the same content, while a closed
// window gives up its native handle.
TEST_F(DialogsWidgetTest, AReopenedDialogIsTheSameWindow) {
  open(DialogKind::settings);
  app::DialogWindow* window = windows->window(DialogKind::settings);
  auto* content = contentOf<app::SettingsDialog>(*windows, DialogKind::settings);
  ASSERT_TRUE(content);
  EXPECT_EQ(window->windowTitle(), "Settings");
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  // The settings content has a fixed size of 550 by 250.
  EXPECT_EQ(content->size(), QSize(550, 250));
  QTest::keyClicks(content->hostField, "typed");
  ASSERT_TRUE(window->windowHandle());
  window->close();
  EXPECT_FALSE(window->isVisible());
  // Closed, it holds no native window (nor its buffer); the widgets and what was typed stay.
  QCoreApplication::processEvents();
  // The handle is expected gone only after queued events have run, not right after close().
  EXPECT_FALSE(window->windowHandle());
  open(DialogKind::settings);
  EXPECT_EQ(windows->window(DialogKind::settings), window);
  EXPECT_EQ(window->content(), content);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowHandle());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  // The reopened field still holds the host from open() with "typed" after it: reopening does not
  // put the values back over what the user typed.
  EXPECT_EQ(content->hostField->text(), "https://e911.example.testtyped");
  // Closed and opened again at once: the window shown is kept.
  window->close();
  // Closed and reopened with no event processing in between, the queued release must not take the
  // handle from the window now shown.
  open(DialogKind::settings);
  QCoreApplication::processEvents();
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->windowHandle());

  // The snooze dialog keeps its window and gets new content.
  open(DialogKind::snooze);
  app::DialogWindow* snooze = windows->window(DialogKind::snooze);
  // A QPointer turns null when its object is deleted, which shows that the second open replaced
  // the snooze content.
  QPointer<QWidget> first = snooze->content();
  open(DialogKind::snooze);
  EXPECT_EQ(windows->window(DialogKind::snooze), snooze);
  EXPECT_TRUE(first.isNull());
  EXPECT_TRUE(snooze->content());

  // A late answer closes the verification window, never the one the user is typing in.
  open(DialogKind::verification);
  open(DialogKind::registration);
  // Emitted as a late verification answer would emit it: only the verification window hides, and
  // the registration window just opened stays.
  emit windows->verification()->closeRequested();
  EXPECT_FALSE(windows->window(DialogKind::verification)->isVisible());
  EXPECT_TRUE(windows->window(DialogKind::registration)->isVisible());
}

// The end of a session closes the windows of its registration and verification, with the code
// typed there; the other dialogs stay, and a reopened verification starts empty.
TEST_F(DialogsWidgetTest, TheEarlierSessionsWindowsCloseWithIt) {
  open(DialogKind::settings);
  open(DialogKind::registration);
  open(DialogKind::verification);
  auto* verification = contentOf<app::VerificationDialog>(*windows, DialogKind::verification);
  ASSERT_TRUE(verification);
  QTest::keyClicks(verification->codeField, "123456");
  // closeSessionDialogs hides registration and verification and clears the typed code. Settings is
  // not part of the session and stays visible.
  windows->closeSessionDialogs();
  EXPECT_FALSE(windows->window(DialogKind::registration)->isVisible());
  EXPECT_FALSE(windows->window(DialogKind::verification)->isVisible());
  EXPECT_TRUE(windows->window(DialogKind::settings)->isVisible());
  EXPECT_EQ(verification->codeField->text(), "");
  open(DialogKind::verification);
  EXPECT_TRUE(windows->window(DialogKind::verification)->isVisible());
  // The same content pointer is read after reopening, so the code is cleared at close time and not
  // refilled on open.
  EXPECT_EQ(verification->codeField->text(), "");
}

// An address of only spaces is refused in the dialog, with no request sent.
TEST_F(DialogsWidgetTest, SendWithABlankAddressSaysWhyInTheDialog) {
  open(DialogKind::registration, "  ");
  auto* content = contentOf<app::RegistrationDialog>(*windows, DialogKind::registration);
  ASSERT_TRUE(content);
  EXPECT_FALSE(content->errorLine->isVisible());
  QTest::mouseClick(content->sendButton, Qt::LeftButton);
  EXPECT_TRUE(windows->window(DialogKind::registration)->isVisible());
  EXPECT_TRUE(content->errorLine->isVisible());
  // The error text must match the RegistrationView constant exactly.
  EXPECT_EQ(content->errorLine->text(), app::RegistrationView::emailMissing);
  // Inside the fixed content, clear of the field and the buttons.
  QApplication::processEvents();
  // Events are processed first so the layout places the error line before its geometry is read. It
  // must sit between the email field and the Send button.
  EXPECT_GT(content->errorLine->geometry().top(), content->emailField->geometry().bottom());
  EXPECT_LT(content->errorLine->geometry().bottom(), content->sendButton->geometry().top());
  EXPECT_TRUE(windows->window(DialogKind::registration)
                  ->grab()
                  .save(screenshotDir() + "/deviceregistration-error.png"));
  // After the 200 ms drain the server has seen no request: the blank address never left the
  // dialog.
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(server.requests().empty());
}

// A Save refused while the settings file cannot be read keeps the dialog open; the red line under
// the switch says why, as plain text, with a path too long for one line wrapped inside the dialog.
TEST_F(DialogsWidgetTest, ARefusedSaveSaysWhyInTheDialog) {
  // The folder name is long (one segment alone is 60 x's) and holds markup characters, so the
  // message must wrap and must show the tags as text.
  const QString folder = dir.filePath("a-folder-with-a-rather-long-name/<b>and-markup</b>/" +
                                      QString(3, 'x').repeated(20) + "/kestro");
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString file = folder + "/kestro.ini";
  // mkfifo makes kestro.ini a named pipe instead of a regular file, which the Defaults refuses;
  // the message names the FIFO.
  ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
  Defaults unreadable(file.toStdString());
  auto c = context();
  c.defaults = &unreadable;
  // Replaces the windows with ones whose context points at the unreadable Defaults; the earlier
  // windows are destroyed.
  windows = std::make_unique<app::DialogWindows>(c);
  // From here on dir names the screenshot folder, hiding the fixture's temporary directory.
  const QString dir = screenshotDir();
  // The same settings window is reopened under each palette; Cancel at the end of each pass hides
  // the message again.
  for (const auto& [name, palette] : {std::pair{"light", QApplication::style()->standardPalette()},
                                      std::pair{"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    open(DialogKind::settings);
    auto* content = contentOf<app::SettingsDialog>(*windows, DialogKind::settings);
    ASSERT_TRUE(content);
    EXPECT_FALSE(content->messageLine->isVisible());
    QTest::mouseClick(content->saveButton, Qt::LeftButton);
    QApplication::processEvents();
    app::DialogWindow* window = windows->window(DialogKind::settings);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(content->messageLine->isVisible());
    EXPECT_EQ(content->messageLine->textFormat(), Qt::PlainText);
    // Zero-width spaces (U+200B) in the line are stripped, so the rest must equal the model's
    // message exactly.
    const QString shown = content->messageLine->text().remove(QChar(0x200b));
    EXPECT_EQ(shown, QString::fromStdString(windows->settings()->message()));
    EXPECT_TRUE(shown.contains(file + " (it is a FIFO, not a regular file)"))
        << shown.toStdString();
    // Wrapped inside the dialog's width, whole, and clear of the buttons.
    EXPECT_EQ(content->width(), app::SettingsDialog::contentSize.width());
    EXPECT_TRUE(content->rect().contains(content->messageLine->geometry()));
    // A height at least the one heightForWidth asks at this width means every wrapped line of the
    // message has room.
    EXPECT_GE(content->messageLine->height(),
              content->messageLine->heightForWidth(content->messageLine->width()));
    EXPECT_LT(content->messageLine->geometry().bottom(), content->saveButton->geometry().top());
    const QString path = dir + "/settings-refused-" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    QTest::mouseClick(content->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(content->messageLine->isVisible());
  }
  // The palette is global to the application, so it is set back for the tests that follow.
  QApplication::setPalette(QApplication::style()->standardPalette());
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(server.requests().empty());
}

// The path in the red line shows as it is, a backslash single; a control character in it shows as
// its code point, so that the line neither breaks nor turns where the path does not.
TEST_F(DialogsWidgetTest, TheRedLineShowsAPathAsItIs) {
  // Each pair holds a folder name as created and as it must appear in the message. The backslash
  // stays single, and control or direction characters show as their code point in angle brackets.
  const std::pair<QString, QString> cases[] = {
      {"back\\slash", "back\\slash"},
      {"line\nbreak", "line<U+000A>break"},
      {"tab\tand\u2028separator", "tab<U+0009>and<U+2028>separator"},
      {"\u202Etxt.exe", "<U+202E>txt.exe"},
  };
  int row = 0;
  for (const auto& [name, shownName] : cases) {
    SCOPED_TRACE(shownName.toStdString());
    const QString folder = dir.filePath(name);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/kestro.ini").constData(), 0600), 0);
    Defaults unreadable((folder + "/kestro.ini").toStdString());
    auto c = context();
    c.defaults = &unreadable;
    // Each case gets its own DialogWindows over its own unreadable Defaults.
    windows = std::make_unique<app::DialogWindows>(c);
    open(DialogKind::settings);
    auto* content = contentOf<app::SettingsDialog>(*windows, DialogKind::settings);
    ASSERT_TRUE(content);
    QTest::mouseClick(content->saveButton, Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(content->messageLine->isVisible());
    const QString shown = content->messageLine->text().remove(QChar(0x200b));
    EXPECT_TRUE(shown.contains(dir.path() + "/" + shownName + "/kestro.ini (it is a FIFO"))
        << shown.toStdString();
    // No character left in the line is a control character, a line separator (U+2028) or a
    // right-to-left override (U+202E).
    for (const QChar ch : shown) {
      EXPECT_NE(ch.category(), QChar::Other_Control) << shown.toStdString();
      EXPECT_FALSE(ch == QChar(0x2028) || ch == QChar(0x202e)) << shown.toStdString();
    }
    EXPECT_TRUE(content->rect().contains(content->messageLine->geometry()));
    EXPECT_GE(content->messageLine->height(),
              content->messageLine->heightForWidth(content->messageLine->width()));
    EXPECT_LT(content->messageLine->geometry().bottom(), content->saveButton->geometry().top());
    // row numbers the screenshots, one per case.
    const QString path =
        screenshotDir() + "/settings-refused-path-" + QString::number(row++) + ".png";
    EXPECT_TRUE(windows->window(DialogKind::settings)->grab().save(path)) << path.toStdString();
  }
}

// A host with more than the server's address (here a path and a query) keeps the dialog open with
// the red line saying what it has; the typed host stays in its field and nothing is stored.
TEST_F(DialogsWidgetTest, AHostWithAPathIsRefusedInTheDialog) {
  // The reference server's own address with a path and a query added; only the address alone would
  // be accepted.
  const QString typed = QString::fromStdString(server.baseUrl()) + "/some/path?q=1";
  const QString dir = screenshotDir();
  for (const auto& [name, palette] : {std::pair{"light", QApplication::style()->standardPalette()},
                                      std::pair{"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    open(DialogKind::settings);
    auto* content = contentOf<app::SettingsDialog>(*windows, DialogKind::settings);
    ASSERT_TRUE(content);
    EXPECT_FALSE(content->messageLine->isVisible());
    // selectAll first, so the typed text replaces the host from open() rather than adding to it.
    content->hostField->selectAll();
    QTest::keyClicks(content->hostField, typed);
    QTest::mouseClick(content->saveButton, Qt::LeftButton);
    QApplication::processEvents();
    app::DialogWindow* window = windows->window(DialogKind::settings);
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(content->messageLine->isVisible());
    // The message names both extra parts as typed and gives an example of an accepted host.
    EXPECT_EQ(content->messageLine->text().remove(QChar(0x200b)),
              "Not saved: this host has a path (/some/path) and a query (?q=1). Type the "
              "server's address alone, such as https://e911.example.com:8443.");
    // A refused host stays in the field for the user to correct.
    EXPECT_EQ(content->hostField->text(), typed);
    EXPECT_TRUE(content->rect().contains(content->messageLine->geometry()));
    EXPECT_LT(content->messageLine->geometry().bottom(), content->saveButton->geometry().top());
    const QString path = dir + "/settings-host-refused-" + name + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    QTest::mouseClick(content->cancelButton, Qt::LeftButton);
    EXPECT_FALSE(content->messageLine->isVisible());
  }
  QApplication::setPalette(QApplication::style()->standardPalette());
  // The fixture's settings hold no api after both refusals.
  EXPECT_FALSE(settings->string("api"));
  waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DialogsWidgetTest, ScreenshotsInALightAndADarkPalette) {
  const QString dir = screenshotDir();
  const QPalette light = QApplication::style()->standardPalette();
  for (const auto& [name, palette] :
       {std::pair{"light", light}, std::pair{"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    const bool dark = std::string(name) == "dark";
    const char* const shade = name;  // clang 14 captures no structured binding
    // Processes events, then checks that any LogoView picks the dark image exactly when the
    // palette is dark, and saves the window as file-shade.png.
    auto shoot = [&](DialogKind kind, const QString& file) {
      app::DialogWindow* window = windows->window(kind);
      ASSERT_TRUE(window);
      QApplication::processEvents();
      if (auto* logo = window->findChild<app::LogoView*>()) {
        EXPECT_EQ(app::LogoView::isDark(logo->palette()), dark) << file.toStdString();
        EXPECT_EQ(logo->image().contains("dark"), dark) << file.toStdString();
      }
      const QString path = dir + "/" + file + "-" + shade + ".png";
      EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    };
    // With no snooze set, the first snooze screenshot shows the unsnoozed dialog.
    state.snoozeUntil.reset();
    for (DialogKind kind : {DialogKind::settings, DialogKind::registration, DialogKind::snooze,
                            DialogKind::about, DialogKind::quit}) {
      open(kind);
      // The file name is the title lowercased with spaces and '!' removed.
      shoot(kind, app::DialogWindows::title(kind).toLower().remove(' ').remove('!'));
    }
    open(DialogKind::verification);
    shoot(DialogKind::verification, "verification");
    // Verifying with an empty code shows the red line without any request, which the error
    // screenshot captures.
    windows->verification()->verifyAction();  // empty: the red line shows
    shoot(DialogKind::verification, "verification-error");
    // The snooze dialog gets new content on each open, so reopening after snoozeFor(3) shows the
    // snoozed state.
    state.snoozeFor(3);
    open(DialogKind::snooze);
    shoot(DialogKind::snooze, "snoozed");
    state.snoozeUntil.reset();
  }
  QApplication::setPalette(light);
}

// A desktop with a larger font gets larger dialogs, never cut text: every label and button lies
// inside its window and has the room its text needs.
TEST_F(DialogsWidgetTest, ALargerFontMakesTheDialogsLargerAndCutsNothing) {
  const QFont usual = QApplication::font();
  QFont larger = usual;
  // The point size grows by half, from 10 to 15 for example.
  larger.setPointSizeF(usual.pointSizeF() * 1.5);
  QApplication::setFont(larger);
  windows = std::make_unique<app::DialogWindows>(context());  // fonts are taken when made
  const QString dir = screenshotDir();
  for (DialogKind kind : {DialogKind::settings, DialogKind::registration, DialogKind::verification,
                          DialogKind::snooze, DialogKind::about, DialogKind::quit}) {
    const std::string title = app::DialogWindows::title(kind).toStdString();
    SCOPED_TRACE(title);
    open(kind);
    app::DialogWindow* window = windows->window(kind);
    ASSERT_TRUE(window);
    QApplication::processEvents();
    // Only visible labels and buttons are checked; hidden ones, such as an unused error line, take
    // no room.
    for (QWidget* item : window->findChildren<QWidget*>()) {
      if (!item->isVisible() || (!qobject_cast<QLabel*>(item) && !qobject_cast<QPushButton*>(item)))
        continue;
      // The item's rectangle is mapped into window coordinates, so nested layouts are checked
      // against the window itself.
      const QRect inWindow(item->mapTo(window, QPoint(0, 0)), item->size());
      EXPECT_TRUE(window->rect().contains(inWindow)) << item->objectName().toStdString();
      // Wrapping labels need the height heightForWidth gives at their current width; other items
      // need their minimum size hint height.
      const int needed = item->hasHeightForWidth() ? item->heightForWidth(item->width())
                                                   : item->minimumSizeHint().height();
      EXPECT_GE(item->width(), item->minimumSizeHint().width());
      EXPECT_GE(item->height(), needed)
          << (qobject_cast<QLabel*>(item) ? qobject_cast<QLabel*>(item)->text().toStdString()
                                          : qobject_cast<QPushButton*>(item)->text().toStdString());
    }
    const QString path = dir + "/larger-font-" +
                         app::DialogWindows::title(kind).toLower().remove(' ').remove('!') + ".png";
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
    // Each dialog is closed before the next kind opens.
    window->close();
  }
  // The application font is global, so it is set back for later tests.
  QApplication::setFont(usual);
}

// Text from the server, the settings or the user shows as typed: markup in it is never rendered.
TEST_F(DialogsWidgetTest, EveryLabelShowsPlainText) {
  // The same markup is fed in through every source the dialogs show: the token's user, the bundle
  // versions and the typed email.
  const std::string hostile = "<b>evil</b><a href=\"https://evil.example\">link</a>";
  // The token expiry is set one hour from now.
  jwt.accessTokenExpTime = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1));
  jwt.deviceUser = hostile;
  bundle = Bundle({{"CFBundleShortVersionString", "<i>2.4</i>"}, {"CFBundleVersion", "<u>57</u>"}});
  for (DialogKind kind : {DialogKind::settings, DialogKind::registration, DialogKind::verification,
                          DialogKind::snooze, DialogKind::about, DialogKind::quit}) {
    open(kind, hostile);
    app::DialogWindow* window = windows->window(kind);
    ASSERT_TRUE(window);
    // Every label in every dialog must use the PlainText format, so none renders markup whatever
    // its text.
    for (QLabel* label : window->findChildren<QLabel*>()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText)
          << app::DialogWindows::title(kind).toStdString() << ": " << label->text().toStdString();
    }
  }
  auto* about = contentOf<app::AboutDialog>(*windows, DialogKind::about);
  ASSERT_TRUE(about);
  QLabel* user = about->deviceUser;
  // Too long for the window, it is cut, and its tooltip shows it as typed too.
  QApplication::processEvents();
  // The user label may be cut to fit. If it has a tooltip, the rendered tooltip must equal the raw
  // string; otherwise the label text itself must.
  EXPECT_EQ(user->toolTip().isEmpty() ? user->text() : shownToolTip(user),
            QString::fromStdString(hostile));
  // Drawn as plain text the tags take their room; rendered they would not.
  EXPECT_GE(user->sizeHint().width(),
            user->fontMetrics().horizontalAdvance(QString::fromStdString(hostile)));
  const QString dir = screenshotDir();
  for (const auto& [name, palette] : {std::pair{"light", QApplication::style()->standardPalette()},
                                      std::pair{"dark", darkPalette()}}) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    const QString path = dir + "/about-hostile-" + name + ".png";
    EXPECT_TRUE(windows->window(DialogKind::about)->grab().save(path)) << path.toStdString();
  }
  QApplication::setPalette(QApplication::style()->standardPalette());
}

// A user name longer than the fixed About window is cut with an ellipsis, the whole name its
// tooltip; a name that fits shows whole.
TEST_F(DialogsWidgetTest, AboutCutsALongUserNameAndShowsItWholeAsTooltip) {
  jwt.accessTokenExpTime = std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::hours(1));
  // One name fits the fixed About window and one does not; cut records which is expected.
  const struct Case {
    const char* name;
    std::string user;
    bool cut;
  } cases[] = {{"short", "ann@example.test", false},
               {"long", "annemarie.constance.whitfield@research.example-university.test", true}};
  const QString dir = screenshotDir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jwt.deviceUser = c.user;
    windows = std::make_unique<app::DialogWindows>(context());  // the name is taken when made
    open(DialogKind::about);
    auto* content = contentOf<app::AboutDialog>(*windows, DialogKind::about);
    ASSERT_TRUE(content);
    QApplication::processEvents();
    QLabel* user = content->deviceUser;
    const QString whole = QString::fromStdString(c.user);
    // Inside the window, and what it shows fits in the label.
    EXPECT_TRUE(content->rect().contains(user->geometry()));
    // What the label shows fits in its contents rectangle, whether whole or cut.
    EXPECT_LE(user->fontMetrics().horizontalAdvance(user->text()), user->contentsRect().width());
    if (c.cut) {
      // A cut name ends with an ellipsis (U+2026), and the text before it is a prefix of the whole
      // name.
      EXPECT_TRUE(user->text().endsWith(QChar(0x2026))) << user->text().toStdString();
      EXPECT_TRUE(whole.startsWith(user->text().chopped(1))) << user->text().toStdString();
      EXPECT_EQ(shownToolTip(user), whole);
      for (const auto& [name, palette] :
           {std::pair{"light", QApplication::style()->standardPalette()},
            std::pair{"dark", darkPalette()}}) {
        QApplication::setPalette(palette);
        QApplication::processEvents();
        const QString path = dir + "/about-longname-" + name + ".png";
        EXPECT_TRUE(windows->window(DialogKind::about)->grab().save(path)) << path.toStdString();
      }
      QApplication::setPalette(QApplication::style()->standardPalette());
    } else {
      // A name that fits is shown whole with no tooltip.
      EXPECT_EQ(user->text(), whole);
      EXPECT_TRUE(user->toolTip().isEmpty());
    }
  }
}

TEST_F(DialogsWidgetTest, TheLogoFollowsThePalette) {
  app::LogoView logo;
  // The logo picks its image from the palette, and switches back and forth when the palette
  // changes.
  EXPECT_EQ(logo.image(), ":/images/kestro-logo.svg");
  logo.setPalette(darkPalette());
  EXPECT_EQ(logo.image(), ":/images/kestro-logo-dark.svg");
  logo.setPalette(QApplication::style()->standardPalette());
  EXPECT_EQ(logo.image(), ":/images/kestro-logo.svg");
}

namespace {
// Records each notice added and calls its completion at once with failure, which means success
// while it is empty. The authorization calls do nothing.
class RecordingNotifications : public app::NotificationCenter {
public:
  std::vector<app::NoticeRequest> added;
  std::optional<std::string> failure;
  void requestAuthorization(std::function<void(bool, std::optional<std::string>)>) override {}
  void getAuthorizationStatus(std::function<void(app::NotificationAuthorization)>) override {}
  void add(const app::NoticeRequest& request,
           std::function<void(std::optional<std::string>)> completed) override {
    added.push_back(request);
    completed(failure);
  }
};
}  // namespace

TEST(ContentViewWidgetTest, StatusBrowserAndSampleNotice) {
  RecordingNotifications notifications;
  std::ostringstream out;
  std::vector<QUrl> opened;
  bool browserOpens = false;
  // The injected opener records every URL it is asked to open and reports the current value of
  // browserOpens.
  app::ContentView view(&notifications, out, [&](const QUrl& url) {
    opened.push_back(url);
    return browserOpens;
  });
  // The status starts empty, with the build on the second line.
  EXPECT_TRUE(view.statusLabel->text().startsWith("Api Status: Empty\nBuild: "));
  view.apiButton->click();
  // Each click prints the in-progress status, the second one too, while a call is still running.
  view.apiButton->click();
  EXPECT_EQ(view.status(), "Api call in progress");
  EXPECT_EQ(out.str(), "Api call in progress\nApi call in progress\n");

  out.str("");
  view.browserButton->click();  // the browser refuses: nothing printed
  browserOpens = true;
  view.browserButton->click();
  EXPECT_EQ(out.str(), "default browser was successfully opened\n");
  // Both clicks asked for the browser, the refused one included.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(view.browserButton->text(), "Open DuckDuckGo");

  out.str("");
  // The first notice succeeds and prints nothing. The second, with failure set, prints the error
  // text.
  view.notificationButton->click();
  notifications.failure = "no server";
  view.notificationButton->click();
  ASSERT_EQ(notifications.added.size(), 2u);
  // Each notice gets its own identifier; the content checks read the first one.
  EXPECT_NE(notifications.added[0].identifier, notifications.added[1].identifier);
  EXPECT_EQ(notifications.added[0].title, "Location found");
  EXPECT_EQ(notifications.added[0].body.rfind("We found you at your current location of ", 0), 0u);
  EXPECT_FALSE(notifications.added[0].imagePath.empty());
  EXPECT_EQ(out.str(), "Failed to add a notification request: no server\n");

  // At second 59.250 the notice is due at the next full second.
  auto at = QDateTime(QDate(2030, 1, 1), QTime(12, 0, 59, 250));
  // The delay runs to the next full second: 1000 - 250 = 750 ms.
  EXPECT_EQ(app::ContentView::sampleRequest(at, {}).delay, std::chrono::milliseconds(750));
}
