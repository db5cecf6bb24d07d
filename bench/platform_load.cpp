// platform_load: sends callbacks to the server's "/api" as the platform does, retries included,
// and counts what became of each message (run by bench/run-restarts).
//
// Message k is due at start + k/R. Each attempt opens a new connection, sends the signed,
// encrypted message and waits up to 5 s for the answer; an attempt that gets none (refused,
// closed, or too slow) is given up, its connection closed, and the next attempt starts 5 s after
// the previous one began, three attempts in all. Every message comes from a follower of its own;
// every K-th one is the hand-over keyword, whose followers are named oHandover<n> so that their
// customer-service texts can be counted at the mock.
//
//   platform_load --port N --config server_config.json --rate R --duration S [--handover-every K]
//
// Each message that no attempt answered is told on standard error, with when its first attempt
// began (seconds from the start) and how each attempt failed. Prints, at the end:
//   sent <messages> answered <with an answer> (<with a reply> reply, <empty> empty) refused
//   <attempts refused> unanswered <messages no attempt answered> retries <attempts past the first>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "message/account.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kAttemptLife = std::chrono::seconds(5);
constexpr int kAttempts = 3;

struct Options {
  std::string port;
  std::string config = "server_config.json";
  double rate = 1000;
  double duration = 60;
  int handoverEvery = 20;  // 0: none
};

struct Counts {
  std::uint64_t sent = 0, answered = 0, replies = 0, empty = 0, refused = 0, unanswered = 0,
                retries = 0, handovers = 0;
  int inFlight = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "platform_load: %s\nusage: platform_load --port N [--config FILE] [--rate R] "
               "[--duration S] [--handover-every K]\n",
               problem.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--port")
      o.port = value;
    else if (flag == "--config")
      o.config = value;
    else if (flag == "--rate")
      o.rate = std::atof(value.c_str());
    else if (flag == "--duration")
      o.duration = std::atof(value.c_str());
    else if (flag == "--handover-every")
      o.handoverEvery = std::atoi(value.c_str());
    else
      usage("unknown option " + std::string(flag));
  }
  if (o.port.empty()) usage("--port is required");
  if (o.rate <= 0 || o.duration <= 0) usage("--rate and --duration must be above 0");
  return o;
}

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

// The follower who sends message k.
std::string follower(std::uint64_t k, bool handover) {
  return handover ? fmt::format("oHandover{}", k) : fmt::format("oRestart{:020d}", k);
}

// The HTTP request of message k, the same bytes for every attempt (as the platform sends them).
std::string buildRequest(std::uint64_t k, bool handover, const Options& o, std::mt19937_64& rng) {
  const auto& c = config::APIConfig;
  const std::string openid = follower(k, handover);
  const std::string text = handover ? "转接" : fmt::format("restart bench #{}.", k);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string timestamp =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string nonce = std::to_string(rng() % 9000000000ULL + 1000000000ULL);
  const std::string xml = fmt::format(
      "<xml><ToUserName><![CDATA[{}]]></ToUserName><FromUserName><![CDATA[{}]]></FromUserName>"
      "<CreateTime>{}</CreateTime><MsgType><![CDATA[text]]></MsgType>"
      "<Content><![CDATA[{}]]></Content><MsgId>{}</MsgId></xml>",
      c.PublicAccountID, openid, timestamp, text, 7000000000000000000LL + k);
  const std::string encrypt = message::encode(xml, account());
  const std::string body = fmt::format(
      "<xml><ToUserName><![CDATA[{}]]></ToUserName><Encrypt><![CDATA[{}]]></Encrypt></xml>",
      c.PublicAccountID, encrypt);
  const std::string target = fmt::format(
      "/api?signature={}&timestamp={}&nonce={}&openid={}&encrypt_type=aes&msg_signature={}",
      message::urlSignature(c.Token, timestamp, nonce), timestamp, nonce, openid,
      message::getSignature(c.Token, timestamp, nonce, encrypt));
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: Mozilla/4.0\r\nAccept: */*\r\n"
      "Content-Type: text/xml\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, o.port, body.size(), body);
}

enum class Attempt { reply, empty, refused, failed };

// One attempt on a new connection, given up at `end`. For a failed one, `why` says at which step.
asio::awaitable<Attempt> attempt(const tcp::endpoint& server, const std::string& request,
                                 Clock::time_point end, std::string& why) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_at(end);
  auto [cec] = co_await stream.async_connect(server, kTuple);
  if (cec == asio::error::connection_refused) co_return Attempt::refused;
  if (cec) {
    why = "connect: " + cec.message();
    co_return Attempt::failed;
  }
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(request), kTuple);
  if (wec) {
    why = "write: " + wec.message();
    co_return Attempt::failed;
  }
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [rec, read] = co_await http::async_read(stream, buffer, response, kTuple);
  if (rec || response.result() != http::status::ok) {
    why = rec ? "read: " + rec.message() : "status " + std::to_string(response.result_int());
    co_return Attempt::failed;
  }
  co_return response.body().empty() ? Attempt::empty : Attempt::reply;
}

asio::awaitable<void> deliver(tcp::endpoint server, std::string request, std::string who,
                              Clock::time_point start, Counts& counts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto first = Clock::now();
  std::string failures;
  for (int a = 0; a < kAttempts; ++a) {
    const auto begin = first + kAttemptLife * a;
    if (Clock::now() < begin) {
      timer.expires_at(begin);
      co_await timer.async_wait(kTuple);
    }
    if (a > 0) ++counts.retries;
    std::string why;
    Attempt got = co_await attempt(server, request, begin + kAttemptLife, why);
    if (got == Attempt::refused) ++counts.refused;
    failures += fmt::format("; attempt {}: {}", a + 1, got == Attempt::refused ? "refused" : why);
    if (got == Attempt::reply || got == Attempt::empty) {
      ++counts.answered;
      ++(got == Attempt::reply ? counts.replies : counts.empty);
      --counts.inFlight;
      co_return;
    }
  }
  ++counts.unanswered;
  --counts.inFlight;
  std::fprintf(stderr, "unanswered %s, first attempt at %.3f s%s\n", who.c_str(),
               std::chrono::duration<double>(first - start).count(), failures.c_str());
}

asio::awaitable<void> run(const Options& o, Counts& counts) {
  auto executor = co_await asio::this_coro::executor;
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::atoi(o.port.c_str())));
  std::mt19937_64 rng(std::random_device{}());
  asio::steady_timer timer(executor);
  const auto start = Clock::now();
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  const auto total = static_cast<std::uint64_t>(o.rate * o.duration);
  for (std::uint64_t k = 0; k < total; ++k) {
    const auto due = start + interval * static_cast<std::int64_t>(k);
    if (Clock::now() < due) {
      timer.expires_at(due);
      co_await timer.async_wait(kTuple);
    }
    const bool handover =
        o.handoverEvery > 0 && k % static_cast<std::uint64_t>(o.handoverEvery) == 0;
    if (handover) ++counts.handovers;
    ++counts.sent;
    ++counts.inFlight;
    asio::co_spawn(
        executor,
        deliver(server, buildRequest(k, handover, o, rng), follower(k, handover), start, counts),
        asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  loadAccount(o.config);
  asio::io_context io(1);
  Counts counts;
  asio::co_spawn(io, run(o, counts), asio::detached);
  io.run();
  std::printf(
      "sent %llu answered %llu (%llu reply, %llu empty) refused %llu unanswered %llu retries %llu "
      "handovers %llu\n",
      static_cast<unsigned long long>(counts.sent),
      static_cast<unsigned long long>(counts.answered),
      static_cast<unsigned long long>(counts.replies),
      static_cast<unsigned long long>(counts.empty),
      static_cast<unsigned long long>(counts.refused),
      static_cast<unsigned long long>(counts.unanswered),
      static_cast<unsigned long long>(counts.retries),
      static_cast<unsigned long long>(counts.handovers));
  return 0;
}
