/*
 * Brings in the shared record coding and applies it to DeviceUserAlternateIdTO.
 */
#include "records/DeviceUserAlternateIdTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::DeviceUserAlternateIdTO);
