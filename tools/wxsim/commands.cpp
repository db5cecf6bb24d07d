/*
 * Builds the signed requests, sends them and prints what came back, stopping at the first Failure.
 * A message becomes XML, is encrypted once and put in an envelope, and one stamp serves both the
 * URL signature and the signature over the encrypted text. The answer must pass checkReply before
 * it is described; the customer-service messages the mock gained meanwhile follow it. With
 * asPlatform the same request goes through timed attempts instead and the mock is not asked. The
 * handshake signs its URL the same way but only compares an echo.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <random>
#include <thread>

#include "account.hpp"
#include "base/timefmt.hpp"
#include "config/config.hpp"
#include "kf_view.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"
#include "reply_check.hpp"
#include "sim_http.hpp"

namespace wxsim {

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// Two draws fill the high and low half of one 64-bit number, so the text has at most 20 digits:
// halves 1 and 2 give 4294967298.
std::string randomDigits() {
  std::random_device device;
  return std::to_string((std::uint64_t{device()} << 32) | device());
}

// The initializers run at each construction, so every Stamp is a new time and nonce. Whatever is
// signed for one request must share one Stamp, since the receiver recomputes the signatures from
// the values in the URL.
struct Stamp {
  std::string timestamp = std::to_string(base::nowUnix32());
  std::string nonce = std::to_string(std::random_device()());
};

// The keys every signed call of the platform carries: its signature over timestamp and nonce.
Query signedQuery(const Stamp& stamp) {
  return {
      {"signature", message::urlSignature(config::APIConfig.Token, stamp.timestamp, stamp.nonce)},
      {"timestamp", stamp.timestamp},
      {"nonce", stamp.nonce}};
}

std::string timeLine(const HttpAnswer& answer) {
  return fmt::format("time: {:.1f} ms\n",
                     std::chrono::duration<double, std::milli>(answer.elapsed).count());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The platform's way with a slow server: an attempt waits 5 s, then its connection is closed
// and the same message is sent again, three attempts in all, each at its 5 s slot.
Failure runAttempts(const Options& options, HttpRequest request, std::ostream& out) {
  constexpr int kAttempts = 3;
  constexpr auto kAttemptWait = std::chrono::seconds(5);
  // Replaces the --timeout value the caller put in the request.
  request.timeoutMs = std::chrono::milliseconds(kAttemptWait).count();
  auto start = std::chrono::steady_clock::now();
  for (int n = 1; n <= kAttempts; ++n) {
    // Slots count from the first attempt, not from the end of the previous one. A connection
    // refused at 0.1 s still leaves the second attempt at 5 s and the third at 10 s; after a full
    // 5 s wait this returns at once.
    std::this_thread::sleep_until(start + (n - 1) * kAttemptWait);
    double at = secondsSince(start);
    HttpAnswer answer;
    Failure f = httpExchange(request, options.url, answer);
    // Only a missing answer leads to another attempt. An answer that arrives ends the loop, even
    // when its status or signature is then found bad.
    if (f.status == kUnreachable) {
      out << fmt::format("attempt {} at {:.1f} s: {}; connection closed\n", n, at, f.text);
      continue;
    }
    if (f) return f;
    out << fmt::format("attempt {} at {:.1f} s: answered at {:.1f} s\n", n, at,
                       secondsSince(start));
    if (options.verbose) out << "received (HTTP " << answer.status << "):\n" << answer.body << "\n";
    Reply reply;
    if (auto bad = checkReply(answer.status, answer.body, reply)) return bad;
    if (options.verbose && reply.encrypted) out << "decrypted:\n" << reply.document << "\n";
    out << "status: " << answer.status << "\n" << describeReply(reply) << timeLine(answer);
    return {};
  }
  out << "no attempt was answered: the follower sees the platform's notice "
         "\"该公众号暂时无法提供服务\"\n";
  return {kUnreachable, fmt::format("no answer to any of the {} attempts", kAttempts)};
}

// The customer-service messages of this exchange, beyond the `earlier` ones. Those that follow
// the reply are sent right after it, so the mock is asked until nothing new has come for a
// moment.
std::string exchangeMessages(const std::string& mock, const std::string& openID,
                             std::size_t earlier) {
  constexpr auto kQuiet = std::chrono::milliseconds(300);
  constexpr auto kLongest = std::chrono::seconds(3);
  auto sent = kfSent(mock, openID);
  if (!sent) return {};
  auto start = std::chrono::steady_clock::now(), lastNew = start;
  // Each new message restarts the 300 ms of quiet, and the 3 s bound keeps a steady stream from
  // holding the command. Both are tested between polls, so a slow poll can run past them.
  while (std::chrono::steady_clock::now() - lastNew < kQuiet &&
         std::chrono::steady_clock::now() - start < kLongest) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto now = kfSent(mock, openID);
    // The mock stopped answering: what was read so far is still shown.
    if (!now) break;
    if (now->size() > sent->size()) lastNew = std::chrono::steady_clock::now();
    sent = std::move(now);
  }
  // With 2 earlier bodies and 5 now, the third to fifth are kept. The minimum keeps the start
  // inside the list when the mock was reset meanwhile and holds fewer than before.
  std::vector<std::string> mine(
      sent->begin() + static_cast<std::ptrdiff_t>(std::min(earlier, sent->size())), sent->end());
  return describeKfMessages(mine);
}

}  // namespace

Failure runMessage(const Options& options, std::ostream& out) {
  MessageInput in;
  in.kind = options.kind;
  in.eventName = options.eventName;
  in.toUserName = options.to.value_or(config::APIConfig.PublicAccountID);
  in.fromUserName = options.from;
  in.createTime = base::nowUnix32();
  in.msgId = options.msgId;
  in.values = options.values;
  std::string xml = buildMessageXML(in);
  // Encrypted once, so all attempts of runAttempts carry the same bytes and the signature below
  // stays valid for each.
  std::string encrypt = message::encode(xml, account());

  Stamp stamp;
  Query query = signedQuery(stamp);
  query.emplace_back("openid", options.from);
  query.emplace_back("encrypt_type", "aes");
  // Unlike "signature", this one also covers the encrypted text, with the timestamp and nonce
  // already in the query.
  query.emplace_back("msg_signature", message::getSignature(config::APIConfig.Token,
                                                            stamp.timestamp, stamp.nonce, encrypt));
  HttpRequest request{"POST", withQuery(options.url, query), buildEnvelope(in.toUserName, encrypt),
                      options.timeoutMs};
  if (options.verbose) out << "sent:\n" << xml << "\n";
  if (options.asPlatform) return runAttempts(options, std::move(request), out);

  // The follower's customer-service messages already at the mock, so only this exchange's show.
  std::optional<std::string> mock = mockOrigin(options.mock, options.configPath);
  // Stays empty when there is no mock or it cannot be asked, and then nothing about messages is
  // printed. An empty list is different: the mock answered, and the output can say "none".
  std::optional<std::vector<std::string>> earlier;
  // Must come before the exchange: messages the server sends while it prepares the reply would
  // otherwise count as earlier ones and be left out.
  if (mock) earlier = kfSent(*mock, options.from);

  HttpAnswer answer;
  if (auto f = httpExchange(request, options.url, answer)) return f;
  if (options.verbose) out << "received (HTTP " << answer.status << "):\n" << answer.body << "\n";
  Reply reply;
  // A reply that fails the check ends the command here, so the time and the customer-service
  // messages are not printed for it.
  if (auto f = checkReply(answer.status, answer.body, reply)) return f;
  if (options.verbose && reply.encrypted) out << "decrypted:\n" << reply.document << "\n";
  out << "status: " << answer.status << "\n" << describeReply(reply) << timeLine(answer);
  if (earlier) out << exchangeMessages(*mock, options.from, earlier->size());
  return {};
}

Failure runHandshake(const Options& options, std::ostream& out) {
  std::string echostr = randomDigits();
  Query query = signedQuery(Stamp{});
  query.emplace_back("echostr", echostr);
  HttpRequest request{"GET", withQuery(options.url, query), "", options.timeoutMs};
  HttpAnswer answer;
  if (auto f = httpExchange(request, options.url, answer)) return f;
  if (options.verbose) out << "received (HTTP " << answer.status << "):\n" << answer.body << "\n";
  // The body is compared with the digits sent in this request; the line "matches the echostr sent"
  // is reached only after that check.
  if (auto f = checkEcho(answer.status, answer.body, echostr)) return f;
  out << "status: " << answer.status << "\n"
      << "echo: " << echostr << " (matches the echostr sent)\n"
      << timeLine(answer);
  return {};
}

}  // namespace wxsim
