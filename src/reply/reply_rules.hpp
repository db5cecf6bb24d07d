#pragma once
// The replies the account owner sets in a file of their own: a welcome on follow (by scene key
// for follows through a QR code), keyword answers, menu answers, hand-overs to the
// customer-service staff and a default answer. This component reads and checks the file's text
// and decides, for one inbound message, which reply the owner's rules give; it sends nothing and
// keeps no state, so one rule set, once made, serves every worker at once (const use only).
//
// File layout (JSON object, every key optional):
//   "subscribe": REPLY             the answer to a follow
//   "scenes":   {KEY: REPLY}       a follow through the QR code of scene KEY ("qrscene_KEY"), and
//                                  a scan of that code by a follower who already follows
//   "keywords": [RULE]             text messages; the first rule that matches answers
//   "menu":     {EVENTKEY: REPLY}  a menu tap (CLICK) or scan (scancode_push, scancode_waitmsg)
//   "handover": [HANDOVER]         text messages that hand the follower to the staff; looked at
//                                  before "keywords"
//   "default":  REPLY              any other message (not an event) no rule took
// RULE: {"name", "match": "exact"|"prefix"|"contains"|"regex", "ignoreCase": bool, "words":
//   [texts] (regex: "pattern": text), "reply": REPLY}
// HANDOVER: as RULE, with "KfAccount" (the agent to hand to, optional) and "text" (a
//   customer-service text sent before the hand-over, optional) instead of "reply".
// REPLY: one message, a list of them (the first is the passive reply, the others follow as
//   customer-service messages), or {"pick": "random", "replies": [...]} (one of them, at random).
// A message: {"text": T} | {"image": {"MediaId"}} | {"voice": {"MediaId"}} |
//   {"video": {"MediaId", "Title", "Description"}} |
//   {"music": {"Title", "Description", "MusicUrl", "HQMusicUrl", "ThumbMediaId"}} |
//   {"news": [{"Title", "Description", "PicUrl", "Url"}]}.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "message/account.hpp"
#include "message/in_msg.hpp"
#include "message/out_msg.hpp"

namespace re2 {
class RE2;
}

namespace reply {

// The platform's limits on what may be answered.
inline constexpr std::size_t kMaxTextBytes = 2048;       // a text reply or message
inline constexpr std::size_t kMaxArticlesToMessage = 1;  // news answering a message
inline constexpr std::size_t kMaxArticlesToEvent = 8;    // news answering an event
inline constexpr std::size_t kMaxArticlesToFollow = 1;   // news sent as a customer-service message

// One message of a reply.
struct ReplyItem {
  enum class Kind { Text, Image, Voice, Video, Music, News, Transfer };
  Kind kind = Kind::Text;
  std::string text;         // Text: the text; Image, Voice, Video: the media id; Transfer: the
                            // agent account ("" for any agent)
  std::string title;        // Video, Music
  std::string description;  // Video, Music
  std::string musicURL, hqMusicURL, thumbMediaID;  // Music
  std::vector<message::NewsArticle> articles;      // News
};

// A reply as the file gives it: every item in order, or one of them at random.
struct ReplyChoice {
  std::vector<ReplyItem> items;  // never empty
  bool pickRandom = false;
};

enum class MatchKind { Exact, Prefix, Contains, Regex };

// What a text must be like for a rule to take it.
struct TextMatch {
  MatchKind kind = MatchKind::Exact;
  bool ignoreCase = false;                // letters A-Z and a-z are the same (regex: any case)
  std::vector<std::string> words;         // exact, prefix, contains: any of them
  std::shared_ptr<const re2::RE2> regex;  // regex: found anywhere in the text (anchor with ^ $)
};

struct KeywordRule {
  std::string name;
  TextMatch match;
  ReplyChoice reply;
};

struct HandoverRule {
  std::string name;
  TextMatch match;
  std::string kfAccount;  // "" hands to any agent
  std::string text;       // sent before the hand-over; "" for none
};

struct ReplyRules {
  std::optional<ReplyChoice> subscribe;
  std::map<std::string, ReplyChoice, std::less<>> scenes;
  std::vector<KeywordRule> keywords;
  std::map<std::string, ReplyChoice, std::less<>> menu;
  std::vector<HandoverRule> handover;
  std::optional<ReplyChoice> defaultReply;
};

struct RulesResult {
  std::shared_ptr<const ReplyRules> rules;  // null on error
  std::string error;  // one line: where (line and column, or the rule and field) and what
};

// Reads and checks the file's text. `fileName` begins the error text.
RulesResult parseReplyRules(std::string_view text, std::string_view fileName);

// Reads the file at `path` (relative to the working directory) and checks it.
RulesResult loadReplyRules(const std::string& path);

// The name of every rule `decide` can answer with, as Decision::rule gives it.
std::vector<std::string> ruleNames(const ReplyRules& rules);

// What the rules answer to one message.
struct Decision {
  std::string rule;               // the rule's name ("subscribe", "scene:KEY", "menu:KEY",
                                  // "default", or a keyword or hand-over rule's name)
  ReplyItem passive;              // the passive reply
  std::vector<ReplyItem> before;  // customer-service messages sent before the passive reply
  std::vector<ReplyItem> after;   // customer-service messages sent after it, in order
};

// The rules' answer to `in`, or none when no rule takes it (the built-in replies answer then).
// `rng` draws the random picks.
std::optional<Decision> decide(const ReplyRules& rules, const message::InWechatMsg& in,
                               std::mt19937& rng);

// The passive reply document of `item` to `openID`, in the signed envelope of a text reply;
// "" when it cannot be built (no OpenID).
std::string passiveReply(const ReplyItem& item, const std::string& openID,
                         const message::Account& account);

}  // namespace reply
