/*
 * Instantiates the coding and dump templates for CompanyTO here.
 */
#include "records/CompanyTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::CompanyTO);
