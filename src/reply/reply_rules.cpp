/*
 * Turns a JSON document of reply rules into a checked ReplyRules, picks the answer to an incoming
 * message from it, and builds the XML of the passive reply. Loading runs from loadReplyRules()
 * through parseReplyRules() and readAll() to Reader, whose methods share one slot for the first
 * problem found. Rules are handed out only when that slot stays empty, so the deciding code can
 * rely on what was checked, such as reply lists that are not empty and patterns that compiled.
 * decide() then works on constant rules and changes nothing but the caller's random generator. Its
 * Decision names the rule used and separates the passive item from those that go before or after
 * it.
 */
#include "reply/reply_rules.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <set>

#include "base/files.hpp"

namespace reply {
namespace {

namespace json = boost::json;

// A problem found while reading the file: where it is and what it is.
struct Problem {
  std::string rule;   // the rule's name, or "" for the file's top level
  std::string field;  // the field's path inside the rule (or the file)
  // Worded to follow a colon, since describe() puts it last in the message.
  std::string what;
};

// Line and column (both from 1, the column in characters) of byte `offset` of `text`.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;  // a UTF-8 continuation byte belongs to the character before it
    }
  }
  return {line, column};
}

std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The article is part of the result because callers append it to phrases such as "must be a list,
// not ". The three number kinds of the JSON library share one name, as the distinction means
// nothing to someone editing the file.
std::string kindOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a text";
    case json::kind::array:
      return "a list";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

// Reading one rule, or one reply outside any rule. Every check reports through fail(), which
// keeps the first problem only.
class Reader {
 public:
  // Keeps a reference to the caller's slot, which must outlive the reader. parseReplyRules() looks
  // at that slot once reading is over.
  explicit Reader(std::optional<Problem>& problem) : problem_(problem) {}

  bool failed() const { return problem_.has_value(); }

  // Nothing is thrown, and the calling method may carry on with a half-filled value, because any
  // problem makes parseReplyRules() drop the whole result. If a rule lacks both its name and its
  // "match", only the name is reported.
  void fail(const std::string& rule, const std::string& field, std::string what) {
    if (!problem_) problem_ = Problem{rule, field, std::move(what)};
  }

  // Fails on any key of `o` not in `known`, naming the keys allowed.
  void onlyKnown(const json::object& o, std::initializer_list<std::string_view> known,
                 const std::string& rule, const std::string& at) {
    // Stops at the first unknown key in the object's own order. The keys allowed are listed in the
    // order the caller gave them.
    for (const auto& [key, value] : o) {
      bool ok = false;
      for (std::string_view k : known) ok = ok || key == k;
      if (ok) continue;
      std::string allowed;
      for (std::string_view k : known) allowed += (allowed.empty() ? "" : ", ") + std::string(k);
      fail(rule, join(at, key), "unknown field (allowed here: " + allowed + ")");
      return;
    }
  }

  // Builds paths such as "reply.text". An empty `at` means the top of the rule, so the key stands
  // alone without a leading dot.
  static std::string join(const std::string& at, std::string_view key) {
    return at.empty() ? std::string(key) : at + "." + std::string(key);
  }

  // A text member; absent is "" unless `required`.
  std::string text(const json::object& o, std::string_view key, const std::string& rule,
                   const std::string& at, bool required) {
    const json::value* v = o.if_contains(key);
    if (!v) {
      if (required) fail(rule, join(at, key), "missing");
      return {};
    }
    // Applies to optional members too: a null or a number is a failure, not the same as leaving
    // the key out.
    if (!v->is_string()) {
      fail(rule, join(at, key), "must be a text, not " + kindOf(*v));
      return {};
    }
    std::string s(v->get_string());
    if (required && s.empty()) fail(rule, join(at, key), "must not be empty");
    return s;
  }

  // Returns null once the problem is reported, so callers only need to stop. Otherwise the pointer
  // leads into the parsed document and is good only while that document lives.
  const json::object* object(const json::value& v, const std::string& rule, const std::string& at) {
    if (!v.is_object()) {
      fail(rule, at, "must be an object, not " + kindOf(v));
      return nullptr;
    }
    return &v.get_object();
  }

  void checkText(const std::string& s, const std::string& rule, const std::string& at) {
    // The limit counts bytes of UTF-8, not characters: three Chinese characters of three bytes
    // each count as 9. A text of exactly kMaxTextBytes passes.
    if (s.size() > kMaxTextBytes) {
      fail(
          rule, at,
          fmt::format("a text of {} bytes, over the platform's {} bytes", s.size(), kMaxTextBytes));
    }
  }

  // One message of a reply; `maxArticles` is the most a news message may hold where it stands.
  ReplyItem item(const json::value& v, const std::string& rule, const std::string& at,
                 std::size_t maxArticles) {
    ReplyItem r;
    const json::object* o = object(v, rule, at);
    if (!o) return r;
    // The single key is what names the kind, as in {"text": "hi"}. This check also makes the
    // begin() below valid, since an empty object is turned away here with "found 0 fields".
    if (o->size() != 1) {
      fail(rule, at,
           "a message has exactly one of text, image, voice, video, music, news; found " +
               std::to_string(o->size()) + " fields");
      return r;
    }
    const auto& [key, body] = *o->begin();
    const std::string here = join(at, key);
    if (key == "text") {
      r.kind = ReplyItem::Kind::Text;
      if (!body.is_string()) {
        fail(rule, here, "must be a text, not " + kindOf(body));
      } else {
        r.text = std::string(body.get_string());
        if (r.text.empty()) fail(rule, here, "must not be empty");
        checkText(r.text, rule, here);
      }
    } else if (key == "image" || key == "voice" || key == "video") {
      r.kind = key == "image"   ? ReplyItem::Kind::Image
               : key == "voice" ? ReplyItem::Kind::Voice
                                : ReplyItem::Kind::Video;
      const json::object* m = object(body, rule, here);
      if (!m) return r;
      // Title and description are accepted for a video only, so a "Title" on an image is reported
      // as an unknown field instead of being silently dropped.
      if (r.kind == ReplyItem::Kind::Video) {
        onlyKnown(*m, {"MediaId", "Title", "Description"}, rule, here);
        r.title = text(*m, "Title", rule, here, false);
        r.description = text(*m, "Description", rule, here, false);
      } else {
        onlyKnown(*m, {"MediaId"}, rule, here);
      }
      // `text` holds the media id for these three kinds, and passiveReply() reads it from there.
      r.text = text(*m, "MediaId", rule, here, true);
    } else if (key == "music") {
      r.kind = ReplyItem::Kind::Music;
      const json::object* m = object(body, rule, here);
      if (!m) return r;
      // Of these five, only MusicUrl and ThumbMediaId are required. The others become "" when
      // absent.
      onlyKnown(*m, {"Title", "Description", "MusicUrl", "HQMusicUrl", "ThumbMediaId"}, rule, here);
      r.title = text(*m, "Title", rule, here, false);
      r.description = text(*m, "Description", rule, here, false);
      r.musicURL = text(*m, "MusicUrl", rule, here, true);
      r.hqMusicURL = text(*m, "HQMusicUrl", rule, here, false);
      r.thumbMediaID = text(*m, "ThumbMediaId", rule, here, true);
    } else if (key == "news") {
      r.kind = ReplyItem::Kind::News;
      news(body, rule, here, maxArticles, r.articles);
    } else {
      fail(rule, here, "unknown kind of message (text, image, voice, video, music or news)");
    }
    return r;
  }

  void news(const json::value& body, const std::string& rule, const std::string& at,
            std::size_t maxArticles, std::vector<message::NewsArticle>& out) {
    if (!body.is_array()) {
      fail(rule, at, "must be a list of articles, not " + kindOf(body));
      return;
    }
    const json::array& list = body.get_array();
    // Neither size check returns. The articles are still read, but the first problem stands and
    // the result is discarded.
    if (list.empty()) fail(rule, at, "holds no article");
    if (list.size() > maxArticles) {
      fail(rule, at,
           fmt::format("{} articles, but the platform takes at most {} here", list.size(),
                       maxArticles));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      // With `at` as "reply.news", the second article is "reply.news[1]" and its title is reported
      // as "reply.news[1].Title".
      const std::string here = fmt::format("{}[{}]", at, i);
      const json::object* a = object(list[i], rule, here);
      if (!a) return;
      onlyKnown(*a, {"Title", "Description", "PicUrl", "Url"}, rule, here);
      message::NewsArticle article;
      article.Title = text(*a, "Title", rule, here, true);
      article.Description = text(*a, "Description", rule, here, false);
      article.PicUrl = text(*a, "PicUrl", rule, here, false);
      article.Url = text(*a, "Url", rule, here, false);
      out.push_back(std::move(article));
    }
  }

  // A reply: one message, a list (the first passive, the rest customer-service messages), or a
  // random pick. `maxArticles` applies to the passive reply.
  ReplyChoice choice(const json::value& v, const std::string& rule, const std::string& at,
                     std::size_t maxArticles) {
    // The shape decides: an array is a list, an object with a "pick" key is a pick, and anything
    // else is read as one message. A plain number or text therefore ends in item(), which reports
    // that an object was needed.
    ReplyChoice c;
    if (v.is_array()) {
      list(v.get_array(), rule, at, maxArticles, false, c);
    } else if (v.is_object() && v.get_object().contains("pick")) {
      const json::object& o = v.get_object();
      onlyKnown(o, {"pick", "replies"}, rule, at);
      std::string pick = text(o, "pick", rule, at, true);
      if (!failed() && pick != "random" && pick != "all") {
        fail(rule, join(at, "pick"), "must be \"random\" or \"all\", not " + inQuotes(pick));
      }
      const json::value* replies = o.if_contains("replies");
      if (!replies) {
        fail(rule, join(at, "replies"), "missing");
      } else if (!replies->is_array()) {
        fail(rule, join(at, "replies"), "must be a list, not " + kindOf(*replies));
      } else {
        // With "all", the result is the same as for a plain list. With "random", every item gets
        // the full article limit, as each may be chosen.
        list(replies->get_array(), rule, join(at, "replies"), maxArticles, pick == "random", c);
      }
    } else {
      c.items.push_back(item(v, rule, at, maxArticles));
    }
    return c;
  }

  void list(const json::array& a, const std::string& rule, const std::string& at,
            std::size_t maxArticles, bool random, ReplyChoice& c) {
    // answerWith() takes the first item or draws an index from the size, so an empty list must
    // never get through.
    if (a.empty()) fail(rule, at, "is an empty list");
    c.pickRandom = random;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Every item of a random pick may be the passive reply; in a list only the first is.
      std::size_t most = random || i == 0 ? maxArticles : kMaxArticlesToFollow;
      // At the top of a rule `at` is empty, so the second item is reported as "[1]" and its text
      // as "[1].text".
      c.items.push_back(item(a[i], rule, fmt::format("{}[{}]", at, i), most));
    }
  }

  TextMatch match(const json::object& o, const std::string& rule) {
    TextMatch m;
    std::string kind = text(o, "match", rule, "", true);
    // Also true when an earlier check failed, for instance on the rule's name. The default match
    // returned then goes no further than the discarded rules.
    if (failed()) return m;
    if (kind == "exact") {
      m.kind = MatchKind::Exact;
    } else if (kind == "prefix") {
      m.kind = MatchKind::Prefix;
    } else if (kind == "contains") {
      m.kind = MatchKind::Contains;
    } else if (kind == "regex") {
      m.kind = MatchKind::Regex;
    } else {
      fail(rule, "match", "unknown kind " + inQuotes(kind) + " (exact, prefix, contains or regex)");
      return m;
    }
    // Read before the pattern because RE2 takes case sensitivity as an option when compiling, not
    // when matching.
    if (const json::value* ic = o.if_contains("ignoreCase")) {
      if (!ic->is_bool()) {
        fail(rule, "ignoreCase", "must be true or false, not " + kindOf(*ic));
        return m;
      }
      m.ignoreCase = ic->get_bool();
    }
    if (m.kind == MatchKind::Regex) {
      // A key that belongs to the other kinds is refused instead of ignored, so a rule cannot
      // carry words that have no effect. The reverse check, for a pattern outside a regex rule,
      // follows below.
      if (o.contains("words")) fail(rule, "words", "a \"regex\" rule takes a \"pattern\" instead");
      std::string pattern = text(o, "pattern", rule, "", true);
      if (failed()) return m;
      RE2::Options options;
      // RE2 would otherwise write a bad pattern to its own log. Here the error goes into the
      // problem, next to the rule's name.
      options.set_log_errors(false);
      options.set_case_sensitive(!m.ignoreCase);
      // Compiled once at load and then used for every message. RE2 objects cannot be copied, so
      // sharing one is what lets a TextMatch holding it be copied.
      auto re = std::make_shared<const RE2>(pattern, options);
      // RE2 does not throw on a bad pattern, so this check is what keeps one from reaching
      // matches().
      if (!re->ok()) {
        fail(rule, "pattern", "RE2 refuses it: " + re->error());
        return m;
      }
      m.regex = std::move(re);
      return m;
    }
    if (o.contains("pattern")) fail(rule, "pattern", "only a \"regex\" rule takes a pattern");
    const json::value* words = o.if_contains("words");
    if (!words) {
      fail(rule, "words", "missing");
    } else if (!words->is_array()) {
      fail(rule, "words", "must be a list of texts, not " + kindOf(*words));
    } else if (words->get_array().empty()) {
      fail(rule, "words", "is empty: the rule would take no message");
    } else {
      for (std::size_t i = 0; i < words->get_array().size(); ++i) {
        const json::value& w = words->get_array()[i];
        const std::string here = fmt::format("words[{}]", i);
        if (!w.is_string()) {
          fail(rule, here, "must be a text, not " + kindOf(w));
        } else if (w.get_string().empty()) {
          fail(rule, here, "is empty");
        } else {
          m.words.emplace_back(w.get_string());
        }
      }
    }
    return m;
  }

  // The rule's name, checked against every name before it.
  std::string name(const json::object& o, const std::string& where, std::set<std::string>& seen) {
    // Until a name is known, the rule is reported by its place in the file, such as "keywords[2]".
    std::string n = text(o, "name", where, "", true);
    // The sections' own answers are logged and counted under these names.
    if (!failed() &&
        (n == "subscribe" || n == "default" || n.starts_with("scene:") || n.starts_with("menu:"))) {
      fail(n, "name", "reserved for the answers of subscribe, default, scenes and menu");
    }
    // insert() reports false for a name already present. The set spans handover and keyword rules,
    // so a name cannot be used once in each. After a failure nothing is inserted.
    if (!failed() && !seen.insert(n).second) {
      fail(n, "name", "two rules are named " + inQuotes(n));
    }
    return failed() && n.empty() ? where : n;
  }

 private:
  std::optional<Problem>& problem_;
};

// A section that is a list of rules; `each` reads one rule's object.
template <typename Each>
void readRules(Reader& r, const json::object& top, std::string_view key, Each each) {
  // A missing section is allowed and leaves its list empty.
  const json::value* v = top.if_contains(key);
  if (!v) return;
  if (!v->is_array()) {
    r.fail("", std::string(key), "must be a list of rules, not " + kindOf(*v));
    return;
  }
  const json::array& list = v->get_array();
  // Stops after the first rule with a problem, as later ones could not be reported anyway.
  for (std::size_t i = 0; i < list.size() && !r.failed(); ++i) {
    const std::string where = fmt::format("{}[{}]", key, i);
    if (!list[i].is_object()) {
      r.fail(where, "", "a rule must be an object, not " + kindOf(list[i]));
      return;
    }
    each(list[i].get_object(), where);
  }
}

// A section that is a table from a key to a reply, each named `prefix` + key.
void readTable(Reader& r, const json::object& top, std::string_view key, const std::string& prefix,
               std::map<std::string, ReplyChoice, std::less<>>& out) {
  const json::value* v = top.if_contains(key);
  if (!v) return;
  if (!v->is_object()) {
    r.fail("", std::string(key), "must be an object from key to reply, not " + kindOf(*v));
    return;
  }
  for (const auto& [k, reply] : v->get_object()) {
    if (r.failed()) return;
    if (k.empty()) {
      r.fail("", std::string(key), "an empty key can never match");
      return;
    }
    // Problems are reported under the same name that a decision will carry. Key "42" in the scenes
    // gives rule "scene:42", with field paths starting at the reply itself.
    out[std::string(k)] = r.choice(reply, prefix + std::string(k), "", kMaxArticlesToEvent);
  }
}

// Reads the sections in a fixed order, whatever their order in the file, which settles which
// problem is reported first. The article limit follows what triggers the reply: the event limit
// for subscribe, scenes and menu, the message limit for keywords and the default.
void readAll(Reader& r, const json::object& top, ReplyRules& rules) {
  r.onlyKnown(top, {"subscribe", "scenes", "keywords", "menu", "handover", "default"}, "", "");
  if (r.failed()) return;
  if (const json::value* v = top.if_contains("subscribe")) {
    rules.subscribe = r.choice(*v, "subscribe", "", kMaxArticlesToEvent);
  }
  readTable(r, top, "scenes", "scene:", rules.scenes);
  readTable(r, top, "menu", "menu:", rules.menu);
  // Shared by both readers below. Handover rules are read first, so a name used in both sections
  // is reported when the keyword rule is reached.
  std::set<std::string> names;
  readRules(r, top, "handover", [&](const json::object& o, const std::string& where) {
    HandoverRule h;
    h.name = r.name(o, where, names);
    r.onlyKnown(o, {"name", "match", "ignoreCase", "words", "pattern", "KfAccount", "text"}, h.name,
                "");
    h.match = r.match(o, h.name);
    // Optional: without it the account is "", and decide() passes that on as the text of the
    // transfer item.
    h.kfAccount = r.text(o, "KfAccount", h.name, "", false);
    h.text = r.text(o, "text", h.name, "", false);
    // The notice is sent as a text message of its own, so it has to respect the same size limit as
    // a text reply.
    r.checkText(h.text, h.name, "text");
    rules.handover.push_back(std::move(h));
  });
  readRules(r, top, "keywords", [&](const json::object& o, const std::string& where) {
    KeywordRule k;
    k.name = r.name(o, where, names);
    r.onlyKnown(o, {"name", "match", "ignoreCase", "words", "pattern", "reply"}, k.name, "");
    k.match = r.match(o, k.name);
    if (const json::value* v = o.if_contains("reply")) {
      k.reply = r.choice(*v, k.name, "reply", kMaxArticlesToMessage);
    } else {
      r.fail(k.name, "reply", "missing");
    }
    rules.keywords.push_back(std::move(k));
  });
  if (const json::value* v = top.if_contains("default")) {
    rules.defaultReply = r.choice(*v, "default", "", kMaxArticlesToMessage);
  }
}

// Gives, for example, rules.json: rule "hello": field "words[1]": is empty. The rule or field part
// is left out when it is empty, as the rule is for a problem at the file's top level.
std::string describe(std::string_view fileName, const Problem& p) {
  std::string out(fileName);
  if (!p.rule.empty()) out += ": rule " + inQuotes(p.rule);
  if (!p.field.empty()) out += ": field " + inQuotes(p.field);
  return out + ": " + p.what;
}

// ASCII letters folded to small ones; other bytes (UTF-8 included) unchanged.
std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or higher and never fall in this range, so
    // "ÉA" becomes "Éa". The length stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool matches(const TextMatch& m, const std::string& content) {
  // PartialMatch looks anywhere in the content: "ab" hits "xaby" unless the pattern has anchors.
  // Ignoring case was settled when the pattern was compiled, so nothing is folded here, and
  // match() has made sure the pointer is set.
  if (m.kind == MatchKind::Regex) return RE2::PartialMatch(content, *m.regex);
  const std::string text = m.ignoreCase ? folded(content) : content;
  for (const std::string& word : m.words) {
    // Content and word must be folded alike. With ignoreCase, the word "Help" and the content
    // "HELP me" become "help" and "help me": a hit for prefix and contains, but not for exact.
    const std::string w = m.ignoreCase ? folded(word) : word;
    const bool hit = m.kind == MatchKind::Exact    ? text == w
                     : m.kind == MatchKind::Prefix ? text.starts_with(w)
                                                   : text.find(w) != std::string::npos;
    if (hit) return true;
  }
  return false;
}

// Needs at least one item, which the reader ensures for every reply it accepts. With none, the
// size minus one would wrap round and front() would be undefined.
Decision answerWith(std::string rule, const ReplyChoice& c, std::mt19937& rng) {
  Decision d;
  d.rule = std::move(rule);
  if (c.pickRandom) {
    // Both ends are included, so three items give an index from 0 to 2. The items not drawn are
    // left out altogether, and `after` stays empty.
    std::uniform_int_distribution<std::size_t> pick(0, c.items.size() - 1);
    d.passive = c.items[pick(rng)];
  } else {
    d.passive = c.items.front();
    // A list of three gives item 0 as the passive reply and items 1 and 2 to follow, in file
    // order. A single message leaves this empty.
    d.after.assign(c.items.begin() + 1, c.items.end());
  }
  return d;
}

template <typename Table>
const ReplyChoice* find(const Table& table, std::string_view key) {
  // The tables compare with std::less<>, so the key is looked up without building a string. The
  // pointer returned leads into the table and lasts only as long as the rules.
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<Decision> decideEvent(const ReplyRules& rules, const message::EventMsg& e,
                                    std::mt19937& rng) {
  // A subscription made through a scene code carries this prefix in its key, while a SCAN event
  // carries the bare scene. Stripping it lets both find the same entry: "qrscene_42" and "42" both
  // lead to "scene:42".
  constexpr std::string_view kScenePrefix = "qrscene_";
  const std::string_view key = e.EventKey;
  if (e.Event == "subscribe") {
    if (key.starts_with(kScenePrefix)) {
      const std::string_view scene = key.substr(kScenePrefix.size());
      if (const ReplyChoice* c = find(rules.scenes, scene)) {
        return answerWith("scene:" + std::string(scene), *c, rng);
      }
    }
    // Reached also when the scene has no entry, so a new follower with an unlisted scene still
    // gets the general greeting. A SCAN event has no such fallback.
    if (rules.subscribe) return answerWith("subscribe", *rules.subscribe, rng);
  } else if (e.Event == "SCAN") {
    if (const ReplyChoice* c = find(rules.scenes, key)) {
      return answerWith("scene:" + std::string(key), *c, rng);
    }
  } else if (e.Event == "CLICK" || e.Event == "scancode_push" || e.Event == "scancode_waitmsg") {
    // The three menu events share one table, looked up by the button's key.
    if (const ReplyChoice* c = find(rules.menu, key)) {
      return answerWith("menu:" + std::string(key), *c, rng);
    }
  }
  // Events without a matching entry get no decision, and decide() returns that as it is, so the
  // default reply is never given to an event.
  return std::nullopt;
}

}  // namespace

RulesResult parseReplyRules(std::string_view text, std::string_view fileName) {
  json::stream_parser parser;
  boost::system::error_code ec;
  // `used` is the number of bytes taken before an error, which lineAndColumn() turns into a
  // position. The whole text is given in one call.
  std::size_t used = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    auto [line, column] = lineAndColumn(text, used);
    return {nullptr, fmt::format("{}: line {}, column {}: not valid JSON: {}", fileName, line,
                                 column, ec.message())};
  }
  // Allowed only after a successful finish(), as the parser has no complete value before that.
  json::value doc = parser.release();
  if (!doc.is_object()) {
    return {nullptr, std::string(fileName) + ": must hold a JSON object, not " + kindOf(doc)};
  }
  std::optional<Problem> problem;
  Reader reader(problem);
  auto rules = std::make_shared<ReplyRules>();
  readAll(reader, doc.get_object(), *rules);
  // The partly filled rules are dropped here, so a caller gets either complete rules or a message,
  // never both.
  if (problem) return {nullptr, describe(fileName, *problem)};
  return {std::move(rules), {}};
}

RulesResult loadReplyRules(const std::string& path) {
  std::string text;
  // A file that cannot be read is reported like a bad one: null rules and a message that starts
  // with the path.
  if (auto ec = base::readFile(path, text)) return {nullptr, path + ": " + ec.message()};
  return parseReplyRules(text, path);
}

std::optional<Decision> decide(const ReplyRules& rules, const message::InWechatMsg& in,
                               std::mt19937& rng) {
  if (const auto* e = std::get_if<message::EventMsg>(&in.body)) return decideEvent(rules, *e, rng);
  if (const auto* t = std::get_if<message::TextMsg>(&in.body)) {
    // Handover rules come before keyword rules, and within each list the first match in file order
    // wins. A text that fits both is therefore handed over.
    for (const HandoverRule& h : rules.handover) {
      if (!matches(h.match, t->Content)) continue;
      Decision d;
      d.rule = h.name;
      d.passive.kind = ReplyItem::Kind::Transfer;
      d.passive.text = h.kfAccount;
      // The transfer takes up the single passive reply, so a notice for the user has to go out
      // separately, ahead of it. Without a notice `before` stays empty.
      if (!h.text.empty()) {
        ReplyItem notice;
        notice.text = h.text;
        d.before.push_back(std::move(notice));
      }
      return d;
    }
    for (const KeywordRule& k : rules.keywords) {
      if (matches(k.match, t->Content)) return answerWith(k.name, k.reply, rng);
    }
  }
  // Covers texts that no rule took and every other kind of message except events. Without a
  // default there is no decision.
  if (rules.defaultReply) return answerWith("default", *rules.defaultReply, rng);
  return std::nullopt;
}

std::string passiveReply(const ReplyItem& item, const std::string& openID,
                         const message::Account& account) {
  // Without an addressee no reply is built, whatever the kind.
  if (openID.empty()) return {};
  switch (item.kind) {
    case ReplyItem::Kind::Text:
      // The text builder returns a structure whose `xml` is used directly, while every other kind
      // goes through sealReply().
      return message::buildTextMsg(openID, item.text, account).xml;
    case ReplyItem::Kind::Image:
      return message::sealReply(message::buildPicMsg(openID, item.text, account), account);
    case ReplyItem::Kind::Voice:
      return message::sealReply(message::buildVoiceMsg(openID, item.text, account), account);
    case ReplyItem::Kind::Video:
      return message::sealReply(
          message::buildVideoMsg(openID, item.text, item.title, item.description, account),
          account);
    case ReplyItem::Kind::Music:
      return message::sealReply(
          message::buildMusicMsg(openID, item.title, item.description, item.musicURL,
                                 item.hqMusicURL, item.thumbMediaID, account),
          account);
    case ReplyItem::Kind::News:
      return message::sealReply(message::buildNewsMsg(openID, item.articles, account), account);
    case ReplyItem::Kind::Transfer:
      // For a transfer, `text` is the customer-service account that decide() put there, possibly
      // empty.
      return message::sealReply(message::buildTransferMsg(openID, item.text, account), account);
  }
  return {};
}

// Lists the names that decide() can put into a Decision. They follow the order of the sections
// here, not the order of matching, and scenes and menu entries come sorted by key. The reserved
// prefixes keep a named rule from clashing with a table entry.
std::vector<std::string> ruleNames(const ReplyRules& rules) {
  std::vector<std::string> names;
  if (rules.subscribe) names.emplace_back("subscribe");
  for (const auto& [key, choice] : rules.scenes) names.push_back("scene:" + key);
  for (const auto& k : rules.keywords) names.push_back(k.name);
  for (const auto& [key, choice] : rules.menu) names.push_back("menu:" + key);
  for (const auto& h : rules.handover) names.push_back(h.name);
  if (rules.defaultReply) names.emplace_back("default");
  return names;
}

}  // namespace reply
