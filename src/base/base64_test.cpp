#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

TEST(EncodeBase64, PadsTheLastGroup) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encodeBase64(in), out) << out;
}

// The reference decoder's behaviour: the bytes of the whole groups before a faulty group are
// returned with an error, line breaks are skipped, bits left over in a padded group are ignored.
TEST(DecodeBase64Partial, KeepsTheGroupsBeforeTheFirstFault) {
  struct Case {
    std::string text;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"Zm9v", "foo", true},
      {"Zm9vYg==", "foob", true},
      {"Zm9vYmE=", "fooba", true},
      {"Zm9v\r\nYmFy\n", "foobar", true},
      {"Zm9vYh==", "foob", true},         // leftover bits ignored
      {"Zm9vYmFy*mFy", "foobar", false},  // bad character in the third group
      {"Zm9vY", "foo", false},            // last group cut short, no padding
      {"Zm9vYg=", "foo", false},          // one "=" where two are needed
      {"Zm9v=mFy", "foo", false},         // "=" in the first place of a group
      {"Zm9vY===", "foo", false},         // "=" in the second place of a group
      {"Zm9vYg==Zm9v", "foob", false},    // bytes after the padding
      {"Zm9vYmE=\n", "fooba", true},      // a line break after the padding is fine
  };
  for (const auto& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(decodeBase64Partial(c.text, &ok), c.bytes) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
}

TEST(DecodeBase64Partial, AKeyTextWithItsPaddingGivesThirtyTwoBytes) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(255 - i);
  std::string text = encodeBase64(key);
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  text.pop_back();  // the 43-character form the platform hands out
  bool ok = false;
  EXPECT_EQ(decodeBase64Partial(text + "=", &ok), key);
  EXPECT_TRUE(ok);
}

std::string randomBytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(EncodeBase64, RoundTripsEveryLength) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes = randomBytes(rng, n);
    std::string text = encodeBase64(bytes);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
    bool ok = false;
    EXPECT_EQ(decodeBase64Partial(text, &ok), bytes) << n;
    EXPECT_TRUE(ok) << n;
  }
}

// The block-codec fast path must give what the byte-wise decoder gives, bytes and `ok`, on
// well-formed texts and on texts that only look well-formed to its shape check.
void expectSameAsBytewise(std::string_view text) {
  bool fastOK = false;
  bool slowOK = true;
  std::string fast = decodeBase64Partial(text, &fastOK);
  std::string slow = decodeBase64PartialBytewise(text, &slowOK);
  EXPECT_EQ(fast, slow) << testing::PrintToString(std::string(text));
  EXPECT_EQ(fastOK, slowOK) << testing::PrintToString(std::string(text));
}

TEST(DecodeBase64Partial, FastPathEqualsTheBytewiseDecoderOnTricks) {
  const std::string cases[] = {
      "QUJD",         "QQ==",     "QUI=",      "QR==",         "QUJ=",
      "QUJDQQ==",     "QQ==QUJD", "QUJD\nQ==", "Q\nJD",        "QU D",
      " QUJ",         "QUJ ",     "QUJ\n",     "QU*D",         "QU-_",
      "QU=D",         "Q===",     "====",      "QUJDQ=JD",     std::string("QU\0D", 4),
      "QUJD\r\nQQ==", "\xffQUJ",  "QUJ\xff",   "QUJDQUJDQUJ=", "ZZZZ",
  };
  for (const auto& text : cases) expectSameAsBytewise(text);
}

TEST(DecodeBase64Partial, FastPathEqualsTheBytewiseDecoderOnRandomTexts) {
  std::mt19937 rng(20240611);
  constexpr char kNoise[] = "=\r\n \t*-_.\0\x80\xff+/AZaz09";
  const std::string_view noise(kNoise, sizeof kNoise - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text = encodeBase64(randomBytes(rng, rng() % 48));
    // Most rounds break the text a little: overwrite, insert, delete, cut or extend.
    for (int edits = static_cast<int>(rng() % 4); edits > 0 && !text.empty(); --edits) {
      std::size_t at = rng() % text.size();
      char c = noise[rng() % noise.size()];
      switch (rng() % 5) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          text.erase(at, 1);
          break;
        case 3:
          text.resize(at);
          break;
        default:
          text.push_back(c);
          break;
      }
    }
    expectSameAsBytewise(text);
  }
}

}  // namespace
}  // namespace base
