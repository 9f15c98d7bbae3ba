#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct nl_sock;

namespace kestro::linuxnet {

// One network link as rtnetlink reports it.
struct Link {
  int index = 0;
  std::string name;
  std::string kind;  // IFLA_INFO_KIND ("veth", "tun", "bridge"), empty for plain devices
  unsigned flags = 0;
  std::uint8_t operstate = 0;
  unsigned arptype = 0;
  std::string address;  // lower-case colon hex, empty when the link has none

  bool isLoopback() const;
  // Active: administratively up and operationally up; drivers without carrier reporting (tun,
  // ppp) say "unknown" and count when their lower layer is up.
  bool isUp() const;
  bool isEthernetType() const;
};

struct Address {
  int ifindex = 0;
  int family = 0;
  std::string text;    // dotted decimal or compressed IPv6, no zone
  unsigned scope = 0;  // RT_SCOPE_*: 0 (universe) for a global address, 253 for link-local

  bool isGlobal() const { return scope == 0; }
};

struct DefaultRoute {
  int family = 0;
  std::string gateway;  // empty for a route without gateway (point-to-point)
  int ifindex = 0;
  std::uint32_t priority = 0;
};

struct Neighbour {
  int ifindex = 0;
  std::string destination;
  int state = 0;
  std::string lladdr;
};

// Neighbour states whose link-layer address can be trusted.
bool isValidNeighbourState(int state);

// Two lower-case hex digits per byte joined by colons, as Linux writes link-layer addresses.
std::string formatLinkLayerAddress(const unsigned char* bytes, std::size_t size);

// One connected rtnetlink socket for a series of dumps. Failures carry the libnl error text.
class Rtnetlink {
public:
  static std::unique_ptr<Rtnetlink> open(std::string& error);
  ~Rtnetlink();
  Rtnetlink(const Rtnetlink&) = delete;
  Rtnetlink& operator=(const Rtnetlink&) = delete;

  bool links(std::vector<Link>& out, std::string& error);
  bool addresses(std::vector<Address>& out, std::string& error);
  // Default routes of the main table, IPv4 before IPv6, each family by ascending metric.
  bool defaultRoutes(std::vector<DefaultRoute>& out, std::string& error);
  bool neighbours(std::vector<Neighbour>& out, std::string& error);

private:
  explicit Rtnetlink(nl_sock* sock) : sock_(sock) {}
  nl_sock* sock_;
};

}  // namespace kestro::linuxnet
