// The engine of the HTTP client: HTTP/1.1 on Asio and Beast, with the keep-alive connections of
// each io_context kept by a service of it. A request that waits for its reply holds its socket,
// its coroutine frames and no buffer (measured with 2,000 waiting: about 5 KB each over plain
// HTTP and 25 KB over https), so thousands of customer-service sends can wait on one loop.
#include "httpclient/http_client.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/http_text.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "httpclient/request_rules.hpp"
#include "httpclient/tls_stream.hpp"

namespace httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Idle connections kept open for reuse per io_context.
constexpr std::size_t kMaxIdleConnections = 32;
constexpr std::uint32_t kMaxHeaderBytes = 100 * 1024;  // bound on a reply's header

// Where a request goes: the URL's parts, and the proxy the environment names for it, if any.
struct Destination {
  bool tls = false;
  std::string host;  // name or address; an IPv6 address without brackets
  std::string port;
  std::string authority;  // the Host field: host and port as the URL gives them
  std::string target;     // path and query; "/" for an empty path
  std::string userinfo;   // "user:password" from the URL, decoded; "" when none
  std::string proxyHost, proxyPort, proxyUserinfo;

  bool viaProxy() const { return !proxyHost.empty(); }
  // Connections are shared only between requests that reach the same place the same way.
  std::string origin() const {
    return fmt::format("{}://{}:{}|{}:{}", tls ? "https" : "http", host, port, proxyHost,
                       proxyPort);
  }
};

// curl's no_proxy rule: "*" matches every host; otherwise a host matches an entry it equals or
// ends with after a dot (a leading dot of the entry is dropped).
bool bypassesProxy(std::string_view host) {
  std::string_view list = detail::noProxyList();
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = base::trimOWS(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (!base::equalsIgnoreCase(tail, entry)) continue;
    if (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// The proxy URL the environment names for the scheme, as curl reads it: http_proxy (lower case
// only) for http, https_proxy or HTTPS_PROXY for https, then all_proxy or ALL_PROXY.
std::string proxyFromEnvironment(bool tls) {
  const char* names[] = {tls ? "https_proxy" : "http_proxy", tls ? "HTTPS_PROXY" : nullptr,
                         "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    if (!name) continue;
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return {};
}

std::string decodedUserinfo(const urls::url_view& u) {
  if (!u.has_userinfo()) return {};
  std::string info = u.user();
  if (u.has_password()) info += ":" + std::string(u.password());
  return info;
}

// The host (an IPv6 address without brackets) and the port of a parsed URL, `fallback` when it
// names none; false when the port is not a number from 1 to 65535.
bool hostAndPort(const urls::url_view& u, std::string_view fallback, std::string& host,
                 std::string& port) {
  host = u.host_type() == urls::host_type::name ? std::string(u.host())
                                                : std::string(u.encoded_host_address());
  if (!u.has_port()) {
    port = fallback;
    return true;
  }
  port = u.port();
  return u.port_number() != 0;
}

// Fills `d` from an absolute http or https URL; the error text, "" when fine.
std::string destinationFor(std::string_view url, Destination& d) {
  const std::string parsable = detail::parsableURL(url);
  auto parsed = urls::parse_absolute_uri(parsable);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return "URL using bad/illegal format or missing URL";
  }
  const urls::url_view& u = *parsed;
  if (u.scheme_id() != urls::scheme::http && u.scheme_id() != urls::scheme::https) {
    return fmt::format("Protocol \"{}\" not supported", std::string_view(u.scheme()));
  }
  d = Destination{};
  d.tls = u.scheme_id() == urls::scheme::https;
  if (!hostAndPort(u, d.tls ? "443" : "80", d.host, d.port)) {
    return "URL using bad/illegal format or missing URL";
  }
  d.authority = u.encoded_host_and_port();
  // Path and query as written: they start where the authority ends, which no escaping moved.
  const std::size_t pathAt = u.encoded_path().data() - parsable.data();
  if (url.substr(0, pathAt) != std::string_view(parsable).substr(0, pathAt)) {
    return "URL using bad/illegal format or missing URL";
  }
  std::string_view target = url.substr(pathAt);
  target = target.substr(0, target.find('#'));
  d.target =
      target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  d.userinfo = decodedUserinfo(u);

  std::string proxy = proxyFromEnvironment(d.tls);
  if (proxy.empty() || bypassesProxy(d.host)) return {};
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto proxyURL = urls::parse_absolute_uri(proxy);
  if (!proxyURL || proxyURL->encoded_host().empty()) return "Could not parse the proxy's URL";
  if (proxyURL->scheme_id() != urls::scheme::http) {
    return fmt::format("Unsupported proxy scheme \"{}\"", std::string_view(proxyURL->scheme()));
  }
  if (!hostAndPort(*proxyURL, "1080", d.proxyHost, d.proxyPort)) {
    return "Could not parse the proxy's URL";
  }
  d.proxyUserinfo = decodedUserinfo(*proxyURL);
  return {};
}

std::string basicCredentials(std::string_view userinfo) {
  return "Basic " + base::encodeBase64(userinfo);
}

// The request's bytes: request line, Host, the URL's credentials, the caller's fields as given
// (an empty value is sent as an empty field) and the body's length, then the body.
std::string requestBytes(const Destination& d, const OutboundRequest& req) {
  const bool withBody = detail::sendsBody(req.method, req.body);
  std::string out;
  out.reserve(256 + req.body.size());
  out.append(req.method);
  out += ' ';
  if (d.viaProxy() && !d.tls) out += "http://" + d.authority;  // a plain proxy gets the URL
  out += d.target;
  out += req.http10 ? " HTTP/1.0\r\nHost: " : " HTTP/1.1\r\nHost: ";
  out += d.authority;
  out += "\r\n";
  if (!d.userinfo.empty()) out += "Authorization: " + basicCredentials(d.userinfo) + "\r\n";
  if (d.viaProxy() && !d.tls && !d.proxyUserinfo.empty()) {
    out += "Proxy-Authorization: " + basicCredentials(d.proxyUserinfo) + "\r\n";
  }
  for (const auto& [name, value] : req.headers) {
    out += name;
    out += value.empty() ? ":" : ": ";
    out += value;
    out += "\r\n";
  }
  if (withBody) out += fmt::format("Content-Length: {}\r\n", req.body.size());
  out += "\r\n";
  if (withBody) out += req.body;
  return out;
}

// One connection and the deadline of the request it carries.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), deadline(ex) {}
  tcp::socket socket;
  std::unique_ptr<TlsStream> tls;         // over the socket, for https
  std::optional<tcp::resolver> resolver;  // while a name is looked up
  asio::steady_timer deadline;
  std::string origin;
  unsigned use = 0;  // counts requests, so that a late deadline of an earlier one does nothing
  bool timedOut = false;
};

// At the request's deadline its connection is closed, which ends whatever waits on it.
void armDeadline(const std::shared_ptr<Connection>& c, Clock::time_point at) {
  c->timedOut = false;
  c->deadline.expires_at(at);
  c->deadline.async_wait(
      [weak = std::weak_ptr<Connection>(c), use = c->use](boost::system::error_code ec) {
        std::shared_ptr<Connection> c = weak.lock();
        if (ec || !c || c->use != use) return;
        c->timedOut = true;
        if (c->resolver) c->resolver->cancel();
        boost::system::error_code ignored;
        c->socket.close(ignored);
      });
}

// True when an idle connection may carry another request: the peer has neither closed it nor
// sent anything unasked.
bool stillOpen(Connection& c) {
  char byte = 0;
  ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The idle connections of one io_context, oldest first; closed when the io_context shuts down.
// Touched only on the one thread that runs the io_context.
class IdleConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit IdleConnections(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static IdleConnections& of(const asio::any_io_executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    if (!asio::has_service<IdleConnections>(ctx)) {
      // The socket and timer services come first, so they outlive the connections kept here.
      tcp::socket registerSockets(ex);
      asio::steady_timer registerTimers(ex);
    }
    return asio::use_service<IdleConnections>(ctx);
  }

  // A kept connection to `origin` that is still open, or none.
  std::shared_ptr<Connection> take(const std::string& origin) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin != origin) continue;
      std::shared_ptr<Connection> c = std::move(*it);
      idle_.erase(std::next(it).base());
      if (stillOpen(*c)) return c;
      return take(origin);  // that one was closed by its peer: try the next
    }
    return nullptr;
  }

  void keep(std::shared_ptr<Connection> c) {
    if (shutDown_) return;
    if (idle_.size() >= kMaxIdleConnections) idle_.erase(idle_.begin());
    idle_.push_back(std::move(c));
  }

  void shutdown() override {
    shutDown_ = true;
    idle_.clear();
  }

 private:
  std::vector<std::shared_ptr<Connection>> idle_;
  bool shutDown_ = false;
};

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string timedOutText(Clock::time_point start, std::size_t received) {
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                     millisSince(start), received);
}

// Asks a plain proxy for a tunnel to the destination; the error text, "" when it is open.
asio::awaitable<std::string> openTunnel(Connection& c, const Destination& d) {
  std::string ask =
      fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n",
                  d.host.find(':') == std::string::npos ? d.host : "[" + d.host + "]", d.port);
  if (!d.proxyUserinfo.empty()) {
    ask += "Proxy-Authorization: " + basicCredentials(d.proxyUserinfo) + "\r\n";
  }
  ask += "\r\n";
  auto [wec, wn] = co_await asio::async_write(c.socket, asio::buffer(ask), kTuple);
  if (wec) co_return "Send failure: " + wec.message();
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a tunnel's answer has no body to wait for
  auto [rec, rn] = co_await http::async_read_header(c.socket, buffer, parser, kTuple);
  if (rec) co_return "Recv failure: " + rec.message();
  int status = parser.get().result_int();
  if (status / 100 != 2) co_return fmt::format("CONNECT tunnel failed, response {}", status);
  co_return std::string();
}

// Connects a fresh connection (through the proxy, if any) and sets up TLS for https; the error
// text, "" when it is ready.
asio::awaitable<std::string> open(Connection& c, const Destination& d, Clock::time_point start) {
  const std::string& host = d.viaProxy() ? d.proxyHost : d.host;
  const std::string& port = d.viaProxy() ? d.proxyPort : d.port;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, static_cast<unsigned short>(std::stoi(port)));  // checked
  } else {
    c.resolver.emplace(c.socket.get_executor());
    auto [rec, results] = co_await c.resolver->async_resolve(host, port, kTuple);
    c.resolver.reset();
    if (rec) {
      co_return fmt::format("Could not resolve {}: {}", d.viaProxy() ? "proxy" : "host", host);
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto [cec, reached] = co_await asio::async_connect(c.socket, endpoints, kTuple);
  if (cec) {
    co_return fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                          host, port, millisSince(start)) +
        detail::descriptorShortage();
  }
  c.socket.set_option(tcp::no_delay(true), ec);
  if (d.viaProxy() && d.tls) {
    if (std::string err = co_await openTunnel(c, d); !err.empty()) co_return err;
  }
  if (!d.tls) co_return std::string();
  c.tls = std::make_unique<TlsStream>(c.socket, d.host);
  auto [hec, done] = co_await c.tls->async_handshake(kTuple);
  if (hec) co_return c.tls->failureText(hec);
  co_return std::string();
}

ReplyHead headOf(const http::response_header<>& m) {
  ReplyHead head;
  head.status = static_cast<int>(m.result_int());
  head.proto = m.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  head.statusText = detail::statusText(head.status, m.reason());
  for (const auto& field : m) {
    head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return head;
}

// The error text of a read that failed after `received` body bytes.
std::string readFailure(const boost::system::error_code& ec, bool timedOut, bool gotHead,
                        std::size_t received, Clock::time_point start) {
  if (timedOut) return timedOutText(start, received);
  if (ec == http::error::body_limit) return "reply body too large";
  if (ec == http::error::header_limit) return "reply header too large";
  if (ec == http::error::end_of_stream) return "Empty reply from server";
  if (ec == http::error::partial_message || ec == ssl::error::stream_truncated) {
    return gotHead ? "transfer closed with outstanding read data remaining"
                   : "Empty reply from server";
  }
  if (ec.category() == make_error_code(http::error::bad_version).category()) {
    return "Weird server reply";
  }
  return "Recv failure: " + ec.message();
}

// Sends the request's bytes, which live only as long as the sending.
asio::awaitable<boost::system::error_code> sendBytes(Connection& c, std::string bytes) {
  // (Two statements: g++ 12 destroys a co_await inside ?: twice.)
  if (c.tls) {
    auto [ec, n] = co_await asio::async_write(*c.tls, asio::buffer(bytes), kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(c.socket, asio::buffer(bytes), kTuple);
  co_return ec;
}

bool closedByPeer(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated;
}

using Parser = http::response_parser<http::buffer_body>;

// Parser steps on the connection's stream (plain or TLS).
asio::awaitable<boost::system::error_code> readHead(Connection& c, beast::flat_buffer& buffer,
                                                    Parser& parser) {
  if (c.tls) {
    auto [ec, n] = co_await http::async_read_header(*c.tls, buffer, parser, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, kTuple);
  co_return ec;
}

asio::awaitable<boost::system::error_code> readBody(Connection& c, beast::flat_buffer& buffer,
                                                    Parser& parser) {
  if (c.tls) {
    auto [ec, n] = co_await http::async_read(*c.tls, buffer, parser, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_read(c.socket, buffer, parser, kTuple);
  co_return ec;
}

// How reading a reply ended; the reply itself is in the caller's OutboundReply.
struct ReadEnd {
  boost::system::error_code ec;
  std::string abort;           // why a sink or the body bound ended the transfer
  std::uint64_t received = 0;  // body bytes read
  bool nothingRead = false;    // not a byte of the reply came
  bool reusable = false;       // the connection may carry another request
};

constexpr std::size_t kChunkBytes = 16 * 1024;

// Reads the reply into `reply` (its body to the sinks, when given, unless it is a redirect the
// client follows) once it has begun to arrive: its buffers and parser exist only for the reading.
asio::awaitable<ReadEnd> readReply(Connection& c, const OutboundRequest& req,
                                   const StreamSinks* sinks, OutboundReply& reply) {
  ReadEnd end;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    parser->body_limit(boost::none);  // bounded below, where the bytes are counted
    if (req.method == "HEAD") parser->skip(true);
    end.ec = co_await readHead(c, buffer, *parser);
    // An interim reply (100 Continue and the like) is followed by the real one.
    const unsigned status = parser->get().result_int();
    if (end.ec || !parser->is_header_done() || status / 100 != 1 || status == 101) break;
  }
  reply.gotHead = parser->is_header_done();
  end.nothingRead = !reply.gotHead && buffer.size() == 0;
  if (!reply.gotHead) co_return end;
  reply.head = headOf(parser->get());
  const bool redirect = req.maxRedirects > 0 && detail::followsRedirect(reply.head);
  const bool stream = sinks && !redirect;
  const std::uint64_t bound = req.maxBodyBytes != 0 ? req.maxBodyBytes
                              : stream              ? 0
                                                    : detail::kMaxMemoryBody;
  if (stream && sinks->onHead) end.abort = sinks->onHead(reply.head);
  std::string chunk;
  while (!end.ec && end.abort.empty() && !parser->is_done()) {
    if (chunk.empty()) chunk.resize(kChunkBytes);
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    end.ec = co_await readBody(c, buffer, *parser);
    if (end.ec == http::error::need_buffer) end.ec = {};
    const std::size_t got = chunk.size() - parser->get().body().size;
    if (got == 0) continue;
    end.received += got;
    if (bound != 0 && end.received > bound) {
      end.abort = "reply body too large";
    } else if (stream) {
      if (sinks->onBody) end.abort = sinks->onBody(std::string_view(chunk.data(), got));
    } else {
      reply.body.append(chunk.data(), got);
    }
  }
  end.reusable = !end.ec && end.abort.empty() && parser->get().keep_alive() && buffer.size() == 0;
  co_return end;
}

// One request and its reply, into `reply`, on a kept connection to the destination or a new
// one. A kept connection that fails before any of the reply has come (its peer closed it
// meanwhile) is replaced by a new one, once. The connection is kept again when the reply allows.
asio::awaitable<void> exchange(const Destination& d, const OutboundRequest& req,
                               const StreamSinks* sinks, Clock::time_point start,
                               Clock::time_point deadline, OutboundReply& reply) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  IdleConnections& idle = IdleConnections::of(ex);
  const std::string origin = d.origin();
  for (int attempt = 0; attempt < 2; ++attempt) {
    reply = OutboundReply{};
    std::shared_ptr<Connection> c = attempt == 0 ? idle.take(origin) : nullptr;
    const bool reused = c != nullptr;
    if (!c) c = std::make_shared<Connection>(ex);
    c->origin = origin;
    armDeadline(c, deadline);
    if (!reused) {
      std::string err = co_await open(*c, d, start);
      if (!err.empty()) {
        reply.err = c->timedOut ? timedOutText(start, 0) : std::move(err);
        co_return;
      }
    }
    std::string bytes = requestBytes(d, req);
    boost::system::error_code ec = co_await sendBytes(*c, std::move(bytes));
    if (!ec && !(c->tls && c->tls->hasPending())) {
      // Waits for the reply before any read buffer is taken.
      std::tie(ec) = co_await c->socket.async_wait(tcp::socket::wait_read, kTuple);
    }
    if (ec) {
      if (reused && !c->timedOut) continue;
      reply.err = c->timedOut ? timedOutText(start, 0) : "Send failure: " + ec.message();
      co_return;
    }
    ReadEnd end = co_await readReply(*c, req, sinks, reply);
    if (end.ec && reused && end.nothingRead && !c->timedOut && closedByPeer(end.ec)) continue;
    c->deadline.cancel();
    ++c->use;
    if (!end.abort.empty()) {
      reply.err = std::move(end.abort);
    } else if (end.ec) {
      reply.err = readFailure(end.ec, c->timedOut, reply.gotHead, end.received, start);
    } else if (end.reusable) {
      idle.keep(std::move(c));
    }
    co_return;
  }
}

// The URL a redirect points to, resolved against the URL that answered; "" when it is no URL.
std::string redirectTarget(const std::string& from, const std::string& location) {
  const std::string parsableFrom = detail::parsableURL(from),
                    parsableLocation = detail::parsableURL(location);
  auto base = urls::parse_absolute_uri(parsableFrom);
  auto ref = urls::parse_uri_reference(parsableLocation);
  if (!base || !ref) return {};
  urls::url resolved;
  if (!urls::resolve(*base, *ref, resolved)) return {};
  resolved.remove_fragment();
  return std::string(resolved.buffer());
}

// The request and its redirects, as far as they are followed.
asio::awaitable<OutboundReply> perform(OutboundRequest req, const StreamSinks* sinks) {
  const auto start = Clock::now();
  const auto deadline = start + detail::effectiveTimeout(req.timeout);
  OutboundRequest asked;  // what the metrics and the failure line name
  asked.method = req.method.empty() ? "GET" : req.method;
  asked.url = req.url;
  asked.logFailure = req.logFailure;
  asked.service = req.service;
  OutboundReply reply;
  if (req.method.empty()) req.method = "GET";
  if (std::string bad = detail::checkRequest(req, !req.urlAsWritten); !bad.empty()) {
    reply.err = std::move(bad);
  } else {
    for (int redirects = 0;; ++redirects) {
      Destination d;
      if (std::string err = destinationFor(req.url, d); !err.empty()) {
        reply = OutboundReply{};
        reply.err = std::move(err);
        break;
      }
      co_await exchange(d, req, sinks, start, deadline, reply);
      if (!reply.err.empty() || req.maxRedirects <= 0 || !detail::followsRedirect(reply.head)) {
        break;
      }
      if (redirects == req.maxRedirects) {
        reply.err = fmt::format("Maximum ({}) redirects followed", req.maxRedirects);
        break;
      }
      std::string next = redirectTarget(req.url, reply.head.header("Location"));
      std::string refused = next.empty()
                                ? "the redirect's Location is not a URL"
                                : detail::redirected(req, req.url, next, reply.head.status);
      if (!refused.empty()) {
        reply.err = std::move(refused);
        break;
      }
    }
  }
  if (!reply.err.empty() && asked.logFailure)
    base::logLine(detail::failureLine(asked, reply.err), base::Priority::error);
  detail::account(asked, reply, start);
  co_return reply;
}

// Runs a request on the calling thread's own io_context, which keeps its connections for the
// thread's later requests.
OutboundReply runHere(const OutboundRequest& req, const StreamSinks* sinks) {
  thread_local std::unique_ptr<asio::io_context> io;
  if (!io) {
    try {
      io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception& e) {  // no descriptor left for its wake-up
      OutboundReply reply;
      reply.err = std::string("cannot start the HTTP client: ") + e.what();
      if (req.logFailure) base::logLine(detail::failureLine(req, reply.err), base::Priority::error);
      return reply;
    }
  }
  std::exception_ptr error;
  std::optional<OutboundReply> result;
  asio::co_spawn(*io, perform(req, sinks), [&](std::exception_ptr e, OutboundReply value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io->restart();
  io->run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace

asio::awaitable<OutboundReply> sendRequestAsync(OutboundRequest req) {
  return perform(std::move(req), nullptr);
}

asio::awaitable<OutboundReply> sendRequestStreamingAsync(OutboundRequest req, StreamSinks sinks) {
  co_return co_await perform(std::move(req), &sinks);
}

OutboundReply sendRequest(const OutboundRequest& req) { return runHere(req, nullptr); }

OutboundReply sendRequestStreaming(const OutboundRequest& req,
                                   const std::function<std::string(const ReplyHead&)>& onHead,
                                   const std::function<std::string(std::string_view)>& onBody) {
  const StreamSinks sinks{onHead, onBody};
  return runHere(req, &sinks);
}

}  // namespace httpclient
