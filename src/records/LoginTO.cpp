#include "records/LoginTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::LoginTO);
