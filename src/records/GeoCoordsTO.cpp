#include "records/GeoCoordsTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::GeoCoordsTO);
