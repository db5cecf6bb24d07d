/*
 * Recognises repeated deliveries of one incoming message by an identity string, so that the caller
 * can build the reply once. admit() registers an attempt and says whether it is the first,
 * complete() hands over the built text, and deadlinePassed() gives up waiting and answers the open
 * attempts with an empty body. One mutex guards the map, the queue ordered by admission and the
 * entries; answers are collected under it and sent after its release. Entries are shared pointers,
 * so a caller can still finish one that the cache has forgotten.
 */
#include "frame/retry_cache.hpp"

#include <boost/system/error_code.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace frame {

namespace {

struct Attempt {
  std::shared_ptr<message::ReplyChannel> channel;
  RetryCache::Clock::time_point arrival;
};

// Answers gathered under the lock, sent after it is released.
using Answers = std::vector<std::pair<std::shared_ptr<message::ReplyChannel>, std::string>>;

void send(Answers& answers) {
  for (auto& [channel, text] : answers)
    channel->try_send(boost::system::error_code{}, std::move(text));
}

}  // namespace

// State of one message from its first attempt on. Apart from the constant firstArrival, its
// members change only under the cache's mutex_, even when the entry has already left the map.
class RetryCache::Entry {
 public:
  explicit Entry(Clock::time_point first) : firstArrival(first) {}
  const Clock::time_point firstArrival;
  std::optional<std::string> reply;  // once built
  bool deadlinePassed = false;       // open and later attempts got / get the empty body
  bool reachedLiveAttempt = false;   // the reply went to an attempt younger than its lifetime
  std::vector<Attempt> open;         // attempts waiting for the reply
};

// Gives no identity when CreateTime or the MsgId of an ordinary message is 0. Sender "ab", time 7,
// event "CLICK" and key "K" give "E|2:ab|7|5:CLICK|K"; EventKey needs no length because it comes
// last.
std::optional<std::string> messageIdentity(const message::InWechatMsg& v) {
  const auto& h = v.header;
  if (h.CreateTime == 0) return std::nullopt;
  if (const auto* event = std::get_if<message::EventMsg>(&v.body)) {
    // Length-prefixed parts, so no choice of texts can make two identities alike.
    return "E|" + std::to_string(h.FromUserName.size()) + ":" + h.FromUserName + "|" +
           std::to_string(h.CreateTime) + "|" + std::to_string(event->Event.size()) + ":" +
           event->Event + "|" + event->EventKey;
  }
  std::int64_t msgId = std::visit(
      [](const auto& body) -> std::int64_t {
        // Body types without a MsgId member must compile too; they yield 0, which means no
        // identity.
        if constexpr (requires { body.MsgId; })
          return body.MsgId;
        else
          return 0;
      },
      v.body);
  if (msgId == 0) return std::nullopt;
  return "M|" + std::to_string(h.FromUserName.size()) + ":" + h.FromUserName + "|" +
         std::to_string(msgId) + "|" + std::to_string(h.CreateTime);
}

RetryCache::RetryCache(Settings settings, Now now) : settings_(settings), now_(std::move(now)) {
  // admit() inserts before it trims, so the map briefly holds one entry more than the bound.
  byIdentity_.reserve(settings_.bound + 1);
}

RetryCache::~RetryCache() = default;

void RetryCache::forgetOldLocked(Clock::time_point now) {
  while (!order_.empty() && (order_.size() > settings_.bound ||
                             now - order_.front().second->firstArrival > settings_.window)) {
    // The queue points at the key stored inside the map, so the key is read before erase()
    // destroys it, and the queue element is removed straight after.
    auto it = byIdentity_.find(*order_.front().first);
    if (it != byIdentity_.end() && it->second == order_.front().second) byIdentity_.erase(it);
    order_.pop_front();
  }
}

RetryCache::Admission RetryCache::admit(const std::string& identity,
                                        std::shared_ptr<message::ReplyChannel> channel) {
  Answers answers;
  Admission out;
  // Made before the lock is taken; dropped unused when the identity is known.
  auto fresh = std::make_shared<Entry>(now_());
  {
    std::lock_guard lock(mutex_);
    Clock::time_point now = fresh->firstArrival;
    forgetOldLocked(now);
    auto it = byIdentity_.find(identity);
    if (it != byIdentity_.end()) {
      Entry& e = *it->second;
      out.entry = it->second;
      // Tested first because complete() stores the reply even after the deadline; a later attempt
      // must then still get the empty body.
      if (e.deadlinePassed)
        answers.emplace_back(std::move(channel), std::string());
      else if (e.reply)
        answers.emplace_back(std::move(channel), *e.reply);
      else
        e.open.push_back({std::move(channel), now});
    } else {
      out.first = true;
      out.entry = std::move(fresh);
      out.entry->open.push_back({std::move(channel), now});
      auto [slot, added] = byIdentity_.try_emplace(identity, out.entry);
      order_.emplace_back(&slot->first, out.entry);
      forgetOldLocked(now);
    }
  }
  send(answers);
  return out;
}

bool RetryCache::complete(const std::shared_ptr<Entry>& entry, std::string reply) {
  Answers answers;
  bool owed = false;
  {
    std::lock_guard lock(mutex_);
    Clock::time_point now = now_();
    entry->reply = std::move(reply);
    // The deadline has already answered the open attempts, so true tells the caller that this text
    // is still to be delivered.
    if (entry->deadlinePassed) {
      owed = true;
    } else {
      for (auto& a : entry->open) {
        // With an attemptLife of 5 s, an attempt that arrived 4 s ago gets the text and one from 5
        // s ago the empty body.
        bool live = now - a.arrival < settings_.attemptLife;
        if (live) entry->reachedLiveAttempt = true;
        answers.emplace_back(std::move(a.channel), live ? *entry->reply : std::string());
      }
      std::vector<Attempt>().swap(entry->open);  // no capacity kept in the cache
    }
  }
  send(answers);
  return owed;
}

std::optional<std::string> RetryCache::deadlinePassed(const std::shared_ptr<Entry>& entry) {
  Answers answers;
  std::optional<std::string> owed;
  {
    std::lock_guard lock(mutex_);
    if (entry->deadlinePassed || entry->reachedLiveAttempt) return std::nullopt;
    // If the reply is not built yet, nullopt is returned and this flag makes the later complete()
    // return true.
    entry->deadlinePassed = true;
    // A reply built but kept for an attempt that has not come is owed now.
    if (entry->reply) owed = entry->reply;
    for (auto& a : entry->open) answers.emplace_back(std::move(a.channel), std::string());
    std::vector<Attempt>().swap(entry->open);  // no capacity kept in the cache
  }
  send(answers);
  return owed;
}

std::size_t RetryCache::size() const {
  std::lock_guard lock(mutex_);
  return byIdentity_.size();
}

RetryCache* processRetryCache() {
  // Built on the first call, so the settings must be loaded before it and later changes have no
  // effect. A window of zero or less gives nullptr, which callers must handle.
  static const std::unique_ptr<RetryCache> cache = []() -> std::unique_ptr<RetryCache> {
    if (config::Deploy.RetryWindowSeconds <= 0) return nullptr;
    RetryCache::Settings s;
    s.window = std::chrono::seconds(config::Deploy.RetryWindowSeconds);
    s.deadline = std::chrono::milliseconds(config::Deploy.ReplyDeadlineMs);
    return std::make_unique<RetryCache>(s);
  }();
  return cache.get();
}

}  // namespace frame
