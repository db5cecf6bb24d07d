#pragma once
// The application's public route table. Filled by the start-up flow before the listener opens
// and only read afterwards.
#include <string>

#include "httpserver/router.hpp"

namespace frame {

// The process's public route table.
httpserver::Router& routes();

// Registers the front-end file server at "/", serving the tree under `root` (ends in "/").
void setupRootFileServer(const std::string& root);

// Registers the other routes; start-up then opens the listener (httpserver::serve).
void setupHTTPHandler();

}  // namespace frame
