#include "platform/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/run_awaitable.hpp"
#include "platform/platform_test_fixture.hpp"
#include "platform/tls_stream.hpp"
#include "platform/upload.hpp"

namespace platform {
namespace {

TEST(CanonicalHeaderKey, FirstLetterAndLettersAfterHyphenUpper) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-wechat-id", "X-Wechat-Id"},
      {"authorization", "Authorization"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.out) << c.in;
}

TEST(RedactURL, DropsCredentialsAndTokenValues) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=S",
       "https://h/cgi-bin/token?grant_type=client_credential&appid=wx1&secret=REDACTED"},
      {"https://h/send?access_token=T", "https://h/send?access_token=REDACTED"},
      {"http://user:pass@crm.example/?entryPoint=download&id=1",
       "http://crm.example/?entryPoint=download&id=1"},
      {"http://h/maps?q=loc:1+2", "http://h/maps?q=loc:1+2"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.out) << c.in;
}

TEST(CheckRequest, RefusesWhatCannotBeSentSafely) {
  EXPECT_EQ(checkRequest({"GET", "http://h/a", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GE T", "http://h/a", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/a\nb", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/%zz", {}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/", {{"X-A", "v\r\nInjected: 1"}}, "", {}}), "");
  EXPECT_NE(checkRequest({"GET", "http://h/", {{"Bad Name", "v"}}, "", {}}), "");
}

class HttpClientTest : public testing::PlatformTest {};

TEST_F(HttpClientTest, RequestsOnOneThreadReuseTheConnection) {
  for (int i = 0; i < 3; ++i) {
    OutboundReply r = sendRequest({"GET", mockBase() + "/maps?q=" + std::to_string(i), {}, "", {}});
    ASSERT_TRUE(r.gotHead) << r.err;
  }
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsFinalReply) {
  OutboundReply r = sendRequest(
      {"GET",
       mockBase() + "/_mock/redirect?to=%2F_mock%2Ffile%3Fct%3Dtext%2Fcss%26status%3D201",
       {},
       "",
       {}});
  ASSERT_TRUE(r.gotHead) << r.err;
  EXPECT_EQ(r.head.status, 201);
  EXPECT_EQ(r.head.statusText, "201 Created");
  EXPECT_EQ(r.head.proto, "HTTP/1.1");
  EXPECT_EQ(r.head.header("content-type"), "text/css");
}

// Fills every descriptor the process may open (its soft limit lowered for the purpose) until
// destroyed; then the limit is restored.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  rlim_t limit() const { return std::min<rlim_t>(saved_.rlim_cur, 512); }
  ~DescriptorsUsedUp() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

// A fresh thread has no kept connection, so its request must open a socket.
OutboundReply sendOnNewThread(const OutboundRequest& req) {
  OutboundReply reply;
  std::thread([&] { reply = sendRequest(req); }).join();
  return reply;
}

TEST_F(HttpClientTest, AConnectFailureAtTheDescriptorLimitNamesTheLimit) {
  const std::string unused = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/";
  OutboundReply refused = sendOnNewThread({"GET", unused, {}, "", {}});
  EXPECT_FALSE(refused.gotHead);
  EXPECT_EQ(refused.err.find("too many open files"), std::string::npos) << refused.err;

  OutboundReply starved;
  std::string cause;
  {
    DescriptorsUsedUp full;
    cause = "(cause: too many open files: the process has used all " +
            std::to_string(full.limit()) + " descriptors)";
    starved = sendOnNewThread({"GET", mockBase() + "/maps", {}, "", {}});
  }
  EXPECT_FALSE(starved.gotHead);
  EXPECT_NE(starved.err.find(cause), std::string::npos) << starved.err;

  // Once descriptors are free again the same request goes through.
  OutboundReply later = sendOnNewThread({"GET", mockBase() + "/maps", {}, "", {}});
  EXPECT_TRUE(later.gotHead) << later.err;
}

namespace asio = boost::asio;

// Threads of this process, from /proc.
int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return -1;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

TEST_F(HttpClientTest, TheAsynchronousFormSendsAndAnswersAsTheBlockingOneDoes) {
  behaviour(R"({"delay_ms":{"/slow":3000}})");
  const std::string unused = "http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/";
  struct Case {
    std::string name;
    OutboundRequest req;
  } cases[] = {
      {"GET", {"GET", mockBase() + "/maps?q=1", {}, "", {}}},
      {"POST with a body",
       {"POST", mockBase() + "/cgi-bin/echo", {{"Content-Type", "application/json"}}, "{}", {}}},
      {"redirect",
       {"GET",
        mockBase() + "/_mock/redirect?to=%2F_mock%2Ffile%3Fct%3Dtext%2Fcss%26status%3D201",
        {},
        "",
        {}}},
      {"time-out", {"GET", mockBase() + "/slow", {}, "", std::chrono::milliseconds(300)}},
      {"refused connection", {"GET", unused, {}, "", {}}},
      {"port out of range", {"GET", "http://127.0.0.1:70000/", {}, "", {}}},
      {"invalid header", {"GET", mockBase() + "/maps", {{"X-A", "v\r\nInjected: 1"}}, "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundReply blocking = sendRequest(c.req);
    OutboundReply async = base::runAwaitable(sendRequestAsync(c.req));
    EXPECT_EQ(async.gotHead, blocking.gotHead);
    EXPECT_EQ(async.head.status, blocking.head.status);
    EXPECT_EQ(async.head.statusText, blocking.head.statusText);
    EXPECT_EQ(async.head.header("Content-Type"), blocking.head.header("Content-Type"));
    EXPECT_EQ(async.body, blocking.body);
    // Error texts name the elapsed time; the cause before it is the same.
    EXPECT_EQ(async.err.substr(0, 24), blocking.err.substr(0, 24)) << async.err;
    EXPECT_EQ(async.err.empty(), blocking.err.empty()) << async.err;
  }
  auto seen = requests();
  std::vector<testing::SeenRequest> sent;
  for (const auto& r : seen) {
    if (r.path() == "/cgi-bin/echo") sent.push_back(r);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].body, "{}");
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    EXPECT_EQ(sent[1].hasHeader(name), sent[0].hasHeader(name)) << name;
  }
}

// A loopback HTTP server on the test's own loop whose answers a script decides: for the n-th
// request head read (counting over all connections), the bytes to send back and whether to close
// the connection afterwards. Empty bytes with close: the connection is closed unanswered; empty
// bytes without: the request is held unanswered.
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  struct Seen {
    std::size_t connection;
    std::string head;
  };
  using Script = std::function<Answer(std::size_t n, const std::string& head)>;

  ScriptedServer(asio::io_context& io, Script script)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), script_(script) {
    asio::co_spawn(io_, acceptAll(), asio::detached);
  }
  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  const std::vector<Seen>& seen() const { return seen_; }
  std::size_t connections() const { return sockets_.size(); }
  void stop() {
    acceptor_.close();
    for (auto& s : sockets_) s->close();
  }
  // Sends `bytes` on every open connection at once (to answer the requests a script held).
  void answerAll(std::string_view bytes) {
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      if (s->is_open()) asio::write(*s, asio::buffer(bytes), ec);
    }
  }
  // Stops accepting and hands out the open connections' descriptors, taken out of Asio (the
  // caller closes them).
  std::vector<int> release() {
    acceptor_.close();
    std::vector<int> fds;
    for (auto& s : sockets_) {
      if (s->is_open()) fds.push_back(s->release());
    }
    sockets_.clear();
    return fds;
  }

 private:
  asio::awaitable<void> acceptAll() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      sockets_.push_back(std::make_shared<asio::ip::tcp::socket>(std::move(socket)));
      asio::co_spawn(io_, serve(sockets_.back(), sockets_.size() - 1), asio::detached);
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> socket, std::size_t index) {
    std::string data;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(
          *socket, asio::dynamic_buffer(data), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head = data.substr(0, n);
      data.erase(0, n);
      seen_.push_back({index, head});
      Answer answer = script_(seen_.size() - 1, head);
      if (!answer.bytes.empty()) {
        co_await asio::async_write(*socket, asio::buffer(answer.bytes),
                                   asio::as_tuple(asio::use_awaitable));
      }
      if (answer.close) {
        socket->close();
        co_return;
      }
    }
  }

  asio::io_context& io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Sends GET requests one after another from one coroutine on `io`; their replies.
std::vector<OutboundReply> sendInTurn(asio::io_context& io, std::vector<std::string> urls,
                                      const std::function<void()>& done) {
  std::vector<OutboundReply> replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const std::string& url : urls) {
          OutboundRequest req{"GET", url, {}, "", {}};
          replies.push_back(co_await sendRequestAsync(std::move(req)));
        }
        done();
      },
      asio::detached);
  io.run();
  return replies;
}

TEST_F(HttpClientTest, AsyncRequestsOnOneLoopReuseTheConnection) {
  asio::io_context io(1);
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) urls.push_back(mockBase() + "/maps?q=" + std::to_string(i));
  for (const OutboundReply& r : sendInTurn(io, urls, [] {})) ASSERT_TRUE(r.gotHead) << r.err;
  auto seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_EQ(seen[1].connection, seen[2].connection);
}

// A kept connection its peer has closed, after its reply or on reading the next request, is
// replaced by a new one and the request still goes through, sent once on the new connection.
TEST_F(HttpClientTest, AKeptConnectionClosedByItsPeerIsReplaced) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::vector<std::size_t> connectionOfEachHead;
  } cases[] = {
      {"kept open",
       [](std::size_t, const std::string&) { return ScriptedServer::Answer{kOk}; },
       {0, 0}},
      {"closed after its reply",
       [](std::size_t n, const std::string&) {
         return ScriptedServer::Answer{kOk, n == 0};
       },
       {0, 1}},
      {"closed on reading the next request",
       [](std::size_t n, const std::string&) {
         return n == 1 ? ScriptedServer::Answer{"", true} : ScriptedServer::Answer{kOk};
       },
       {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    ScriptedServer server(io, c.script);
    auto replies =
        sendInTurn(io, {server.base() + "/a", server.base() + "/b"}, [&] { server.stop(); });
    ASSERT_EQ(replies.size(), 2u);
    for (const OutboundReply& r : replies) {
      EXPECT_TRUE(r.err.empty()) << r.err;
      EXPECT_EQ(r.body, "ok");
    }
    std::vector<std::size_t> connections;
    for (const auto& seen : server.seen()) connections.push_back(seen.connection);
    EXPECT_EQ(connections, c.connectionOfEachHead);
    EXPECT_EQ(server.seen().back().head.rfind("GET /b ", 0), 0u) << server.seen().back().head;
  }
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Runs `io` on a thread of its own while the blocking form is used on the test's thread.
class LoopThread {
 public:
  explicit LoopThread(asio::io_context& io)
      : io_(io), guard_(io.get_executor()), thread_([&io] { io.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A proxy named by the environment carries both forms' requests: a plain one in absolute form,
// an https one through a CONNECT tunnel (refused here, which both report).
TEST_F(HttpClientTest, BothFormsGoThroughTheEnvironmentsProxy) {
  asio::io_context io(1);
  ScriptedServer proxy(io, [](std::size_t, const std::string& head) {
    if (head.rfind("CONNECT ", 0) == 0) {
      return ScriptedServer::Answer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true};
    }
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy"};
  });
  ScopedEnv http("http_proxy", proxy.base());
  ScopedEnv https("https_proxy", proxy.base());
  std::vector<OutboundReply> plain, tunnelled;
  {
    LoopThread loop(io);
    const OutboundRequest toPlain{"GET", "http://example.invalid/p?q=1", {}, "", {}};
    const OutboundRequest toTLS{"GET", "https://example.invalid/p", {}, "", {}};
    plain = {sendOnNewThread(toPlain), base::runAwaitable(sendRequestAsync(toPlain))};
    tunnelled = {sendOnNewThread(toTLS), base::runAwaitable(sendRequestAsync(toTLS))};
    asio::post(io, [&] { proxy.stop(); });
  }
  for (const OutboundReply& r : plain) {
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(r.body, "via proxy");
  }
  for (const OutboundReply& r : tunnelled) {
    EXPECT_FALSE(r.gotHead);
    EXPECT_NE(r.err.find("CONNECT tunnel failed, response 403"), std::string::npos) << r.err;
  }
  std::vector<std::string> lines;
  for (const auto& seen : proxy.seen())
    lines.push_back(seen.head.substr(0, seen.head.find("\r\n")));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET http://example.invalid/p?q=1 HTTP/1.1",
                                             "GET http://example.invalid/p?q=1 HTTP/1.1",
                                             "CONNECT example.invalid:443 HTTP/1.1",
                                             "CONNECT example.invalid:443 HTTP/1.1"}));
}

// A TLS server on `io` with a self-signed certificate for `altName` ("IP:127.0.0.1",
// "DNS:localhost"), which no client trusts unless told to. It answers each connection's request
// with "ok".
class TlsServer {
 public:
  TlsServer(asio::io_context& io, const std::string& altName)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    // A subject of its own, so that trusted certificates of earlier servers are not taken for it.
    const std::string subject = "test server " + std::to_string(port());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altName.c_str());
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(tls_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(tls_.native_handle(), key);
    certificateFile_ = ::testing::TempDir() + "tls-server-" + std::to_string(port()) + ".pem";
    FILE* out = std::fopen(certificateFile_.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
    asio::co_spawn(io, acceptAll(), asio::detached);
  }
  ~TlsServer() { std::remove(certificateFile_.c_str()); }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  const std::string& certificateFile() const { return certificateFile_; }
  void stop() { acceptor_.close(); }

 private:
  asio::awaitable<void> acceptAll() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
      if (hec) continue;
      std::string head;
      auto [rec, n] = co_await asio::async_read_until(
          stream, asio::dynamic_buffer(head), "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (rec) continue;
      co_await asio::async_write(stream, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::string certificateFile_;
};

// Once the certificate is trusted, the asynchronous form speaks TLS to an address or a name the
// certificate names, and refuses a name it does not.
TEST_F(HttpClientTest, TheAsynchronousFormVerifiesTheCertificatesNames) {
  struct Case {
    std::string name, altName, host, error;
  } cases[] = {
      {"address", "IP:127.0.0.1", "127.0.0.1", ""},
      {"name", "DNS:localhost", "localhost", ""},
      {"another name", "DNS:elsewhere.example", "localhost",
       "SSL certificate problem: hostname mismatch"},
      {"another address", "IP:127.0.0.2", "127.0.0.1",
       "SSL certificate problem: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    TlsServer server(io, c.altName);
    trustCertificatesForTest(server.certificateFile());
    OutboundReply reply;
    {
      LoopThread loop(io);
      reply = base::runAwaitable(sendRequestAsync(
          {"GET", "https://" + c.host + ":" + std::to_string(server.port()) + "/", {}, "", {}}));
      asio::post(io, [&] { server.stop(); });
    }
    EXPECT_EQ(reply.err, c.error);
    EXPECT_EQ(reply.body, c.error.empty() ? "ok" : "");
  }
}

TEST_F(HttpClientTest, BothFormsRefuseACertificateTheyCannotVerify) {
  asio::io_context io(1);
  TlsServer server(io, "IP:127.0.0.1");
  std::vector<OutboundReply> replies;
  {
    LoopThread loop(io);
    const OutboundRequest req{
        "GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/", {}, "", {}};
    replies = {sendOnNewThread(req), base::runAwaitable(sendRequestAsync(req))};
    asio::post(io, [&] { server.stop(); });
  }
  for (const OutboundReply& r : replies) {
    EXPECT_FALSE(r.gotHead);
    EXPECT_EQ(r.err, "SSL certificate problem: self-signed certificate");
  }
}

// Many transfers wait on one loop at once: no thread is taken, the same loop serves the other
// side of every connection meanwhile, and every transfer is answered once the server answers.
TEST_F(HttpClientTest, ManyTransfersWaitOnOneLoopWhileItKeepsServing) {
  constexpr std::size_t kTransfers = 200;
  asio::io_context io(1);
  std::size_t answered = 0, ok = 0, answeredWhenAllHeld = 1;
  const int threadsBefore = threadCount();
  int threadsWhileWaiting = -1;
  // Holds every request until all are in, then answers them all.
  ScriptedServer server(io, [&](std::size_t n, const std::string&) {
    if (n + 1 == kTransfers) {
      answeredWhenAllHeld = answered;
      threadsWhileWaiting = threadCount();
      server.answerAll(kOk);
    }
    return ScriptedServer::Answer{};
  });
  for (std::size_t i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          OutboundRequest req{"GET", server.base() + "/held", {}, "", {}};
          OutboundReply r = co_await sendRequestAsync(std::move(req));
          ++answered;
          if (r.gotHead && r.err.empty() && r.head.status == 200 && r.body == "ok") ++ok;
          if (answered == kTransfers) server.stop();  // ends the accept loop
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(answeredWhenAllHeld, 0u);
  EXPECT_EQ(threadsWhileWaiting, threadsBefore);
  EXPECT_EQ(answered, kTransfers);
  EXPECT_EQ(ok, kTransfers);
}

// An io_context destroyed while its transfers wait: the coroutines go with it, the client's
// connections are closed, and no descriptor is left open.
TEST_F(HttpClientTest, TransfersInFlightAreRemovedWhenTheirLoopShutsDown) {
  constexpr std::size_t kTransfers = 8;
  const std::size_t descriptorsBefore = openDescriptors();
  auto io = std::make_unique<asio::io_context>(1);
  std::vector<int> fds;
  ScriptedServer server(*io, [&](std::size_t n, const std::string&) {
    if (n + 1 == kTransfers) io->stop();
    return ScriptedServer::Answer{};  // held
  });
  int finished = 0;
  for (std::size_t i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          OutboundRequest req{"GET", server.base() + "/held", {}, "", {}};
          co_await sendRequestAsync(std::move(req));
          ++finished;
        },
        asio::detached);
  }
  io->run();
  fds = server.release();
  io.reset();
  EXPECT_EQ(finished, 0);
  ASSERT_EQ(fds.size(), kTransfers);
  for (int fd : fds) {
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the client side is still open";
    ::close(fd);
  }
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace platform
