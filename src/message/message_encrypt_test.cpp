/*
 * Tests the envelope cipher with published vectors, with envelopes laid out by hand and with round
 * trips. For the hand-made cases plainEnvelope and standardPad lay out the plain bytes, rawCbc
 * encrypts them and aesDecryptMsg takes the result, so a frame can be broken in ways aesEncryptMsg
 * would not produce. The fixture obtains its key through the global configuration and stores it in
 * account_, which encode and decode receive with each call. Noise comes from generators with fixed
 * seeds, so a failing case can be repeated.
 */
#include "message/message_encrypt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>

#include "base/base64.hpp"
#include "config/config.hpp"

namespace message {
namespace {

// Key and application id of the published known-answer vectors.
constexpr char kKeyText[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
// Its 18 bytes enter the sizes worked out below: a 5-byte message makes 16 + 4 + 5 + 18 = 43 bytes
// before padding.
constexpr char kAppId[] = "wxb11529c136998cb6";

// An envelope published by another implementation of the same format.
constexpr char kForeignCipher[] =
    "rTNFcsut4LfGuAFKEUVVpwcaCOTJzOd9twZdIW910jb3k+"
    "iicx2uvhttIZ3Qg9Qgty3BEF2xbOrz6boTfb30dMomcgrkTqd"
    "FPwnhqbk+kIQ7rZiwny9D7NUrTgA5kpX3KsZvrXzUZyP2x9YOlxbgm572lmxKvM7HAQQhIQ/"
    "p6HBmoY30bGXFK0BtIu1pW9"
    "TjhOYrLQoU18nWYjWqDA1ynkmOytpv7QRI1P1+0NoxL0q2zO1DgeSvnE8CZGo/o5Ap/WHK5W2RAsinpzN4/"
    "LjPnmB6U01I5"
    "XCoJoC0GK/yMZycd2Oh8Nq6+wBkC1U85oy0ktOY4nLvsQMLrourmMGdZHuTbqpeJ8Ao/"
    "5PRYJ+WBvRUwPfGKBL2+2IKZF49"
    "vAJqkcGWSHGE76ZN2erXeuNazf/o9o3lIE3q739o4c8t9QGPe31GT2Go/rOz1BsrASwvauNulCh+++yz+CQzBIuikA==";
constexpr char kForeignPlain[] =
    "<xml><URL><![CDATA[http://wechat.laravel.so/server]]></URL><ToUserName><![CDATA[asdasdasd]]>"
    "</ToUserName><FromUserName><![CDATA[asdasdasdsadasd]]></FromUserName><CreateTime>1234567898"
    "</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[hello]]></Content><MsgId>"
    "12345</MsgId></xml>";

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = keyOf(kKeyText);
    account_.appId = kAppId;
    account_.aesKey = key_;
  }
  // The envelope key the configuration derives from `text`.
  static AESKey keyOf(const char* text) {
    // The text stays in the global configuration after the call, which is why SetUp writes it
    // again before each test.
    config::APIConfig.EncodingAESKey = text;
    return config::getAesEncryptKey();
  }
  AESKey key_{};
  Account account_;
};

// AES-256-CBC straight from OpenSSL, IV = the key's first 16 bytes, no padding: the test's own
// cipher, independent of the code under test.
std::string rawCbc(bool encrypt, const std::string& in, const AESKey& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size(), '\0');
  int n = 0;
  int m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), key.data(), encrypt), 1);
  // With padding off, Final adds no bytes and `out` needs no spare block, but an input that is not
  // a multiple of 16 makes Final fail. Decrypting also leaves the envelope's own padding in place
  // for the tests to inspect.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EXPECT_EQ(EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())),
            1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, o + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string be32(std::uint32_t n) {
  // The braces select the list constructor, so zero bytes stay in the string: 5 gives 00 00 00 05.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// A plain envelope laid out by hand; `tail` is appended after the message (id and padding).
std::string plainEnvelope(std::uint32_t lengthField, const std::string& msg,
                          const std::string& tail) {
  // The length field is written as given, not taken from `msg`, so a test can claim 1000 bytes for
  // a message of 5.
  return std::string(16, 'R') + be32(lengthField) + msg + tail;
}

std::string standardPad(std::size_t contentLength) {
  // Gives 1 to 32, never 0: 43 bytes of content get 21 bytes of value 21, and 64 bytes get 32
  // more.
  std::size_t p = 32 - contentLength % 32;
  return std::string(p, static_cast<char>(p));
}

TEST_F(EnvelopeTest, EncryptsThePublishedVector) {
  // The given prefix makes the cipher text repeatable. The message is 19 bytes in UTF-8, so the
  // content is 16 + 4 + 19 + 18 = 57 bytes and 7 pad bytes bring it to 64.
  std::string cipher = aesEncryptMsg("aaaabbbbccccdddd", "我是中文abcd123", kAppId, key_);
  EXPECT_EQ(base::encodeBase64(cipher),
            "jn1L23DB+6ELqJ+6bruv21Y6MD7KeIfP82D6gU39rmkgczbWwt5+3bnyg5K55bgVtVzd832WzZGMhkP72vVOf"
            "g==");
}

TEST_F(EnvelopeTest, DecodesTheForeignEnvelope) {
  EXPECT_EQ(decode(kForeignCipher, account_), kForeignPlain);

  // Only the identifier check, the last one, fails here, so the error can quote the identifier
  // found. The prefix and the message must still come back empty.
  DecryptedMsg m = aesDecryptMsg(base::decodeBase64Partial(kForeignCipher), "invalid appid", key_);
  EXPECT_EQ(m.error, "AppId mismatch, have: wxb11529c136998cb6, want: invalid appid");
  EXPECT_TRUE(m.random.empty());
  EXPECT_TRUE(m.rawXMLMsg.empty());

  account_.appId = "invalid appid";
  EXPECT_EQ(decode(kForeignCipher, account_), "");
}

struct FailureRow {
  const char* name;
  std::string cipher;
  std::string error;
};

TEST_F(EnvelopeTest, RejectsEachBrokenEnvelopeWithItsText) {
  const std::string msg = "hello";
  const std::string app = kAppId;
  std::mt19937 gen(7);
  // The length and alignment rows can use noise because their size alone decides the result.
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
  };
  // Plain texts whose last byte is 0 or 33, and a 32-byte one ending in 12 pad bytes of 12.
  std::string padZero = plainEnvelope(5, msg, app) + std::string(21, '\x01');
  // 43 bytes and 21 more make 64, so the alignment check passes and the pad count is the first to
  // fail.
  padZero.back() = '\0';
  std::string pad33 = plainEnvelope(5, msg, app) + std::string(53, '\x21');
  // Taking 12 bytes off 32 leaves just the room of the prefix and the length field, which is
  // already too short.
  std::string cutTo20 = std::string(20, 'x') + std::string(12, '\x0c');

  // From here on the padding is correct, so that the length field or the identifier is the first
  // check to fail.
  std::string tooLong = plainEnvelope(1000, msg, app);
  tooLong += standardPad(tooLong.size());
  // Read as a signed 32-bit number this would be -1 and pass an upper bound; the expected text
  // proves an unsigned reading.
  std::string maxLength = plainEnvelope(0xFFFFFFFFu, msg, app);
  maxLength += standardPad(maxLength.size());
  std::string noId = plainEnvelope(5, msg, "");  // message ends where the padding begins
  // 20 + 5 = 25 bytes and 7 of padding: the message uses up the content and leaves no identifier,
  // which counts as a length error and not as a mismatch.
  noId += standardPad(noId.size());
  std::string otherId = plainEnvelope(5, msg, "wxotherapp");
  otherId += standardPad(otherId.size());

  const FailureRow rows[] = {
      {"empty", "", "the length of encryptedMsg too short: 0"},
      {"16 bytes", noise(16), "the length of encryptedMsg too short: 16"},
      {"31 bytes", noise(31), "the length of encryptedMsg too short: 31"},
      {"48 bytes", noise(48), "encryptedMsg is not a multiple of the block size, the length is 48"},
      {"pad 0", rawCbc(true, padZero, key_), "the amount to pad is invalid: 0"},
      {"pad 33", rawCbc(true, pad33, key_), "the amount to pad is invalid: 33"},
      {"20 left", rawCbc(true, cutTo20, key_), "plain msg too short, the length is 20"},
      {"length field", rawCbc(true, tooLong, key_), "msg length too large: 1000"},
      {"largest length field", rawCbc(true, maxLength, key_), "msg length too large: 4294967295"},
      {"empty id", rawCbc(true, noId, key_), "msg length too large: 5"},
      {"other id", rawCbc(true, otherId, key_),
       "AppId mismatch, have: wxotherapp, want: wxb11529c136998cb6"},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    DecryptedMsg m = aesDecryptMsg(row.cipher, app, key_);
    EXPECT_EQ(m.error, row.error);
    EXPECT_TRUE(m.random.empty());
    EXPECT_TRUE(m.rawXMLMsg.empty());
  }
  // An empty identifier is refused even when the configured one is empty.
  EXPECT_EQ(aesDecryptMsg(rawCbc(true, noId, key_), "", key_).error, "msg length too large: 5");
}

TEST_F(EnvelopeTest, ReadsOnlyTheLastPadByte) {
  std::string plain = plainEnvelope(5, "hello", kAppId);  // 43 bytes: 21 pad bytes
  // 0x15 is 21, the right count, while the 20 bytes before it hold another value. The envelope
  // must still open, because padding is removed by count alone.
  plain += std::string(20, '\x7f') + '\x15';
  DecryptedMsg m = aesDecryptMsg(rawCbc(true, plain, key_), kAppId, key_);
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.random, std::string(16, 'R'));
  EXPECT_EQ(m.rawXMLMsg, "hello");
}

TEST_F(EnvelopeTest, PadsToMultiplesOf32WithAWholeBlockWhenAligned) {
  const std::string random(16, 'r');
  // The sizes sit around the block boundary: 25 gives 63 bytes of content and 1 of padding, 26
  // gives 64 and 32, 27 gives 65 and 31. With 58 the content ends exactly on the next boundary,
  // 96.
  for (std::size_t n : {0u, 1u, 25u, 26u, 27u, 58u, 300u}) {
    SCOPED_TRACE(n);
    std::string msg(n, 'm');
    std::string plain = rawCbc(false, aesEncryptMsg(random, msg, kAppId, key_), key_);
    std::size_t content = 20 + n + sizeof(kAppId) - 1;
    std::size_t pad = 32 - content % 32;
    ASSERT_EQ(plain.size(), content + pad);
    EXPECT_EQ(plain, random + be32(static_cast<std::uint32_t>(n)) + msg + kAppId +
                         std::string(pad, static_cast<char>(pad)));
  }
  // 20 + 26 + 18 = 64: a whole extra block of 32.
  std::string plain =
      rawCbc(false, aesEncryptMsg(random, std::string(26, 'm'), kAppId, key_), key_);
  EXPECT_EQ(plain.size(), 96u);
  EXPECT_EQ(plain.substr(64), std::string(32, '\x20'));
}

TEST_F(EnvelopeTest, RoundTripsEveryLengthWithAFreshPrefix) {
  // 301 lengths in a row take the pad count through all its values from 32 down to 1 several
  // times.
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    std::string cipher = encode(text, account_);
    ASSERT_EQ(decode(cipher, account_), text) << n;
  }
  std::string a = encode("same text", account_);
  std::string b = encode("same text", account_);
  // The prefix is encrypted first and CBC chains each block into the next, so equal messages give
  // different cipher texts.
  EXPECT_NE(a, b);
  EXPECT_EQ(decode(a, account_), decode(b, account_));
}

TEST_F(EnvelopeTest, UsesTheConfiguredKeyOfEachCall) {
  const std::string withFirst = encode("first key", account_);
  // The application id stays the same, so the key alone makes the first cipher text unreadable:
  // its blocks decrypt to noise and the envelope checks refuse them.
  account_.aesKey = keyOf("ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkj");
  EXPECT_EQ(decode(withFirst, account_), "");
  const std::string withSecond = encode("second key", account_);
  EXPECT_EQ(decode(withSecond, account_), "second key");
  account_.aesKey = keyOf(kKeyText);
  EXPECT_EQ(decode(withFirst, account_), "first key");
  EXPECT_EQ(decode(withSecond, account_), "");
}

// Base64 follows the platform's reference decoder: line breaks are skipped, and a bad character
// ends the bytes after the last whole group before it; the envelope checks judge what is left.
TEST_F(EnvelopeTest, Base64FaultsOnlyCutTheCipherShort) {
  const std::string text = "<xml>hi</xml>";
  const std::string cipher = encode(text, account_);
  // This text gives 64 cipher bytes, or 88 base64 characters. A fault at 0 leaves no bytes, one at
  // 44 leaves 33 and one at 85 leaves 63, so the length or the alignment check refuses each.
  for (std::size_t at : {std::size_t{0}, cipher.size() / 2, cipher.size() - 3}) {
    std::string broken = cipher;
    broken[at] = '*';
    EXPECT_EQ(decode(broken, account_), "") << at;
  }
  std::string wrapped = cipher;
  // Working from the back keeps the positions still to come valid; a line break ends up between
  // all groups of four.
  for (std::size_t at = wrapped.size() - 4; at > 0; at -= 4) wrapped.insert(at, "\r\n");
  EXPECT_EQ(decode(wrapped, account_), text);
  EXPECT_EQ(decode(cipher + "*junk", account_), text);  // the whole groups are all there
  // A space is not skipped as a line break is: it ends the input before the first group, and
  // nothing is left to decrypt.
  EXPECT_EQ(decode(" " + cipher, account_), "");
}

TEST_F(EnvelopeTest, EveryShortOrArbitraryCipherTextFails) {
  std::mt19937 gen(1);
  // Only 32, 64, 96, 128, 160 and 192 get past the length and alignment checks; for these the pad
  // count, length field or identifier must refuse the noise.
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    EXPECT_NE(aesDecryptMsg(bytes, kAppId, key_).error, "") << n;
    EXPECT_EQ(decode(base::encodeBase64(bytes), account_), "") << n;
  }
}

// CBC has no integrity check: a changed cipher byte garbles its own plain block and flips the
// same bit in the next one. The envelope checks catch every change that reaches the length
// field, the identifier or the padding; a change confined to the message bytes decrypts to a
// different message of the same length.
TEST_F(EnvelopeTest, SingleByteCorruptionFailsWhereverItHitsTheFrame) {
  const std::string msg(100, 'm');  // plain: 20 + 100 + 18 = 138, pad 6 -> 144 bytes
  const std::string cipher = aesEncryptMsg(std::string(16, 'r'), msg, kAppId, key_);
  const std::size_t msgEnd = 20 + msg.size();
  // Bytes 0 to 15 are left out because nothing checks the prefix. Bytes 16 to 19 are the length
  // field, and the identifier and padding start at 120.
  auto framed = [&](std::size_t plainAt) {
    return (plainAt >= 16 && plainAt < 20) || plainAt >= msgEnd;
  };
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    std::size_t block = i / 16;
    // Cipher byte 3 flips plain byte 19, the low byte of the length: 100 becomes 101 and the
    // identifier is read one byte late. Cipher byte 4 garbles only the prefix and changes message
    // byte 20, so that envelope still opens.
    bool hitsFrame = framed(i + 16);  // the flipped byte of the next block
    for (std::size_t k = block * 16; k < block * 16 + 16; ++k) hitsFrame = hitsFrame || framed(k);
    for (unsigned char flip : {0x01, 0x80}) {
      std::string broken = cipher;
      broken[i] = static_cast<char>(broken[i] ^ flip);
      std::string out = decode(base::encodeBase64(broken), account_);
      if (hitsFrame) {
        EXPECT_EQ(out, "") << i;
      } else {
        EXPECT_EQ(out.size(), msg.size()) << i;
        EXPECT_NE(out, msg) << i;
      }
    }
  }
}

TEST(NetworkByteOrder, WritesAndReadsBigEndian32Bits) {
  std::uint8_t b[4] = {};
  encodeNetworkBytesOrder(b, 0x01020304);
  EXPECT_THAT(b, ::testing::ElementsAre(1, 2, 3, 4));
  encodeNetworkBytesOrder(b, (std::int64_t{1} << 32) + 5);  // only the low 32 bits
  EXPECT_THAT(b, ::testing::ElementsAre(0, 0, 0, 5));
  // All 32 low bits of -1 are set, and since the field carries no sign they read back as
  // 4294967295.
  encodeNetworkBytesOrder(b, -1);
  EXPECT_EQ(decodeNetworkBytesOrder(b), 4294967295);
  const std::uint8_t c[4] = {0x80, 0, 0, 1};
  EXPECT_EQ(decodeNetworkBytesOrder(c), 2147483649);
}

TEST(NetworkByteOrderDeathTest, RejectsASpanThatIsNot4Bytes) {
  // This style runs the statement in a freshly started copy of the test program, so other threads
  // of this process cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::uint8_t b[5] = {};
  EXPECT_EXIT(encodeNetworkBytesOrder(std::span(b, 3), 1), ::testing::ExitedWithCode(1),
              "the length of orderBytes must be equal to 4");
  EXPECT_EXIT(decodeNetworkBytesOrder(std::span<const std::uint8_t>(b, 5)),
              ::testing::ExitedWithCode(1), "the length of orderBytes must be equal to 4");
}

TEST(Random16Byte, DrawsFreshBytes) { EXPECT_NE(random16Byte(), random16Byte()); }

}  // namespace
}  // namespace message
