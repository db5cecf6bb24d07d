// Per-message cost of the wire formats on one core: what the callback handler does with a
// typical encrypted text message (envelope read, decrypt, header, body), and what a worker does
// to answer it (BuildTextMsg: fill, encrypt, sign).
#include <benchmark/benchmark.h>

#include <string>

#include "config/config.hpp"
#include "message/in_msg.hpp"
#include "message/message_encrypt.hpp"
#include "message/out_msg.hpp"

namespace {

const message::Account& account() {
  static const message::Account a = [] {
    config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    return message::Account{"wxb11529c136998cb6", config::getAesEncryptKey(), "benchtoken",
                            "gh_0123456789ab"};
  }();
  return a;
}

// A text message as the platform sends it, about 300 bytes once decrypted.
const std::string& postedBody() {
  static const std::string body = [] {
    std::string xml =
        "<xml><ToUserName><![CDATA[gh_0123456789ab]]></ToUserName>"
        "<FromUserName><![CDATA[oUpF8uMuAJO_M2pxb1Q9zNjWeS6o]]></FromUserName>"
        "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
        "<Content><![CDATA[Hello, I would like to know when the next alumni reunion takes "
        "place and how to sign up for it.]]></Content>"
        "<MsgId>23456789012345678</MsgId></xml>";
    return "<xml><ToUserName><![CDATA[gh_0123456789ab]]></ToUserName><Encrypt><![CDATA[" +
           message::encode(xml, account()) + "]]></Encrypt></xml>";
  }();
  return body;
}

void handleInbound(const std::string& body) {
  std::string xml = message::decryptToXML(body, account());
  const message::XmlDocument doc(xml);
  message::CommonHeader header = message::readCommonHeader(doc);
  benchmark::DoNotOptimize(header);
  if (header.MsgType == "text") {
    message::TextMsg text = message::readTextMsg(doc);
    benchmark::DoNotOptimize(text);
  }
}

void buildReply() {
  message::TextReply reply = message::buildTextMsg(
      "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
      "Hello, I would like to know when the next alumni reunion takes place. (Send \"kf\" to "
      "talk to a person.)",
      account());
  benchmark::DoNotOptimize(reply);
}

void BM_DecryptAndParseText(benchmark::State& state) {
  const std::string& body = postedBody();
  for (auto _ : state) handleInbound(body);
}
BENCHMARK(BM_DecryptAndParseText);

void BM_BuildTextReply(benchmark::State& state) {
  account();  // derived before the timing starts
  for (auto _ : state) buildReply();
}
BENCHMARK(BM_BuildTextReply);

// Both halves, i.e. the wire-format cost of one message answered with a text.
void BM_WholeMessage(benchmark::State& state) {
  const std::string& body = postedBody();
  for (auto _ : state) {
    handleInbound(body);
    buildReply();
  }
}
BENCHMARK(BM_WholeMessage);

}  // namespace

BENCHMARK_MAIN();
