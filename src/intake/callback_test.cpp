/*
 * Runs the signature check and the handshake answer on requests built from plain target strings,
 * with no server involved. Each test walks a table of queries, so a new rule is a new row.
 */
#include "intake/callback.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "httpserver/request_target.hpp"

namespace intake {

using httpserver::Request;
using httpserver::splitTarget;
namespace http = boost::beast::http;
namespace {

// The expected signature, computed here independently of the code under test.
std::string sha1Hex(std::array<std::string, 3> parts) {
  // The sort makes the argument order irrelevant: "tok3n", "1700000000" and "42" join as
  // "170000000042tok3n".
  std::sort(parts.begin(), parts.end());
  std::string joined = parts[0] + parts[1] + parts[2];
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, so the byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Request requestFor(const std::string& target) {
  Request request;
  request.msg.target(target);
  // The handlers under test read rawQuery, which this split fills in. EXPECT is used because a
  // fatal ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(splitTarget(target, request.path, request.rawQuery));
  return request;
}

class SignatureTest : public testing::Test {
 protected:
  // Must equal the token literal in the sha1Hex calls below, or the valid rows fail.
  const std::string token_ = "tok3n";
};

TEST_F(SignatureTest, VerifiesTheSortedDigestOfTokenTimestampAndNonce) {
  std::string good = sha1Hex({"tok3n", "1700000000", "42"});
  std::string firstOnly = sha1Hex({"tok3n", "1", "n"});
  // Empty strings sort first and add nothing, leaving the digest of "tok3n" alone; "timestamp="
  // and a bare "timestamp" must both give it.
  std::string tokenAlone = sha1Hex({"tok3n", "", ""});
  // Signed over the decoded values: the query's "a+b" becomes "a b" and "x%2By" becomes "x+y".
  std::string spaced = sha1Hex({"tok3n", "a b", "x+y"});
  struct Case {
    std::string query;
    bool valid;
  };
  // Repeated keys count by their first value, even when a later signature would match. In the last
  // row the malformed "%zz" pair is passed over, so the second timestamp is the one used.
  const Case cases[] = {
      {"signature=" + good + "&timestamp=1700000000&nonce=42", true},
      {"nonce=42&echostr=1&timestamp=1700000000&signature=" + good, true},
      {"signature=" + upper(good) + "&timestamp=1700000000&nonce=42", false},
      {"signature=" + good + "&timestamp=1700000000", false},
      {"signature=" + good + "&nonce=42", false},
      {"timestamp=1700000000&nonce=42", false},
      {"signature=" + good + "&timestamp=1700000001&nonce=42", false},
      {"signature=" + good.substr(1) + "&timestamp=1700000000&nonce=42", false},
      {"signature=" + firstOnly + "&timestamp=1&timestamp=2&nonce=n", true},
      {"signature=" + firstOnly + "&signature=bad&timestamp=1&nonce=n&nonce=m", true},
      {"signature=bad&signature=" + firstOnly + "&timestamp=1&nonce=n", false},
      {"signature=" + tokenAlone + "&timestamp=&nonce=", true},
      {"signature=" + tokenAlone + "&timestamp&nonce", true},
      {"signature=" + spaced + "&timestamp=a+b&nonce=x%2By", true},
      {"signature=" + good + "&timestamp=%zz&timestamp=1700000000&nonce=42", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkSignature(requestFor("/api?" + c.query), token_), c.valid) << c.query;
  }
}

// The "echostr=" row tells an empty value, echoed as an empty body, from a missing key, which gets
// the complaint.
TEST(AnswerInitialAuth, EchoesTheFirstEchostrOrComplains) {
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/api?echostr=1234567890", "1234567890"},
      {"/api?echostr=a+b%21&echostr=second", "a b!"},
      {"/api?echostr=", ""},
      {"/api?signature=x", "wtf is wrong with the Internet"},
  };
  for (const auto& c : cases) {
    auto response = answerInitialAuth(requestFor(c.target));
    EXPECT_EQ(response.msg.result(), http::status::ok) << c.target;
    EXPECT_EQ(response.msg.body(), c.body) << c.target;
    // Beast yields an empty string for an absent field, so this holds when no content type was
    // set.
    EXPECT_EQ(response.msg[http::field::content_type], "") << c.target;
  }
}

}  // namespace
}  // namespace intake
