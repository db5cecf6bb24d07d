/*
 * Feeds JSON rule texts to the parser and built messages to the decision, and compares what comes
 * back as short text lines, so a failure shows the kind and content of a reply at once. One rule
 * set without a default and one with it serve most decision tests; small JSON builders make the
 * good and bad files whose exact error text is checked. Further tests read the sample file from
 * the source tree and decrypt passive replies.
 */
#include "reply/reply_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "message/message_encrypt.hpp"

namespace reply {
namespace {

// Every kind of section, rule and reply; no default, so unmatched messages fall through.
constexpr const char* kRules = R"({
  "subscribe": {"text": "欢迎关注校友会"},
  "scenes": {
    "1001": {"text": "欢迎参加返校日"},
    "1002": [{"text": "欢迎"}, {"image": {"MediaId": "M1"}}]
  },
  "handover": [
    {"name": "人工", "match": "exact", "words": ["人工", "转接"], "text": "已为您转接人工客服，请稍候"},
    {"name": "秘书", "match": "prefix", "words": ["秘书"], "KfAccount": "kf2001@alumni"}
  ],
  "keywords": [
    {"name": "活动", "match": "contains", "words": ["活动"],
     "reply": {"news": [{"Title": "秋季返校日", "Description": "10月12日", "PicUrl": "http://p/1.jpg",
                         "Url": "http://u/1"}]}},
    {"name": "hello", "match": "exact", "ignoreCase": true, "words": ["Hello"],
     "reply": {"text": "Hi!"}},
    {"name": "WiFi", "match": "contains", "words": ["WiFi"], "reply": {"text": "密码 alumni"}},
    {"name": "捐赠", "match": "prefix", "words": ["捐"],
     "reply": [{"text": "感谢"}, {"text": "账户信息"},
               {"news": [{"Title": "捐赠指南", "Url": "http://u/d"}]}]},
    {"name": "学号", "match": "regex", "pattern": "^[0-9]{8}$", "reply": {"text": "已收到学号"}},
    {"name": "abc", "match": "regex", "ignoreCase": true, "pattern": "^abc",
     "reply": {"voice": {"MediaId": "V1"}}},
    {"name": "活动二", "match": "contains", "words": ["活动"], "reply": {"text": "never"}},
    {"name": "抽签", "match": "exact", "words": ["抽签"],
     "reply": {"pick": "random", "replies": [{"text": "上签"}, {"text": "中签"}, {"text": "下签"}]}}
  ],
  "menu": {
    "MENU_EVENTS": {"news": [{"Title": "一"}, {"Title": "二"}]},
    "MENU_CONTACT": {"video": {"MediaId": "VID", "Title": "联系", "Description": "d"}},
    "MENU_SONG": {"music": {"Title": "校歌", "MusicUrl": "http://m/a.mp3", "ThumbMediaId": "T"}}
  }
})";

constexpr const char* kWithDefault = R"({
  "keywords": [{"name": "x", "match": "exact", "words": ["x"], "reply": {"text": "X"}}],
  "default": {"text": "默认回复"}
})";

// Returns null for a text the parser refuses: the EXPECT only records the error and goes on, so
// callers assert the pointer before using it.
std::shared_ptr<const ReplyRules> parsed(const char* text) {
  RulesResult r = parseReplyRules(text, "replies.json");
  EXPECT_EQ(r.error, "");
  return r.rules;
}

message::InWechatMsg textMsg(const std::string& content) {
  message::InWechatMsg v;
  v.header.FromUserName = "oUser";
  v.header.MsgType = "text";
  v.body = message::TextMsg{content, 1};
  return v;
}

// `key` goes in as given: a follow carries "qrscene_1001" while a scan carries the bare "1001", so
// the prefix is up to the caller.
message::InWechatMsg event(const std::string& name, const std::string& key) {
  message::InWechatMsg v;
  v.header.FromUserName = "oUser";
  v.header.MsgType = "event";
  message::EventMsg e;
  e.Event = name;
  e.EventKey = key;
  v.body = e;
  return v;
}

// The body is left at its defaults: the tests need only a message that is neither text nor event,
// which no keyword takes but a default does.
message::InWechatMsg imageMsg() {
  message::InWechatMsg v;
  v.header.FromUserName = "oUser";
  v.header.MsgType = "image";
  v.body = message::PicMsg{};
  return v;
}

// One reply message in a line: its kind and what it carries.
std::string line(const ReplyItem& i) {
  // There is no default label, so a compiler that warns about unhandled enum values points here
  // when a Kind is added; "?" is left for a value outside the enum.
  switch (i.kind) {
    case ReplyItem::Kind::Text:
      return "text " + i.text;
    case ReplyItem::Kind::Image:
      return "image " + i.text;
    case ReplyItem::Kind::Voice:
      return "voice " + i.text;
    case ReplyItem::Kind::Video:
      return "video " + i.text + " " + i.title;
    case ReplyItem::Kind::Music:
      return "music " + i.title + " " + i.musicURL + " " + i.thumbMediaID;
    case ReplyItem::Kind::News: {
      std::string out = "news";
      // Only the title and link are shown, and a missing Url leaves a bare bar: two titles without
      // links give "news 一| 二|".
      for (const auto& a : i.articles) out += " " + a.Title + "|" + a.Url;
      return out;
    }
    case ReplyItem::Kind::Transfer:
      return "transfer " + i.text;
  }
  return "?";
}

std::vector<std::string> lines(const std::vector<ReplyItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(line(i));
  return out;
}

// Some cases traced: "本周活动安排" holds 活动, which both 活动 and 活动二 look for, and the earlier rule
// answers. "捐款方式" begins with 捐, so the first text of that rule is passive and its other two
// messages go into `after`. A hand-over's text goes into `before`, with the transfer itself as the
// passive reply.
TEST(ReplyRules, DecidesThePassiveReplyAndTheCustomerServiceMessagesInOrder) {
  auto rules = parsed(kRules);
  auto withDefault = parsed(kWithDefault);
  // Stops here on a refused file: the cases below take raw pointers from both sets, which stay
  // valid because the shared pointers live to the end of the test.
  ASSERT_TRUE(rules && withDefault);
  struct Case {
    std::string name;
    const ReplyRules* rules;
    message::InWechatMsg in;
    std::string rule;  // "" when no rule takes the message
    // The defaults let a case stop at the last field it needs: one that no rule takes leaves the
    // reply empty, and one without customer-service messages expects none.
    std::string passive = {};
    std::vector<std::string> before = {}, after = {};
  } cases[] = {
      {"follow without scene", rules.get(), event("subscribe", ""), "subscribe",
       "text 欢迎关注校友会"},
      {"follow with a known scene", rules.get(), event("subscribe", "qrscene_1001"), "scene:1001",
       "text 欢迎参加返校日"},
      {"follow with an unknown scene", rules.get(), event("subscribe", "qrscene_9"), "subscribe",
       "text 欢迎关注校友会"},
      {"scan of a known scene: reply all",
       rules.get(),
       event("SCAN", "1002"),
       "scene:1002",
       "text 欢迎",
       {},
       {"image M1"}},
      {"scan of an unknown scene", rules.get(), event("SCAN", "9"), ""},
      {"scan key with the follow prefix", rules.get(), event("SCAN", "qrscene_1001"), ""},
      {"menu tap", rules.get(), event("CLICK", "MENU_CONTACT"), "menu:MENU_CONTACT",
       "video VID 联系"},
      {"menu scan", rules.get(), event("scancode_push", "MENU_SONG"), "menu:MENU_SONG",
       "music 校歌 http://m/a.mp3 T"},
      {"menu scan waiting", rules.get(), event("scancode_waitmsg", "MENU_EVENTS"),
       "menu:MENU_EVENTS", "news 一| 二|"},
      {"unknown menu key", rules.get(), event("CLICK", "MENU_X"), ""},
      {"a link tap is no menu key", rules.get(), event("VIEW", "MENU_CONTACT"), ""},
      {"hand-over with a text first",
       rules.get(),
       textMsg("人工"),
       "人工",
       "transfer ",
       {"text 已为您转接人工客服，请稍候"}},
      {"hand-over second word",
       rules.get(),
       textMsg("转接"),
       "人工",
       "transfer ",
       {"text 已为您转接人工客服，请稍候"}},
      {"hand-over to a named agent", rules.get(), textMsg("秘书处在吗"), "秘书",
       "transfer kf2001@alumni"},
      {"exact needs the whole text", rules.get(), textMsg("人工 "), ""},
      {"contains, first rule wins", rules.get(), textMsg("本周活动安排"), "活动",
       "news 秋季返校日|http://u/1"},
      {"exact folding case", rules.get(), textMsg("hELLO"), "hello", "text Hi!"},
      {"case kept without ignoreCase", rules.get(), textMsg("wifi 密码"), ""},
      {"contains with the case given", rules.get(), textMsg("求 WiFi 密码"), "WiFi",
       "text 密码 alumni"},
      {"prefix, reply all",
       rules.get(),
       textMsg("捐款方式"),
       "捐赠",
       "text 感谢",
       {},
       {"text 账户信息", "news 捐赠指南|http://u/d"}},
      {"prefix must begin the text", rules.get(), textMsg("我要捐"), ""},
      {"regex", rules.get(), textMsg("20231234"), "学号", "text 已收到学号"},
      {"regex not matching", rules.get(), textMsg("2023123"), ""},
      {"regex folding case", rules.get(), textMsg("ABCdef"), "abc", "voice V1"},
      {"other message without default", rules.get(), imageMsg(), ""},
      {"default for a text", withDefault.get(), textMsg("y"), "default", "text 默认回复"},
      {"default for an image", withDefault.get(), imageMsg(), "default", "text 默认回复"},
      {"keyword before default", withDefault.get(), textMsg("x"), "x", "text X"},
      {"no default for events", withDefault.get(), event("subscribe", ""), ""},
  };
  // One generator serves every case; none of them reaches the random rule 抽签, so the seed has no
  // say in the results.
  std::mt19937 rng(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Decision> d = decide(*c.rules, c.in, rng);
    if (c.rule.empty()) {
      // The streamed d->rule is evaluated only when the check fails, which is when `d` holds a
      // value.
      EXPECT_FALSE(d.has_value()) << d->rule;
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->rule, c.rule);
    auto names = ruleNames(*c.rules);  // known at start, so counted from 0
    EXPECT_NE(std::find(names.begin(), names.end(), d->rule), names.end()) << d->rule;
    EXPECT_EQ(line(d->passive), c.passive);
    EXPECT_EQ(lines(d->before), c.before);
    EXPECT_EQ(lines(d->after), c.after);
  }
}

// Sorting both sides leaves the order open but keeps duplicates, which a set would hide. The
// sixteen names are subscribe, two scenes, two hand-overs, eight keywords and three menu keys. 活动二
// is among them although 活动 takes the same texts first.
TEST(ReplyRules, NamesEveryRuleOnce) {
  auto rules = parsed(kRules);
  ASSERT_TRUE(rules);
  auto names = ruleNames(*rules);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {"subscribe",
                                       "scene:1001",
                                       "scene:1002",
                                       "人工",
                                       "秘书",
                                       "活动",
                                       "hello",
                                       "WiFi",
                                       "捐赠",
                                       "学号",
                                       "abc",
                                       "活动二",
                                       "抽签",
                                       "menu:MENU_EVENTS",
                                       "menu:MENU_CONTACT",
                                       "menu:MENU_SONG"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  auto withDefault = parsed(kWithDefault);
  ASSERT_TRUE(withDefault);
  // Compared unsorted, so here the order counts: the keyword's name comes before "default".
  EXPECT_EQ(ruleNames(*withDefault), (std::vector<std::string>{"x", "default"}));
}

// With a plain list the other items would land in `after`; a random pick must leave it empty and
// put the one drawn in `passive`.
TEST(ReplyRules, RandomPickAnswersOneOfTheListAndNothingAfterIt) {
  auto rules = parsed(kRules);
  ASSERT_TRUE(rules);
  std::mt19937 rng(42);
  std::set<std::string> seen;
  // If the three are equally likely, a given text stays undrawn in 60 draws with a chance of
  // (2/3)^60, about 3 in 100 billion, so all three are expected in `seen`.
  for (int i = 0; i < 60; ++i) {
    std::optional<Decision> d = decide(*rules, textMsg("抽签"), rng);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->after.empty());
    seen.insert(line(d->passive));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"text 上签", "text 中签", "text 下签"}));
  // The same seed gives the same picks.
  std::mt19937 a(7), b(7);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(line(decide(*rules, textMsg("抽签"), a)->passive),
              line(decide(*rules, textMsg("抽签"), b)->passive));
  }
}

TEST(ReplyRules, AnswersAtOnceWhereBacktrackingEnginesStall) {
  // (a+)+$ on "aaaa...b" takes exponential time in backtracking engines; RE2 is linear.
  auto r = parseReplyRules(
      R"({"keywords":[{"name":"r","match":"regex","pattern":"^(a+)+$","reply":{"text":"t"}}]})",
      "replies.json");
  ASSERT_TRUE(r.rules) << r.error;
  std::mt19937 rng(1);
  // The b at the end denies the match. The same run of a's without it does match, so the first
  // result is not due to a rule that never works or to the length. No time is measured: a stall
  // would show as a test that does not finish.
  EXPECT_FALSE(decide(*r.rules, textMsg(std::string(5000, 'a') + "b"), rng).has_value());
  EXPECT_TRUE(decide(*r.rules, textMsg(std::string(5000, 'a')), rng).has_value());
}

// news(2) gives {"news":[{"Title":"t"},{"Title":"t"}]}: the comma goes before each article but the
// first, and news(0) leaves an empty list, which the parser must refuse.
std::string news(int articles) {
  std::string out = R"({"news":[)";
  for (int i = 0; i < articles; ++i) out += std::string(i ? "," : "") + R"({"Title":"t"})";
  return out + "]}";
}

// Both arguments are pasted in unescaped: `name` must need no JSON escaping and `reply` must be a
// complete JSON value.
std::string keyword(const std::string& name, const std::string& reply) {
  return R"({"name":")" + name + R"(","match":"exact","words":["w"],"reply":)" + reply + "}";
}

// The article limit depends on where a message goes: 1 in the answer to a text, 8 in the passive
// answer to an event, and 1 for a later list item even there. Random picks are not later items:
// either could be the passive reply, so two of 8 articles pass. The field path starts inside the
// rule: "reply.news" for a keyword, "[1].news" for the second item of a list.
TEST(ReplyRules, NamesTheFileTheRuleAndTheFieldOfABadFile) {
  const std::string longText(kMaxTextBytes + 1, 'x');
  struct Case {
    // The error is compared whole, so a change in the parser's wording, or in the lists of allowed
    // fields, has to be made here too.
    std::string name, text, error;  // error "" for a good file
  } cases[] = {
      {"one article answers a message", R"({"keywords":[)" + keyword("k", news(1)) + "]}", ""},
      {"two articles answer no message", R"({"keywords":[)" + keyword("k", news(2)) + "]}",
       R"(replies.json: rule "k": field "reply.news": 2 articles, but the platform takes at most 1 here)"},
      {"eight articles answer an event", R"({"subscribe":)" + news(8) + "}", ""},
      {"nine articles answer no event", R"({"menu":{"M":)" + news(9) + "}}",
       R"(replies.json: rule "menu:M": field "news": 9 articles, but the platform takes at most 8 here)"},
      {"a following news message holds one article",
       R"({"subscribe":[{"text":"a"},)" + news(2) + "]}",
       R"(replies.json: rule "subscribe": field "[1].news": 2 articles, but the platform takes at most 1 here)"},
      {"every random pick may answer an event",
       R"({"subscribe":{"pick":"random","replies":[)" + news(8) + "," + news(8) + "]}}", ""},
      {"no article", R"({"default":)" + news(0) + "}",
       R"(replies.json: rule "default": field "news": holds no article)"},
      {"unknown reply kind", R"({"keywords":[)" + keyword("k", R"({"txt":"a"})") + "]}",
       R"(replies.json: rule "k": field "reply.txt": unknown kind of message (text, image, voice, video, music or news))"},
      {"unknown field of a message", R"({"default":{"image":{"MediaId":"m","Title":"t"}}})",
       R"(replies.json: rule "default": field "image.Title": unknown field (allowed here: MediaId))"},
      {"unknown field of a rule",
       R"({"keywords":[{"name":"k","match":"exact","words":["w"],"reply":{"text":"a"},"ignorecase":true}]})",
       R"(replies.json: rule "k": field "ignorecase": unknown field (allowed here: name, match, ignoreCase, words, pattern, reply))"},
      {"unknown section", R"({"welcome":{"text":"a"}})",
       R"(replies.json: field "welcome": unknown field (allowed here: subscribe, scenes, keywords, menu, handover, default))"},
      {"a pattern RE2 refuses",
       R"({"keywords":[{"name":"r","match":"regex","pattern":"(ab","reply":{"text":"a"}}]})",
       R"(replies.json: rule "r": field "pattern": RE2 refuses it: missing ): (ab)"},
      {"a text over the platform's size", R"({"default":{"text":")" + longText + R"("}})",
       R"(replies.json: rule "default": field "text": a text of 2049 bytes, over the platform's 2048 bytes)"},
      {"two rules with one name",
       R"({"handover":[{"name":"k","match":"exact","words":["a"]}],"keywords":[)" +
           keyword("k", R"({"text":"a"})") + "]}",
       R"(replies.json: rule "k": field "name": two rules are named "k")"},
      {"a name the sections use", R"({"keywords":[)" + keyword("menu:A", R"({"text":"a"})") + "]}",
       R"(replies.json: rule "menu:A": field "name": reserved for the answers of subscribe, default, scenes and menu)"},
      {"empty words", R"({"handover":[{"name":"h","match":"exact","words":[]}]})",
       R"(replies.json: rule "h": field "words": is empty: the rule would take no message)"},
      {"an empty word", R"({"handover":[{"name":"h","match":"contains","words":["a",""]}]})",
       R"(replies.json: rule "h": field "words[1]": is empty)"},
      {"unknown match kind",
       R"({"keywords":[{"name":"k","match":"exakt","words":["w"],"reply":{"text":"a"}}]})",
       R"(replies.json: rule "k": field "match": unknown kind "exakt" (exact, prefix, contains or regex))"},
      {"a rule without name",
       R"({"keywords":[{"match":"exact","words":["w"],"reply":{"text":"a"}}]})",
       R"(replies.json: rule "keywords[0]": field "name": missing)"},
      {"a rule without reply", R"({"keywords":[{"name":"k","match":"exact","words":["w"]}]})",
       R"(replies.json: rule "k": field "reply": missing)"},
      {"a bad pick", R"({"default":{"pick":"any","replies":[{"text":"a"}]}})",
       R"(replies.json: rule "default": field "pick": must be "random" or "all", not "any")"},
      {"a JSON syntax error", "{\n  \"default\": {\"text\": \"a\"},\n  \"menu\": {,}\n}",
       "replies.json: line 3, column 12: not valid JSON: syntax error"},
      {"a cut file", "{\"default\": {\"text\": \"中文\"",
       "replies.json: line 1, column 26: not valid JSON: incomplete JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RulesResult r = parseReplyRules(c.text, "replies.json");
    EXPECT_EQ(r.error, c.error);
    // Rules and error exclude each other: a good file gives rules and no error, a bad one an error
    // and null.
    EXPECT_EQ(r.rules != nullptr, c.error.empty());
  }
}

// A file that cannot be opened gives "", which the sample test checks for first. Without
// WXS_SOURCE_DIR the path is taken from the working directory.
std::string sourceFile(const std::string& relative) {
  const char* root = std::getenv("WXS_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ReplyRules, TheSampleFileIsValidAndIsTheReadmesExample) {
  const std::string sample = sourceFile("config/replies.sample.json");
  ASSERT_FALSE(sample.empty());
  RulesResult r = parseReplyRules(sample, "replies.sample.json");
  ASSERT_TRUE(r.rules) << r.error;
  // The README must hold the sample byte for byte, so editing one means editing the other. The
  // closing fence follows the text directly, so the sample needs a newline at its end for the
  // fence to stand on its own line.
  EXPECT_NE(sourceFile("README.md").find("```json\n" + sample + "```\n"), std::string::npos);
  std::mt19937 rng(1);
  // Both words must hand over to any agent: hence the blank after "transfer" with nothing behind
  // it.
  for (const char* handOver : {"人工", "转接"}) {
    auto d = decide(*r.rules, textMsg(handOver), rng);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(line(d->passive), "transfer ");
    EXPECT_EQ(lines(d->before), std::vector<std::string>{"text 已为您转接人工客服，请稍候"});
  }
  EXPECT_EQ(r.rules->scenes.size(), 2u);
  EXPECT_EQ(r.rules->menu.size(), 3u);
  EXPECT_TRUE(r.rules->defaultReply.has_value());
}

TEST(ReplyRules, PassiveRepliesAreEncryptedAndSigned) {
  // Set before the account is made: getAesEncryptKey takes no argument, so the key has to be in
  // the configuration by the time it is called.
  config::APIConfig.EncodingAESKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  const message::Account account{"wx00541c03ea00644f", config::getAesEncryptKey(), "pamtest",
                                 "gh_account"};
  ReplyItem transfer;
  transfer.kind = ReplyItem::Kind::Transfer;
  transfer.text = "kf2001@alumni";
  ReplyItem text;
  text.text = "你好";
  for (const ReplyItem& item : {transfer, text}) {
    const std::string xml = passiveReply(item, "oUser", account);
    // 9 is the length of "<Encrypt>". The next check makes sure the envelope begins with that tag
    // before `start` is used, so a reply without it ends the test before anything is cut out.
    const auto start = xml.find("<Encrypt>") + 9;
    ASSERT_EQ(xml.rfind("<xml><Encrypt>", 0), 0u) << xml;
    const std::string doc =
        message::decode(xml.substr(start, xml.find("</Encrypt>") - start), account);
    EXPECT_NE(doc.find("<ToUserName><![CDATA[oUser]]></ToUserName>"), std::string::npos) << doc;
    if (item.kind == ReplyItem::Kind::Transfer) {
      EXPECT_NE(doc.find("<KfAccount><![CDATA[kf2001@alumni]]></KfAccount>"), std::string::npos);
    } else {
      EXPECT_NE(doc.find("<Content><![CDATA[你好]]></Content>"), std::string::npos);
    }
    EXPECT_NE(xml.find("<MsgSignature>"), std::string::npos);
  }
  // Without a receiver the result is an empty string, not an envelope that lacks one.
  EXPECT_EQ(passiveReply(text, "", account), "");
}

}  // namespace
}  // namespace reply
