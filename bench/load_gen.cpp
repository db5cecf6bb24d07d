// load_gen: drives the server's "/api" endpoint the way the platform does and measures it.
//
// It pre-builds signed, encrypted text messages from F followers (the account values come from
// the server's server_config.json), sends them over C keep-alive connections, one request in
// flight per connection, and checks the replies: the signature, the decryption, and that the
// decrypted Content carries the text that was sent. Each follower belongs to exactly one
// connection, so no follower ever has two messages in flight.
//
// Full speed (no --rate): every connection sends its next request as soon as the previous reply
// is in. With --rate R: open-loop pacing, request k is due at start + k/R whoever sends it, and
// its latency is counted from when it was due, so a server that falls behind shows its queueing
// in the percentiles instead of slowing the client down.
//
//   load_gen --port N [--host 127.0.0.1] [--config server_config.json] [--followers F]
//            [--messages N] [--connections C] [--threads T] [--duration S | --count K]
//            [--warmup S] [--rate R] [--verify-every K] [--timeout-ms MS] [--show-reply]
//            [--text T] [--first-follower N]
//
// --text T sends T as every message's Content (the reply must carry it), for example the
// hand-over keyword; --first-follower N numbers the OpenIDs from N, so that two load_gen runs
// side by side have followers of their own.
//
// The last line of output is machine-readable:
//   RESULT rate=<msg/s> p50_ms=.. p90_ms=.. p99_ms=.. max_ms=.. replies=.. errors=.. verified=..
//          late=..
// Exit status 0 when every request got a verified good reply, 1 when any failed, 2 on a usage
// or configuration error.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <pugixml.hpp>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "message/in_msg.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string host = "127.0.0.1";
  std::string port;
  std::string config = "server_config.json";  // the server's account file
  int followers = 100;                        // distinct OpenIDs
  int messages = 0;                           // pre-built messages; 0: max(followers, 20000)
  int connections = 16;                       // keep-alive connections
  int threads = 1;                            // client threads, one io_context each
  double duration = 0;                        // seconds measured after the warm-up
  std::uint64_t count = 0;                    // or: this many requests in all
  double warmup = 0;                          // seconds sent but not measured
  double rate = 0;                            // messages per second in all; 0: full speed
  int verifyEvery = 1;                        // check every K-th reply of a connection
  int timeoutMs = 10000;                      // per request, from send to the whole reply
  bool showReply = false;                     // print the first decrypted reply
  std::string text;                           // every message's Content; "" for unique texts
  int firstFollower = 0;                      // number of the first OpenID
};

// One pre-built request and what its reply must carry.
struct Prebuilt {
  std::string request;  // the whole HTTP request as sent
  std::string openid;
  std::string text;  // the Content sent
};

// Why an exchange failed; kFailures stands for "it did not".
enum Failure {
  kTransport,  // connect, write or read failed
  kTimeout,    // no whole reply within --timeout-ms
  kStatus,     // a status other than 200
  kEmpty,      // an empty body: the server had no reply
  kEnvelope,   // not the signed XML envelope
  kSignature,  // MsgSignature does not match
  kDecrypt,    // Encrypt does not decrypt
  kContent,    // the decrypted reply is not a text reply to this message
  kFailures
};
constexpr std::array<const char*, kFailures> kFailureNames{
    "transport", "timeout", "status", "empty", "envelope", "signature", "decrypt", "content"};

// What one connection saw; merged after the run.
struct Stats {
  std::vector<std::uint32_t> latencyUs;  // good replies inside the measured window
  std::array<std::uint64_t, kFailures> failures{};
  std::uint64_t replies = 0;   // good replies, all of the run
  std::uint64_t verified = 0;  // of those, checked in full
  std::uint64_t late = 0;      // paced requests sent more than 1 ms after they were due
  Clock::time_point lastDone{};
};

// The run's schedule, shared by every connection.
struct Schedule {
  Clock::time_point start;
  Clock::time_point measureFrom;  // start + warm-up
  Clock::time_point stop;         // no request is issued at or after this (duration mode)
  Clock::duration interval{};     // paced mode: time between due times
  bool paced = false;
  bool byCount = false;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t> next{0};  // the next request's number
  std::atomic<bool> shown{false};
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "load_gen: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: load_gen --port N [--host H] [--config FILE] [--followers F] "
               "[--messages N] [--connections C] [--threads T] [--duration S | --count K] "
               "[--warmup S] [--rate R] [--verify-every K] [--timeout-ms MS] [--show-reply] "
               "[--text T] [--first-follower N]\n");
  std::exit(2);
}

template <typename T>
T number(std::string_view flag, std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < T{}) {
    usage(fmt::format("{} needs a non-negative number, not \"{}\"", flag, text));
  }
  return value;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--show-reply") {
      o.showReply = true;
      continue;
    }
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", flag));
    std::string_view v = argv[++i];
    if (flag == "--host")
      o.host = v;
    else if (flag == "--port")
      o.port = v;
    else if (flag == "--config")
      o.config = v;
    else if (flag == "--followers")
      o.followers = number<int>(flag, v);
    else if (flag == "--messages")
      o.messages = number<int>(flag, v);
    else if (flag == "--connections")
      o.connections = number<int>(flag, v);
    else if (flag == "--threads")
      o.threads = number<int>(flag, v);
    else if (flag == "--duration")
      o.duration = number<double>(flag, v);
    else if (flag == "--count")
      o.count = number<std::uint64_t>(flag, v);
    else if (flag == "--warmup")
      o.warmup = number<double>(flag, v);
    else if (flag == "--rate")
      o.rate = number<double>(flag, v);
    else if (flag == "--verify-every")
      o.verifyEvery = number<int>(flag, v);
    else if (flag == "--timeout-ms")
      o.timeoutMs = number<int>(flag, v);
    else if (flag == "--text")
      o.text = v;
    else if (flag == "--first-follower")
      o.firstFollower = number<int>(flag, v);
    else
      usage(fmt::format("unknown option {}", flag));
  }
  if (o.port.empty()) usage("--port is required");
  if ((o.duration > 0) == (o.count > 0)) usage("give exactly one of --duration and --count");
  if (o.followers < 1 || o.connections < 1 || o.threads < 1) {
    usage("--followers, --connections and --threads must be at least 1");
  }
  if (o.messages == 0) o.messages = std::max(o.followers, 20000);
  if (o.messages < o.followers) usage("--messages must be at least --followers");
  // A connection carries whole followers; more connections than followers would stay idle.
  o.connections = std::min(o.connections, o.followers);
  o.threads = std::min(o.threads, o.connections);
  if (o.verifyEvery < 1) o.verifyEvery = 1;
  return o;
}

// Fills config::APIConfig from the server's account file, which Encode, Decode and the
// signatures read.
void loadAccount(const std::string& path) {
  config::AccountKeysRead read = config::readAccountKeys(path);
  if (!read.error.empty()) usage(path + ": " + read.error);
}

// The account read, as the message library's calls take it.
const message::Account& account() {
  static const message::Account a{config::APIConfig.Appid, config::getAesEncryptKey(),
                                  config::APIConfig.Token, config::APIConfig.PublicAccountID};
  return a;
}

// Message i comes from follower i mod F; its text is unique and ends in "." so that one
// message's text is never a part of another's.
Prebuilt buildMessage(int i, const Options& o, std::mt19937_64& rng) {
  const auto& c = config::APIConfig;
  Prebuilt m;
  m.openid = fmt::format("oBench{:022d}", o.firstFollower + i % o.followers);
  m.text = o.text.empty() ? fmt::format("bench message #{}.", i) : o.text;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string nonce = std::to_string(rng() % 9000000000ULL + 1000000000ULL);
  const std::string xml = fmt::format(
      "<xml><ToUserName><![CDATA[{}]]></ToUserName><FromUserName><![CDATA[{}]]></FromUserName>"
      "<CreateTime>{}</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[{}]]></Content><MsgId>{}</MsgId></xml>",
      c.PublicAccountID, m.openid, timestamp, m.text, 6000000000000000000LL + i);
  const std::string encrypt = message::encode(xml, account());
  const std::string body = fmt::format(
      "<xml><ToUserName><![CDATA[{}]]></ToUserName><Encrypt><![CDATA[{}]]></Encrypt></xml>",
      c.PublicAccountID, encrypt);
  const std::string target = fmt::format(
      "/api?signature={}&timestamp={}&nonce={}&openid={}&encrypt_type=aes&msg_signature={}",
      message::urlSignature(c.Token, timestamp, nonce), timestamp, nonce, m.openid,
      message::getSignature(c.Token, timestamp, nonce, encrypt));
  m.request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n"
      "Content-Type: text/xml\r\nContent-Length: {}\r\nConnection: keep-alive\r\n\r\n{}",
      target, o.host, o.port, body.size(), body);
  return m;
}

std::vector<Prebuilt> buildMessages(const Options& o) {
  std::mt19937_64 rng(std::random_device{}());
  std::vector<Prebuilt> all;
  all.reserve(static_cast<std::size_t>(o.messages));
  for (int i = 0; i < o.messages; ++i) all.push_back(buildMessage(i, o, rng));
  return all;
}

std::string childText(const pugi::xml_node& root, const char* name) {
  return root.child(name).text().get();
}

// Checks a reply body against the message it answers; kFailures when it is good.
Failure verifyReply(const std::string& body, const Prebuilt& m, bool show) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    return kEnvelope;
  }
  auto root = doc.child("xml");
  const std::string encrypt = childText(root, "Encrypt");
  if (encrypt.empty()) return kEnvelope;
  const std::string want = message::getSignature(
      config::APIConfig.Token, childText(root, "TimeStamp"), childText(root, "Nonce"), encrypt);
  if (!message::signaturesEqual(want, childText(root, "MsgSignature"))) return kSignature;
  const std::string xml = message::decode(encrypt, account());
  if (xml.empty()) return kDecrypt;
  if (show) std::printf("first reply, decrypted:\n%s\n", xml.c_str());
  auto header = message::readCommonHeader(xml);
  auto text = message::readTextMsg(xml);
  if (header.ToUserName != m.openid || header.MsgType != "text" ||
      text.Content.find(m.text) == std::string::npos) {
    return kContent;
  }
  return kFailures;
}

// One keep-alive connection and the messages of its followers.
struct Connection {
  explicit Connection(asio::io_context& context) : stream(context) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  bool open = false;
  std::vector<const Prebuilt*> messages;
  std::size_t nextMessage = 0;
  std::uint64_t checked = 0;
  Stats stats;
};

// Waits for request `ticket`'s turn; false when the run is over.
asio::awaitable<bool> waitForTurn(Schedule& s, std::uint64_t ticket, Clock::time_point& due,
                                  asio::steady_timer& timer) {
  if (s.paced) {
    due = s.start + s.interval * static_cast<std::int64_t>(ticket);
    if (s.byCount ? ticket >= s.count : due >= s.stop) co_return false;
    if (due > Clock::now()) {
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
    }
    co_return true;
  }
  due = Clock::now();
  co_return s.byCount ? ticket < s.count : due < s.stop;
}

asio::awaitable<bool> ensureOpen(Connection& c, const tcp::resolver::results_type& endpoints) {
  if (c.open) co_return true;
  c.stream.expires_after(std::chrono::seconds(5));
  auto [ec, ep] = co_await c.stream.async_connect(endpoints, kTuple);
  if (ec) co_return false;
  beast::error_code ignored;
  c.stream.socket().set_option(tcp::no_delay(true), ignored);
  c.buffer.clear();
  c.open = true;
  co_return true;
}

void closeConnection(Connection& c) {
  beast::error_code ignored;
  c.stream.socket().close(ignored);
  c.open = false;
}

// Sends one request and reads its reply. Returns kFailures for a good exchange.
asio::awaitable<Failure> exchange(Connection& c, const Prebuilt& m, const Options& o,
                                  std::string& body) {
  c.stream.expires_after(std::chrono::milliseconds(o.timeoutMs));
  auto [wec, written] = co_await asio::async_write(c.stream, asio::buffer(m.request), kTuple);
  if (wec) co_return wec == beast::error::timeout ? kTimeout : kTransport;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  auto [rec, read] = co_await http::async_read(c.stream, c.buffer, parser, kTuple);
  if (rec) co_return rec == beast::error::timeout ? kTimeout : kTransport;
  auto& res = parser.get();
  if (!res.keep_alive()) closeConnection(c);
  if (res.result() != http::status::ok) co_return kStatus;
  if (res.body().empty()) co_return kEmpty;
  body = std::move(res.body());
  co_return kFailures;
}

asio::awaitable<void> runConnection(Connection& c, Schedule& s, const Options& o,
                                    const tcp::resolver::results_type& endpoints) {
  asio::steady_timer timer(c.stream.get_executor());
  std::string body;
  for (;;) {
    const std::uint64_t ticket = s.next.fetch_add(1);
    Clock::time_point due;
    if (!co_await waitForTurn(s, ticket, due, timer)) break;
    const Prebuilt& m = *c.messages[c.nextMessage++ % c.messages.size()];
    if (s.paced && Clock::now() - due > std::chrono::milliseconds(1)) ++c.stats.late;
    if (!co_await ensureOpen(c, endpoints)) {
      ++c.stats.failures[kTransport];
      timer.expires_after(std::chrono::milliseconds(10));  // the server is away: do not spin
      co_await timer.async_wait(kTuple);
      continue;
    }
    Failure f = co_await exchange(c, m, o, body);
    const auto done = Clock::now();
    if (f == kTransport || f == kTimeout) closeConnection(c);
    if (f == kFailures && c.checked++ % static_cast<std::uint64_t>(o.verifyEvery) == 0) {
      const bool show = o.showReply && !s.shown.exchange(true);
      f = verifyReply(body, m, show);
      if (f == kFailures) ++c.stats.verified;
    }
    if (f != kFailures) {
      ++c.stats.failures[f];
      continue;
    }
    ++c.stats.replies;
    if (due >= s.measureFrom) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(done - due).count();
      c.stats.latencyUs.push_back(static_cast<std::uint32_t>(us));
      c.stats.lastDone = std::max(c.stats.lastDone, done);
    }
  }
  closeConnection(c);
}

// Spreads followers over connections: follower f belongs to connection f mod C, and each
// connection sends its followers' messages in their pre-built order.
void assignMessages(std::vector<std::unique_ptr<Connection>>& conns,
                    const std::vector<Prebuilt>& all, int followers) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::size_t follower = i % static_cast<std::size_t>(followers);
    conns[follower % conns.size()]->messages.push_back(&all[i]);
  }
}

double percentileMs(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

int report(const Schedule& s, const std::vector<std::unique_ptr<Connection>>& conns) {
  Stats total;
  for (const auto& c : conns) {
    const Stats& st = c->stats;
    total.latencyUs.insert(total.latencyUs.end(), st.latencyUs.begin(), st.latencyUs.end());
    for (int f = 0; f < kFailures; ++f) total.failures[f] += st.failures[f];
    total.replies += st.replies;
    total.verified += st.verified;
    total.late += st.late;
    total.lastDone = std::max(total.lastDone, st.lastDone);
  }
  std::sort(total.latencyUs.begin(), total.latencyUs.end());
  std::uint64_t errors = 0;
  std::string breakdown;
  for (int f = 0; f < kFailures; ++f) {
    errors += total.failures[f];
    breakdown += fmt::format("{}{} {}", f ? ", " : "", kFailureNames[f], total.failures[f]);
  }
  const double window = total.latencyUs.empty()
                            ? 0
                            : std::chrono::duration<double>(total.lastDone - s.measureFrom).count();
  const double rate = window > 0 ? static_cast<double>(total.latencyUs.size()) / window : 0;
  const double p50 = percentileMs(total.latencyUs, 0.50);
  const double p90 = percentileMs(total.latencyUs, 0.90);
  const double p99 = percentileMs(total.latencyUs, 0.99);
  const double max = total.latencyUs.empty() ? 0 : total.latencyUs.back() / 1000.0;
  std::printf("replies %llu (verified %llu), errors %llu (%s)\n",
              static_cast<unsigned long long>(total.replies),
              static_cast<unsigned long long>(total.verified),
              static_cast<unsigned long long>(errors), breakdown.c_str());
  std::printf(
      "measured %zu replies in %.2f s: %.0f msg/s, p50 %.3f ms, p90 %.3f ms, "
      "p99 %.3f ms, max %.3f ms%s\n",
      total.latencyUs.size(), window, rate, p50, p90, p99, max,
      s.paced ? fmt::format(", late sends {}", total.late).c_str() : "");
  std::printf(
      "RESULT rate=%.1f p50_ms=%.3f p90_ms=%.3f p99_ms=%.3f max_ms=%.3f replies=%llu "
      "errors=%llu verified=%llu late=%llu\n",
      rate, p50, p90, p99, max, static_cast<unsigned long long>(total.replies),
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(total.verified),
      static_cast<unsigned long long>(total.late));
  std::fflush(stdout);
  return errors == 0 && total.replies > 0 ? 0 : 1;
}

void describe(const Options& o) {
  std::string pace = o.rate > 0 ? fmt::format("paced at {:.0f} msg/s", o.rate) : "full speed";
  std::string length =
      o.count > 0 ? fmt::format("{} requests", o.count) : fmt::format("{:.1f} s", o.duration);
  std::printf(
      "load_gen: %s:%s, %d connections on %d threads, %d followers, %d messages, %s, "
      "%s after %.1f s warm-up, verifying every %d reply\n",
      o.host.c_str(), o.port.c_str(), o.connections, o.threads, o.followers, o.messages,
      pace.c_str(), length.c_str(), o.warmup, o.verifyEvery);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  loadAccount(o.config);
  describe(o);
  const std::vector<Prebuilt> all = buildMessages(o);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  contexts.reserve(static_cast<std::size_t>(o.threads));
  for (int t = 0; t < o.threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  tcp::resolver resolver(*contexts[0]);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(o.host, o.port, ec);
  if (ec) usage("cannot resolve " + o.host + ": " + ec.message());

  std::vector<std::unique_ptr<Connection>> conns;
  conns.reserve(static_cast<std::size_t>(o.connections));
  for (int i = 0; i < o.connections; ++i) {
    conns.push_back(std::make_unique<Connection>(*contexts[i % o.threads]));
  }
  assignMessages(conns, all, o.followers);

  Schedule s;
  s.start = Clock::now();
  s.measureFrom = s.start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(o.warmup));
  s.stop = s.measureFrom +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  s.byCount = o.count > 0;
  s.count = o.count;
  s.paced = o.rate > 0;
  if (s.paced) {
    s.interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  }
  for (auto& c : conns) {
    asio::co_spawn(c->stream.get_executor(), runConnection(*c, s, o, endpoints),
                   [](const std::exception_ptr& e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       std::fprintf(stderr, "load_gen: connection failed: %s\n", x.what());
                     } catch (...) {
                       std::fprintf(stderr, "load_gen: connection failed\n");
                     }
                   });
  }
  std::vector<std::thread> threads;
  threads.reserve(contexts.size());
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (auto& t : threads) t.join();
  return report(s, conns);
}
