/*
 * Runs the network side of the server on one shared io_context. serve() parses the address, opens
 * the listener, starts the accept loop and, if asked for, the watchdog loop, reports readiness and
 * then lends the calling thread to the context beside the extra ones, so it blocks until the
 * context stops or runs out of work. Each accepted connection becomes a coroutine of its own on
 * its own strand. The router is passed by reference down to the connections and must outlive them.
 */
#include "frame/server.hpp"

#include <sched.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <charconv>
#include <exception>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "frame/connection.hpp"
#include "frame/service_notify.hpp"

namespace frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Completion token that returns the error code as a value, so that a failed accept or wait does
// not throw out of the loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One network thread per core this process may run on (taskset and cgroups included), at least 2.
unsigned networkThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0
                       ? CPU_COUNT(&set)
                       : std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; the floor of 2 covers that as
  // well.
  return std::max(2u, cores);
}

// Completion of a top-level task: an escaping exception is logged, never lost.
auto logFailure(std::string_view task) {
  // Only a view of the name is captured, so `task` must refer to text that outlives the coroutine,
  // such as a literal.
  return [task](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      base::logf("{} failed: {}", task, e.what());
    } catch (...) {
      base::logf("{} failed", task);
    }
  };
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, const Router& router,
                                 ServerLimits limits) {
  auto& context = networkContext();
  for (;;) {
    // Several threads run the context; the strand keeps the handlers of one connection from
    // running at the same time. The socket is accepted onto it and the coroutine is spawned on it,
    // so both share one executor.
    auto strand = asio::make_strand(context);
    auto [ec, socket] = co_await acceptor.async_accept(strand, kTuple);
    // A closed acceptor or cancelled accept ends the loop; other errors are treated as passing.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: pause briefly, go on.
      asio::steady_timer pause(context, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    beast::error_code ignored;
    // Small writes leave at once instead of waiting for more data. A failure here costs only
    // latency, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    asio::co_spawn(strand, serveConnection(std::move(stream), router, limits),
                   logFailure("connection"));
  }
}

// Tells the service manager every `period` that the network loop still turns.
asio::awaitable<void> watchdogLoop(std::chrono::microseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    notifyWatchdog();
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

boost::system::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. Errors
  // of the two options are overwritten by bind's result, so they do not stop the start.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);  // every IPv4 address too
  }
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

asio::io_context& networkContext() {
  // Allocated once and never deleted, so no static destructor tears it down at exit while handlers
  // or sockets may still refer to it.
  static asio::io_context* context = new asio::io_context(static_cast<int>(networkThreads()));
  return *context;
}

std::optional<tcp::endpoint> parseListenAddress(std::string_view listen, std::string& error) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080", and the
  // brackets are removed further down.
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    error = "missing port in address " + std::string(listen);
    return std::nullopt;
  }
  std::string_view host = listen.substr(0, colon);
  std::string_view portText = listen.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Parsing must consume the whole text: "80x" stops early and is refused, as are an empty port
  // and 65536.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    error = "invalid port in address " + std::string(listen);
    return std::nullopt;
  }
  auto portNumber = static_cast<unsigned short>(port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), portNumber);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code parseError;
  auto address = asio::ip::make_address(host, parseError);
  if (!parseError) return tcp::endpoint(address, portNumber);
  // Names are resolved synchronously on a private context, so the call blocks; only the first
  // result is used.
  asio::io_context lookupContext;
  tcp::resolver resolver(lookupContext);
  auto results = resolver.resolve(host, portText, parseError);
  if (parseError || results.empty()) {
    error = "cannot resolve " + std::string(host) + ": " + parseError.message();
    return std::nullopt;
  }
  return results.begin()->endpoint();
}

boost::system::error_code serve(const std::string& listen, const Router& router,
                                const ServerLimits& limits) {
  std::string error;
  auto endpoint = parseListenAddress(listen, error);
  if (!endpoint) return asio::error::invalid_argument;
  auto& context = networkContext();
  tcp::acceptor acceptor(context);
  auto ec = openAcceptor(acceptor, *endpoint);
  if (ec && endpoint->address().is_unspecified() && endpoint->protocol() == tcp::v6()) {
    // No IPv6 on this machine: every IPv4 address instead.
    acceptor = tcp::acceptor(context);
    ec = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), endpoint->port()));
  }
  if (ec) return ec;
  asio::co_spawn(context, acceptLoop(std::move(acceptor), router, limits), logFailure("listener"));
  if (auto period = watchdogInterval(); period.count() > 0) {
    // Sending at half the period leaves room for one late timer before the manager counts the
    // process as hung.
    asio::co_spawn(context, watchdogLoop(period / 2), logFailure("watchdog"));
  }
  notifyReady();  // the listener is open: connections are queued from now on
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread is the remaining one.
  for (unsigned i = 1; i < networkThreads(); ++i)
    threads.emplace_back([&context] { context.run(); });
  context.run();
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace frame
