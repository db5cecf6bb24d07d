#pragma once
// The HTTP/1.1 server on the process's event loops (one per usable core): one acceptor hands
// connections to the loops in turn, and each connection is a coroutine on its loop alone (no
// strand needed), with keep-alive and HTTP/1.0.
//
// Per request the connection reads the header, routes by path, reads the body as the route's
// BodyRule says, runs the handler and writes its Response. Every input is bounded: the header
// size, the body size per route, and the time a client may take to send a request. While a
// handler works there is no time limit. A client that goes away at any point costs nothing but
// its connection.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/connection.hpp"

namespace httpserver {

// Parses a listen address "host:port": an empty host means every local address, an IPv6
// literal is written in brackets, a name is resolved. nullopt with `error` set when it is bad.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view listen,
                                                                 std::string& error);

// Opens a further listener at `listen`, served like the main one by the loops once serve() runs
// them. Returns false with the reason in `error` when it cannot be opened. Call it before serve().
bool openListener(const std::string& listen, const Router& router, const ServerOptions& options,
                  std::string& error);

// As openListener, on a socket that is already bound and listening (passed by the service
// manager); the server takes it over.
bool openListenerSocket(int fd, const Router& router, const ServerOptions& options,
                        std::string& error);

// What serve() tells its caller about: the listener opened (connections are queued from then
// on), and, every `watchdogPeriod` while every event loop still turns, a beat.
struct ServeHooks {
  std::function<void()> onListening;
  std::chrono::microseconds watchdogPeriod{0};  // 0: no beats
  std::function<void()> onWatchdog;
};

// Opens the listener and runs the event loops, serving `router`, until they stop. Returns the
// error when the listener cannot be opened.
boost::system::error_code serve(const std::string& listen, const Router& router,
                                const ServerOptions& options = {}, const ServeHooks& hooks = {});

// As serve, on a socket that is already bound and listening (passed by the service manager).
boost::system::error_code serveSocket(int fd, const Router& router,
                                      const ServerOptions& options = {},
                                      const ServeHooks& hooks = {});

// Begins an orderly stop of every listener and connection: no connection is accepted any more
// (the listening sockets are closed), kept-alive connections waiting for a further request are
// closed, and the others close once they have answered their current (or first) request. The loops
// keep running; the caller stops them once openConnections() has fallen to 0 or it has waited long
// enough. Safe from any thread, once serve() runs.
void stopServing();

// Connections open now (accepted and not yet closed), every listener together. Safe from any
// thread.
std::size_t openConnections();

}  // namespace httpserver
