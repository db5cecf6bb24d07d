// The HTTP server of the built binary: keep-alive, HTTP/1.0, bounds on headers and bodies,
// "Expect: 100-continue", malformed requests and clients that go away mid-request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "server_suite.hpp"
#include "support.hpp"

namespace {

using namespace testsupport;

// Checks how the server handles connections and message framing, mostly with hand-written bytes
// that an ordinary HTTP client would not send. Tests that can send everything at once use exchange
// and inspect the reply text; those that must pause or break off in the middle open their own
// socket with connectToServer and close it themselves. The front end holds a single page with the
// body "home", which marks a successful answer. Requests to "/api" carry no signature, so a 401
// there means that the request was read and passed the size limits.
class HttpE2E : public ServerSuite<HttpE2E> {
 public:
  static ServerWithMockOptions options() {
    ServerWithMockOptions o;
    o.frontEndFiles = {{"index.html", "home"}};
    return o;
  }

 protected:
  static std::string exchange(const std::string& bytes) {
    return rawExchange(server_->port(), bytes);
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    return testsupport::countOf(text, part);
  }
  // A connected socket to the server.
  static int connectToServer() {
    // The caller owns the descriptor and has to close it. A failed connect is recorded as a test
    // failure, but the descriptor is still returned.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
};

TEST_F(HttpE2E, ServesSeveralRequestsOnOneConnection) {
  // All three requests are sent together, before any answer is read. The last asks for the
  // connection to be closed, which marks the end of the replies.
  std::string reply = exchange(
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /index.htm HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Two requests for "/" succeed and "/index.htm", which does not exist, gives the one 404; the
  // Date count shows that all three were answered.
  EXPECT_EQ(count(reply, "HTTP/1.1 200 OK\r\n"), 2u) << reply;
  EXPECT_EQ(count(reply, "HTTP/1.1 404 Not Found\r\n"), 1u) << reply;
  EXPECT_EQ(count(reply, "\r\nDate: "), 3u) << reply;
  EXPECT_TRUE(reply.ends_with("home")) << reply;
}

TEST_F(HttpE2E, SpeaksHttp10) {
  // HTTP/1.0 closes after one answer unless the client asks otherwise, so no Connection header is
  // needed here.
  std::string closed = exchange("GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(closed.starts_with("HTTP/1.0 200 OK\r\n")) << closed;
  EXPECT_TRUE(closed.ends_with("\r\n\r\nhome")) << closed;

  // The second request gets its answer because the first asked for keep-alive; without that header
  // one reply would be counted.
  std::string kept = exchange(
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
      "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(count(kept, "HTTP/1.0 200 OK\r\n"), 2u) << kept;
}

TEST_F(HttpE2E, RefusesOversizedHeadersAndBodies) {
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;
  };
  // The limits are tested from both sides: 1048576 bytes are 1 MiB and reach the signature check
  // (401), while 1048577 bytes give 413. The declared case sends no body at all, so the header
  // alone must be enough for the refusal. The chunked case declares no total; its one chunk has
  // the size 100001 in hex, which is again 1048577.
  const Case cases[] = {
      {"header over 16 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"declared body over 1 MiB",
       "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body over 1 MiB",
       "POST /api HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"body of 1 MiB exactly",
       "POST /api?x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(1048576, 'b'),
       "HTTP/1.1 401 "},
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET / HTTP/9.9x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad percent escape in the path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad content length", "POST /api HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.request);
    // The reply is cut to 200 characters to keep a failure message readable.
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.name << ": " << reply.substr(0, 200);
  }
}

TEST_F(HttpE2E, SendsContinueBeforeReadingAnExpectedBody) {
  int fd = connectToServer();
  std::string head =
      "POST /api?nonce=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n"
      "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The body has not been sent yet, so exactly the interim answer and nothing of the final one may
  // have arrived.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // These are the 5 bytes announced by Content-Length; the final answer follows them.
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  std::string rest;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) rest.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 401 ")) << rest;

  // 2000000 is above the limit of 1048576, so the refusal must come in place of "100 Continue".
  auto big = exchange(
      "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 413 ")) << big;
}

TEST_F(HttpE2E, KeepsServingWhenClientsGoAwayMidRequest) {
  // The first three break off inside a header, after 9 of 100 body bytes and after 2 of 5 chunk
  // bytes.
  const std::string partials[] = {
      "GET / HTTP/1.1\r\nHost:",
      "POST /api?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part",
      "POST /api HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",  // and never reads the answer
  };
  for (const auto& bytes : partials) {
    int fd = connectToServer();
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Lingering switched on with a time of 0 makes close send a reset and drop unsent data, so the
    // server meets a connection error instead of an orderly end.
    linger hard{1, 0};  // reset rather than close politely
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
  }
  // A fresh request after the four resets shows that the server still accepts and answers.
  auto r = httpGet(server_->url("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "home");
  EXPECT_TRUE(server_->process().running());
}

}  // namespace
