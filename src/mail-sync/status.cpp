// placeholder
#include "mail-sync/status.h"
