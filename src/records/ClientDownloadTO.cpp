/*
 * Instantiates the coding and dump templates for ClientDownloadTO here.
 */
#include "records/ClientDownloadTO.h"

#include "records/CodingImpl.h"

KESTRO_RECORD_CODING(kestro::ClientDownloadTO);
