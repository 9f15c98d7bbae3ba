#include "records/DeviceUserTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::DeviceUserTO);
