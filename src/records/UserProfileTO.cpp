/*
 * Instantiates the record coding for UserProfileTO from its declared field list.
 */
#include "records/UserProfileTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::UserProfileTO);
