/*
 * Runs serveConnection against real loopback sockets to check which time limit ends a connection
 * and that a running handler has none. start() opens the listener and runs the io_context on a
 * background thread, while the test's own thread plays the client with plain socket calls. A test
 * settles its limits first, then calls start(), and only then connects, because the port is known
 * from there on.
 */
#include "httpserver/connection.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>

namespace httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Errors come back as the first element of the result instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Response> quick(Request&) {
  Response r;
  r.msg.body() = "ok";
  co_return r;
}

// Takes far longer than any of the test's time limits.
asio::awaitable<Response> slow(Request&) {
  asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(600));
  co_await timer.async_wait(kTuple);
  Response r;
  r.msg.body() = "slow done";
  co_return r;
}

// One connection task per accepted client, on an io_context of the test's own.
class ConnectionTest : public testing::Test {
 protected:
  void start(ServerOptions limits) {
    limits_ = limits;
    // Routes go in before the thread starts, since connections read router_ there without a lock.
    router_.add("/", quick);
    router_.add("/slow", slow);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which is read back below for connectClient.
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  // The thread must end before the members it uses are destroyed, and destroying a joinable
  // std::thread would terminate the process.
  void TearDown() override {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::awaitable<void> accept() {
    for (;;) {
      // The accepted socket takes the strand as its executor, so a connection's reads, writes and
      // timers never run concurrently.
      auto strand = asio::make_strand(context_);
      auto [ec, socket] = co_await acceptor_.async_accept(strand, kTuple);
      if (ec) co_return;
      boost::beast::tcp_stream stream(std::move(socket));
      asio::co_spawn(strand, serveConnection(std::move(stream), router_, limits_), asio::detached);
    }
  }

  int connectClient() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static void sendText(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a send to a closed peer into a test failure instead of a SIGPIPE.
    // ASSERT_EQ leaves only this function, not the calling test.
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Everything the server sends until it closes the connection (waits at most 10 s).
  static std::string readUntilClosed(int fd, bool& closed) {
    std::string out;
    closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits let the loop recheck its deadline.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly end and a negative result an error such as a reset; both count as
      // closed.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  static ServerOptions shortLimits() {
    ServerOptions limits;
    limits.idleTimeout = milliseconds(100);
    limits.headerTimeout = milliseconds(100);
    limits.bodyTimeout = milliseconds(100);
    limits.writeTimeout = milliseconds(100);
    return limits;
  }

  // Declared before acceptor_, so it is destroyed after it.
  asio::io_context context_;
  tcp::acceptor acceptor_{context_};
  Router router_;
  ServerOptions limits_;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST_F(ConnectionTest, ClosesAConnectionThatStaysIdle) {
  start(shortLimits());
  int fd = connectClient();
  bool closed = false;
  EXPECT_EQ(readUntilClosed(fd, closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, ClosesAKeptAliveConnectionAfterItsIdleTime) {
  start(shortLimits());
  int fd = connectClient();
  sendText(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string reply = readUntilClosed(fd, closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, CutsOffAClientThatNeverFinishesItsHeader) {
  ServerOptions limits = shortLimits();
  limits.idleTimeout = milliseconds(60000);  // only the header's time limit can end it
  start(limits);
  int fd = connectClient();
  // The blank line that ends a header is missing. A timeout is no parse error, so the server
  // closes without an answer.
  sendText(fd, "GET / HTTP/1.1\r\nHost: x\r\n");
  bool closed = false;
  EXPECT_EQ(readUntilClosed(fd, closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, CutsOffAClientThatNeverFinishesItsBody) {
  ServerOptions limits = shortLimits();
  limits.idleTimeout = milliseconds(60000);
  limits.headerTimeout = milliseconds(60000);  // only the body's time limit can end it
  start(limits);
  int fd = connectClient();
  // Only 3 of the 10 promised bytes arrive; 3 / 65536 is 0 extra seconds, so the deadline stays at
  // 100 ms.
  sendText(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  bool closed = false;
  EXPECT_EQ(readUntilClosed(fd, closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(ConnectionTest, NeverLimitsTheTimeAHandlerTakes) {
  start(shortLimits());
  int fd = connectClient();
  // The handler's 600 ms outlast every 100 ms limit, so one still armed would cut the reply off.
  sendText(fd, "GET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string reply = readUntilClosed(fd, closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nslow done")) << reply;
}

}  // namespace
}  // namespace httpserver
