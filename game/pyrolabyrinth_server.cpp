#include "game/pyrolabyrinth_server.h"
