#pragma once

#include <string>
#include <vector>

namespace kestro {

// The computer's network path at one moment, as the path monitor hands it to its handler.
struct NetworkPath {
  // A default route over an up interface that has an address, or else an up interface with a
  // global address (a network that routes only to its own servers).
  bool satisfied = false;
  bool usesWifi = false;
  bool usesEthernet = false;
  std::vector<std::string> availableInterfaces;  // up, non-loopback, route interface first
  std::string primaryInterface;  // the default route's interface, else the addressed one
  std::vector<std::string> gateways;
  std::vector<std::string> addresses;  // of the available interfaces; a change is a new path

  std::string debugDescription() const;
  bool operator==(const NetworkPath&) const = default;
};

}  // namespace kestro
