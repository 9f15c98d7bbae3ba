#include "records/EmergencyResponseLocationTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::EmergencyResponseLocationTO);
