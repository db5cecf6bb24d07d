#pragma once
// The two exchanges wxsim makes: a message (or event) POST and the GET handshake. Each prints
// its result to `out` and returns how it went; config::APIConfig must hold the account.
#include <ostream>

#include "options.hpp"
#include "status.hpp"

namespace wxsim {

Failure runMessage(const Options& options, std::ostream& out);
Failure runHandshake(const Options& options, std::ostream& out);

}  // namespace wxsim
