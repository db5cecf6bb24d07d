#include "intake/retry_cache.hpp"

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <deque>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"

namespace intake {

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

// One table of identities; `mutex` guards it and the state of every Entry in it.
struct alignas(64) RetryCache::Stripe {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Entry>> byIdentity;
  // Oldest first; the key points into byIdentity (its nodes do not move), and an entry whose key
  // was given to a newer entry in the meantime is told apart by the pointer.
  std::deque<std::pair<const std::string*, std::shared_ptr<Entry>>> order;
};

class RetryCache::Entry {
 public:
  Entry(Clock::time_point first, Stripe& in) : firstArrival(first), stripe(in) {}
  const Clock::time_point firstArrival;
  Stripe& stripe;                    // whose mutex guards the fields below
  std::optional<std::string> reply;  // once built
  bool deadlinePassed = false;       // open and later attempts got / get the empty body
  bool reachedLiveAttempt = false;   // the reply went to an attempt younger than its lifetime,
                                     // or one that was written to a waiting client
  bool delivered = false;            // written to a client still waiting for it
  std::vector<Attempt> open;         // attempts waiting for the reply
};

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
  const std::size_t bound = std::max<std::size_t>(settings_.bound, 1);
  const std::size_t count = std::clamp<std::size_t>(settings_.stripes, 1, bound);
  stripeBound_ = bound / count;
  for (std::size_t i = 0; i < count; ++i) {
    stripes_.push_back(std::make_unique<Stripe>());
    stripes_.back()->byIdentity.reserve(stripeBound_ + 1);
  }
}

RetryCache::~RetryCache() = default;

RetryCache::Stripe& RetryCache::stripeOf(const std::string& identity) const {
  return *stripes_[std::hash<std::string>{}(identity) % stripes_.size()];
}

void RetryCache::forgetOldLocked(Stripe& stripe, Clock::time_point now) const {
  auto& order = stripe.order;
  // Entries still being built that the bound passed over, moved to the back: forgetting one
  // would let its next attempt handle the message again and repeat what the handling does.
  std::size_t passedOver = 0;
  while (!order.empty()) {
    const Entry& oldest = *order.front().second;
    const bool expired = now - oldest.firstArrival > settings_.window;
    if (!expired) {
      if (order.size() <= stripeBound_ || passedOver == order.size()) break;
      if (!oldest.reply) {
        order.push_back(std::move(order.front()));
        order.pop_front();
        ++passedOver;
        continue;
      }
    }
    auto it = stripe.byIdentity.find(*order.front().first);
    if (it != stripe.byIdentity.end() && it->second == order.front().second)
      stripe.byIdentity.erase(it);
    order.pop_front();
  }
}

RetryCache::Admission RetryCache::admit(const std::string& identity,
                                        std::shared_ptr<message::ReplyChannel> channel) {
  Answers answers;
  Admission out;
  // Made before the lock is taken; dropped unused when the identity is known.
  Stripe& stripe = stripeOf(identity);
  auto fresh = std::make_shared<Entry>(now_(), stripe);
  {
    std::lock_guard lock(stripe.mutex);
    Clock::time_point now = fresh->firstArrival;
    forgetOldLocked(stripe, now);
    auto it = stripe.byIdentity.find(identity);
    if (it != stripe.byIdentity.end()) {
      Entry& e = *it->second;
      out.entry = it->second;
      if (e.deadlinePassed) {
        out.retry = Retry::notReady;
        answers.emplace_back(std::move(channel), std::string());
      } else if (e.reply) {
        out.retry = Retry::reply;
        answers.emplace_back(std::move(channel), *e.reply);
      } else {
        out.retry = Retry::waiting;
        e.open.push_back({std::move(channel), now});
      }
    } else {
      out.first = true;
      out.entry = std::move(fresh);
      out.entry->open.push_back({std::move(channel), now});
      auto [slot, added] = stripe.byIdentity.try_emplace(identity, out.entry);
      stripe.order.emplace_back(&slot->first, out.entry);
      forgetOldLocked(stripe, now);
    }
  }
  send(answers);
  return out;
}

bool RetryCache::complete(const std::shared_ptr<Entry>& entry, std::string reply) {
  Answers answers;
  bool owed = false;
  {
    std::lock_guard lock(entry->stripe.mutex);
    Clock::time_point now = now_();
    entry->reply = std::move(reply);
    if (entry->deadlinePassed) {
      owed = true;
    } else {
      // Every open attempt gets it: one the platform gave up on has its connection closed, and
      // one a patient client keeps open is answered after all.
      for (auto& a : entry->open) {
        if (now - a.arrival < settings_.attemptLife) entry->reachedLiveAttempt = true;
        answers.emplace_back(std::move(a.channel), *entry->reply);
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
    std::lock_guard lock(entry->stripe.mutex);
    if (entry->deadlinePassed || entry->reachedLiveAttempt) return std::nullopt;
    entry->deadlinePassed = true;
    // A reply built but kept for an attempt that has not come is owed now.
    if (entry->reply) owed = entry->reply;
    for (auto& a : entry->open) answers.emplace_back(std::move(a.channel), std::string());
    std::vector<Attempt>().swap(entry->open);  // no capacity kept in the cache
  }
  send(answers);
  return owed;
}

void RetryCache::delivered(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(entry->stripe.mutex);
  entry->reachedLiveAttempt = true;
  entry->delivered = true;
}

bool RetryCache::reached(const std::shared_ptr<Entry>& entry) const {
  std::lock_guard lock(entry->stripe.mutex);
  return entry->delivered;
}

RetryCache::Clock::time_point RetryCache::firstArrival(const std::shared_ptr<Entry>& entry) {
  return entry->firstArrival;
}

std::vector<RetryCache::Remembered> RetryCache::remembered() const {
  std::vector<Remembered> out;
  const Clock::time_point now = now_();
  for (const auto& stripe : stripes_) {
    std::lock_guard lock(stripe->mutex);
    for (const auto& [key, entry] : stripe->order) {
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry->firstArrival);
      if (!entry->reply || age > settings_.window) continue;
      auto it = stripe->byIdentity.find(*key);
      if (it == stripe->byIdentity.end() || it->second != entry) continue;  // a newer one has it
      out.push_back({*key, age, *entry->reply, entry->deadlinePassed});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Remembered& a, const Remembered& b) { return a.age > b.age; });
  return out;
}

bool RetryCache::remember(const Remembered& m) {
  if (m.age > settings_.window || m.age.count() < 0) return false;
  Stripe& stripe = stripeOf(m.identity);
  const Clock::time_point now = now_();
  auto entry = std::make_shared<Entry>(now - m.age, stripe);
  entry->reply = m.reply;
  entry->deadlinePassed = m.deadlinePassed;
  entry->reachedLiveAttempt = true;  // its first handling is over: nothing is owed any more
  std::lock_guard lock(stripe.mutex);
  auto [slot, added] = stripe.byIdentity.try_emplace(m.identity, entry);
  if (!added) return false;
  stripe.order.emplace_back(&slot->first, std::move(entry));
  forgetOldLocked(stripe, now);
  return true;
}

std::size_t RetryCache::size() const {
  std::size_t total = 0;
  for (const auto& stripe : stripes_) {
    std::lock_guard lock(stripe->mutex);
    total += stripe->byIdentity.size();
  }
  return total;
}

namespace {
// Made once at start-up, before the loops run; only read afterwards.
std::unique_ptr<RetryCache> processCache;
}  // namespace

void startProcessRetryCache(const RetryCache::Settings& settings) {
  if (processCache) base::logFatal("the retry cache was started twice");
  processCache = std::make_unique<RetryCache>(settings);
}

RetryCache* processRetryCache() { return processCache.get(); }

}  // namespace intake
