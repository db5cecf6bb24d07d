#include "base/base64.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace base
