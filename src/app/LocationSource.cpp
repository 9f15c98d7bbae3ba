// The meta-object of the abstract location source lives here, so that every implementation links.
#include "app/LocationSource.h"
