#include "records/ElinTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::ElinTO);
