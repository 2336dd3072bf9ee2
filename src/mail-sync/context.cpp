// placeholder
#include "mail-sync/context.h"
