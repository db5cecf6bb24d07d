#pragma once
// The application's public routes, registered in the table main owns before the listener opens.
#include <string>

#include "httpserver/router.hpp"
#include "message/account.hpp"

namespace frame {

// Registers the front-end file server at "/", serving the tree under `root` (ends in "/").
void setupRootFileServer(httpserver::Router& routes, const std::string& root);

// Registers the other routes, the callback's for `account` (which must outlive the server);
// start-up then opens the listener (httpserver::serve).
void setupHTTPHandler(httpserver::Router& routes, const message::Account& account);

}  // namespace frame
