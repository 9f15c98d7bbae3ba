#pragma once

#include <cstdint>
#include <string>

#include "app/DialogModel.h"
#include "netdisco/NetworkUtils.h"

namespace kestro {
struct AuthResultTO;
}

namespace kestro::app {

// The settings dialog: server host, LLDP waiting time and debug logging. Save stores them; a new
// host (or one whose configuration this run has not read, or that this run is not logged in to)
// goes to the application delegate, which fetches the server configuration and logs the device
// in there. A host that can make no request is told, and nothing of that Save is stored. Save is
// refused while the settings file is there but cannot be read, and for a host that holds more
// than the server's address (a path, a query, a fragment, a user name): nothing of it is stored,
// kept or fetched, the dialog stays open and its message line says why.
class SettingsView : public DialogModel {
  Q_OBJECT
public:
  static constexpr std::int64_t minLldpTimeout = kShortestLldpWait;
  static constexpr std::int64_t maxLldpTimeout = kLongestLldpWait;

  SettingsView(std::string host, std::int64_t lldpTimeout, bool logsEnabled, bool showLldp,
               DialogContext context, QObject* parent = nullptr);

  const std::string& host() const { return host_; }
  std::int64_t lldpTimeout() const { return lldpTimeout_; }
  bool logsEnabled() const { return logsEnabled_; }
  // Whether the waiting time is offered; fixed when the dialog is made.
  bool showLldp() const { return showLldp_; }
  // Why the last Save was refused, naming the settings file or what the host holds as they are
  // (the view shows them harmlessly); empty after a Save that went through and after Cancel.
  const std::string& message() const { return message_; }

  void setHost(std::string host);
  void setLldpTimeout(std::int64_t minutes);  // kept within the offered range
  void setLogsEnabled(bool on);

  // The buttons. Both close the dialog, except a refused Save; Cancel puts the stored minutes and
  // switch back.
  void cancel();
  void saveAction();
  void save();

private:
  // Refuses the Save while the settings file cannot be read or the host is more than a server
  // address, and sets the message either way.
  bool refused();

  std::string host_;
  std::int64_t lldpTimeout_;
  bool logsEnabled_;
  bool showLldp_;
  std::string message_;
};

}  // namespace kestro::app
