// placeholder
#include "mail-sync/host.h"
