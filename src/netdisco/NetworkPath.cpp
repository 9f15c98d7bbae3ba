/*
 * Renders a path for the log: whether it is satisfied, the primary interface with its kind tag,
 * then each gateway in order.
 */
#include "netdisco/NetworkPath.h"

namespace kestro {

std::string NetworkPath::debugDescription() const {
  std::string text = satisfied ? "satisfied" : "unsatisfied (No network route)";
  if (!primaryInterface.empty()) {
    text += ", interface: " + primaryInterface;
    // When both flags are set, Wi-Fi wins the tag.
    text += usesWifi ? "[wifi]" : usesEthernet ? "[ethernet]" : "[other]";
  }
  for (const auto& g : gateways) text += ", gateway: " + g;
  return text;
}

}  // namespace kestro
