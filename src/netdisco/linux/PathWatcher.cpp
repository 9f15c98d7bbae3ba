/*
 * Builds a NetworkPath snapshot from one rtnetlink dump of links, addresses and default routes,
 * asking nl80211 only whether the primary link is wireless. PathWatcher keeps its own rtnetlink
 * socket joined to the link, address and route groups. A readable socket is drained and arms a
 * single-shot timer. Its timeout re-reads the whole path and passes it on only when it differs
 * from the last one delivered. start() sets up the socket and notifier; setHandler() installs the
 * handler and queues a forced delivery.
 */
#include "netdisco/linux/PathWatcher.h"

#include <linux/rtnetlink.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>

#include <QSocketNotifier>

#include <algorithm>
#include <map>
#include <set>

#include "netdisco/linux/Nl80211.h"
#include "netdisco/linux/Rtnetlink.h"

namespace kestro {

namespace linuxnet {

NetworkPath readNetworkPath() {
  NetworkPath path;
  std::string error;
  auto rtnl = Rtnetlink::open(error);
  // Any failure to open or dump yields the default-constructed path rather than a partial one.
  if (!rtnl) return path;
  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<DefaultRoute> routes;
  if (!rtnl->links(links, error) || !rtnl->addresses(addresses, error) ||
      !rtnl->defaultRoutes(routes, error)) {
    return path;
  }
  std::map<int, const Link*> byIndex;
  for (const auto& l : links) byIndex[l.index] = &l;
  std::set<int> withAddress, withGlobalAddress;
  for (const auto& a : addresses) {
    withAddress.insert(a.ifindex);
    if (a.isGlobal()) withGlobalAddress.insert(a.ifindex);
  }
  // A link counts only when it is present in the dump, up per Link::isUp and not loopback.
  auto usable = [&](int ifindex) {
    auto it = byIndex.find(ifindex);
    return it != byIndex.end() && it->second->isUp() && !it->second->isLoopback();
  };

  const Link* primary = nullptr;
  // Routes arrive IPv4 first, then by ascending metric, so the first usable route with any address
  // picks the primary link; e.g. eth0 at metric 100 wins over wlan0 at 600. Gateways are collected
  // from every qualifying route, not just the primary's.
  for (const auto& r : routes) {
    if (usable(r.ifindex) && withAddress.count(r.ifindex)) {
      if (!primary) primary = byIndex[r.ifindex];
      if (!r.gateway.empty()) path.gateways.push_back(r.gateway);
    }
  }
  // Without a default route, a link with a global address still reaches its own network, and
  // networks that route only to their own servers (voice VLANs) have nothing more.
  for (const auto& l : links) {
    if (primary) break;
    if (usable(l.index) && withGlobalAddress.count(l.index)) primary = &l;
  }
  path.satisfied = primary != nullptr;
  if (primary) {
    path.primaryInterface = primary->name;
    bool wireless = wirelessInterfaceIndexes().count(primary->index) > 0;
    path.usesWifi = wireless;
    // A wireless link is never also reported as Ethernet, even when its ARP type is Ethernet.
    path.usesEthernet = !wireless && primary->isEthernetType();
    // The primary interface comes first in availableInterfaces; other usable links follow in dump
    // order.
    path.availableInterfaces.push_back(primary->name);
  }
  for (const auto& l : links) {
    if (&l != primary && usable(l.index)) path.availableInterfaces.push_back(l.name);
  }
  for (const auto& a : addresses) {
    if (usable(a.ifindex)) path.addresses.push_back(byIndex[a.ifindex]->name + " " + a.text);
  }
  // Entries read as name, space, address text and are sorted, so the list, and the comparison in
  // deliver, do not depend on dump order.
  std::sort(path.addresses.begin(), path.addresses.end());
  return path;
}

PathWatcher::PathWatcher(std::chrono::milliseconds window, QObject* parent)
    : QObject(parent), window_(window) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { deliver(false); });
}

// The notifier watches the socket's descriptor, so it is deleted before the socket is freed.
PathWatcher::~PathWatcher() {
  delete notifier_;
  if (sock_) nl_socket_free(sock_);
}

bool PathWatcher::start(std::string& error) {
  sock_ = nl_socket_alloc();
  if (!sock_) {
    error = "cannot allocate a netlink socket";
    return false;
  }
  // Multicast events are unsolicited, so their sequence numbers cannot match a request.
  nl_socket_disable_seq_check(sock_);
  // Every valid message is accepted and dropped; only its arrival matters.
  nl_socket_modify_cb(
      sock_, NL_CB_VALID, NL_CB_CUSTOM, [](nl_msg*, void*) { return static_cast<int>(NL_OK); },
      nullptr);
  if (int err = nl_connect(sock_, NETLINK_ROUTE); err < 0) {
    error = nl_geterror(err);
    return false;
  }
  if (int err =
          nl_socket_add_memberships(sock_, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                    RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
      err < 0) {
    error = nl_geterror(err);
    return false;
  }
  // Non-blocking, so the drain loop in onReadable ends on -NLE_AGAIN instead of waiting.
  nl_socket_set_nonblocking(sock_);
  notifier_ = new QSocketNotifier(nl_socket_get_fd(sock_), QSocketNotifier::Read);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { onReadable(); });
  return true;
}

void PathWatcher::setHandler(std::function<void(const NetworkPath&)> handler) {
  handler_ = std::move(handler);
  // Queued with a zero timeout so the handler runs from the event loop, not inside this call;
  // force delivers even if the path equals the last one.
  QTimer::singleShot(0, this, [this] { deliver(true); });
}

void PathWatcher::onReadable() {
  // Drain everything queued; the content does not matter, only that something changed. An
  // overrun (lost events) counts as a change too.
  for (;;) {
    int rc = nl_recvmsgs_default(sock_);
    if (rc == -NLE_AGAIN) break;
    // Out-of-memory, interrupted dump and interrupted read keep draining; any other error stops
    // the loop, and the timer is armed either way.
    if (rc < 0 && rc != -NLE_NOMEM && rc != -NLE_DUMP_INTR && rc != -NLE_INTR) break;
  }
  // A running timer is left alone, so the window counts from the first event of a burst: with a
  // 500 ms window, events at 0, 100 and 450 ms give one re-read at 500 ms.
  if (!timer_.isActive()) timer_.start(window_);
}

void PathWatcher::deliver(bool force) {
  // Timeouts before setHandler read nothing and leave last_ unset.
  if (!handler_) return;
  NetworkPath path = readNetworkPath();
  // Only a timer delivery is skipped for an unchanged path; a delivery that finds last_ empty
  // always passes.
  if (!force && last_ && *last_ == path) return;
  last_ = path;
  handler_(path);
}

}  // namespace linuxnet
}  // namespace kestro
