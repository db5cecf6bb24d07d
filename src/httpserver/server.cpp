#include "httpserver/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <vector>

#include "base/event_loops.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/worker_pool.hpp"
#include "httpserver/connection.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptRetry{50};

// Completion of a top-level task: an escaping exception is logged, never lost.
auto logFailure(std::string task) {
  return [task = std::move(task)](const std::exception_ptr& error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      base::logError("{} failed: {}", task, e.what());
    } catch (...) {
      base::logError("{} failed", task);
    }
  };
}

// Accept failures that last while the process or the system is short of descriptors or memory.
bool isResourceShortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Reports accept failures for want of resources: one line at the first and then at most one
// every kShortageReportPeriod with the count since the last line, and one when accepting works
// again, so a server at its descriptor limit says so without flooding its log.
class AcceptShortage {
 public:
  void failed(const boost::system::error_code& ec) {
    ++sinceReport_;
    ++total_;
    auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < kShortageReportPeriod) return;
    if (!reported_) {
      base::logError("cannot accept connections: {}; retrying every {} ms", describe(ec),
                     kAcceptRetry.count());
    } else {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastReport_);
      base::logError("cannot accept connections: {} ({} accepts failed in the last {} s)",
                     describe(ec), sinceReport_, seconds.count());
    }
    reported_ = true;
    lastReport_ = now;
    sinceReport_ = 0;
  }
  void accepted() {
    if (total_ == 0) return;
    base::logf("accepting connections again ({} accepts failed in all)", total_);
    total_ = sinceReport_ = 0;
    reported_ = false;
  }

 private:
  static constexpr std::chrono::seconds kShortageReportPeriod{5};

  static std::string describe(const boost::system::error_code& ec) {
    switch (ec.value()) {
      case EMFILE:
        return "too many open files (the process's descriptor limit)";
      case ENFILE:
        return "too many open files in the system";
      default:
        return "out of memory for sockets";
    }
  }

  std::uint64_t sinceReport_ = 0;
  std::uint64_t total_ = 0;
  bool reported_ = false;
  std::chrono::steady_clock::time_point lastReport_{};
};

// Open connections, and their most since memory was last given back to the system. After a
// burst of connections closes, the allocator keeps the freed memory of their buffers and frames;
// once the count has fallen to half of a peak of at least kTrimPeak, a job on the blocking pool
// hands the free pages back (base::releaseFreeMemory) a second later, once per such fall, never
// per request.
constexpr std::size_t kTrimPeak = 1000;
constexpr std::chrono::seconds kTrimDelay{1};
std::atomic<std::size_t> openConnectionCount{0};
std::atomic<std::size_t> peakConnections{0};

void connectionOpened() {
  std::size_t open = ++openConnectionCount;
  std::size_t peak = peakConnections.load();
  while (open > peak && !peakConnections.compare_exchange_weak(peak, open)) {
  }
}

void connectionClosed() {
  std::size_t open = --openConnectionCount;
  std::size_t peak = peakConnections.load();
  if (peak < kTrimPeak || open > peak / 2) return;
  if (!peakConnections.compare_exchange_strong(peak, open)) return;  // another close took it
  // A moment later, so that one trim follows the whole burst of closes.
  auto& loop = base::eventLoops().loop(0);
  asio::post(loop, [&loop] {
    static bool pending = false;  // on loop 0 only
    if (pending) return;
    pending = true;
    auto timer = std::make_shared<asio::steady_timer>(loop, kTrimDelay);
    timer->async_wait([timer](const boost::system::error_code&) {
      pending = false;
      if (!base::allocatorHasThreadHeaps()) {
        base::blockingPool().post([] { base::releaseFreeMemory(); });
        return;
      }
      auto& loops = base::eventLoops();
      for (unsigned i = 0; i < loops.size(); ++i) {
        asio::post(loops.loop(i), [] { base::releaseFreeMemory(); });
      }
    });
  });
}

// The acceptors of every listener, so that a stop can close them; touched on loop 0 only.
std::vector<tcp::acceptor*> acceptors;

struct AcceptorListed {
  tcp::acceptor* acceptor;
  explicit AcceptorListed(tcp::acceptor& a) : acceptor(&a) { acceptors.push_back(acceptor); }
  AcceptorListed(const AcceptorListed&) = delete;
  AcceptorListed& operator=(const AcceptorListed&) = delete;
  ~AcceptorListed() { std::erase(acceptors, acceptor); }
};

// Accepts on loop 0 and hands the connections to the loops in turn; each connection then lives
// on its loop alone. Ends when the acceptor is closed.
asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, const Router& router,
                                 ServerOptions limits) {
  AcceptorListed listed(acceptor);
  auto& loops = base::eventLoops();
  unsigned next = 0;
  AcceptShortage shortage;
  for (;;) {
    auto& loop = loops.loop(next);
    next = (next + 1) % loops.size();
    auto [ec, socket] = co_await acceptor.async_accept(loop, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec && !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: pause briefly, go on.
      // Waiting connections stay in the listen queue and are taken once a descriptor frees.
      if (isResourceShortage(ec)) shortage.failed(ec);
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetry);
      co_await pause.async_wait(kTuple);
      continue;
    }
    shortage.accepted();
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    connectionOpened();
    asio::co_spawn(loop, serveConnection(std::move(stream), router, limits),
                   [failure = logFailure("connection")](std::exception_ptr error) {
                     connectionClosed();
                     failure(error);
                   });
    // A stop may close the listener after the kernel handed this connection over and before
    // this resumed: the connection is served all the same (its client sent its request to this
    // process), and the loop ends here.
    if (!acceptor.is_open()) co_return;
  }
}

// Tells the service manager every `period` that every network loop still turns: each round
// posts a beat to every loop, and the next round notifies only when all of them have run.
asio::awaitable<void> watchdogLoop(std::chrono::microseconds period, std::function<void()> onBeat) {
  auto& loops = base::eventLoops();
  auto beats = std::make_shared<std::vector<std::atomic<std::uint64_t>>>(loops.size());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint64_t round = 1;; ++round) {
    bool allTurned = true;
    for (unsigned i = 0; i < loops.size(); ++i) {
      std::uint64_t beat = (*beats)[i].load();
      allTurned = allTurned && beat + 1 >= round;
      asio::post(loops.loop(i), [beats, i, round] { (*beats)[i].store(round); });
    }
    if (allTurned) onBeat();
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Takes over a listening socket opened by someone else (the service manager); its protocol is
// read from its own address.
boost::system::error_code adoptSocket(tcp::acceptor& acceptor, int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {errno, boost::system::system_category()};
  }
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    return asio::error::address_family_not_supported;
  }
  boost::system::error_code ec;
  acceptor.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  return ec;
}

boost::system::error_code serveOn(tcp::acceptor acceptor, const Router& router,
                                  const ServerOptions& options, const ServeHooks& hooks);

boost::system::error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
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

std::optional<tcp::endpoint> parseListenAddress(std::string_view listen, std::string& error) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    error = "missing port in address " + std::string(listen);
    return std::nullopt;
  }
  std::string_view host = listen.substr(0, colon);
  std::string_view portText = listen.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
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
                                const ServerOptions& options, const ServeHooks& hooks) {
  std::string error;
  auto endpoint = parseListenAddress(listen, error);
  if (!endpoint) return asio::error::invalid_argument;
  auto& loops = base::eventLoops();
  auto& context = loops.loop(0);
  tcp::acceptor acceptor(context);
  auto ec = openAcceptor(acceptor, *endpoint);
  if (ec && endpoint->address().is_unspecified() && endpoint->protocol() == tcp::v6()) {
    // No IPv6 on this machine: every IPv4 address instead.
    acceptor = tcp::acceptor(context);
    ec = openAcceptor(acceptor, tcp::endpoint(tcp::v4(), endpoint->port()));
  }
  if (ec) return ec;
  return serveOn(std::move(acceptor), router, options, hooks);
}

boost::system::error_code serveSocket(int fd, const Router& router, const ServerOptions& options,
                                      const ServeHooks& hooks) {
  tcp::acceptor acceptor(base::eventLoops().loop(0));
  if (auto ec = adoptSocket(acceptor, fd)) return ec;
  return serveOn(std::move(acceptor), router, options, hooks);
}

namespace {

boost::system::error_code serveOn(tcp::acceptor acceptor, const Router& router,
                                  const ServerOptions& options, const ServeHooks& hooks) {
  auto& loops = base::eventLoops();
  auto& context = loops.loop(0);
  asio::co_spawn(context, acceptLoop(std::move(acceptor), router, options), logFailure("listener"));
  if (hooks.watchdogPeriod.count() > 0 && hooks.onWatchdog) {
    asio::co_spawn(context, watchdogLoop(hooks.watchdogPeriod, hooks.onWatchdog),
                   logFailure("watchdog"));
  }
  if (hooks.onListening) hooks.onListening();
  loops.run();
  return {};
}

}  // namespace

bool openListener(const std::string& listen, const Router& router, const ServerOptions& options,
                  std::string& error) {
  auto endpoint = parseListenAddress(listen, error);
  if (!endpoint) return false;
  auto& context = base::eventLoops().loop(0);
  tcp::acceptor acceptor(context);
  if (auto ec = openAcceptor(acceptor, *endpoint)) {
    error = ec.message();
    return false;
  }
  asio::co_spawn(context, acceptLoop(std::move(acceptor), router, options),
                 logFailure("listener " + listen));
  return true;
}

bool openListenerSocket(int fd, const Router& router, const ServerOptions& options,
                        std::string& error) {
  auto& context = base::eventLoops().loop(0);
  tcp::acceptor acceptor(context);
  if (auto ec = adoptSocket(acceptor, fd)) {
    error = ec.message();
    return false;
  }
  asio::co_spawn(context, acceptLoop(std::move(acceptor), router, options),
                 logFailure("listener on descriptor " + std::to_string(fd)));
  return true;
}

void stopServing() {
  stopKeepingAlive();
  auto& loops = base::eventLoops();
  asio::post(loops.loop(0), [] {
    for (tcp::acceptor* acceptor : acceptors) {
      boost::system::error_code ignored;  // a listener that will not close is of no concern now
      acceptor->close(ignored);
    }
  });
  for (unsigned i = 0; i < loops.size(); ++i) {
    asio::post(loops.loop(i), [] { closeIdleConnectionsHere(); });
  }
}

std::size_t openConnections() { return openConnectionCount.load(); }

}  // namespace httpserver
