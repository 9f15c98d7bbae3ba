/*
 * Brings in the shared record coding and applies it to DeviceLoginTO.
 */
#include "records/DeviceLoginTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::DeviceLoginTO);
