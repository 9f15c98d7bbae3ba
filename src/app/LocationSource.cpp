// The location source interface: its signals need the meta-object compiled here.
#include "app/LocationSource.h"
