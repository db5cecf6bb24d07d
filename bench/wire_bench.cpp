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

void configure() {
  config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  config::APIConfig.Appid = "wxb11529c136998cb6";
  config::APIConfig.Token = "benchtoken";
  config::APIConfig.PublicAccountID = "gh_0123456789ab";
}

// A text message as the platform sends it, about 300 bytes once decrypted.
const std::string& postedBody() {
  static const std::string body = [] {
    configure();
    std::string xml =
        "<xml><ToUserName><![CDATA[gh_0123456789ab]]></ToUserName>"
        "<FromUserName><![CDATA[oUpF8uMuAJO_M2pxb1Q9zNjWeS6o]]></FromUserName>"
        "<CreateTime>1700000000</CreateTime><MsgType><![CDATA[text]]></MsgType>"
        "<Content><![CDATA[Hello, I would like to know when the next alumni reunion takes "
        "place and how to sign up for it.]]></Content>"
        "<MsgId>23456789012345678</MsgId></xml>";
    return "<xml><ToUserName><![CDATA[gh_0123456789ab]]></ToUserName><Encrypt><![CDATA[" +
           message::Encode(xml) + "]]></Encrypt></xml>";
  }();
  return body;
}

void handleInbound(const std::string& body) {
  std::string xml = message::decryptToXML(body);
  message::CommonHeader header = message::ReadCommonHeader(xml);
  benchmark::DoNotOptimize(header);
  if (header.MsgType == "text") {
    message::TextMsg text = message::ReadTextMsg(xml);
    benchmark::DoNotOptimize(text);
  }
}

void buildReply() {
  message::TextReply reply = message::BuildTextMsg(
      "oUpF8uMuAJO_M2pxb1Q9zNjWeS6o",
      "Hello, I would like to know when the next alumni reunion takes place. (Send \"kf\" to "
      "talk to a person.)");
  benchmark::DoNotOptimize(reply);
}

void BM_DecryptAndParseText(benchmark::State& state) {
  const std::string& body = postedBody();
  for (auto _ : state) handleInbound(body);
}
BENCHMARK(BM_DecryptAndParseText);

void BM_BuildTextReply(benchmark::State& state) {
  configure();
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
