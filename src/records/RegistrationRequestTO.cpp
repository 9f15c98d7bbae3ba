/*
 * Instantiates the record coding for RegistrationRequestTO from its declared field list.
 */
#include "records/RegistrationRequestTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::RegistrationRequestTO);
