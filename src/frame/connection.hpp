#pragma once
// One client connection of the HTTP server: requests are read, routed and answered one after
// another until the client, a limit or an error ends the connection.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "frame/routes.hpp"
#include "frame/server.hpp"

namespace frame {

// Serves the connection on the stream's executor (a strand of its own). Never throws for what
// a client does; `router` must outlive the connection.
boost::asio::awaitable<void> serveConnection(boost::beast::tcp_stream stream, const Router& router,
                                             ServerLimits limits);

}  // namespace frame
