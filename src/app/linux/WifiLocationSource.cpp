#include "app/linux/WifiLocationSource.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <sys/stat.h>

#include <QDateTime>
#include <QGeoPositionInfoSource>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "logging/KestroLogger.h"
#include "netdisco/NetworkData.h"
#include "netdisco/linux/Nl80211.h"
#include "netdisco/linux/Rtnetlink.h"
#include "records/OptionalForm.h"
#include "records/PrivateFiles.h"

namespace kestro::app {

namespace {

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<WifiSurroundings> readSystemSurroundings() {
  auto wifi = linuxnet::readWifiInterface();
  if (!wifi) return std::nullopt;
  WifiSurroundings s;
  if (wifi->bssid) s.bssid = lowerCase(*wifi->bssid);
  if (wifi->scan) {
    for (const auto& bss : *wifi->scan) s.inRange.insert(lowerCase(bss.bssid));
  }
  return s;
}

// Qt's geoclue2 source reads the position it kept last from this file as it is made, on the main
// thread, opening whatever is there: a FIFO would hold the client, SIGTERM included, until a writer
// comes, and a huge file would be read whole. Why it cannot be used, or nothing.
std::optional<std::string> unusablePositionFile() {
  constexpr off_t kMaxSize = 64 * 1024;  // the source keeps a coordinate and a time
  const std::string path = (QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                            QStringLiteral("/qtposition-geoclue2"))
                               .toStdString();
  struct stat info {};
  // Nothing there, or nothing Qt could open either.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    return path + " is " + fileKind(info.st_mode) + ", not a regular file";
  }
  if (info.st_size > kMaxSize) {
    return path + " is larger than " + std::to_string(kMaxSize) + " bytes";
  }
  return std::nullopt;
}

// Qt's default positioning source; none where Qt has the geoclue2 source (the one it prefers) and
// its position file cannot be used, told once on the console (the log is not set up yet).
QGeoPositionInfoSource* defaultPositionSource(QObject* parent) {
  if (QGeoPositionInfoSource::availableSources().contains(QStringLiteral("geoclue2"))) {
    if (auto why = unusablePositionFile()) {
      const std::string line = "Positioning not used: " + *why + ".\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      return nullptr;
    }
  }
  return QGeoPositionInfoSource::createDefaultSource(parent);
}

const char* kindText(WifiEvent::Kind kind) {
  switch (kind) {
    case WifiEvent::Kind::connect: return "connect";
    case WifiEvent::Kind::roam: return "roam";
    case WifiEvent::Kind::disconnect: return "disconnect";
    case WifiEvent::Kind::scanResults: return "scan results";
  }
  return "event";
}

// The text form of a position, for the log only.
QString describePosition(const QGeoPositionInfo& info) {
  const QGeoCoordinate c = info.coordinate();
  QString text = QString::asprintf("<%+.8f,%+.8f>", c.latitude(), c.longitude());
  if (info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)) {
    text += QString::asprintf(" +/- %.2fm", info.attribute(QGeoPositionInfo::HorizontalAccuracy));
  }
  return text + " @ " + info.timestamp().toUTC().toString(Qt::ISODate);
}

}  // namespace

std::optional<WifiEvent> parseWifiEvent(nl_msg* msg) {
  nlmsghdr* header = nlmsg_hdr(msg);
  if (!genlmsg_valid_hdr(header, 0)) return std::nullopt;
  auto* genl = static_cast<genlmsghdr*>(nlmsg_data(header));
  WifiEvent event;
  switch (genl->cmd) {
    case NL80211_CMD_CONNECT: event.kind = WifiEvent::Kind::connect; break;
    case NL80211_CMD_ROAM: event.kind = WifiEvent::Kind::roam; break;
    case NL80211_CMD_DISCONNECT: event.kind = WifiEvent::Kind::disconnect; break;
    case NL80211_CMD_NEW_SCAN_RESULTS: event.kind = WifiEvent::Kind::scanResults; break;
    default: return std::nullopt;
  }
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  if (genlmsg_parse(header, 0, tb, NL80211_ATTR_MAX, nullptr) < 0) return std::nullopt;
  if (tb[NL80211_ATTR_IFINDEX] && nla_len(tb[NL80211_ATTR_IFINDEX]) >= 4) {
    event.ifindex = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));
  }
  if (tb[NL80211_ATTR_MAC] && nla_len(tb[NL80211_ATTR_MAC]) >= 6) {
    event.bssid = linuxnet::formatLinkLayerAddress(
        static_cast<const unsigned char*>(nla_data(tb[NL80211_ATTR_MAC])), 6);
  }
  return event;
}

WifiLocationSource::WifiLocationSource(Options options, QObject* parent)
    : LocationSource(parent), options_(std::move(options)) {
  if (!options_.readSurroundings) options_.readSurroundings = readSystemSurroundings;
  if (!options_.refresh) {
    options_.refresh = [] { NetworkData::shared().populate(NetworkData::Refresh::locationUpdate); };
  }
  if (!options_.positionSource) options_.positionSource = defaultPositionSource;
  connect(&steady_, &QTimer::timeout, this, &WifiLocationSource::steadyUpdate);
}

WifiLocationSource::~WifiLocationSource() {
  delete notifier_;
  if (sock_) nl_socket_free(sock_);
}

void WifiLocationSource::requestAlwaysAuthorization() {
  // Nothing to ask: the Wi-Fi source always runs. Told from the event loop, like a location
  // manager tells its delegate.
  QTimer::singleShot(0, this, [this] { emit authorizationChanged(3); });
}

void WifiLocationSource::startUpdatingLocation() {
  if (started_) return;
  started_ = true;
  last_ = options_.readSurroundings();
  if (options_.followWifiEvents) openWifiEvents();

  position_ = options_.positionSource(this);
  if (position_) {
    connect(position_, &QGeoPositionInfoSource::positionUpdated, this,
            [this](const QGeoPositionInfo& info) {
              if (info.isValid()) emit locationUpdated(describePosition(info));
            });
    connect(position_, &QGeoPositionInfoSource::errorOccurred, this,
            [this](QGeoPositionInfoSource::Error error) {
              if (error == QGeoPositionInfoSource::AccessError) {
                KLOG_INFO("startUpdatingLocation()", "Positioning access denied");
                emit authorizationChanged(2);
              } else {
                KLOG_WARN("startUpdatingLocation()",
                          "Positioning failed with error " + std::to_string(error));
              }
            });
    position_->startUpdates();
  }
  QTimer::singleShot(options_.firstUpdate, this, &WifiLocationSource::steadyUpdate);
  steady_.start(options_.steadyUpdate);
}

void WifiLocationSource::openWifiEvents() {
  constexpr char label[] = "startUpdatingLocation()";
  nl_sock* sock = nl_socket_alloc();
  if (!sock) return;
  int mlme = -1;
  if (genl_connect(sock) == 0) mlme = genl_ctrl_resolve_grp(sock, "nl80211", "mlme");
  if (mlme < 0) {
    KLOG_INFO(label, "No Wi-Fi events on this computer, updates come from the timer");
    nl_socket_free(sock);
    return;
  }
  nl_socket_add_membership(sock, mlme);
  if (int scan = genl_ctrl_resolve_grp(sock, "nl80211", "scan"); scan >= 0) {
    nl_socket_add_membership(sock, scan);
  }
  nl_socket_disable_seq_check(sock);
  nl_socket_set_nonblocking(sock);
  sock_ = sock;
  notifier_ = new QSocketNotifier(nl_socket_get_fd(sock), QSocketNotifier::Read);
  connect(notifier_, &QSocketNotifier::activated, this, &WifiLocationSource::onWifiReadable);
}

void WifiLocationSource::onWifiReadable() {
  // One read per wake-up; the notifier fires again while data is left. A burst of events (a
  // scan's results) becomes one look at the surroundings.
  std::optional<WifiEvent> latest;
  nl_socket_modify_cb(
      sock_, NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* msg, void* arg) {
        if (auto event = parseWifiEvent(msg)) *static_cast<std::optional<WifiEvent>*>(arg) = event;
        return static_cast<int>(NL_OK);
      },
      &latest);
  int result = nl_recvmsgs_default(sock_);
  if (result < 0 && result != -NLE_AGAIN) {
    // Lost events (a full receive buffer): look at the surroundings anyway.
    KLOG_DEBUG("onWifiReadable()", std::string("Wi-Fi events: ") + nl_geterror(result));
    if (!latest) latest = WifiEvent{WifiEvent::Kind::scanResults, 0, std::nullopt};
  }
  if (latest) handleWifiEvent(*latest);
}

void WifiLocationSource::handleWifiEvent(const WifiEvent& event) {
  KLOG_DEBUG("handleWifiEvent(_:)", std::string("Wi-Fi ") + kindText(event.kind) +
                                        " on interface " + std::to_string(event.ifindex));
  auto now = options_.readSurroundings();
  if (now == last_) return;
  last_ = now;
  // The snapshot first: a roam changes no route, so nothing else would refresh it.
  options_.refresh();
  emit locationUpdated(describe(now));
}

void WifiLocationSource::steadyUpdate() {
  auto now = options_.readSurroundings();
  if (now != last_) {
    last_ = now;
    options_.refresh();
  }
  emit locationUpdated(describe(now));
}

QString WifiLocationSource::describe(const std::optional<WifiSurroundings>& s) const {
  if (!s) return "<no Wi-Fi interface>";
  return QString::fromStdString("<Wi-Fi " + optionalForm(s->bssid) + ", " +
                                std::to_string(s->inRange.size()) + " access points in range>");
}

}  // namespace kestro::app
