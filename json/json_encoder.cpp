#include "json/json_encoder.h"
