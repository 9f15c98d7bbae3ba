#pragma once

#include <QString>
#include <QStringList>

#include "app/Platform.h"

namespace kestro::app {

// Starting at login through an XDG autostart entry: <app id>.desktop in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when that is unset or relative). The client
// counts as starting at login when that file is there and neither hidden nor disabled, or, without
// it, when a system-wide entry of the same name in $XDG_CONFIG_DIRS/autostart is (a user's file
// overrides the system's, as desktops read them).
class AutostartEntry final : public LoginItemSwitch {
public:
  // `executable`: the program the entry starts (the installed client).
  explicit AutostartEntry(QString executable);

  bool isEnabled() const override;
  // The user's entry is there with Hidden=true or X-GNOME-Autostart-enabled=false.
  bool isDisabledByUser() const override;
  // Writes the user's entry whole or not at all, replacing whatever entry is there (a hidden or
  // disabled one too) but nothing that is no file (a FIFO, a folder); false, with a warning
  // logged, when it could not be written. No entry is read blocking: one that is no regular file
  // counts as not there, with a warning.
  bool enable() override;

  // <config folder>/autostart/<app id>.desktop, the config folder as the settings store has it
  static QString userEntryPath();
  // The same file name in each of $XDG_CONFIG_DIRS/autostart, most important first.
  static QStringList systemEntryPaths();
  // The entry's text for `executable`.
  static QString entryText(const QString& executable);

private:
  QString executable_;
};

}  // namespace kestro::app
