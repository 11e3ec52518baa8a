#include "net/server_tcp.h"
