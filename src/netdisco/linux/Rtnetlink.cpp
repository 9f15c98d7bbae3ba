/*
 * Turns libnl route-family caches into plain records: each dump allocates a cache over the shared
 * socket, copies every object into a Link, Address, DefaultRoute or Neighbour, and frees the cache
 * through CachePtr on return. Two helpers turn address and link-layer bytes into text. The Link
 * predicates classify a link from its flags, operational state and ARP type. The socket is
 * connected once in open() and freed with the Rtnetlink object.
 */
#include "netdisco/linux/Rtnetlink.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>

#include <algorithm>

namespace kestro::linuxnet {

namespace {

struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// Only a 4-byte IPv4 or 16-byte IPv6 address gives text; a null address, another family or length,
// or an inet_ntop failure gives an empty string.
std::string addressText(nl_addr* addr) {
  if (!addr) return {};
  int family = nl_addr_get_family(addr);
  auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(addr));
  unsigned len = nl_addr_get_len(addr);
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && len == 4) return inet_ntop(AF_INET, bytes, buf, sizeof buf) ? buf : "";
  if (family == AF_INET6 && len == 16)
    return inet_ntop(AF_INET6, bytes, buf, sizeof buf) ? buf : "";
  return {};
}

template <typename Fn>
void forEach(nl_cache* cache, Fn fn) {
  // Walks the cache in its own order; fn receives the generic object and casts it itself.
  for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) fn(o);
}

}  // namespace

bool Link::isLoopback() const {
  // Either the loopback flag or the loopback ARP type is enough.
  return (flags & IFF_LOOPBACK) != 0 || arptype == ARPHRD_LOOPBACK;
}

bool Link::isUp() const {
  // IFF_UP goes at once when a link is taken down; the operational state follows later.
  if (!(flags & IFF_UP)) return false;
  // E.g. a tun link with IFF_UP, IFF_LOWER_UP and IF_OPER_UNKNOWN is up; IF_OPER_DORMANT or
  // IF_OPER_DOWN is not, whatever the flags.
  return operstate == IF_OPER_UP || (operstate == IF_OPER_UNKNOWN && (flags & IFF_LOWER_UP));
}

bool Link::isEthernetType() const {
  return arptype == ARPHRD_ETHER;
}

bool isValidNeighbourState(int state) {
  // Any one of these bits suffices; NUD_INCOMPLETE, NUD_FAILED or NUD_NOARP alone give false.
  return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

// E.g. bytes 00 1a ff give "00:1a:ff"; zero bytes give an empty string. The caller must supply
// size readable bytes.
std::string formatLinkLayerAddress(const unsigned char* bytes, std::size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 3);
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out += ':';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

// On a failed connect the socket is freed here; after success the Rtnetlink owns it and frees it
// in its destructor.
std::unique_ptr<Rtnetlink> Rtnetlink::open(std::string& error) {
  nl_sock* sock = nl_socket_alloc();
  if (!sock) {
    error = "cannot allocate a netlink socket";
    return nullptr;
  }
  if (int err = nl_connect(sock, NETLINK_ROUTE); err < 0) {
    error = nl_geterror(err);
    nl_socket_free(sock);
    return nullptr;
  }
  return std::unique_ptr<Rtnetlink>(new Rtnetlink(sock));
}

Rtnetlink::~Rtnetlink() {
  nl_socket_free(sock_);
}

bool Rtnetlink::links(std::vector<Link>& out, std::string& error) {
  nl_cache* raw = nullptr;
  // AF_UNSPEC asks for links of every family.
  if (int err = rtnl_link_alloc_cache(sock_, AF_UNSPEC, &raw); err < 0) {
    error = nl_geterror(err);
    return false;
  }
  // Ownership passes to CachePtr before the walk, so the cache is freed on every way out.
  CachePtr cache(raw);
  forEach(raw, [&](nl_object* o) {
    auto* l = reinterpret_cast<rtnl_link*>(o);
    Link link;
    link.index = rtnl_link_get_ifindex(l);
    // Name and kind stay empty when libnl reports none.
    if (const char* n = rtnl_link_get_name(l)) link.name = n;
    if (const char* k = rtnl_link_get_type(l)) link.kind = k;
    link.flags = rtnl_link_get_flags(l);
    link.operstate = rtnl_link_get_operstate(l);
    link.arptype = rtnl_link_get_arptype(l);
    if (nl_addr* a = rtnl_link_get_addr(l); a && nl_addr_get_len(a) > 0) {
      link.address = formatLinkLayerAddress(
          static_cast<const unsigned char*>(nl_addr_get_binary_addr(a)), nl_addr_get_len(a));
    }
    out.push_back(std::move(link));
  });
  return true;
}

bool Rtnetlink::addresses(std::vector<Address>& out, std::string& error) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_addr_alloc_cache(sock_, &raw); err < 0) {
    error = nl_geterror(err);
    return false;
  }
  CachePtr cache(raw);
  forEach(raw, [&](nl_object* o) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    Address addr;
    addr.ifindex = rtnl_addr_get_ifindex(a);
    addr.family = rtnl_addr_get_family(a);
    addr.text = addressText(rtnl_addr_get_local(a));
    addr.scope = static_cast<unsigned>(rtnl_addr_get_scope(a));
    // An address without IPv4 or IPv6 text for its local address, such as one of another family,
    // is dropped.
    if (!addr.text.empty()) out.push_back(std::move(addr));
  });
  return true;
}

bool Rtnetlink::defaultRoutes(std::vector<DefaultRoute>& out, std::string& error) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_route_alloc_cache(sock_, AF_UNSPEC, 0, &raw); err < 0) {
    error = nl_geterror(err);
    return false;
  }
  CachePtr cache(raw);
  forEach(raw, [&](nl_object* o) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // Only unicast routes of the main table count; other tables and local or broadcast routes are
    // ignored.
    if (rtnl_route_get_table(r) != RT_TABLE_MAIN || rtnl_route_get_type(r) != RTN_UNICAST) return;
    nl_addr* dst = rtnl_route_get_dst(r);
    if (dst && nl_addr_get_prefixlen(dst) != 0) return;
    int family = rtnl_route_get_family(r);
    if (family != AF_INET && family != AF_INET6) return;
    // Only the first nexthop is used, so a multipath route contributes one entry; a route with no
    // nexthop is skipped.
    if (rtnl_route_get_nnexthops(r) < 1) return;
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    DefaultRoute route;
    route.family = family;
    route.gateway = addressText(rtnl_route_nh_get_gateway(nh));
    route.ifindex = rtnl_route_nh_get_ifindex(nh);
    route.priority = rtnl_route_get_priority(r);
    out.push_back(std::move(route));
  });
  // The whole out vector is sorted, including anything it held before the call. Only IPv4 and IPv6
  // get here, so the family test puts IPv4 first, and the stable sort keeps dump order among equal
  // metrics: IPv6/100, IPv4/600, IPv4/100 become IPv4/100, IPv4/600, IPv6/100.
  std::stable_sort(out.begin(), out.end(), [](const DefaultRoute& a, const DefaultRoute& b) {
    if (a.family != b.family) return a.family == AF_INET;
    return a.priority < b.priority;
  });
  return true;
}

bool Rtnetlink::neighbours(std::vector<Neighbour>& out, std::string& error) {
  nl_cache* raw = nullptr;
  if (int err = rtnl_neigh_alloc_cache(sock_, &raw); err < 0) {
    error = nl_geterror(err);
    return false;
  }
  CachePtr cache(raw);
  // Every entry is kept whatever its state; callers apply isValidNeighbourState, and destination
  // or lladdr may be empty.
  forEach(raw, [&](nl_object* o) {
    auto* n = reinterpret_cast<rtnl_neigh*>(o);
    Neighbour neigh;
    neigh.ifindex = rtnl_neigh_get_ifindex(n);
    neigh.destination = addressText(rtnl_neigh_get_dst(n));
    neigh.state = rtnl_neigh_get_state(n);
    if (nl_addr* l = rtnl_neigh_get_lladdr(n); l && nl_addr_get_len(l) > 0) {
      neigh.lladdr = formatLinkLayerAddress(
          static_cast<const unsigned char*>(nl_addr_get_binary_addr(l)), nl_addr_get_len(l));
    }
    out.push_back(std::move(neigh));
  });
  return true;
}

}  // namespace kestro::linuxnet
