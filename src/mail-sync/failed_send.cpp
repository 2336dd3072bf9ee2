// placeholder
#include "mail-sync/failed_send.h"
