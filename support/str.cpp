#include "support/str.h"
