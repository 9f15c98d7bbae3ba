/*
 * Instantiates the record coding for UserRoleTO from its declared field list.
 */
#include "records/UserRoleTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::UserRoleTO);
