/*
 * Expands the shared record coding for AuthResultTO from the field table in its header.
 */
#include "records/AuthResultTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::AuthResultTO);
