// Inside the game-client library: a request's bytes, once its resource, its size
// and its body are checked against what the server reads. Not installed.
#pragma once

#include <string>
#include <string_view>

#include "gameclient/gameclient.h"

namespace gameclient::detail {

// Appends a request's bytes to out once its parts are checked; out is left as it was when
// they are not.
error format_request(std::string_view method, const std::string& resource, const std::string* body,
                     std::string& out);

}  // namespace gameclient::detail
