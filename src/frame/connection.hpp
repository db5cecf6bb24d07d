#pragma once
// One client connection of the HTTP server: requests are read, routed and answered one after
// another until the client, a limit or an error ends the connection.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "frame/routes.hpp"

namespace frame {

// Bounds on what one client may send and how long it may take.
struct ServerLimits {
  using ms = std::chrono::milliseconds;
  std::size_t headerLimit = 16 * 1024;    // bytes of start line and headers; more gets 431
  ms idleTimeout{60000};                  // wait for the next request on a kept-alive connection
  ms headerTimeout{30000};                // from the request's first byte to its header's end
  ms bodyTimeout{60000};                  // for the body, plus 1 s for every `minBodyRate` bytes
  std::uint64_t minBodyRate = 64 * 1024;  //   received, so only trickling clients run out of time
  ms writeTimeout{60000};                 // for each piece of the answer the client must take
};

// Serves the connection on the stream's executor (an event loop run by one thread). Never throws for what
// a client does; `router` must outlive the connection.
boost::asio::awaitable<void> serveConnection(boost::beast::tcp_stream stream, const Router& router,
                                             ServerLimits limits);

}  // namespace frame
