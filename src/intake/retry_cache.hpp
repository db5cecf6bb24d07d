#pragma once
// The platform's retries of one callback message, answered from one handling.
//
// The platform waits 5 s for each attempt, then drops the connection and sends the message again
// (three attempts in all). A RetryCache remembers, by the message's identity text, the attempts
// still open and the reply once built, so that:
// - the first attempt of an identity handles the message; an attempt whose identity was seen
//   within the window is a retry and is not handled again;
// - when the reply is built, every open attempt gets it, whatever its age (the platform closes the
//   connections of the attempts it gave up on, so nothing reaches the follower twice), and it is
//   kept: later attempts inside the window get it at once;
// - with a reply deadline, an identity whose reply is not built by then answers every open and
//   later attempt with the empty body, and the reply, when built, is owed to the follower through
//   another channel (the caller's customer-service fallback).
// At most `bound` identities are remembered, the oldest built reply forgotten first. An entry still
// being built is kept past the bound until its reply is built (their number is that of the
// handlings in flight), so no retry handles a message a second time while the first runs.
//
// Safe from any thread. The identities are spread by their hash over `stripes` tables, each with
// its own mutex held only to read and change it, so event loops rarely wait for one another; each
// table keeps its share of the bound and forgets its own oldest first. Replies reach the
// attempts' channels (try_send, capacity 1) after the mutex is released.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "message/in_msg.hpp"

namespace intake {

// The identity text of a message: FromUserName, MsgId and CreateTime for messages;
// FromUserName, CreateTime, Event and EventKey for events. nullopt for a message that carries
// no identity (no MsgId, or no CreateTime): such messages are handled at every attempt.
std::optional<std::string> messageIdentity(const message::InWechatMsg& v);

class RetryCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  struct Settings {
    std::chrono::milliseconds window{std::chrono::seconds(60)};      // how long identities are kept
    std::chrono::milliseconds attemptLife{std::chrono::seconds(5)};  // the platform's wait
    std::chrono::milliseconds deadline{0};  // from the first attempt; 0: no deadline
    std::size_t bound = 30000;              // built replies remembered at most
    std::size_t stripes = 1;                // tables (at most `bound`), each with bound/stripes
  };

  class Entry;
  // What a retry got when it was admitted.
  enum class Retry {
    reply,     // the reply, at once
    notReady,  // the empty body: the deadline passed before the reply was ready
    waiting,   // nothing yet: it waits for the reply
  };
  struct Admission {
    bool first = false;  // true: the caller handles the message and then calls complete()
    std::shared_ptr<Entry> entry;
    Retry retry = Retry::waiting;  // for a retry (first false)
  };

  // One remembered message whose reply is built, as kept across a restart.
  struct Remembered {
    std::string identity;
    std::chrono::milliseconds age{0};  // since its first attempt
    std::string reply;
    bool deadlinePassed = false;  // its attempts get the empty body (the reply went otherwise)
  };

  explicit RetryCache(Settings settings, Now now = &Clock::now);
  RetryCache(const RetryCache&) = delete;
  RetryCache& operator=(const RetryCache&) = delete;
  ~RetryCache();

  const Settings& settings() const { return settings_; }

  // Registers an attempt of `identity` whose answer goes to `channel` (exactly one text). For a
  // retry whose reply is known the channel has it when this returns.
  Admission admit(const std::string& identity, std::shared_ptr<message::ReplyChannel> channel);

  // The reply of `entry` is built: the open attempts are answered as described above. True when
  // the deadline had passed before, so the reply is owed through the fallback.
  bool complete(const std::shared_ptr<Entry>& entry, std::string reply);

  // The deadline of `entry` has come. Nothing when its reply has reached a live attempt;
  // otherwise every open attempt gets the empty body, as will later ones, and a reply already
  // built (kept for an attempt that did not come) is returned: it is owed through the fallback.
  std::optional<std::string> deadlinePassed(const std::shared_ptr<Entry>& entry);

  // An attempt of `entry` answered with its reply was written whole to a client still waiting:
  // the reply has reached the follower, and the deadline owes nothing.
  void delivered(const std::shared_ptr<Entry>& entry);
  // Whether delivered() has been told for `entry`.
  bool reached(const std::shared_ptr<Entry>& entry) const;
  // When the first attempt of `entry` came.
  static Clock::time_point firstArrival(const std::shared_ptr<Entry>& entry);

  // The messages inside the window whose replies are built, oldest first (for a restart).
  std::vector<Remembered> remembered() const;
  // Remembers `m` as if its reply had been built here; an identity known already is left as it
  // is, and one older than the window is dropped. False when it was not taken.
  bool remember(const Remembered& m);

  std::size_t size() const;  // identities remembered now

 private:
  struct Stripe;
  Stripe& stripeOf(const std::string& identity) const;
  void forgetOldLocked(Stripe& stripe, Clock::time_point now) const;

  const Settings settings_;
  const Now now_;
  std::size_t stripeBound_;  // identities one stripe remembers at most
  std::vector<std::unique_ptr<Stripe>> stripes_;
};

// Stripes of the process-wide cache: enough that loops on different cores seldom meet in one.
inline constexpr std::size_t kProcessRetryStripes = 64;

// Start-up, from main, before the callback route serves: the process-wide cache. Without this
// call there is none, and every attempt is handled.
void startProcessRetryCache(const RetryCache::Settings& settings);

// The cache made by startProcessRetryCache; nullptr when there is none.
RetryCache* processRetryCache();

}  // namespace intake
