#include "httpclient/http_client.hpp"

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
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/run_awaitable.hpp"
#include "httpclient/tls_stream.hpp"

namespace httpclient {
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

OutboundRequest request(std::string method, std::string url, HeaderList headers = {},
                        std::string body = "") {
  OutboundRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

TEST(CheckRequest, RefusesWhatCannotBeSentSafely) {
  EXPECT_EQ(checkRequest(request("GET", "http://h/a")), "");
  EXPECT_NE(checkRequest(request("GE T", "http://h/a")), "");
  EXPECT_NE(checkRequest(request("GET", "http://h/a\nb")), "");
  EXPECT_NE(checkRequest(request("GET", "http://h/%zz")), "");
  EXPECT_NE(checkRequest(request("GET", "http://h/", {{"X-A", "v\r\nInjected: 1"}})), "");
  EXPECT_NE(checkRequest(request("GET", "http://h/", {{"Bad Name", "v"}})), "");
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A self-signed certificate for `altName` ("IP:127.0.0.1", "DNS:localhost") with a subject of its
// own, its PEM file, and a server context that presents it.
class Certificate {
 public:
  explicit Certificate(const std::string& altName) : context_(ssl::context::tls_server) {
    static int made = 0;
    const std::string subject =
        "test server " + std::to_string(::getpid()) + "-" + std::to_string(++made);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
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
    SSL_CTX_use_certificate(context_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), key);
    file_ = std::filesystem::temp_directory_path() /
            ("httpclient-test-" + std::to_string(::getpid()) + "-" + std::to_string(made) + ".pem");
    FILE* out = std::fopen(file_.c_str(), "w");
    PEM_write_X509(out, cert);
    std::fclose(out);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Certificate() { std::remove(file_.c_str()); }
  const std::string& file() const { return file_; }
  ssl::context& context() { return context_; }

 private:
  ssl::context context_;
  std::string file_;
};

// The certificate of every https server below, trusted through SSL_CERT_FILE, which the client
// reads when it first speaks TLS: set here, before any test runs.
Certificate& trusted() {
  static Certificate* certificate = [] {
    auto* c = new Certificate("IP:127.0.0.1");
    ::setenv("SSL_CERT_FILE", c->file().c_str(), 1);
    return c;
  }();
  return *certificate;
}
[[maybe_unused]] const bool trustedAtStart = (trusted(), true);

// The value of a header field in a request head, "" when absent.
std::string fieldOf(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  auto at = head.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return head.substr(at, head.find("\r\n", at) - at);
}

// A loopback server (plain or TLS) on the test's own loop whose answers a script decides: for
// the n-th request head read (counting over all connections), the bytes to send back and
// whether to close the connection afterwards. Empty bytes with close: the connection is closed
// unanswered; empty bytes without: the request is held unanswered. `endless` answers with a
// chunked body that never ends.
class ScriptedServer {
 public:
  struct Answer {
    std::string bytes;
    bool close = false;
    bool endless = false;
  };
  struct Seen {
    std::size_t connection;
    std::string head;
  };
  using Script = std::function<Answer(std::size_t n, const std::string& head)>;

  ScriptedServer(asio::io_context& io, Script script, Certificate* tls = nullptr)
      : io_(io),
        acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}),
        script_(script),
        tls_(tls),
        port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, acceptAll(), asio::detached);
  }
  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
  }
  unsigned short port() const { return port_; }
  const std::vector<Seen>& seen() const { return seen_; }
  void stop() {
    acceptor_.close();
    for (auto& s : sockets_) {
      boost::system::error_code ignored;
      s->close(ignored);
    }
  }
  // Sends `bytes` on every open plain connection at once (to answer the requests a script held).
  void answerAll(std::string_view bytes) {
    for (auto& s : sockets_) {
      boost::system::error_code ec;
      if (s->is_open()) asio::write(*s, asio::buffer(bytes), ec);
    }
  }
  // Stops accepting and hands out the open plain connections' descriptors, taken out of Asio
  // (the caller closes them).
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
      sockets_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
      asio::co_spawn(io_, serveConnection(sockets_.back(), sockets_.size() - 1), asio::detached);
    }
  }
  asio::awaitable<void> serveConnection(std::shared_ptr<tcp::socket> socket, std::size_t index) {
    if (!tls_) co_return co_await serve(*socket, index);
    ssl::stream<tcp::socket&> stream(*socket, tls_->context());
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(stream, index);
  }
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t index) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    std::string data;
    for (;;) {
      auto [ec, n] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(data), "\r\n\r\n", tuple);
      if (ec) co_return;
      std::string head = data.substr(0, n);
      data.erase(0, n);
      // A request's body is read and dropped.
      const std::string length = fieldOf(head, "Content-Length");
      const std::size_t bodySize = length.empty() ? 0 : std::stoul(length);
      if (data.size() < bodySize) {
        auto [bec, bn] =
            co_await asio::async_read(stream, asio::dynamic_buffer(data),
                                      asio::transfer_exactly(bodySize - data.size()), tuple);
        if (bec) co_return;
      }
      data.erase(0, bodySize);
      seen_.push_back({index, head});
      Answer answer = script_(seen_.size() - 1, head);
      if (!answer.bytes.empty())
        co_await asio::async_write(stream, asio::buffer(answer.bytes), tuple);
      while (answer.endless) {
        const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(chunk), tuple);
        if (wec) co_return;
      }
      if (answer.close) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);
        co_return;
      }
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Script script_;
  Certificate* tls_;
  unsigned short port_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string redirectTo(int status, const std::string& location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string requestLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// Runs `io` on a thread of its own while the test's thread sends.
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

// Collects the lines logged meanwhile (without their time prefix).
class LoggedLines {
 public:
  LoggedLines() {
    base::setOutputSinkForTest([this](base::Stream stream, std::string_view text) {
      std::lock_guard lock(mutex_);
      if (stream != base::Stream::log) return;
      std::string_view line = text.size() >= 20 ? text.substr(20) : text;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LoggedLines() { base::setOutputSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    base::flushOutput();
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

// One case of the table every scheme runs: what the first server (and, for redirects, a second
// one on another port, the "other host") answers, the request, and what must come of it.
struct ExchangeCase {
  std::string name;
  std::function<ScriptedServer::Answer(std::size_t, const std::string&, const std::string& other)>
      first;
  std::function<OutboundRequest(const std::string& base)> make;
  // The expected reply: body, or the start of the error text.
  std::string body;
  std::string errorStart;
  // Checks what the servers saw.
  std::function<void(const std::vector<ScriptedServer::Seen>& first,
                     const std::vector<ScriptedServer::Seen>& other)>
      check;
  bool otherIsPlain = false;  // the other host speaks plain http whatever the scheme
};

ScriptedServer::Answer answer(std::string bytes) { return {std::move(bytes)}; }

std::vector<ExchangeCase> exchangeCases() {
  auto get = [](std::string path, HeaderList headers = {}) {
    return
        [path, headers](const std::string& base) { return request("GET", base + path, headers); };
  };
  return {
      {"answered", [](auto, auto&, auto&) { return answer(kOk); }, get("/a"), "ok", "", nullptr},
      {"redirect on the same host keeps the credentials",
       [](std::size_t n, auto&, auto&) {
         return answer(n == 0 ? redirectTo(302, "/b?access_token=T") : kOk);
       },
       get("/a", {{"Authorization", "Basic Y3JtOnB3"}}), "ok", "",
       [](const auto& first, const auto&) {
         ASSERT_EQ(first.size(), 2u);
         EXPECT_EQ(requestLine(first[1].head), "GET /b?access_token=T HTTP/1.1");
         EXPECT_EQ(fieldOf(first[1].head, "Authorization"), "Basic Y3JtOnB3");
       }},
      {"redirect to another host carries no credentials",
       [](std::size_t, auto&, const std::string& other) {
         return answer(redirectTo(302, other + "/b?access_token=T&id=7&secret=S"));
       },
       [](const std::string& base) {
         std::string withUser = base;
         withUser.insert(withUser.find("://") + 3, "crm:pw@");
         return request("GET", withUser + "/a?access_token=T",
                        {{"Authorization", "Basic Y3JtOnB3"}, {"Cookie", "c=1"}});
       },
       "ok", "",
       [](const auto& first, const auto& other) {
         ASSERT_EQ(first.size(), 1u);
         EXPECT_EQ(fieldOf(first[0].head, "Authorization"), "Basic Y3JtOnB3");
         ASSERT_EQ(other.size(), 1u);
         EXPECT_EQ(requestLine(other[0].head), "GET /b?id=7 HTTP/1.1");
         EXPECT_EQ(fieldOf(other[0].head, "Authorization"), "");
         EXPECT_EQ(fieldOf(other[0].head, "Cookie"), "");
       }},
      {"redirect to another host that would send the body again is refused",
       [](std::size_t, auto&, const std::string& other) {
         return answer(redirectTo(307, other + "/b"));
       },
       [](const std::string& base) {
         return request("POST", base + "/a", {{"Content-Type", "application/json"}},
                        "{\"secret\":\"S\"}");
       },
       "", "redirect to another host would send the request body again",
       [](const auto&, const auto& other) { EXPECT_TRUE(other.empty()); }},
      {"303 turns a POST into a GET without body",
       [](std::size_t n, auto&, auto&) { return answer(n == 0 ? redirectTo(303, "/b") : kOk); },
       [](const std::string& base) { return request("POST", base + "/a", {}, "x=1"); }, "ok", "",
       [](const auto& first, const auto&) {
         ASSERT_EQ(first.size(), 2u);
         EXPECT_EQ(requestLine(first[1].head), "GET /b HTTP/1.1");
         EXPECT_EQ(fieldOf(first[1].head, "Content-Length"), "");
       }},
      {"redirect to plain http",
       [](std::size_t, auto&, const std::string& other) {
         return answer(redirectTo(301, other + "/b"));
       },
       get("/a"), "", "", nullptr, true},
      {"endless redirects",
       [](std::size_t n, auto&, auto&) {
         return answer(redirectTo(302, "/r" + std::to_string(n)));
       },
       get("/a"), "", "Maximum (10) redirects followed", nullptr},
      {"time-out", [](auto, auto&, auto&) { return ScriptedServer::Answer{}; },
       [](const std::string& base) {
         OutboundRequest req = request("GET", base + "/held");
         req.timeout = std::chrono::milliseconds(300);
         return req;
       },
       "", "Operation timed out after", nullptr},
      {"oversized answer",
       [](auto, auto&, auto&) {
         return answer("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
       },
       [](const std::string& base) {
         OutboundRequest req = request("GET", base + "/big");
         req.maxBodyBytes = 10;
         return req;
       },
       "", "reply body too large", nullptr},
      {"endless answer",
       [](auto, auto&, auto&) {
         return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                       false, true};
       },
       [](const std::string& base) {
         OutboundRequest req = request("GET", base + "/endless");
         req.maxBodyBytes = 1 << 20;
         return req;
       },
       "", "reply body too large", nullptr},
      {"closed unanswered",
       [](auto, auto&, auto&) {
         return ScriptedServer::Answer{"", true};
       },
       get("/a"), "", "Empty reply from server", nullptr},
  };
}

class ExchangeTest : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
};

TEST_P(ExchangeTest, FollowsTheRulesOfEveryRequest) {
  for (const ExchangeCase& c : exchangeCases()) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    const bool otherTLS = tls() && !c.otherIsPlain;
    ScriptedServer other(
        io, [](auto, auto&) { return answer(kOk); }, otherTLS ? &trusted() : nullptr);
    const std::string otherBase = other.base();
    ScriptedServer first(
        io, [&](std::size_t n, const std::string& head) { return c.first(n, head, otherBase); },
        tls() ? &trusted() : nullptr);
    OutboundReply reply;
    std::vector<std::string> logged;
    {
      LoggedLines lines;
      LoopThread loop(io);
      reply = sendRequest(c.make(first.base()));
      logged = lines.lines();
      asio::post(io, [&] {
        first.stop();
        other.stop();
      });
    }
    std::string body = c.body, errorStart = c.errorStart;
    if (c.otherIsPlain) {  // followed from http, refused from https
      body = tls() ? "" : "ok";
      errorStart = tls() ? "redirect from https to http refused" : "";
    }
    if (errorStart.empty()) {
      EXPECT_EQ(reply.body, body);
    }
    EXPECT_EQ(reply.err.substr(0, errorStart.size()), errorStart) << reply.err;
    EXPECT_EQ(reply.err.empty(), errorStart.empty()) << reply.err;
    // A failed request logs one line with its reason; a good one logs nothing.
    if (errorStart.empty()) {
      EXPECT_TRUE(logged.empty()) << logged.front();
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind("outbound ", 0), 0u) << logged[0];
      EXPECT_NE(logged[0].find("127.0.0.1:" + std::to_string(first.port()) + "/"),
                std::string::npos)
          << logged[0];
      EXPECT_NE(logged[0].find("failed: " + errorStart), std::string::npos) << logged[0];
      EXPECT_EQ(logged[0].find("access_token"), std::string::npos) << logged[0];
    }
    if (c.check) c.check(first.seen(), other.seen());
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, ExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// Sends GET requests one after another from one coroutine on `io`; their replies.
std::vector<OutboundReply> sendInTurn(asio::io_context& io, std::vector<std::string> urls,
                                      const std::function<void()>& done) {
  std::vector<OutboundReply> replies;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const std::string& url : urls) {
          replies.push_back(co_await sendRequestAsync(request("GET", url)));
        }
        done();
      },
      asio::detached);
  io.run();
  return replies;
}

// A kept connection its peer has closed, after its reply or on reading the next request, is
// replaced by a new one and the request still goes through, sent once on the new connection.
TEST_P(ExchangeTest, AKeptConnectionClosedByItsPeerIsReplaced) {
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
    ScriptedServer server(io, c.script, tls() ? &trusted() : nullptr);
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

// The streaming form hands the final reply's head and body to the sinks as they come; the bound
// on the body ends an endless one.
TEST_P(ExchangeTest, TheStreamingFormDeliversTheFinalBodyAndStopsAtItsBound) {
  asio::io_context io(1);
  ScriptedServer server(
      io,
      [](std::size_t n, const std::string& head) {
        if (head.rfind("GET /endless ", 0) == 0) {
          return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                        false, true};
        }
        return answer(n == 0 ? redirectTo(302, "/file") : kOk);
      },
      tls() ? &trusted() : nullptr);
  std::string body;
  int heads = 0, status = 0;
  OutboundReply whole, endless;
  std::uint64_t endlessBytes = 0;
  {
    LoopThread loop(io);
    whole = sendRequestStreaming(
        request("GET", server.base() + "/a"),
        [&](const ReplyHead& head) {
          ++heads;
          status = head.status;
          return std::string();
        },
        [&](std::string_view piece) {
          body.append(piece);
          return std::string();
        });
    OutboundRequest req = request("GET", server.base() + "/endless");
    req.maxBodyBytes = 100000;
    req.logFailure = false;
    endless = sendRequestStreaming(req, nullptr, [&](std::string_view piece) {
      endlessBytes += piece.size();
      return std::string();
    });
    asio::post(io, [&] { server.stop(); });
  }
  EXPECT_TRUE(whole.err.empty()) << whole.err;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(endless.err, "reply body too large");
  EXPECT_LE(endlessBytes, 100000u);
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

// A proxy named by the environment carries the requests: a plain one in absolute form, an https
// one through a CONNECT tunnel (refused here).
TEST(HttpClientTest, GoesThroughTheEnvironmentsProxy) {
  asio::io_context io(1);
  ScriptedServer proxy(io, [](std::size_t, const std::string& head) {
    if (head.rfind("CONNECT ", 0) == 0) {
      return ScriptedServer::Answer{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true};
    }
    return ScriptedServer::Answer{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy"};
  });
  ScopedEnv http("http_proxy", proxy.base());
  ScopedEnv https("https_proxy", proxy.base());
  OutboundReply plain, tunnelled;
  {
    LoopThread loop(io);
    plain = sendRequest(request("GET", "http://example.invalid/p?q=1"));
    tunnelled = base::runAwaitable(sendRequestAsync(request("GET", "https://example.invalid/p")));
    asio::post(io, [&] { proxy.stop(); });
  }
  EXPECT_TRUE(plain.err.empty()) << plain.err;
  EXPECT_EQ(plain.body, "via proxy");
  EXPECT_FALSE(tunnelled.gotHead);
  EXPECT_NE(tunnelled.err.find("CONNECT tunnel failed, response 403"), std::string::npos)
      << tunnelled.err;
  std::vector<std::string> lines;
  for (const auto& seen : proxy.seen()) lines.push_back(requestLine(seen.head));
  EXPECT_EQ(lines, (std::vector<std::string>{"GET http://example.invalid/p?q=1 HTTP/1.1",
                                             "CONNECT example.invalid:443 HTTP/1.1"}));
}

// A server whose certificate is in SSL_CERT_FILE is trusted by every form of the client; one
// whose certificate is not, or names another host, is refused, and the refusal is logged.
TEST(HttpClientTest, TrustsSslCertFileAndLogsCertificateRefusals) {
  Certificate untrusted("IP:127.0.0.1");
  Certificate otherName("DNS:elsewhere.example");
  trustCertificatesForTest(otherName.file());
  struct Case {
    std::string name;
    Certificate* certificate;
    std::string error;
  } cases[] = {
      {"in SSL_CERT_FILE", &trusted(), ""},
      {"not trusted", &untrusted, "SSL certificate problem: self-signed certificate"},
      {"another name", &otherName, "SSL certificate problem: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io(1);
    ScriptedServer server(
        io, [](auto, auto&) { return answer(kOk); }, c.certificate);
    std::vector<OutboundReply> replies;
    std::vector<std::string> logged;
    {
      LoggedLines lines;
      LoopThread loop(io);
      const OutboundRequest req = request("GET", server.base() + "/");
      replies.push_back(sendRequest(req));
      replies.push_back(base::runAwaitable(sendRequestAsync(req)));
      replies.push_back(sendRequestStreaming(req, nullptr, nullptr));
      logged = lines.lines();
      asio::post(io, [&] { server.stop(); });
    }
    for (const OutboundReply& r : replies) {
      EXPECT_EQ(r.err, c.error);
      EXPECT_EQ(r.gotHead, c.error.empty());
    }
    EXPECT_EQ(logged.size(), c.error.empty() ? 0u : 3u);
    for (const std::string& line : logged) {
      EXPECT_EQ(line,
                "outbound GET 127.0.0.1:" + std::to_string(server.port()) + "/ failed: " + c.error);
    }
  }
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

// A loopback port nothing listens on (bound for a moment, then closed).
unsigned short unusedPort() {
  asio::io_context io(1);
  tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Sends from a coroutine on `io`, which another thread runs; waits for the reply.
OutboundReply sendOnLoop(asio::io_context& io, const OutboundRequest& req) {
  std::promise<OutboundReply> done;
  asio::co_spawn(io, sendRequestAsync(req),
                 [&](std::exception_ptr, OutboundReply r) { done.set_value(std::move(r)); });
  return done.get_future().get();
}

// A request on a loop that already runs (a new thread could not even make its own io_context
// without descriptors); the same path runs once before the descriptors are used up, so that
// nothing new (the sanitizers' checks of new types included) needs one then.
TEST(HttpClientTest, AConnectFailureAtTheDescriptorLimitNamesTheLimit) {
  asio::io_context io(1);
  ScriptedServer server(io, [](auto, auto&) { return answer(kOk); });
  OutboundReply refused, starved, later;
  std::string cause;
  {
    LoopThread loop(io);
    const OutboundRequest toServer = request("GET", server.base() + "/");
    refused =
        sendOnLoop(io, request("GET", "http://127.0.0.1:" + std::to_string(unusedPort()) + "/"));
    {
      DescriptorsUsedUp full;
      cause = "(cause: too many open files: the process has used all " +
              std::to_string(full.limit()) + " descriptors)";
      starved = sendOnLoop(io, toServer);
    }
    // Once descriptors are free again the same request goes through.
    later = sendOnLoop(io, toServer);
    asio::post(io, [&] { server.stop(); });
  }
  EXPECT_FALSE(refused.gotHead);
  EXPECT_EQ(refused.err.rfind("Failed to connect to 127.0.0.1 port", 0), 0u) << refused.err;
  EXPECT_EQ(refused.err.find("too many open files"), std::string::npos) << refused.err;
  EXPECT_FALSE(starved.gotHead);
  EXPECT_NE(starved.err.find(cause), std::string::npos) << starved.err;
  EXPECT_TRUE(later.gotHead) << later.err;
}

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

// Many transfers wait on one loop at once: no thread is taken, the same loop serves the other
// side of every connection meanwhile, and every transfer is answered once the server answers.
TEST(HttpClientTest, ManyTransfersWaitOnOneLoopWhileItKeepsServing) {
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
          OutboundReply r = co_await sendRequestAsync(request("GET", server.base() + "/held"));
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
TEST(HttpClientTest, TransfersInFlightAreRemovedWhenTheirLoopShutsDown) {
  constexpr std::size_t kTransfers = 8;
  const std::size_t descriptorsBefore = openDescriptors();
  auto io = std::make_unique<asio::io_context>(1);
  std::vector<int> fds;
  auto server = std::make_unique<ScriptedServer>(*io, [&](std::size_t n, const std::string&) {
    if (n + 1 == kTransfers) io->stop();
    return ScriptedServer::Answer{};  // held
  });
  int finished = 0;
  for (std::size_t i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
          co_await sendRequestAsync(request("GET", server->base() + "/held"));
          ++finished;
        },
        asio::detached);
  }
  io->run();
  fds = server->release();
  server.reset();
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
}  // namespace httpclient
