#include "game/client.h"
