#pragma once
// The account wxsim speaks for, read from the server's own "server_config.json" with the server's
// JSON rules. It fills config::APIConfig; account() gives what the message library's Encode,
// Decode and signatures take.
#include <string>

#include "message/account.hpp"
#include "status.hpp"

namespace wxsim {

// Reads Token, EncodingAESKey, Appid and PublicAccountID from `path` into config::APIConfig. Fails
// with kConfigProblem when the file cannot be read, is not a JSON object, has a value of the
// wrong type, or lacks one of the first three keys.
Failure loadAccount(const std::string& path);

// The account loaded (the key derived once, at the first call after loadAccount).
const message::Account& account();

}  // namespace wxsim
