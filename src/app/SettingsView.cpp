#include "app/SettingsView.h"

#include <algorithm>

#include "logging/KestroLogger.h"
#include "netdisco/NetworkUtils.h"
#include "records/Defaults.h"
#include "records/HttpsUrl.h"
#include "records/StringHelpers.h"
#include "server/AppDelegate.h"
#include "server/AppState.h"
#include "server/TessilInfo.h"

namespace kestro::app {

SettingsView::SettingsView(std::string host, std::int64_t lldpTimeout, bool logsEnabled,
                           bool showLldp, DialogContext context, QObject* parent)
    : DialogModel(std::move(context), parent),
      host_(std::move(host)),
      lldpTimeout_(std::clamp(lldpTimeout, minLldpTimeout, maxLldpTimeout)),
      logsEnabled_(logsEnabled),
      showLldp_(showLldp) {}

void SettingsView::setHost(std::string host) {
  if (host == host_) return;
  host_ = std::move(host);
  emit changed();
}

void SettingsView::setLldpTimeout(std::int64_t minutes) {
  minutes = std::clamp(minutes, minLldpTimeout, maxLldpTimeout);
  if (minutes == lldpTimeout_) return;
  lldpTimeout_ = minutes;
  emit changed();
}

void SettingsView::setLogsEnabled(bool on) {
  if (on == logsEnabled_) return;
  logsEnabled_ = on;
  emit changed();
}

void SettingsView::cancel() {
  emit closeRequested();
  // The typed host stays in the field; only the stored minutes and switch come back.
  logsEnabled_ = context_.defaults->boolean("logsEnabled");
  lldpTimeout_ = lldpWaitMinutes(*context_.defaults);
  message_.clear();
  emit changed();
}

void SettingsView::saveAction() {
  if (refused()) return;
  emit closeRequested();
  save();
}

bool SettingsView::refused() {
  const Defaults& settings = *context_.defaults;
  const std::string host = normalizedServerUrl(host_);
  std::string message;
  bool refuse = true;
  const auto why =
      context_.settingsUnreadable ? context_.settingsUnreadable() : settings.unreadable();
  if (why) {
    // The host and device id stored there win once it reads, and a write would be refused: a
    // host kept from this Save would leave the client at odds with its own file.
    KLOG_WARN("save()", "Settings not saved: the settings file " + settings.path() +
                            " cannot be read: " + *why);
    message = "Not saved: Kestro cannot read its settings file " + settings.path() + " (" + *why +
              "). Settings can be saved once it can be read.";
  } else if (const auto beyond = beyondServerAddress(host);
             beyond && !TessilInfo::unusableHost(host)) {
    // The configuration is read at <host>/tessil.info: a path, a query or a fragment would end up
    // in front of it. The typed host stays in the field, to be mended.
    KLOG_WARN("save()", "Host not saved: it has " + *beyond);
    message = "Not saved: this host has " + *beyond +
              ". Type the server's address alone, such as https://e911.example.com:8443.";
  } else {
    refuse = false;
  }
  if (message != message_) {
    message_ = std::move(message);
    emit changed();
  }
  return refuse;
}

void SettingsView::save() {
  if (refused()) return;
  const std::string h = normalizedServerUrl(host_);
  Defaults& settings = *context_.defaults;
  const std::optional<std::string> stored =
      context_.storedHost ? context_.storedHost() : settings.string("api");
  // Input that makes no request is not stored, so that no later start-up stumbles on it, and
  // neither is the rest of this Save; the dialog shows the stored values again.
  if (auto why = TessilInfo::unusableHost(h)) {
    KLOG_WARN("save()", "Host not saved: " + *why);
    host_ = stored.value_or(std::string());
    logsEnabled_ = settings.boolean("logsEnabled");
    lldpTimeout_ = lldpWaitMinutes(settings);
    emit changed();
    context_.delegate().notifyHostConnectionError();
    return;
  }
  if (showLldp_) {
    KLOG_INFO("save()", std::string("LLDP Timeout is active"));
    settings.setInteger("lldpTimeput", lldpTimeout_);
  }
  settings.setBool("logsEnabled", logsEnabled_);
  KestroLogger::shared().setEnabled(logsEnabled_);

  const auto same = [&h](const std::optional<std::string>& other) {
    return other && equalsIgnoreCase(std::string_view(*other), std::string_view(h));
  };
  // A host whose configuration could not be read in this run is fetched again, else a failed
  // fetch would leave the clients on the earlier server until the next launch; so is one that
  // this run could not log in to.
  if (same(stored) && same(context_.tessilInfo->loadedHost) && context_.appState->loggedIn) {
    KLOG_VERBOSE("save()", std::string("Host did not change, skipping saving it"));
    return;
  }
  if (!settings.setString("api", h) && context_.settingNotSaved) {
    context_.settingNotSaved("api", h);
  }
  if (context_.hostSaved) context_.hostSaved(h);
}

}  // namespace kestro::app
