#include "records/NetworkInterfaceTO.h"

#include "records/Base64.h"
#include "records/CodingImpl.h"

namespace kestro {

namespace {

template <class T>
void append(std::optional<std::vector<T>>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

}  // namespace

void NetworkInterfaceTO::addIp(std::string address) {
  append(ipList, IpAddressTO(std::move(address)));
}

void NetworkInterfaceTO::addMac(std::string mac) {
  append(macList, std::move(mac));
}

void NetworkInterfaceTO::addLldp(std::string chassisId, std::string portId) {
  append(lldpSet, LldpTO{std::move(chassisId), std::move(portId)});
}

void NetworkInterfaceTO::appendLldp(LldpTO lldp) {
  append(lldpSet, std::move(lldp));
}

void NetworkInterfaceTO::addEncodedLldp(std::string_view chassisId, std::string_view portId) {
  append(lldpSet, LldpTO{base64Encoded(chassisId), base64Encoded(portId)});
}

}  // namespace kestro

KESTRO_RECORD_CODING(kestro::NetworkInterfaceTO);
