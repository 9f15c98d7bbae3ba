// The queries that read gateway and link state. They ask the kernel over rtnetlink directly:
// no shell and no child process.
#include "netdisco/ShellUtils.h"

#include <arpa/inet.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>

#include <algorithm>
#include <cctype>

#include "logging/KestroLogger.h"
#include "netdisco/linux/Rtnetlink.h"

namespace kestro {

namespace {

constexpr char kGatewayLabel[] = "getGateWayMacAddress()";

// Logs `message` as an error and `output` verbosely, then returns nothing, so each failure path is
// a single `return gatewayFailure(...)`.
std::optional<std::string> gatewayFailure(const std::string& message, const std::string& output) {
  KLOG_ERROR(kGatewayLabel, message);
  KLOG_VERBOSE(kGatewayLabel, output);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> getGateWayMacAddress() {
  std::string error;
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl) return gatewayFailure(error, "");
  std::vector<linuxnet::DefaultRoute> routes;
  if (!rtnl->defaultRoutes(routes, error)) return gatewayFailure(error, "");
  // Takes the first default route that has a gateway, in the order defaultRoutes() lists them; a
  // route without one (a point-to-point link) is skipped.
  auto route =
      std::find_if(routes.begin(), routes.end(), [](const auto& r) { return !r.gateway.empty(); });
  if (route == routes.end()) return gatewayFailure("No default route with a gateway", "");

  const std::string& gateway = route->gateway;
  if (route->family == AF_INET) {
    KLOG_VERBOSE(kGatewayLabel, "Mac IP " + gateway + " is a valid IPv4 address");
  } else {
    KLOG_VERBOSE(kGatewayLabel, "Mac IP " + gateway + " is a valid IPv6 address");
  }

  std::vector<linuxnet::Neighbour> neighbours;
  if (!rtnl->neighbours(neighbours, error)) return gatewayFailure(error, "");
  // The entry must also be on the route's interface, because the same address (a link-local IPv6
  // gateway, for instance) can appear on several links. Entries whose state is not valid, or that
  // have no link-layer address, are skipped, and the first match wins.
  for (const auto& n : neighbours) {
    if (n.ifindex == route->ifindex && n.destination == gateway &&
        linuxnet::isValidNeighbourState(n.state) && !n.lladdr.empty()) {
      KLOG_VERBOSE(kGatewayLabel, "Mac Address " + n.lladdr);
      return n.lladdr;
    }
  }
  return gatewayFailure("No valid neighbour entry for " + gateway, "");
}

bool isNetworkInterfaceActive(const std::string& name,
                              const std::optional<std::string>& cmdOutput) {
  constexpr char label[] = "isNetworkInterfaceActive(name:cmdOutput:)";
  // Only the prefix counts: "ACTIVE" and "active (running)" give true, but "inactive" gives false.
  if (cmdOutput) {
    std::string lower = *cmdOutput;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.starts_with("active");
  }
  KLOG_VERBOSE(label, "Link state of " + name);
  std::string error;
  // A fresh rtnetlink socket is opened on every call that has no status text; any open or dump
  // failure reads as not active.
  auto rtnl = linuxnet::Rtnetlink::open(error);
  if (!rtnl) {
    KLOG_ERROR(label, error);
    return false;
  }
  std::vector<linuxnet::Link> links;
  if (!rtnl->links(links, error)) {
    KLOG_ERROR(label, error);
    return false;
  }
  // The name must match exactly; no matching link gives false.
  auto link =
      std::find_if(links.begin(), links.end(), [&](const auto& l) { return l.name == name; });
  return link != links.end() && link->isUp();
}

}  // namespace kestro
