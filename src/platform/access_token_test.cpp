/*
 * These tests drive the token code against a mock platform and check it from outside. A typical
 * test prepares the token file, the clock and the mock's behaviour, asks for a token, and then
 * compares three records: the tokens issued, the requests received and the lines logged. Settings
 * and behaviour have to be in place before the call they are meant to affect. The log grows
 * throughout a test, so tests that repeat a scenario note its length first and judge just the new
 * part. Request counts are the main proof that renewals were merged or avoided.
 */
#include "platform/access_token.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <barrier>
#include <boost/asio/co_spawn.hpp>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "base/event_loops.hpp"
#include "base/log.hpp"
#include "httpclient/http_client.hpp"
#include "platform/kf.hpp"
#include "platform/platform_test_fixture.hpp"

namespace platform {
namespace {

using testing::sendText;

using namespace std::chrono_literals;
using testing::PlatformTest;

// Keeps the nanoseconds, which the expiry tests need to step just past a boundary: at(1766200000,
// 123400000) is 0.1234 s after the full second.
base::SystemTime at(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return base::SystemTime(std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos));
}

// Goes through encodeAuthToken, so the file has the format the code itself writes. The age of the
// token is set through `created`: 100 s before the clock with a lifetime of 7200 leaves 7100 s.
void writeToken(const std::string& path, const std::string& token, std::int64_t expiresIn,
                base::SystemTime created) {
  testsupport::writeFile(path, encodeAuthToken({token, expiresIn, created}));
}

// The instant of a local date and time (the fetch count follows local midnight).
base::SystemTime localTime(int year, int month, int day, int hour, int minute, int second) {
  // mktime wants years since 1900 and months from 0, so January 2030 becomes tm_year 130 and
  // tm_mon 0.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time applies. The zero left by
  // the initialiser would mean standard time and put summer dates an hour off in zones that change
  // their clocks.
  tm.tm_isdst = -1;
  return base::SystemTime(std::chrono::seconds(std::mktime(&tm)));
}

class AccessTokenTest : public PlatformTest {
 protected:
  // Compares whole lines, so the argument must include the line's own ending, "\n" or "\r\n".
  size_t countLines(const std::string& exactLine) {
    auto lines = logLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), exactLine));
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : logLines()) {
      // With a start position of 0, rfind can match at the beginning of the line and nowhere else,
      // which makes this a prefix test.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// The full path of a first call: no file, one GET, the file written, and the three log lines that
// go with it.
TEST_F(AccessTokenTest, NoFileFetchesStoresAndReturnsToken) {
  // The fraction ends in zeros on purpose: 123400000 ns must appear in the file as .1234.
  base::setClockForTest(at(1766200000, 123400000));
  TokenResult got = getAccessToken();
  ASSERT_EQ(got.err, "");
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(got.token, issued[0]);

  auto sent = requestsTo("/cgi-bin/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // The whole target is compared, so the order of the query parameters counts as well as their
  // values.
  EXPECT_EQ(sent[0].target, std::string("/cgi-bin/token?grant_type=client_credential&appid=") +
                                kAppid + "&secret=" + kSecret);

  std::string file = testsupport::readFile(tokenPath());
  EXPECT_EQ(file, "{\"access_token\":\"" + issued[0] + "\",\"expires_in\":7200,\"created_at\":\"" +
                      base::formatRFC3339Local(at(1766200000, 123400000)) + "\"}");
  EXPECT_NE(file.find(".1234"), std::string::npos) << file;  // fraction without trailing zeros
  struct stat st;
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string host = mockBase().substr(7);
  EXPECT_TRUE(logged("read authtoke from " + tokenPath() + "\r\n"));
  EXPECT_TRUE(logged("renew access token from Internet " + host + " (fetch 1 since midnight)\n"));
  EXPECT_TRUE(logged("writing authtoken to " + tokenPath() + "\r\n"));
}

// A token file that exists but cannot be read (here a directory stands in its place) is not a
// missing token: the token in memory serves, nothing is fetched, and one line says so for the
// whole time it stays unreadable. Once the file is gone for good, a renewal follows.
TEST_F(AccessTokenTest, AnUnreadableTokenFileKeepsTheTokenInMemoryAndFetchesNothing) {
  // This call puts the token both in the file and in the process, and the second copy is what the
  // calls below must fall back on.
  TokenResult first = getAccessToken();
  ASSERT_EQ(first.err, "");
  ASSERT_EQ(issuedTokens().size(), 1u);
  // The file has to go first, since mkdir fails on a name that exists. Opening a directory for
  // reading then works, or fails, differently from opening a missing file, and that difference is
  // what is tested.
  ASSERT_EQ(::unlink(tokenPath().c_str()), 0);
  ASSERT_EQ(::mkdir(tokenPath().c_str(), 0700), 0);
  // Repeated so that the count below can show the complaint being logged once for the whole outage
  // and not once per call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getAccessToken().token, first.token);
  EXPECT_EQ(issuedTokens().size(), 1u);
  std::size_t said = 0;
  for (const std::string& line : logLines()) {
    if (line.rfind("cannot read the token store", 0) == 0) {
      ++said;
      EXPECT_EQ(line, "cannot read the token store (open " + tokenPath() +
                          ": Is a directory); keeping the token in memory until it expires\n");
    }
  }
  EXPECT_EQ(said, 1u);

  // With the directory gone the path is missing, no longer unreadable, so the token in memory
  // stops serving and a second one is fetched.
  ASSERT_EQ(::rmdir(tokenPath().c_str()), 0);
  TokenResult renewed = getAccessToken();
  EXPECT_EQ(issuedTokens().size(), 2u);
  EXPECT_EQ(renewed.token, issuedTokens().at(1));
  EXPECT_TRUE(logged("the token store can be read again\n"));
}

// Callers on several event loops that all find no token are served by one fetch, made on one of
// the loops while the others wait for it.
TEST_F(AccessTokenTest, CallersOnEventLoopsShareOneRenewal) {
  // The delay holds the first fetch open for 200 ms, so that the other callers arrive while it is
  // in flight.
  behaviour(R"({"delay_ms":{"/cgi-bin/token":200}})");
  constexpr int kPerLoop = 4;
  base::EventLoops loops(2);
  loops.start();
  std::vector<std::future<TokenResult>> results;
  // Created at full size and not resized afterwards, because the completion handlers keep
  // references to the elements.
  std::vector<std::promise<TokenResult>> promises(2 * kPerLoop);
  for (auto& p : promises) results.push_back(p.get_future());
  for (int i = 0; i < 2 * kPerLoop; ++i) {
    // The remainder spreads the eight callers evenly, four to each loop, so the merging is tested
    // both within a loop and between loops.
    boost::asio::co_spawn(loops.loop(i % 2), getAccessTokenAsync(),
                          [&promise = promises[i]](std::exception_ptr, TokenResult r) {
                            promise.set_value(std::move(r));
                          });
  }
  std::vector<TokenResult> got;
  // Waits for every caller. The loops must keep running until then, or unfinished coroutines would
  // leave these futures waiting for ever.
  for (auto& r : results) got.push_back(r.get());
  loops.stop();
  ASSERT_EQ(issuedTokens().size(), 1u);
  for (const TokenResult& r : got) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.token, issuedTokens()[0]);
  }
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

TEST_F(AccessTokenTest, ValidFileIsUsedWithoutRequest) {
  base::setClockForTest(at(1766200000));
  writeToken(tokenPath(), "STORED_TOKEN", 7200, at(1766200000 - 100));
  TokenResult got = getAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, "STORED_TOKEN");
  EXPECT_TRUE(requests().empty());
  // Comparing the entire log with one line shows that neither a renewal nor a write took place.
  EXPECT_EQ(logLines(), std::vector<std::string>{"read authtoke from " + tokenPath() + "\r\n"});
}

TEST_F(AccessTokenTest, ValidAtTheExactExpiryInstantAndExpiredOneNanosecondLater) {
  // The odd 500 ns carry over into the expiry instant, so a comparison in whole seconds or
  // microseconds could not pass both halves of this test.
  const auto created = at(1766200000, 500);
  writeToken(tokenPath(), "STORED_TOKEN", 7200, created);
  base::setClockForTest(created + std::chrono::seconds(7200));
  EXPECT_EQ(getAccessToken().token, "STORED_TOKEN");
  EXPECT_TRUE(requests().empty());

  // Expiry means strictly later than created_at plus the lifetime, so a single nanosecond past
  // that instant is enough to bring on a renewal.
  base::setClockForTest(created + std::chrono::seconds(7200) + 1ns);
  TokenResult renewed = getAccessToken();
  EXPECT_EQ(renewed.err, "");
  EXPECT_NE(renewed.token, "STORED_TOKEN");
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

// Uses no fixture: the result depends on the record and the pinned clock alone, with no file or
// platform involved.
TEST(IsAuthTokenExpired, LifetimeRules) {
  const auto created = at(1766200000);
  // `later` is the clock's distance from the creation time. The large lifetimes lie on either side
  // of what 64-bit nanoseconds can hold, about 9223372036.85 s: 9223372036 still fits, 9223372037
  // does not and counts as zero. A lifetime of -5 puts the expiry 5 s before creation, so that
  // token has expired at once.
  struct Case {
    std::int64_t expiresIn;
    std::chrono::nanoseconds later;
    bool expired;
  } cases[] = {
      {0, 0ns, false},  // valid at its exact expiry instant
      {0, 1ns, true},   // expires_in 0: expired at every later moment
      {7200, 7200s, false},
      {7200, 7200s + 1ns, true},
      {9223372036, 1000000s, false},  // the largest lifetime still counted
      {9223372037, 1ns, true},        // above it: a lifetime of zero
      {std::numeric_limits<std::int64_t>::max(), 1ns, true},
      {-5, 0ns, true},
  };
  for (const auto& c : cases) {
    base::setClockForTest(created + c.later);
    EXPECT_EQ(isAuthTokenExpired({"t", c.expiresIn, created}), c.expired)
        << "expires_in " << c.expiresIn << " after " << c.later.count() << "ns";
  }
  // Takes the pinned time away again, which also means the empty record is judged against the real
  // clock.
  base::setClockForTest(std::nullopt);
  EXPECT_TRUE(isAuthTokenExpired(AuthToken{}));  // the empty record
}

TEST_F(AccessTokenTest, NonJsonFileCountsAsNoToken) {
  // Content that does not parse gives an empty record without an error, so the call goes on to
  // fetch as if there were no file.
  testsupport::writeFile(tokenPath(), "not json at all");
  TokenResult got = getAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, issuedTokens().at(0));
}

TEST_F(AccessTokenTest, PlatformErrorObjectStoresEmptyTokenAndNextCallFetchesAgain) {
  behaviour(R"({"token":"error"})");
  base::setClockForTest(at(1766200000));
  TokenResult got = getAccessToken();
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.token, "");
  std::string file = testsupport::readFile(tokenPath());
  // The prefix stops before the value of created_at, whose text depends on the local time zone.
  EXPECT_EQ(file.rfind(R"({"access_token":"","expires_in":0,"created_at":")", 0), 0u) << file;

  behaviour(R"({"token":"ok"})");
  // At the very instant of creation a record with lifetime 0 is not yet expired, so the clock must
  // move by at least 1 ns before the empty token is replaced.
  base::setClockForTest(at(1766200000) + 1ns);
  got = getAccessToken();
  EXPECT_EQ(got.token, issuedTokens().at(0));
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 2u);
}

TEST_F(AccessTokenTest, FailuresAreReturnedAndLoggedWithoutEndingTheProcess) {
  base::setClockForTest(at(1766200000));  // one day for the fetch count
  // `reachable` false points the settings at a port where no mock listens. `httpFailedLine` is set
  // where no reply arrives; a reply that is not JSON did arrive, so that case logs the final error
  // alone.
  struct Case {
    const char* name;
    const char* behaviour;
    bool reachable;
    bool httpFailedLine;
  } cases[] = {
      {"non-JSON reply", R"({"token":"nonjson"})", true, false},
      {"connection closed", R"({"token":"close"})", true, true},
      {"unreachable platform", "{}", false, true},
  };
  // Runs on across the cases because a failed fetch is counted too: the log must say fetch 1, 2
  // and 3.
  int fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behaviour(c.behaviour);
    ++fetches;
    std::string base =
        c.reachable ? mockBase() : "http://127.0.0.1:" + std::to_string(testsupport::freePort());
    testing::changeSettings([&](Settings& s) { s.apiBase = base; });
    size_t before = logLines().size();
    TokenResult got = getAccessToken();
    EXPECT_EQ(got.token, "");
    EXPECT_NE(got.err, "");
    auto lines = logLines();
    // Drops what earlier cases logged, leaving this case's lines to be compared exactly and in
    // order.
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    std::vector<std::string> expected = {"read authtoke from " + tokenPath() + "\r\n",
                                         "renew access token from Internet " + base.substr(7) +
                                             " (fetch " + std::to_string(fetches) +
                                             " since midnight)\n"};
    if (c.httpFailedLine) {
      expected.push_back("http access " + base.substr(7) + " failed\n");
      // Without a reply the error is logged twice: here by the fetch, and once more below under
      // the "Cannot renew" line.
      expected.push_back(got.err + "\n");
    }
    expected.emplace_back("Cannot renew AccessToken from Wechat Server:\n");
    expected.push_back(got.err + "\n");
    EXPECT_EQ(lines, expected);
    // A failed fetch leaves no file behind, which is also why the next case starts without a token
    // again.
    EXPECT_FALSE(testsupport::fileExists(tokenPath()));
  }
}

TEST_F(AccessTokenTest, SlowPlatformTimesOut) {
  behaviour(R"({"delay_ms":{"/cgi-bin/token":3000}})");
  // The mock would answer after 3 s, so a limit of 200 ms makes the fetch give up long before. It
  // is reported like a connection that failed.
  httpclient::setDefaultTimeoutForTest(200ms);
  TokenResult got = getAccessToken();
  EXPECT_EQ(got.token, "");
  EXPECT_NE(got.err, "");
  EXPECT_TRUE(logged("http access " + mockBase().substr(7) + " failed\n"));
}

TEST_F(AccessTokenTest, ConcurrentCallersWithExpiredFileShareOneRenewal) {
  // Created 1000 s after the epoch with a lifetime of 7200, this token ran out at 8200 s, so all
  // callers find it expired.
  writeToken(tokenPath(), "OLD_TOKEN", 7200, at(1000));
  behaviour(R"({"delay_ms":{"/cgi-bin/token":300}})");
  constexpr int kCallers = 8;
  // Sized before the threads start, so each one writes its own element and no lock is needed; the
  // results are read after the joins.
  std::vector<TokenResult> results(kCallers);
  std::vector<std::thread> threads;
  threads.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&results, i] { results[i] = getAccessToken(); });
  }
  for (auto& t : threads) t.join();
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  for (const auto& r : results) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.token, issued[0]);
  }
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  // The next caller reads the renewed file.
  EXPECT_EQ(getAccessToken().token, issued[0]);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
}

TEST_F(AccessTokenTest, RenewalLineCountsFetchesSinceLocalMidnight) {
  behaviour(R"({"expires_in":0})");  // every token has expired at any later instant
  // The times must increase strictly, since a lifetime of 0 expires only at a later instant. The
  // four fetches then count 1, 2, 1, 2, with the restart between the second and the third.
  const base::SystemTime times[] = {
      localTime(2030, 1, 15, 23, 59, 58),
      localTime(2030, 1, 15, 23, 59, 59),
      localTime(2030, 1, 16, 0, 0, 1),  // the next day starts counting again
      localTime(2030, 1, 16, 0, 0, 2),
  };
  for (auto t : times) {
    base::setClockForTest(t);
    ASSERT_EQ(getAccessToken().err, "");
  }
  const std::string line = "renew access token from Internet " + mockBase().substr(7) + " (fetch ";
  EXPECT_EQ(linesStartingWith("renew access token"),
            (std::vector<std::string>{line + "1 since midnight)\n", line + "2 since midnight)\n",
                                      line + "1 since midnight)\n", line + "2 since midnight)\n"}));
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 4u);
}

TEST_F(AccessTokenTest, RefusedTokenRequestIsLoggedWithWhatToDoAboutAnAddressNotAllowed) {
  const std::string allowList =
      "; this server's public address is not on the account's IP allow-list: add it in the "
      "platform's administration pages (Development / Basic configuration / IP allow-list)";
  const std::string notAllowed =
      "invalid ip 203.0.113.7 ipv6 ::ffff:203.0.113.7, not in whitelist rid: 6582d1b4-0a0b0c0d";
  // `source` picks the kind of request and `path` the mock's endpoint for it. The first two cases
  // expect the same advice from both sources; the third shows that another errcode is logged with
  // its message alone.
  struct Case {
    const char* source;
    const char* path;
    std::string body;
    std::string line;
  } cases[] = {
      {"token", "/cgi-bin/token", R"({"errcode":40164,"errmsg":")" + notAllowed + R"("})",
       "errcode 40164 " + notAllowed + allowList},
      {"stable", "/cgi-bin/stable_token", R"({"errcode":40164,"errmsg":")" + notAllowed + R"("})",
       "errcode 40164 " + notAllowed + allowList},
      {"token", "/cgi-bin/token", R"({"errcode":40013,"errmsg":"invalid appid"})",
       "errcode 40013 invalid appid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ::unlink(tokenPath().c_str());
    testing::changeSettings([&](Settings& s) { s.tokenSource = c.source; });
    // The reply body is passed as a JSON string inside the behaviour's own JSON, so it is
    // serialized once more to escape its quotes.
    behaviour(R"({"replies":{")" + std::string(c.path) + R"(":{"body":)" +
              boost::json::serialize(boost::json::value(c.body)) + "}}}");
    size_t before = logLines().size();
    TokenResult got = getAccessToken();
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.token, "");  // as before: an empty token, and the next call fetches again
    EXPECT_TRUE(logged("access token refused by the platform: " + c.line + "\n"));
    auto lines = logLines();
    // `logged` searches the whole log, including earlier cases. Counting from `before` shows that
    // this case added exactly one such line.
    EXPECT_EQ(std::count_if(lines.begin() + static_cast<long>(before), lines.end(),
                            [](const std::string& l) { return l.find("refused") != l.npos; }),
              1);
  }
}

TEST_F(AccessTokenTest, StableSourcePostsTheStableTokenCallWithoutForcedRefresh) {
  testing::changeSettings([&](Settings& s) { s.tokenSource = "stable"; });
  behaviour(R"({"check_token":true})");
  const auto t0 = at(1766200000, 5000);
  base::setClockForTest(t0);
  TokenResult got = getAccessToken();
  ASSERT_EQ(got.err, "");
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(got.token, issued[0]);
  // The body is compared as text, so key order and the absence of spaces matter, and force_refresh
  // must be present as false.
  const std::string body = std::string(R"({"grant_type":"client_credential","appid":")") + kAppid +
                           R"(","secret":")" + kSecret + R"(","force_refresh":false})";
  auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/cgi-bin/stable_token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, body);
  // The stored file has the same format whatever the source.
  EXPECT_EQ(testsupport::readFile(tokenPath()), "{\"access_token\":\"" + issued[0] +
                                                    "\",\"expires_in\":7200,\"created_at\":\"" +
                                                    base::formatRFC3339Local(t0) + "\"}");

  // A second instance (its own file and memory) is handed the same token, and the first one's
  // calls are still accepted.
  testing::changeSettings([&](Settings& s) { s.tokenFile = tmpDir() + "/other_instance.json"; });
  // Done after the file has been switched: with the old process state gone and a new path, the
  // next call has nothing to go on but the platform, as in a freshly started instance.
  resetAccessTokenStateForTest();
  EXPECT_EQ(getAccessToken().token, issued[0]);
  // Back to the first instance's file, so the message below is sent with the token stored there.
  testing::changeSettings([&](Settings& s) { s.tokenFile = tokenPath(); });
  sendText("oUser123", "hi");
  auto sends = requestsTo("/cgi-bin/message/custom/send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].target, "/cgi-bin/message/custom/send?access_token=" + issued[0]);
  EXPECT_TRUE(logged(R"({"errcode":0,"errmsg":"ok"})"
                     "\n"));

  // Once the stored copy has expired, the renewal again asks without forcing a refresh.
  base::setClockForTest(t0 + 7200s + 1ns);
  EXPECT_EQ(getAccessToken().token, issued[0]);
  auto asked = requestsTo("/cgi-bin/stable_token");
  // One request from the first instance, one from the second and one after expiry. All three were
  // answered with the same token, hence the single issued token below.
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& r : asked) EXPECT_EQ(r.body, body);
  EXPECT_TRUE(requestsTo("/cgi-bin/token").empty());
  EXPECT_EQ(issuedTokens().size(), 1u);
}

TEST_F(AccessTokenTest, RejectedTokenIsExpiredOnlyWhileItIsStillCurrent) {
  base::setClockForTest(at(1766200000));
  writeToken(tokenPath(), "STALE_TOKEN", 7200, at(1766200000 - 100));
  // Both results come from the same file with no renewal between them, so they carry the same
  // generation. That lets `b` play the late report further down.
  TokenResult a = getAccessToken();
  TokenResult b = getAccessToken();
  ASSERT_EQ(a.token, "STALE_TOKEN");
  ASSERT_EQ(b.token, "STALE_TOKEN");

  expireAccessToken(a);
  TokenResult fresh = getAccessToken();
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(fresh.token, issued[0]);

  expireAccessToken(b);  // a late report of the same token: a renewal has happened since
  EXPECT_EQ(getAccessToken().token, issued[0]);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);

  // `fresh` was handed out after the renewal and its generation still matches, so this report
  // takes effect where the one for `b` did not.
  expireAccessToken(fresh);  // the current token rejected: renewed once more
  TokenResult next = getAccessToken();
  EXPECT_EQ(next.token, issuedTokens().at(1));
  EXPECT_EQ(getAccessToken().token, next.token);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 2u);
}

TEST_F(AccessTokenTest, ConcurrentRejectionsOfOneTokenShareOneRenewal) {
  // Created at the current time, so the token is valid by its lifetime and a rejection is the one
  // thing that can cause a renewal.
  writeToken(tokenPath(), "STALE_TOKEN", 7200, base::now());
  behaviour(R"({"delay_ms":{"/cgi-bin/token":200}})");
  // The rid stands inside errmsg and has no field of its own; the log line checked below requires
  // it to be picked out of that text.
  const std::string rejection =
      R"({"errcode":40001,"errmsg":"invalid credential, access_token is invalid or not latest )"
      R"(rid: 6582d1b4-11111111-22222222"})";
  constexpr int kCallers = 8;
  std::barrier allHoldIt(kCallers);
  std::vector<TokenResult> used(kCallers), renewed(kCallers);
  // Ints and not bools: vector<bool> packs its elements into shared words, so threads writing
  // neighbouring elements would race.
  std::vector<int> recovered(kCallers, 0);
  std::vector<std::thread> threads;
  threads.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      used[i] = getAccessToken();
      allHoldIt.arrive_and_wait();  // every caller holds the stale token before any reports it
      // Returns true for each caller, even one whose report comes after another has already
      // expired the token: the reply was a rejection either way, and the caller should repeat its
      // call.
      recovered[i] = recoverRejectedToken("customer-service send", rejection, used[i]) ? 1 : 0;
      renewed[i] = getAccessToken();
    });
  }
  for (auto& t : threads) t.join();
  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(used[i].token, "STALE_TOKEN");
    EXPECT_EQ(recovered[i], 1);
    EXPECT_EQ(renewed[i].token, issued[0]);
  }
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  EXPECT_EQ(countLines("access token rejected on customer-service send: errcode 40001, rid "
                       "6582d1b4-11111111-22222222; renewing it and trying once more\n"),
            static_cast<size_t>(kCallers));
  EXPECT_FALSE(loggedContaining("STALE_TOKEN"));
}

// Here the renewal returns the very string that was rejected. The rejection must therefore be tied
// to the generation and not to the token's text, or every later call would see a rejected token
// and renew again.
TEST_F(AccessTokenTest, StableTokenHandedOutAgainAfterARejectionIsNotRenewedOnEveryCall) {
  testing::changeSettings([&](Settings& s) { s.tokenSource = "stable"; });
  TokenResult s = getAccessToken();
  TokenResult alsoHeld = getAccessToken();
  ASSERT_EQ(s.err, "");
  ASSERT_EQ(alsoHeld.token, s.token);
  expireAccessToken(s);
  EXPECT_EQ(getAccessToken().token, s.token);  // the platform still holds it valid
  EXPECT_EQ(requestsTo("/cgi-bin/stable_token").size(), 2u);
  // A late report of the same token, from before that renewal, expires nothing.
  expireAccessToken(alsoHeld);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(getAccessToken().token, s.token);
  EXPECT_EQ(requestsTo("/cgi-bin/stable_token").size(), 2u);
}

// Ways to make the token store fail that also stop root: the file's directory is a regular file,
// or a file size limit of zero (as on a full disk, the write itself fails).
enum class StoreFailure { directoryIsAFile, fileSizeLimit };

// Runs each test once per way of failing. A test calls block() to make writes fail and unblock()
// to let them succeed again, and reason() gives the system's text for the failure.
class UnwritableTokenFileTest : public AccessTokenTest,
                                public ::testing::WithParamInterface<StoreFailure> {
 protected:
  // The base set-up comes first because the temporary directory and the settings used here belong
  // to it.
  void SetUp() override {
    AccessTokenTest::SetUp();
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit_), 0);
    blocker_ = tmpDir() + "/blocker";
    // In the first mode the token's parent directory is the blocker itself; in the second the
    // usual path stays and the size limit does the blocking.
    path_ = GetParam() == StoreFailure::directoryIsAFile ? blocker_ + "/token.json" : tokenPath();
    testing::changeSettings([&](Settings& s) { s.tokenFile = path_; });
  }
  void TearDown() override {
    // Comes before the base tear-down, so a size limit left by a test that stopped early affects
    // neither the clean-up nor later tests in this process.
    unblock();
    AccessTokenTest::TearDown();
  }
  void block() {
    if (GetParam() == StoreFailure::directoryIsAFile) {
      testsupport::writeFile(blocker_, "not a directory");
    } else {
      // The default action of SIGXFSZ would end the test process.
      std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
      struct rlimit none = savedLimit_;
      // Lowers the soft limit alone. The hard limit stays, so unblock() can raise the soft one
      // again without privileges. The limit covers every file the process writes.
      none.rlim_cur = 0;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
      limited_ = true;
    }
  }
  // May be called twice, by the test and again by TearDown. In directory mode the second round
  // finds the directory already there, and the failing calls are ignored; in the other mode
  // `limited_` makes it a no-op.
  void unblock() {
    if (GetParam() == StoreFailure::directoryIsAFile) {
      ::unlink(blocker_.c_str());
      ::mkdir(blocker_.c_str(), 0700);
    } else if (limited_) {
      ::setrlimit(RLIMIT_FSIZE, &savedLimit_);
      // Restored after the limit has been lifted, so no write in between can raise the signal with
      // its deadly default.
      std::signal(SIGXFSZ, SIG_DFL);
      limited_ = false;
    }
  }
  // The system's messages for ENOTDIR and EFBIG, as they appear in the logged line.
  std::string reason() const {
    return GetParam() == StoreFailure::directoryIsAFile ? "Not a directory" : "File too large";
  }

  struct rlimit savedLimit_ {};
  bool limited_ = false;
  std::string blocker_, path_;
};

TEST_P(UnwritableTokenFileTest, RenewedTokenIsUsedFromMemoryUntilItExpires) {
  // A lifetime of one second keeps the steps short: each renewal below comes from moving the
  // pinned clock, not from waiting.
  behaviour(R"({"expires_in":1,"check_token":true})");
  const auto t0 = at(1766200000);
  base::setClockForTest(t0);
  block();
  constexpr int kCalls = 25;
  // The clock stands still at t0, so all 25 messages fall within the token's life although no file
  // can supply it.
  for (int i = 0; i < kCalls; ++i) sendText("oUser123", "message " + std::to_string(i));
  base::setClockForTest(t0 + 1s);  // still valid at its exact expiry instant
  sendText("oUser123", "last of its life");

  auto issued = issuedTokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 1u);
  auto sends = requestsTo("/cgi-bin/message/custom/send");
  ASSERT_EQ(sends.size(), static_cast<size_t>(kCalls + 1));
  for (const auto& s : sends) {
    EXPECT_EQ(s.target, "/cgi-bin/message/custom/send?access_token=" + issued[0]);
  }
  EXPECT_FALSE(loggedContaining("\"errcode\":40001"));  // the platform took every call
  const std::string failed = "cannot store the access token in " + path_ + ": " + reason() +
                             "; it is kept in memory until it expires\n";
  // One failed write for 26 messages: storing is attempted per renewal and not retried on each
  // use.
  EXPECT_EQ(countLines(failed), 1u);
  EXPECT_EQ(countLines("writing authtoken to " + path_ + "\r\n"), 1u);
  EXPECT_FALSE(testsupport::fileExists(path_));

  // Past its life the next call renews, and the renewal tries the file again.
  base::setClockForTest(t0 + 1s + 1ns);
  sendText("oUser123", "after expiry");
  issued = issuedTokens();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(requestsTo("/cgi-bin/message/custom/send").back().target,
            "/cgi-bin/message/custom/send?access_token=" + issued[1]);
  EXPECT_EQ(countLines("writing authtoken to " + path_ + "\r\n"), 2u);
  EXPECT_EQ(countLines(failed), 2u);

  // A rejection of the token held in memory drops it like a stored one.
  TokenResult held = getAccessToken();
  ASSERT_EQ(held.token, issued[1]);
  expireAccessToken(held);
  TokenResult replaced = getAccessToken();
  EXPECT_EQ(replaced.token, issuedTokens().at(2));

  // Once the file can be written again, the next renewal stores its token there.
  unblock();
  // The third token was received at t0 + 1s + 1ns and ended one second later, so at t0 + 3s a
  // renewal is due.
  base::setClockForTest(t0 + 3s);
  TokenResult stored = getAccessToken();
  ASSERT_EQ(issuedTokens().size(), 4u);
  EXPECT_EQ(stored.token, issuedTokens().at(3));
  // Still the three failures from before: the first token, its successor and the replacement after
  // the rejection. The fourth was stored without complaint.
  EXPECT_EQ(countLines(failed), 3u);
  EXPECT_EQ(testsupport::readFile(path_), encodeAuthToken({stored.token, 1, t0 + 3s}));
  // At the same instant the token is still valid, so this call is served without a fifth fetch.
  EXPECT_EQ(getAccessToken().token, stored.token);
  EXPECT_EQ(requestsTo("/cgi-bin/token").size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Failures, UnwritableTokenFileTest,
                         ::testing::Values(StoreFailure::directoryIsAFile,
                                           StoreFailure::fileSizeLimit),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           return info.param == StoreFailure::directoryIsAFile
                                      ? std::string("DirectoryIsAFile")
                                      : std::string("FileSizeLimit");
                         });

}  // namespace
}  // namespace platform
