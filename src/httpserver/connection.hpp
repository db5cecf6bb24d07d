#pragma once
// One client connection of the HTTP server: requests are read, routed and answered one after
// another until the client, a limit or an error ends the connection.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "httpserver/router.hpp"

namespace httpserver {

// Told of every answer a connection writes: the pattern of the route that answered, "none" when
// no route matched, "redirect" for the server's own redirects to a clean path, "refused" for a
// request the server refused itself; and the status code. Called on the connection's loop.
using ResponseObserver = void (*)(std::string_view route, unsigned status);

// Bounds on what one client may send and how long it may take, and who is told of answers.
struct ServerOptions {
  using ms = std::chrono::milliseconds;
  std::size_t headerLimit = 16 * 1024;    // bytes of start line and headers; more gets 431
  ms idleTimeout{60000};                  // wait for the next request on a kept-alive connection
  ms headerTimeout{30000};                // from the request's first byte to its header's end
  ms bodyTimeout{60000};                  // for the body, plus 1 s for every `minBodyRate` bytes
  std::uint64_t minBodyRate = 64 * 1024;  //   received, so only trickling clients run out of time
  ms writeTimeout{60000};                 // for each piece of the answer the client must take
  ResponseObserver onResponse = nullptr;  // none: answers are not reported
};

// Orderly stop of every connection, for the server (server.hpp's stopServing): from the call on,
// each connection answers the request it is working on with "Connection: close" and waits for
// no further one; closeIdleConnectionsHere then ends, on the calling loop, the kept-alive
// connections that wait for a further request. A connection just accepted is still read: its
// client has sent or is sending its request. stopKeepingAlive is safe from any thread;
// closeIdleConnectionsHere must run on each loop in turn.
void stopKeepingAlive();
void closeIdleConnectionsHere();

// Requests whose handlers are running now, on every loop together. Safe from any thread.
std::size_t requestsInFlight();

// Serves the connection on the stream's executor (an event loop run by one thread). Never throws
// for what a client does; `router` must outlive the connection.
boost::asio::awaitable<void> serveConnection(boost::beast::tcp_stream stream, const Router& router,
                                             ServerOptions limits);

}  // namespace httpserver
