// ID lists.
#include "mdb_internal.h"
