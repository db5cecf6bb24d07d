/*
 * Drives messageIdentity and RetryCache on one thread, with a clock the tests move by hand. A test
 * admits attempts under short made-up identities, reports what happened to the handling through
 * complete, deadlinePassed or delivered, and reads the attempts' channels to see what they were
 * answered with. Time passes by adding to `now`, which the cache reads through the function it was
 * given. The cache starts no timer, so a test that needs a deadline to pass has to say so itself.
 */
#include "intake/retry_cache.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>

#include "base/channel.hpp"

namespace intake {
namespace {

using namespace std::chrono_literals;
using Clock = RetryCache::Clock;

// A zero createTime or msgId makes a message that has no identity. messageIdentity goes by the
// type held in body, not by MsgType.
message::InWechatMsg textMsg(const std::string& from, std::int64_t createTime, std::int64_t msgId) {
  message::InWechatMsg v;
  v.header.FromUserName = from;
  v.header.CreateTime = createTime;
  v.header.MsgType = "text";
  message::TextMsg body;
  body.Content = "hi";
  body.MsgId = msgId;
  v.body = body;
  return v;
}

message::InWechatMsg eventMsg(const std::string& from, std::int64_t createTime,
                              const std::string& event, const std::string& key) {
  message::InWechatMsg v;
  v.header.FromUserName = from;
  v.header.CreateTime = createTime;
  v.header.MsgType = "event";
  message::EventMsg body;
  body.Event = event;
  body.EventKey = key;
  v.body = body;
  return v;
}

TEST(MessageIdentity, TellsMessagesApartByTheirIdentityFieldsOnly) {
  auto id = [](const message::InWechatMsg& v) { return messageIdentity(v); };
  // The same message twice (another content does not matter) is the same identity.
  auto again = textMsg("u1", 1700000000, 42);
  std::get<message::TextMsg>(again.body).Content = "other";
  EXPECT_EQ(id(textMsg("u1", 1700000000, 42)), id(again));
  EXPECT_EQ(id(eventMsg("u1", 1700000000, "CLICK", "k")),
            id(eventMsg("u1", 1700000000, "CLICK", "k")));
  // Each of these differs from the first in one identity field.
  struct Case {
    const char* what;
    message::InWechatMsg a, b;
  } cases[] = {
      {"two followers, same MsgId", textMsg("u1", 1700000000, 42), textMsg("u2", 1700000000, 42)},
      {"same follower, other MsgId", textMsg("u1", 1700000000, 42), textMsg("u1", 1700000000, 43)},
      {"same MsgId, other time", textMsg("u1", 1700000000, 42), textMsg("u1", 1700000001, 42)},
      {"events, other Event", eventMsg("u1", 1700000000, "CLICK", "k"),
       eventMsg("u1", 1700000000, "VIEW", "k")},
      {"events, other EventKey", eventMsg("u1", 1700000000, "CLICK", "k1"),
       eventMsg("u1", 1700000000, "CLICK", "k2")},
      {"events, texts that would join alike", eventMsg("u1", 1700000000, "a|b", "c"),
       eventMsg("u1", 1700000000, "a", "b|c")},
      {"event and message", eventMsg("u1", 1700000000, "CLICK", ""), textMsg("u1", 1700000000, 1)},
  };
  // In the row of texts that would join alike, plain joining gives "a|b|c" on both sides; with the
  // length in front they become "3:a|b|c" and "1:a|b|c".
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the next line dereferences both optionals.
    ASSERT_TRUE(id(c.a) && id(c.b)) << c.what;
    EXPECT_NE(*id(c.a), *id(c.b)) << c.what;
  }
  // Without a MsgId or a creation time there is nothing to recognise a retry by.
  EXPECT_EQ(id(textMsg("u1", 1700000000, 0)), std::nullopt);
  // The creation time is checked before the kind of body, so an event without one has no identity
  // either.
  EXPECT_EQ(id(eventMsg("u1", 0, "CLICK", "k")), std::nullopt);
}

// A cache on a clock the test moves, and attempts whose answers the test reads.
class RetryCacheTest : public ::testing::Test {
 protected:
  Clock::time_point now = Clock::time_point{} + 1000h;
  boost::asio::io_context io;  // the channels' executor; never run, try_send needs none

  // The lambda reads the fixture's `now` at each call, so moving it moves the cache's time at
  // once; the cache must not outlive the fixture.
  std::unique_ptr<RetryCache> make(RetryCache::Settings s = {}) {
    return std::make_unique<RetryCache>(s, [this] { return now; });
  }
  // With one free slot try_send succeeds though nobody is receiving yet, and the text stays there
  // until answer() looks.
  std::shared_ptr<message::ReplyChannel> channel() {
    return std::make_shared<message::ReplyChannel>(io.get_executor(), 1);
  }
  // The text an attempt has been answered with, or nullopt while it waits.
  static std::optional<std::string> answer(message::ReplyChannel& ch) {
    return base::tryReceive(ch);
  }
};

TEST_F(RetryCacheTest, RetriesWhileTheReplyIsBuiltWaitForItAndLaterOnesGetItAtOnce) {
  auto cache = make();
  auto a1 = channel(), a2 = channel(), a3 = channel();
  auto first = cache->admit("m", a1);
  EXPECT_TRUE(first.first);
  now += 1s;
  EXPECT_FALSE(cache->admit("m", a2).first);
  EXPECT_EQ(answer(*a1), std::nullopt);
  EXPECT_EQ(answer(*a2), std::nullopt);
  now += 1s;
  EXPECT_FALSE(cache->complete(first.entry, "REPLY"));
  EXPECT_EQ(answer(*a1), "REPLY");
  EXPECT_EQ(answer(*a2), "REPLY");
  // Now 32 s after the first attempt, inside the default window of 60 s, so admit() itself puts
  // the stored reply into the channel.
  now += 30s;
  EXPECT_FALSE(cache->admit("m", a3).first);
  EXPECT_EQ(answer(*a3), "REPLY");
  // Another identity is a message of its own.
  EXPECT_TRUE(cache->admit("other", channel()).first);
}

TEST_F(RetryCacheTest, AnIdentityOlderThanTheWindowIsAMessageAgain) {
  auto cache = make({.window = 60s});
  auto first = cache->admit("m", channel());
  cache->complete(first.entry, "REPLY");
  // Exactly 60 s is still inside, since an entry expires only when its age is greater than the
  // window. The retry admitted here does not renew the age, so 1 ms more is enough to forget it.
  now += 60s;
  auto inside = channel();
  EXPECT_FALSE(cache->admit("m", inside).first);
  EXPECT_EQ(answer(*inside), "REPLY");
  now += 1ms;
  auto after = channel();
  EXPECT_TRUE(cache->admit("m", after).first);
  // It counts as a first attempt again and waits for a new handling; the old reply went with the
  // old entry.
  EXPECT_EQ(answer(*after), std::nullopt);
}

TEST_F(RetryCacheTest, AReplyReachesEveryOpenAttemptWhateverItsAgeAndIsKeptForTheNext) {
  auto cache = make();
  auto a1 = channel(), a2 = channel(), a3 = channel();
  auto first = cache->admit("m", a1);
  now += 5s;
  cache->admit("m", a2);
  now += 4999ms;  // attempt 1 is 9.999 s old, attempt 2 is 4.999 s old
  // False means that nothing is owed to the fallback. Attempt 2, younger than the 5 s attemptLife,
  // is what marks the reply as having reached a live attempt; attempt 1 is answered but does not
  // count for that.
  EXPECT_FALSE(cache->complete(first.entry, "REPLY"));
  EXPECT_EQ(answer(*a1), "REPLY") << "a client that kept its attempt open gets the reply";
  EXPECT_EQ(answer(*a2), "REPLY");
  now += 200ms;
  auto later = cache->admit("m", a3);
  EXPECT_EQ(later.retry, RetryCache::Retry::reply);
  EXPECT_EQ(answer(*a3), "REPLY");
}

TEST_F(RetryCacheTest, AReplyHasReachedTheFollowerOnceItsDeliveryIsReported) {
  auto cache = make({.deadline = 14s});
  auto m = cache->admit("m", channel());
  // At 6 s the only attempt is past its 5 s life, so complete() alone does not settle the entry:
  // without the delivered() call below, the deadline would hand "R" back as owed.
  now += 6s;
  cache->complete(m.entry, "R");
  EXPECT_FALSE(cache->reached(m.entry)) << "handed to an attempt is not yet delivered";
  cache->delivered(m.entry);
  EXPECT_TRUE(cache->reached(m.entry));
  now += 8s;
  EXPECT_EQ(cache->deadlinePassed(m.entry), std::nullopt) << "a delivered reply is owed nothing";
}

TEST_F(RetryCacheTest, ARetryIsToldWhatItGot) {
  auto cache = make({.deadline = 14s});
  auto first = cache->admit("m", channel());
  EXPECT_EQ(cache->admit("m", channel()).retry, RetryCache::Retry::waiting);
  auto pastDeadline = cache->admit("late", channel());
  now += 14s;
  // Both entries are 14 s old, but only the one named here changes: the cache does not compare
  // ages with the deadline, it waits to be told.
  cache->deadlinePassed(pastDeadline.entry);
  EXPECT_EQ(cache->admit("late", channel()).retry, RetryCache::Retry::notReady);
  cache->complete(first.entry, "R");
  EXPECT_EQ(cache->admit("m", channel()).retry, RetryCache::Retry::reply);
}

TEST_F(RetryCacheTest, RememberedRepliesOutliveTheCacheInsideTheWindow) {
  auto cache = make({.window = 60s, .deadline = 14s});
  auto a = cache->admit("a", channel());
  cache->complete(a.entry, "RA");
  now += 10s;
  auto b = cache->admit("b", channel());
  cache->complete(b.entry, "RB");
  auto late = cache->admit("late", channel());
  now += 14s;
  cache->deadlinePassed(late.entry);
  // The reply is owed elsewhere but is stored in the entry all the same, which is why remembered()
  // lists it along with its deadlinePassed flag.
  cache->complete(late.entry, "RL");
  cache->admit("building", channel());  // not built: not remembered
  now += 1s;
  auto saved = cache->remembered();
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].identity, "a");  // oldest first
  // 10 s, 14 s and 1 s have passed since "a" came; "b" and "late" are 15 s old.
  EXPECT_EQ(saved[0].age, 25s);
  EXPECT_EQ(saved[0].reply, "RA");
  EXPECT_EQ(saved[1].identity, "b");
  EXPECT_EQ(saved[2].identity, "late");
  EXPECT_TRUE(saved[2].deadlinePassed);

  auto next = make({.window = 60s, .deadline = 14s});
  saved[0].age = 60001ms;  // past the window by the time it is read
  for (const auto& m : saved) next->remember(m);
  // "a" is refused for its age, which leaves "b" and "late".
  EXPECT_EQ(next->size(), 2u);
  auto retryB = channel(), retryLate = channel(), retryA = channel();
  EXPECT_FALSE(next->admit("b", retryB).first);
  EXPECT_EQ(answer(*retryB), "RB");
  EXPECT_FALSE(next->admit("late", retryLate).first);
  // admit() looks at deadlinePassed before the reply, so "RL" is not sent although it is stored.
  EXPECT_EQ(answer(*retryLate), "") << "its reply went by the fallback";
  EXPECT_TRUE(next->admit("a", retryA).first);
  // Remembered messages age on: b was 15 s old when saved, so 45 s later it is forgotten.
  now += 45001ms;
  // 15 s and 45.001 s make 60.001 s, just past the window, because remember() dates the entry back
  // by its age.
  EXPECT_TRUE(next->admit("b", channel()).first);
}

TEST_F(RetryCacheTest, AtTheDeadlineOpenAttemptsGetTheEmptyBodyAndTheLateReplyIsOwed) {
  auto cache = make({.deadline = 14s});
  auto a1 = channel(), a2 = channel(), a3 = channel(), a4 = channel();
  auto first = cache->admit("m", a1);
  now += 5s;
  cache->admit("m", a2);
  now += 5s;
  cache->admit("m", a3);
  now += 4s;
  // The attempts are 14 s, 9 s and 4 s old here; the deadline closes all three, even the one still
  // inside its own 5 s.
  EXPECT_EQ(cache->deadlinePassed(first.entry), std::nullopt) << "nothing built yet";
  // The empty string is an answer; an attempt still waiting would give nullopt.
  EXPECT_EQ(answer(*a1), "");
  EXPECT_EQ(answer(*a2), "");
  EXPECT_EQ(answer(*a3), "");
  now += 3s;
  EXPECT_TRUE(cache->complete(first.entry, "REPLY")) << "the reply missed every attempt";
  cache->admit("m", a4);
  EXPECT_EQ(answer(*a4), "") << "the reply went by the fallback; an attempt gets no second copy";
}

TEST_F(RetryCacheTest, TheDeadlineOwesAKeptReplyAndNothingForADeliveredOne) {
  auto cache = make({.deadline = 14s});
  // Built after attempt 1 was abandoned, and no further attempt came.
  auto kept = cache->admit("kept", channel());
  // Six seconds make this attempt older than attemptLife, so its reply is put in the channel but
  // still counts as kept. "delivered" is admitted after the step and completed at age 0.
  now += 6s;
  cache->complete(kept.entry, "KEPT");
  // Built in time for its attempt.
  auto delivered = cache->admit("delivered", channel());
  cache->complete(delivered.entry, "DELIVERED");
  now += 14s;
  EXPECT_EQ(cache->deadlinePassed(kept.entry), "KEPT");
  EXPECT_EQ(cache->deadlinePassed(delivered.entry), std::nullopt);
  auto later = channel();
  // deadlinePassed() returned early for this entry without setting its flag, so later attempts
  // still get the reply and not the empty body.
  cache->admit("delivered", later);
  EXPECT_EQ(answer(*later), "DELIVERED");
}

TEST_F(RetryCacheTest, TheOldestIdentitiesAreForgottenPastTheBound) {
  constexpr std::size_t kBound = 10000;
  auto cache = make({.bound = kBound});
  // A reply the size of an encrypted text answer of a few lines.
  const std::string reply(700, 'r');
  struct mallinfo2 before = mallinfo2();
  // The clock stands still in this test, so only the bound can make the cache forget. Each reply
  // is built at once, since an entry without one would be passed over.
  for (std::size_t i = 0; i < kBound; ++i) {
    auto id = "M|28:oAbCdEfGhIjKlMnOpQrStUvWxYz0|" + std::to_string(24000000000000000 + i) +
              "|1700000000";
    cache->complete(cache->admit(id, channel()).entry, reply);
  }
  struct mallinfo2 after = mallinfo2();
  EXPECT_EQ(cache->size(), kBound);
  // Measured, not asserted (allocators differ): the heap held by a full cache.
  std::printf("retry cache at its bound of %zu entries: %zu bytes of heap\n", kBound,
              after.uordblks - before.uordblks);
  // Ten more identities push out the ten oldest, numbers 0 to 9 of the loop above.
  for (std::size_t i = 0; i < 10; ++i) {
    auto id = "M|extra|" + std::to_string(i);
    cache->complete(cache->admit(id, channel()).entry, reply);
  }
  EXPECT_EQ(cache->size(), kBound);
  EXPECT_TRUE(
      cache->admit("M|28:oAbCdEfGhIjKlMnOpQrStUvWxYz0|24000000000000000|1700000000", channel())
          .first)
      << "the oldest identity was forgotten";
  auto newest = channel();
  EXPECT_FALSE(cache->admit("M|extra|9", newest).first);
  EXPECT_EQ(answer(*newest), reply);
}

TEST_F(RetryCacheTest, AStripedCacheHoldsItsBoundInAllAndForgetsTheOldestOfEachStripe) {
  auto cache = make({.bound = 1000, .stripes = 8});
  auto identity = [](int i) { return "M|5:uuuuu|" + std::to_string(i) + "|1700000000"; };
  for (int i = 0; i < 5000; ++i) cache->complete(cache->admit(identity(i), channel()).entry, "R");
  // Each stripe received far more than its 125 places, so every stripe is full.
  EXPECT_EQ(cache->size(), 1000u);
  // A stripe keeps its latest 125 arrivals, and the oldest identity of all is also the oldest in
  // its own stripe, whichever that is.
  EXPECT_TRUE(cache->admit(identity(0), channel()).first) << "the oldest identity was forgotten";
  auto newest = channel();
  // The last to arrive, so at most identity 0, admitted again above, is newer in its stripe.
  EXPECT_FALSE(cache->admit(identity(4999), newest).first);
  EXPECT_EQ(answer(*newest), "R");
  // A retry is found whichever stripe holds it, and answered once its reply is built.
  auto a1 = channel(), a2 = channel();
  auto first = cache->admit("M|5:vvvvv|1|1700000000", a1);
  ASSERT_TRUE(first.first);
  EXPECT_FALSE(cache->admit("M|5:vvvvv|1|1700000000", a2).first);
  cache->complete(first.entry, "REPLY");
  EXPECT_EQ(answer(*a1), "REPLY");
  EXPECT_EQ(answer(*a2), "REPLY");
}

TEST_F(RetryCacheTest, AnEntryStillBeingBuiltOutlastsTheBoundUntilItsReplyIsBuilt) {
  auto cache = make({.bound = 1});
  auto a1 = channel();
  auto building = cache->admit("m", a1);
  cache->complete(cache->admit("n", channel()).entry, "N");  // past the bound: "m" stays
  auto a2 = channel();
  // This call first trims the table: "m" has no reply and moves to the back, then "n", already
  // built, is forgotten. "m" is therefore still there to be found.
  EXPECT_FALSE(cache->admit("m", a2).first) << "a retry while the first handling runs";
  cache->complete(building.entry, "REPLY");
  EXPECT_EQ(answer(*a1), "REPLY");
  EXPECT_EQ(answer(*a2), "REPLY");
  // Built now, it is the oldest built reply: the next identity past the bound forgets it.
  cache->complete(cache->admit("o", channel()).entry, "O");
  // Admitting "o" made two entries with "m" in front and built, so "m" was dropped.
  EXPECT_TRUE(cache->admit("m", channel()).first);
}

TEST_F(RetryCacheTest, EntriesStillBeingBuiltAreForgottenAtTheEndOfTheWindow) {
  auto cache = make({.window = 60s, .bound = 1});
  cache->admit("m", channel());
  cache->admit("n", channel());
  EXPECT_EQ(cache->size(), 2u) << "both still being built";
  now += 61s;
  // Expiry does not ask whether a reply was built: at 61 s both entries go before the lookup, and
  // only the new "m" is left.
  EXPECT_TRUE(cache->admit("m", channel()).first);
  EXPECT_EQ(cache->size(), 1u);
}

}  // namespace
}  // namespace intake
