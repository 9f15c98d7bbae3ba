// The location source has no code of its own; this file gives its signals their meta-object.
#include "app/LocationSource.h"
