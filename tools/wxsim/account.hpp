#pragma once
// The account wxsim speaks for, read from the server's own "server_config.json" with the server's
// JSON rules. It fills config::APIConfig, which the message library's Encode, Decode and
// signatures read.
#include <string>

#include "status.hpp"

namespace wxsim {

// Reads Token, EncodingAESKey, Appid and PublicAccountID from `path` into config::APIConfig. Fails
// with kConfigProblem when the file cannot be read, is not a JSON object, has a value of the
// wrong type, or lacks one of the first three keys.
Failure loadAccount(const std::string& path);

}  // namespace wxsim
