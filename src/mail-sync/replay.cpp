// placeholder
#include "mail-sync/replay.h"
