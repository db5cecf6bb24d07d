#pragma once
// The request dump written for every callback and echo request.
#include <string>

#include "httpserver/http_types.hpp"

namespace httpserver {

// The request as it came on the wire: start line, header lines in the order received (repeated
// names kept together), a blank line and the body (a chunked body as one chunk). The values of
// Authorization and Proxy-Authorization are replaced by "[redacted]". The request is unchanged.
std::string dumpRequest(const Request& request);

// Writes a dump: with no error, the dump and two line breaks to standard output; otherwise the
// error text and two line breaks to the log.
void logRequestDebug(const std::string& dump, const std::string& error);

}  // namespace httpserver
