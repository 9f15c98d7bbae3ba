#pragma once

#include <optional>
#include <string>

namespace kestro {

// The default gateway's link-layer address: the gateway of the default route (IPv4, else IPv6)
// and its neighbour entry, only from a valid entry; lower-case colon hex. Absent on failure.
std::optional<std::string> getGateWayMacAddress();

// With `cmdOutput` given, whether that status text starts with "active" ignoring case; without
// it, whether the link's operational state is up. A name that is no link gives false.
bool isNetworkInterfaceActive(const std::string& name,
                              const std::optional<std::string>& cmdOutput = std::nullopt);

}  // namespace kestro
