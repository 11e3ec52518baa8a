#include "support/file.h"
