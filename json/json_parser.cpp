#include "json/json_parser.h"
