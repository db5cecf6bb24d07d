/*
 * Feeds fixed keys, HTTP statuses and reply bodies to the check functions that need neither
 * network nor files, and compares the results they return. The tests are mostly tables: a loop
 * passes each row to one function, then compares the ok flag and looks for fragments of the text.
 * Matching fragments leaves the rest of a message free to change, while the facts an operator acts
 * on stay pinned. Where a secret goes in or comes out, the loop also asserts that the text does
 * not repeat it.
 */
#include "frame/setup_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frame {
namespace {

// An empty `part` is found in every text, so a caller asserting absence must rule it out first.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SetupCheckAesKey, AcceptsOnlyFortyThreeCharactersOfThirtyTwoBytes) {
  struct Case {
    std::string key;
    bool ok;
    std::string says;  // part of the line's text
  };
  // 26 + 10 + 7 = 43 characters; with the added "=" they make 11 base64 groups of 4, which decode
  // to 33 - 1 = 32 bytes.
  const std::string good = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  // The last two rows also have 43 characters, so they get past a length test and must fail in
  // decoding: "-" is outside the standard base64 alphabet and "=" stands before the end.
  const std::vector<Case> cases = {
      {good, true, "43 characters, 32 bytes"},
      {"+/cdefghijklmnopqrstuvwxyz0123456789ABCDEFG", true, "32 bytes"},
      {good.substr(0, 42), false, "42 characters, not 43"},
      {good + "H", false, "44 characters, not 43"},
      {"", false, "empty"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDE-G", false, "does not decode to 32 bytes"},
      {"abcdefghijklmnopqrstuvwxyz0123456789ABCDE=G", false, "does not decode to 32 bytes"},
  };
  for (const auto& c : cases) {
    auto r = checkAesKey(c.key);
    EXPECT_EQ(r.ok, c.ok) << c.key;
    EXPECT_TRUE(contains(r.text, c.says)) << c.key << ": " << r.text;
    // Without the guard the empty key would fail here, since "" is contained in any text.
    EXPECT_FALSE(!c.key.empty() && contains(r.text, c.key)) << "the key is a secret: " << r.text;
  }
}

TEST(SetupCheckToken, NamesThePlatformsRefusals) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    std::vector<std::string> says;
  };
  // The first 40164 row gives the address in IPv4 and mapped IPv6 form, and the advice must name
  // the plain IPv4 one; the second gives none, so the text falls back to a general phrase.
  const std::vector<Case> cases = {
      {"Issued", 200, R"({"access_token":"TOK123","expires_in":7200})", true, {"access token"}},
      {"CallerNotAllowed",
       200,
       R"({"errcode":40164,"errmsg":"invalid ip 203.0.113.7 ipv6 ::ffff:203.0.113.7, not in )"
       R"(whitelist rid: 1"})",
       false,
       {"40164", "refuses calls from 203.0.113.7", "add 203.0.113.7 to the IP allow-list"}},
      {"CallerNotAllowedOtherText",
       200,
       R"({"errcode":40164,"errmsg":"not in whitelist"})",
       false,
       {"40164", "this machine's public address"}},
      {"UnknownAppId",
       200,
       R"({"errcode":40013,"errmsg":"invalid appid"})",
       false,
       {"40013", "\"wxappid\"", "Appid"}},
      {"WrongSecret",
       200,
       R"({"errcode":40125,"errmsg":"invalid appsecret"})",
       false,
       {"40125", "app secret", "AppSecret"}},
      {"WrongSecretOldCode",
       200,
       R"({"errcode":40001,"errmsg":"invalid credential"})",
       false,
       {"40001", "app secret"}},
      {"OtherCode",
       200,
       R"({"errcode":45009,"errmsg":"reach max api daily quota limit"})",
       false,
       {"45009", "reach max api daily quota limit"}},
      {"NotJson", 502, "<html>Bad Gateway</html>", false, {"HTTP 502", "PlatformAPIBase"}},
      {"NoToken", 200, R"({"expires_in":7200})", false, {"no access token"}},
  };
  for (const auto& c : cases) {
    std::string token;
    auto r = tokenVerdict(c.status, c.body, "wxappid", token);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    for (const auto& part : c.says) EXPECT_TRUE(contains(r.text, part)) << c.name << ": " << r.text;
    // A refusal must leave `token` empty; the one accepted row issues TOK123.
    EXPECT_EQ(token, c.ok ? "TOK123" : "") << c.name;
    EXPECT_FALSE(contains(r.text, "TOK123")) << c.name << ": the token is a secret";
  }
}

TEST(SetupCheckCallbackList, BuildsAnNginxAllowListOfTheValidEntries) {
  std::string body =
      R"({"ip_list":["101.226.103.0/25","203.0.113.7","2001:db8::/32","not an address",)"
      R"("1.2.3.4; deny none",7]})";
  auto r = callbackListVerdict(200, body);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(contains(r.text, "3 addresses")) << r.text;
  EXPECT_TRUE(contains(r.text, "3 entries that are no address left out")) << r.text;
  // Order counts: nginx applies the first rule that matches, so "deny all;" has to come last.
  EXPECT_EQ(r.more, (std::vector<std::string>{"allow 101.226.103.0/25;", "allow 203.0.113.7;",
                                              "allow 2001:db8::/32;", "deny all;"}));
}

TEST(SetupCheckCallbackList, FailsWithoutAList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"Refused", 200, R"({"errcode":40001,"errmsg":"invalid credential"})", "40001"},
      {"Empty", 200, R"({"ip_list":[]})", "no address"},
      {"OnlyJunk", 200, R"({"ip_list":["x"]})", "no address"},
      {"NotJson", 404, "not found", "HTTP 404"},
  };
  for (const auto& c : cases) {
    auto r = callbackListVerdict(c.status, c.body);
    EXPECT_FALSE(r.ok) << c.name;
    // A failed check must not offer a lone "deny all;", which would shut out every caller if
    // pasted.
    EXPECT_TRUE(r.more.empty()) << c.name;
    EXPECT_TRUE(contains(r.text, c.says)) << c.name << ": " << r.text;
  }
}

TEST(SetupCheckCRM, TellsWrongCredentialsFromAWrongAddress) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string says;
  };
  // Status 200 alone is not enough: a page from another site gets the same BaseURL hint as a 404.
  const std::vector<Case> cases = {
      {200, R"({"user":{"userName":"u"},"acl":{}})", true, "accepted"},
      {200, "<html>some other site</html>", false, "BaseURL"},
      {401, "", false, "UserName and UserPass"},
      {403, "", false, "HTTP 403"},
      {404, "", false, "BaseURL"},
      {500, "", false, "HTTP 500"},
  };
  for (const auto& c : cases) {
    auto r = crmVerdict(c.status, c.body);
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_TRUE(contains(r.text, c.says)) << c.status << ": " << r.text;
  }
}

}  // namespace
}  // namespace frame
