#include "records/PlatformInfoTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::PlatformInfoTO);
