/*
 * Plays the platform's half of an exchange: it signs callback URLs, wraps message XML into an
 * encrypted body and opens what comes back. useAccount has to run first, because envelopeBody and
 * openReply take the key and ids from the process-wide config::APIConfig, while signatures use the
 * token of the Account passed in. A request starts with envelopeBody, whose Encrypt text then goes
 * to callbackTarget, so that msg_signature covers the text really sent.
 */
#include "wechat_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

#include "config/config.hpp"
#include "message/message_encrypt.hpp"

namespace testsupport {
namespace {

// Gives the same empty string for a missing marker and for nothing between the two. A CDATA
// wrapper would stay in the result.
std::string between(const std::string& s, const std::string& open, const std::string& close) {
  auto a = s.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  auto b = s.find(close, a);
  return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

std::string randomDigits() {
  static std::mt19937 rng{std::random_device{}()};
  return std::to_string(std::uniform_int_distribution<long>(1, 2147483647)(rng));
}

}  // namespace

void useAccount(const Account& account) {
  config::APIConfig.Token = account.token;
  config::APIConfig.EncodingAESKey = account.aesKey;
  config::APIConfig.Appid = account.appid;
  config::APIConfig.AppSecret = account.appSecret;
  config::APIConfig.PublicAccountID = account.publicAccountID;
}

message::Account usedAccount() {
  const auto& c = config::APIConfig;
  return message::Account{c.Appid, config::getAesEncryptKey(), c.Token, c.PublicAccountID};
}

// Takes the list by value, so sorting leaves the caller's order alone, and callers may pass the
// parts in any order.
std::string sortedSha1(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string callbackTarget(const Account& account, const std::string& encrypt,
                           const std::string& openid) {
  std::string timestamp = std::to_string(std::time(nullptr));
  std::string nonce = randomDigits();
  // The values are joined without percent-encoding, so openid has to consist of characters that
  // are plain in a query.
  return "/api?signature=" + sortedSha1({account.token, timestamp, nonce}) +
         "&timestamp=" + timestamp + "&nonce=" + nonce + "&openid=" + openid +
         "&encrypt_type=aes&msg_signature=" +
         sortedSha1({account.token, timestamp, nonce, encrypt});
}

std::string messageXml(const std::string& from, const std::string& to, const std::string& type,
                       const std::string& innerElements) {
  return "<xml><ToUserName><![CDATA[" + to + "]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>1700000000</CreateTime><MsgType><![CDATA[" + type +
         "]]></MsgType>" + innerElements + "</xml>";
}

std::string envelopeBody(const std::string& plainXml, std::string& encrypt) {
  encrypt = message::encode(plainXml, usedAccount());
  return "<xml><ToUserName><![CDATA[" + config::APIConfig.PublicAccountID +
         "]]></ToUserName><Encrypt><![CDATA[" + encrypt + "]]></Encrypt></xml>";
}

OpenedReply openReply(const Account& account, const std::string& body) {
  OpenedReply reply;
  std::string encrypt = between(body, "<Encrypt>", "</Encrypt>");
  // No Encrypt text means a plain reply; encrypted and signatureOk both stay false.
  if (encrypt.empty()) {
    reply.xml = body;
    return reply;
  }
  reply.encrypted = true;
  std::string signature = between(body, "<MsgSignature>", "</MsgSignature>");
  std::string timestamp = between(body, "<TimeStamp>", "</TimeStamp>");
  std::string nonce = between(body, "<Nonce>", "</Nonce>");
  reply.signatureOk = signature == sortedSha1({account.token, timestamp, nonce, encrypt});
  // Decrypts even after a signature mismatch, so a test can look at both results.
  reply.xml = message::decode(encrypt, usedAccount());
  return reply;
}

}  // namespace testsupport
