// Moved to server/host/ServerControl.h; this forward stays only until the
// store's files that still name the old place include the new one.
#pragma once

#include "server/host/ServerControl.h"
