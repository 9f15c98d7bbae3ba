#include "records/NetMonitorLocationRequestTO.h"

#include "records/CodingImpl.h"

namespace kestro {

void NetMonitorLocationRequestTO::addDevice(NetworkInterfaceTO interface) {
  if (!device) device.emplace();
  device->push_back(std::move(interface));
}

}  // namespace kestro

KESTRO_RECORD_CODING(kestro::NetMonitorLocationRequestTO);
