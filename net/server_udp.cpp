#include "net/server_udp.h"
