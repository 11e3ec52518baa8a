#include "support/arraylist.h"
