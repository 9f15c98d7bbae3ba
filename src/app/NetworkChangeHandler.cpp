#define KESTRO_LOG_SOURCE "Kestro"

#include "app/NetworkChangeHandler.h"

#include <QPointer>
#include <QTimer>

#include "app/AppDelegate.h"
#include "logging/KestroLogger.h"
#include "netdisco/NetworkData.h"
#include "netdisco/NetworkStatusMonitor.h"
#include "netdisco/NetworkUtils.h"
#include "records/Defaults.h"
#include "records/OptionalForm.h"
#include "server/AppState.h"
#include "server/LocationConnection.h"

namespace kestro::app {

namespace {

// The handler is defined inside the application type's initialiser; its lines say so.
constexpr char kLabel[] = "init()";
constexpr char kWaitingTimer[] = "lldpWaitingTimer";

}  // namespace

NetworkChangeHandler::NetworkChangeHandler(AppDelegate& appDelegate, Options options)
    : NetworkChangeHandler(
          appDelegate, [&appDelegate] { appDelegate.serverPathAvailable(); }, appDelegate,
          std::move(options)) {}

NetworkChangeHandler::NetworkChangeHandler(kestro::AppDelegate& notices,
                                           std::function<void()> pathAvailable, QObject& context,
                                           Options options)
    : notices_(&notices),
      pathAvailable_(std::move(pathAvailable)),
      context_(&context),
      options_(std::move(options)) {
  if (!options_.lldpEnabled) options_.lldpEnabled = [] { return isLldpEnabled(); };
  if (!options_.lldpInterfaces) options_.lldpInterfaces = [] { return listLldpInterfaces(); };
}

void NetworkChangeHandler::operator()(NetworkStatusMonitor& monitor) {
  AppState& appState = AppState::shared();
  if (appState.sleeping) return;

  // The check reads the monitor, so it ends with it, and with the context.
  QTimer::singleShot(options_.connectionCheckDelay, &monitor.context(),
                     [&monitor, notices = notices_, context = QPointer<QObject>(context_)] {
                       if (context && !monitor.connected()) {
                         notices->notify("Connection issue", std::nullopt,
                                         "Unable to connect to network.", false);
                       }
                     });

  if (!monitor.connected()) {
    KLOG_INFO(kLabel, "Network connection lost");
    appState.offline = true;
    return;
  }
  appState.offline = false;
  if (pathAvailable_) pathAvailable_();

  NetworkData& netData = NetworkData::shared();
  if (!monitor.isEthernet()) {
    KLOG_VERBOSE(kLabel, "WiFi connection detected in " + optionalForm(netData.name()) + "...");
    netData.populate();
    return;
  }

  const std::int64_t minutes = lldpWaitMinutes();
  KLOG_VERBOSE(kLabel, "Ethernet connection detected in " + optionalForm(netData.name()) + "...");
  netData.populate();
  if (minutes > 0 && options_.lldpEnabled()) {
    searchLldp(monitor, minutes);
    return;
  }
  KLOG_INFO(kLabel, "LLDP disabled or permissions not set, skipping searching for LLDP frames");
  LocationConnection::shared().sendNetDiscoRequest();
}

void NetworkChangeHandler::searchLldp(NetworkStatusMonitor& monitor, std::int64_t minutes) {
  KLOG_INFO(kLabel, "LLDP timeout: " + std::to_string(minutes) + " minutes");
  const std::vector<std::string> names = monitor.availInterfaces();
  if (names.size() == 1) NetworkData::shared().setName(names.front());

  // An earlier run's timer would report this run's refreshed snapshot, which has no switch ids
  // yet, before this run's own wait is over; on a flapping link the reports would alternate
  // between the snapshot with and without them.
  for (QTimer* earlier :
       context_->findChildren<QTimer*>(kWaitingTimer, Qt::FindDirectChildrenOnly)) {
    earlier->stop();
    earlier->deleteLater();
  }

  // One timer per run: the first LLDP result of this run stops it, or it sends the report.
  auto* timer = new QTimer(context_);
  timer->setObjectName(kWaitingTimer);
  timer->setSingleShot(true);
  const std::chrono::milliseconds wait = options_.lldpMinute * minutes;
  timer->setInterval(wait);
  QObject::connect(timer, &QTimer::timeout, timer, [timer] {
    LocationConnection::shared().sendNetDiscoRequest();
    timer->deleteLater();
  });
  timer->start();

  const std::vector<std::string> links = options_.lldpInterfaces();
  KLOG_VERBOSE(kLabel, "Searching for LLDP on " + std::to_string(links.size()) + " of " +
                           std::to_string(names.size()) + " interfaces");
  if (links.empty()) return;

  QPointer<QTimer> waiting(timer);
  // The capture helper outlives this wait by a margin, so a frame within it is never lost.
  findLldpInAny(
      links, std::chrono::duration<double>(wait).count(),
      [waiting](const std::string& name, const std::string& chassis, const std::string& port) {
        NetworkData::shared().setLldp(name, chassis, port);
        LocationConnection::shared().sendNetDiscoRequest();
        if (waiting && waiting->isActive()) {
          waiting->stop();
          waiting->deleteLater();
        }
      });
}

std::size_t NetworkChangeHandler::waitingTimers() const {
  std::size_t n = 0;
  for (const QTimer* timer :
       context_->findChildren<QTimer*>(kWaitingTimer, Qt::FindDirectChildrenOnly)) {
    n += timer->isActive();
  }
  return n;
}

}  // namespace kestro::app
