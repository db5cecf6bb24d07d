/*
 * Turns the rules' decision for one message into an answer. The customer-service messages that
 * precede the reply are sent and awaited here, one by one, before the passive reply is built; the
 * later ones are only converted and handed back, in a form sendFollowing can take. The only state
 * kept between calls is a random generator per thread.
 */
#include "reply/rule_answer.hpp"

#include <random>

#include "base/log.hpp"
#include "metrics/metrics.hpp"

namespace reply {
namespace {

// Random picks: each thread draws from its own generator, seeded once.
std::mt19937& generator() {
  // Drawing changes the generator's state, so one shared by all threads would need a lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

}  // namespace

platform::KfMessage kfMessageOf(const ReplyItem& item, const std::string& openID) {
  platform::KfMessage m;
  m.user = openID;
  m.content = item.text;
  m.title = item.title;
  m.description = item.description;
  switch (item.kind) {
    case ReplyItem::Kind::Text:
      m.kind = "text";
      break;
    case ReplyItem::Kind::Image:
      m.kind = "image";
      break;
    case ReplyItem::Kind::Voice:
      m.kind = "voice";
      break;
    case ReplyItem::Kind::Video:
      m.kind = "video";
      break;
    case ReplyItem::Kind::Music:
      m.kind = "music";
      // Replaces the text set above: for music, the content field carries the thumbnail's media
      // id.
      m.content = item.thumbMediaID;
      m.musicURL = item.musicURL;
      m.hqMusicURL = item.hqMusicURL;
      break;
    case ReplyItem::Kind::News:
      m.kind = "news";
      for (const auto& a : item.articles) {
        // Filled by position: the link comes before the picture.
        m.articles.push_back({a.Title, a.Description, a.Url, a.PicUrl});
      }
      break;
    case ReplyItem::Kind::Transfer:
      m.kind = "transfer_customer_service";  // no customer-service form: refused by the platform
      break;
  }
  return m;
}

boost::asio::awaitable<void> sendFollowing(const std::vector<platform::KfMessage>& messages,
                                           const Effects& effects) {
  for (const auto& m : messages) co_await effects.sendMessage(m);
}

boost::asio::awaitable<std::optional<RuleAnswer>> answerByRules(const ReplyRules& rules,
                                                                const std::string& openID,
                                                                const message::InWechatMsg& in,
                                                                const Settings& settings,
                                                                const Effects& effects) {
  // Without a sender there is nobody to answer, so nothing is decided, logged or counted.
  if (openID.empty()) co_return std::nullopt;
  std::optional<Decision> decision = decide(rules, in, generator());
  if (!decision) co_return std::nullopt;
  base::logLine("reply rule \"" + decision->rule + "\" answers " + openID);
  metrics::countReplyRule(decision->rule);
  for (const ReplyItem& item : decision->before) {
    // The named local stays in the coroutine's frame while the send is suspended, so a reference
    // to it stays valid.
    const platform::KfMessage m = kfMessageOf(item, openID);
    co_await effects.sendMessage(m);
  }
  RuleAnswer out;
  out.answer.first.OpenID = openID;
  out.answer.first.response = passiveReply(decision->passive, openID, settings.account);
  out.answer.second = true;
  for (const ReplyItem& item : decision->after) out.after.push_back(kfMessageOf(item, openID));
  co_return out;
}

}  // namespace reply
