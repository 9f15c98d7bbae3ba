/*
 * Expands the shared record coding for AddressTO from the field table in its header.
 */
#include "records/AddressTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::AddressTO);
