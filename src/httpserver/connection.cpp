#include "httpserver/connection.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/timefmt.hpp"
#include "base/worker_pool.hpp"
#include "httpserver/request_target.hpp"
#include "httpserver/responses.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFileChunk = 64 * 1024;
// A connection's read buffer starts at kReadChunk, room for a whole callback request, so each
// of thousands of connections waiting for their answers holds little; a large body is read
// kBodyChunk at a time and the room is given back after it.
constexpr std::size_t kReadChunk = 4 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kKeptOutput = 64 * 1024;  // room for answers a connection keeps
constexpr auto kLingerTime = std::chrono::seconds(2);

// What the connection keeps of a request while answering it.
struct Exchange {
  unsigned version = 11;
  bool head = false;
  bool keepAlive = false;
};

// Requests of this loop's connections whose handlers are running; past kManyWaiting, waiting
// connections give their read buffers back. Low enough that a flood of waiting handlers holds
// little buffer room; the ordinary traffic of a loop seldom has more handlers at once.
thread_local std::size_t handlersRunning = 0;
constexpr std::size_t kManyWaiting = 32;

// The same count over every loop, for an orderly stop.
std::atomic<std::size_t> handlersInFlight{0};

struct HandlerRunning {
  std::size_t count = ++handlersRunning;
  HandlerRunning() { handlersInFlight.fetch_add(1, std::memory_order_relaxed); }
  HandlerRunning(const HandlerRunning&) = delete;
  HandlerRunning& operator=(const HandlerRunning&) = delete;
  ~HandlerRunning() {
    --handlersRunning;
    handlersInFlight.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Set once the server stops: no connection is kept alive past its current answer.
std::atomic<bool> stopping{false};

// This loop's connections that wait for their next request, so that a stop can end them.
thread_local std::unordered_set<beast::tcp_stream*> idleStreams;

struct IdleWait {
  beast::tcp_stream* stream;
  explicit IdleWait(beast::tcp_stream& s) : stream(&s) { idleStreams.insert(stream); }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;
  ~IdleWait() { idleStreams.erase(stream); }
};

// How one request ended for the connection.
enum class Outcome { keepGoing, close, closeAfterDraining };

// A parse failure of the client's request, as opposed to the connection going away.
bool isBadRequest(const beast::error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// Removes the spooled body file when the request is done.
struct FileRemover {
  std::string path;
  ~FileRemover() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// The Date field's value for now, formatted once per second and thread.
const std::string& currentHTTPDate() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const base::SystemTime now = base::now();
  const std::int64_t s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (s != second) {
    text = base::formatHTTPDate(now);
    second = s;
  }
  return text;
}

void finalize(Response& response, const Exchange& exchange) {
  auto& m = response.msg;
  m.version(exchange.version);
  if (m.find(http::field::date) == m.end()) m.set(http::field::date, currentHTTPDate());
  m.erase(http::field::transfer_encoding);
  unsigned code = m.result_int();
  if (code / 100 == 1 || code == 204 || code == 304) {
    m.body().clear();
    response.file.reset();
    m.erase(http::field::content_length);
  } else {
    std::uint64_t length = response.file ? response.file->length : m.body().size();
    if (response.file) m.body().clear();
    if (length > 0 && m.find(http::field::content_type) == m.end()) {
      m.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    m.content_length(length);
  }
  m.keep_alive(exchange.keepAlive && !stopping.load(std::memory_order_relaxed));
}

asio::awaitable<bool> writeFileRegion(beast::tcp_stream& stream, const FileRegion& region,
                                      const ServerOptions& limits) {
  std::uint64_t offset = region.offset;
  std::uint64_t left = region.length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
    int fd = region.fd;
    auto readChunk = [fd, offset, want] {
      std::string data(want, '\0');
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(fd, data.data() + got, want - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      data.resize(got);
      return data;
    };
    std::string chunk = co_await base::runBlocking(base::blockingPool(), std::move(readChunk));
    // A file that shrank while being sent: the promised length cannot be kept, so the
    // connection ends early and the client sees a short answer.
    if (chunk.empty()) co_return false;
    stream.expires_after(limits.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
    if (ec) co_return false;
    offset += chunk.size();
    left -= chunk.size();
  }
  co_return true;
}

// Sends `bytes` whole. What the socket takes at once is sent without waiting (the socket is in
// non-blocking mode); only a client that does not keep up makes the connection wait for it.
asio::awaitable<bool> writeAll(beast::tcp_stream& stream, std::string_view bytes,
                               const ServerOptions& limits) {
  beast::error_code ec;
  std::size_t sent = stream.socket().write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == bytes.size()) co_return true;
  stream.expires_after(limits.writeTimeout);
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes.substr(sent)), kTuple);
  co_return !error;
}

// True when the client has closed its side of the connection (or reset it) while its request was
// being handled: a peek finds the end of the stream. Costs one system call.
bool clientHasClosed(beast::tcp_stream& stream) {
  char byte = 0;
  ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Sends the answer. An in-memory answer is written out from `scratch`, the connection's buffer.
asio::awaitable<bool> writeResponse(beast::tcp_stream& stream, Response& response,
                                    const Exchange& exchange, const ServerOptions& limits,
                                    std::string& scratch) {
  finalize(response, exchange);
  if (!response.file) {
    scratch.clear();
    appendResponseBytes(scratch, response.msg, !exchange.head);
    bool sent = co_await writeAll(stream, scratch, limits);
    if (scratch.capacity() > kKeptOutput) std::string().swap(scratch);
    co_return sent;
  }
  stream.expires_after(limits.writeTimeout);
  http::response_serializer<http::string_body> serializer{response.msg};
  auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple);
  if (ec) co_return false;
  if (exchange.head) co_return true;
  co_return co_await writeFileRegion(stream, *response.file, limits);
}

// Answers a request the server refuses itself; the connection then closes.
asio::awaitable<Outcome> refuse(beast::tcp_stream& stream, unsigned version, http::status status,
                                const ServerOptions& limits) {
  Response response = plainError(
      status, fmt::format("{} {}", static_cast<unsigned>(status), http::obsolete_reason(status)));
  Exchange exchange{version, false, false};
  if (limits.onResponse) limits.onResponse("refused", static_cast<unsigned>(status));
  std::string bytes;
  co_await writeResponse(stream, response, exchange, limits, bytes);
  co_return Outcome::closeAfterDraining;
}

// Reads the rest of a request's body with `parser`, renewing the deadline as data arrives so
// that only clients slower than limits.minBodyRate run out of time.
template <class Parser>
asio::awaitable<beast::error_code> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                            Parser& parser, const ServerOptions& limits) {
  auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  const bool large = parser.content_length().value_or(0) > kReadChunk;
  if (large && !parser.is_done()) buffer.reserve(kBodyChunk);
  while (!parser.is_done()) {
    auto allowance = std::chrono::seconds(received / limits.minBodyRate);
    stream.expires_at(start + limits.bodyTimeout + allowance);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    if (ec) co_return ec;
    received += n;
  }
  if (large) buffer.shrink_to_fit();
  co_return beast::error_code{};
}

// The status for a failed body read, or nullopt when the client has gone away.
std::optional<http::status> bodyFailureStatus(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (isBadRequest(ec)) return http::status::bad_request;
  return std::nullopt;
}

// Reads the body as `rule` says into `request`. nullopt on success; otherwise how the request
// ends.
asio::awaitable<std::optional<Outcome>> readRequestBody(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& header, const BodyRule& rule, Request& request,
    const ServerOptions& limits) {
  unsigned version = header.get().version();
  if (!header.is_done()) {
    auto length = header.content_length();
    if (length && *length > rule.limit) {
      co_return co_await refuse(stream, version, http::status::payload_too_large, limits);
    }
    auto expect = header.get()[http::field::expect];
    if (version >= 11 && beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> goOn{http::status::continue_, version};
      stream.expires_after(limits.writeTimeout);
      auto [ec, n] = co_await http::async_write(stream, goOn, kTuple);
      if (ec) co_return Outcome::close;
    }
  }
  if (rule.kind == BodyRule::Kind::memory) {
    http::request_parser<http::string_body> parser{std::move(header)};
    parser.body_limit(rule.limit);
    auto ec = co_await readBody(stream, buffer, parser, limits);
    if (ec) {
      auto status = bodyFailureStatus(ec);
      if (!status) co_return Outcome::close;
      co_return co_await refuse(stream, version, *status, limits);
    }
    request.msg = parser.release();
    co_return std::nullopt;
  }
  std::error_code fileError;
  std::string path;
  int fd = base::createTempFile(base::tempDir(), "wechat-body-", path, fileError);
  if (fd < 0) {
    base::logError("cannot spool a request body: {}", fileError.message());
    co_return co_await refuse(stream, version, http::status::internal_server_error, limits);
  }
  request.bodyFile = path;
  http::request_parser<http::file_body> parser{std::move(header)};
  parser.body_limit(rule.limit);
  beast::file file;
  file.native_handle(fd);
  beast::error_code ec;
  parser.get().body().reset(std::move(file), ec);
  if (!ec) ec = co_await readBody(stream, buffer, parser, limits);
  parser.get().body().close();
  if (ec) {
    auto status = bodyFailureStatus(ec);
    if (!status) co_return Outcome::close;
    co_return co_await refuse(stream, version, *status, limits);
  }
  http::request<http::file_body> message = parser.release();
  request.msg = http::request<http::string_body>(std::move(message.base()));
  co_return std::nullopt;
}

asio::awaitable<Response> runHandler(const Route& route, Request& request) {
  try {
    co_return co_await route.handler(request);
  } catch (const std::exception& e) {
    base::logError("handler for {} failed: {}", route.pattern, e.what());
  }
  co_return plainError(http::status::internal_server_error, "500 Internal Server Error");
}

// Waits for the next request to begin. False when the client closed or stayed idle too long.
asio::awaitable<bool> awaitRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const ServerOptions& limits, bool keptAlive) {
  if (buffer.size() > 0) co_return true;
  // A kept-alive connection waits for no further request once the server stops; a new one is
  // read, since its client has just been accepted (its request may be on its way).
  std::optional<IdleWait> idle;
  if (keptAlive) {
    if (stopping.load(std::memory_order_relaxed)) co_return false;
    idle.emplace(stream);
  }
  stream.expires_after(limits.idleTimeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// Reads the next request's header and, when it has a route, its body into `request`, and routes
// it. nullopt when the request is ready for its answer; otherwise how the connection ends. A
// coroutine of its own, so that the header parser is gone while the handler runs (thousands of
// handlers can wait at once).
asio::awaitable<std::optional<Outcome>> readRequest(beast::tcp_stream& stream,
                                                    beast::flat_buffer& buffer,
                                                    const Router& router,
                                                    const ServerOptions& limits, bool keptAlive,
                                                    Exchange& exchange, Request& request,
                                                    Router::Match& match) {
  if (!co_await awaitRequest(stream, buffer, limits, keptAlive)) co_return Outcome::close;

  http::request_parser<http::empty_body> header;
  header.header_limit(static_cast<std::uint32_t>(limits.headerLimit));
  header.body_limit(boost::none);  // each route's limit applies once the route is known
  stream.expires_after(limits.headerTimeout);
  auto [ec, n] = co_await http::async_read_header(stream, buffer, header, kTuple);
  if (ec == http::error::header_limit) {
    co_return co_await refuse(stream, 11, http::status::request_header_fields_too_large, limits);
  }
  if (isBadRequest(ec)) {
    co_return co_await refuse(stream, 11, http::status::bad_request, limits);
  }
  if (ec) co_return Outcome::close;

  const auto& head = header.get();
  exchange = Exchange{head.version(), head.method() == http::verb::head, head.keep_alive()};
  if (!splitTarget(head.target(), request.path, request.rawQuery)) {
    co_return co_await refuse(stream, exchange.version, http::status::bad_request, limits);
  }
  match = router.resolve(request.path, request.rawQuery);
  if (!match.route) {
    // A redirect or nothing to serve; the body, if any, is not read, so the connection ends.
    const http::request_header<>& fields = head;
    request.msg = http::request<http::string_body>(fields);
    if (!header.is_done()) exchange.keepAlive = false;
    co_return std::nullopt;
  }
  co_return co_await readRequestBody(stream, buffer, header, match.route->body, request, limits);
}

asio::awaitable<Outcome> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      std::string& output, const Router& router,
                                      const ServerOptions& limits, bool keptAlive) {
  Exchange exchange;
  Request request;
  Router::Match match;
  const std::optional<Outcome> ended =
      co_await readRequest(stream, buffer, router, limits, keptAlive, exchange, request, match);
  FileRemover remover{request.bodyFile};
  if (ended) co_return *ended;
  Response response;
  if (!match.route) {
    response = match.location.empty()
                   ? plainError(http::status::not_found, "404 page not found")
                   : redirectTo(request, match.location, http::status::moved_permanently);
  } else {
    stream.expires_never();  // the handler may take as long as it needs
    {
      HandlerRunning running;
      // With many requests waiting in handlers on this loop (a hand-over flood against a slow
      // platform), a connection with nothing more read does not hold its read buffer meanwhile.
      if (running.count > kManyWaiting && buffer.size() == 0) buffer.shrink_to_fit();
      response = co_await runHandler(*match.route, request);
    }
    if (!remover.path.empty()) {
      ::unlink(remover.path.c_str());
      remover.path.clear();
    }
  }
  if (limits.onResponse) {
    limits.onResponse(match.route              ? std::string_view(match.route->pattern)
                      : match.location.empty() ? std::string_view("none")
                                               : std::string_view("redirect"),
                      response.msg.result_int());
  }
  const bool closedBefore = response.onDelivered && clientHasClosed(stream);
  const bool written = co_await writeResponse(stream, response, exchange, limits, output);
  if (response.onDelivered) response.onDelivered(written && !closedBefore);
  if (!written) co_return Outcome::close;
  const bool keep = exchange.keepAlive && !stopping.load(std::memory_order_relaxed);
  co_return keep ? Outcome::keepGoing : Outcome::close;
}

// Half-closes and reads what the client still sends for a moment, so that it receives the
// answer before the connection is torn down.
asio::awaitable<void> drainAndClose(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  char sink[kReadChunk];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
}

}  // namespace

void stopKeepingAlive() { stopping.store(true); }

void closeIdleConnectionsHere() {
  // Cancelling the read ends the wait; the connection's coroutine then closes it.
  for (beast::tcp_stream* stream : idleStreams) stream->cancel();
}

std::size_t requestsInFlight() { return handlersInFlight.load(std::memory_order_relaxed); }

asio::awaitable<void> serveConnection(beast::tcp_stream stream, const Router& router,
                                      ServerOptions limits) {
  beast::flat_buffer buffer;
  std::string output;  // the bytes of each in-memory answer, its room kept between requests
  beast::error_code ec;
  stream.socket().non_blocking(true, ec);  // lets writeAll send without waiting
  if (ec) co_return;
  Outcome outcome = Outcome::keepGoing;
  for (bool keptAlive = false; outcome == Outcome::keepGoing; keptAlive = true) {
    outcome = co_await serveRequest(stream, buffer, output, router, limits, keptAlive);
  }
  if (outcome == Outcome::closeAfterDraining) {
    co_await drainAndClose(stream);
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

}  // namespace httpserver
