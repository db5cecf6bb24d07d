/*
 * Checks the registry by what a scrape shows: a test counts into a Registry or sets its sources,
 * takes the text from exposition() and looks up exact series with sample(). The lookup compares
 * text, so labels must stand in the order the exposition writes them, alphabetical with a
 * histogram's le last, not in the order of the counting functions' parameters. The test of the
 * free functions installs two registries in turn and ends with nullptr, since the installed
 * pointer is shared by the whole process.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace {

// The value of the sample line that begins with `series` ("name{labels}"), -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The newline and the blank pin the match to a whole series; without them a name could match
  // inside a longer one or in a HELP line. "wechat_sessions_live" has 20 characters, so its value
  // starts at + 22.
  auto at = text.find("\n" + series + " ");
  // No value read in these tests goes below 0, so -1 is unmistakable, and a comparison with 0 also
  // proves that the series is present.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, CountersMoveByWhatWasCountedFromAnyThread) {
  metrics::Registry r;
  r.countCallback("text", "reply");
  std::thread other([&] {
    r.countCallback("text", "reply");
    r.countCallback("event", "empty");
  });
  // This thread has ended before the scrape, so its counts must outlive it.
  other.join();
  // A thread still running when the scrape comes: its counts are in it too.
  std::promise<void> counted, scraped;
  std::thread running([&] {
    r.countCallback("text", "reply");
    r.observeReplyDuration(0.003);
    counted.set_value();
    // Keeps the thread alive until the scrape is over; had it ended, it would only repeat the case
    // above.
    scraped.get_future().wait();
  });
  // Without this wait the scrape could run before the other thread has counted.
  counted.get_future().wait();
  r.countHttpResponse("/api", 200);
  r.countHttpResponse("/api", 401);
  r.countHttpResponse("/api", 401);
  std::string text = r.exposition();
  // Must come before the join, or the two threads would wait for each other.
  scraped.set_value();
  running.join();
  // One from this thread, one from the ended thread and one from the running thread.
  EXPECT_EQ(sample(text, R"(wechat_callbacks_total{kind="text",outcome="reply"})"), 3);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.005"})"), 1);
  EXPECT_EQ(sample(text, "wechat_reply_duration_seconds_count"), 1);
  EXPECT_EQ(sample(text, R"(wechat_callbacks_total{kind="event",outcome="empty"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_http_responses_total{code="200",route="/api"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_http_responses_total{code="401",route="/api"})"), 2);
  // The ended threads' counts were folded once and are not counted again.
  EXPECT_EQ(sample(r.exposition(), R"(wechat_callbacks_total{kind="text",outcome="reply"})"), 3);
}

TEST(Metrics, HistogramBucketsAndScrapeTimeGauges) {
  metrics::Registry r;
  r.observeReplyDuration(0.05);
  r.observeReplyDuration(4.8);
  r.setSessionsLiveSource([] { return 7.0; });
  r.setQueueDepthSource("inbound", [] { return 3.0; });
  r.setQueueFillSource("inbound", [] { return 0.5; });
  std::string text = r.exposition();
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.01"})"), 0);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.1"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="4.5"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="5"})"), 2);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="15"})"), 2);
  EXPECT_EQ(sample(text, "wechat_sessions_live"), 7);
  EXPECT_EQ(sample(text, R"(wechat_queue_depth{queue="inbound"})"), 3);
  EXPECT_EQ(sample(text, R"(wechat_queue_fill_ratio{queue="inbound"})"), 0.5);
}

TEST(Metrics, TokenRenewalsSetTheExpiryOnlyOnSuccess) {
  metrics::Registry r;
  EXPECT_EQ(r.lastTokenSuccess(), 0);
  r.countTokenFetch(false);
  std::string before = r.exposition();
  EXPECT_EQ(sample(before, R"(wechat_token_fetches_total{outcome="failed"})"), 1);
  // The expiry series is present at 0 before any success; were it absent, this would be -1.
  EXPECT_EQ(sample(before, "wechat_token_expiry_timestamp_seconds"), 0);
  // The second argument is an absolute Unix time, not a lifetime, and the gauge shows it
  // unchanged.
  r.countTokenFetch(true, 2000000000);
  std::string after = r.exposition();
  EXPECT_EQ(sample(after, R"(wechat_token_fetches_total{outcome="ok"})"), 1);
  EXPECT_EQ(sample(after, "wechat_token_expiry_timestamp_seconds"), 2000000000);
  EXPECT_GT(r.lastTokenSuccess(), 0);
}

TEST(Metrics, KnownLabelValuesStartAtZero) {
  metrics::Registry r;
  const std::string_view kinds[] = {"text", "subscribe"};
  r.declareCallbackKinds(kinds);
  std::string text = r.exposition();
  // Nothing has been counted yet, so a series found at 0 was exported by the constructor or by
  // declareCallbackKinds.
  for (const char* series : {
           R"(wechat_callbacks_total{kind="text",outcome="reply"})",
           R"(wechat_callbacks_total{kind="text",outcome="empty"})",
           R"(wechat_callbacks_total{kind="subscribe",outcome="retry"})",
           R"(wechat_callbacks_total{kind="unknown",outcome="bad_signature"})",
           R"(wechat_callbacks_total{kind="unknown",outcome="undecodable"})",
           R"(wechat_token_fetches_total{outcome="ok"})",
           R"(wechat_token_fetches_total{outcome="failed"})",
           R"(wechat_kf_sends_total{outcome="sent"})",
           R"(wechat_kf_sends_total{outcome="refused"})",
           R"(wechat_kf_sends_total{outcome="failed"})",
           R"(wechat_kf_sends_total{outcome="no_token"})",
           R"(wechat_crm_downloads_total{outcome="cache_hit"})",
           R"(wechat_crm_downloads_total{outcome="fetched"})",
           R"(wechat_crm_downloads_total{outcome="failed"})",
           R"(wechat_platform_request_duration_seconds_count{service="platform"})",
           R"(wechat_platform_request_duration_seconds_count{service="map"})",
           R"(wechat_platform_request_duration_seconds_count{service="crm"})",
       }) {
    EXPECT_EQ(sample(text, series), 0) << series;
  }
  const std::string rules[] = {"subscribe", "menu:V1001_JOIN"};
  r.declareReplyRules(rules);
  r.countReplyRule("subscribe");
  text = r.exposition();
  EXPECT_EQ(sample(text, R"(wechat_reply_rules_total{rule="menu:V1001_JOIN"})"), 0);
  EXPECT_EQ(sample(text, R"(wechat_reply_rules_total{rule="subscribe"})"), 1);
  // An outcome a kind cannot have is not made up.
  EXPECT_EQ(sample(text, R"(wechat_callbacks_total{kind="text",outcome="bad_signature"})"), -1);
}

TEST(Metrics, OutboundRequestsCarryTheirService) {
  metrics::Registry r;
  r.countPlatformRequest("map", "/maps/api/staticmap", "none", 0.2);
  // 3 seconds lies above the 2.5 bound, so that bucket stays at 0 while the histogram's count
  // still rises to 1.
  r.countPlatformRequest("crm", "/", "none", 3);
  r.countPlatformRequest("platform", "/cgi-bin/token", "0", 0.02);
  std::string text = r.exposition();
  EXPECT_EQ(sample(text, R"(wechat_platform_requests_total{endpoint="/maps/api/staticmap",)"
                         R"(errcode="none",service="map"})"),
            1);
  EXPECT_EQ(sample(text, R"(wechat_platform_requests_total{endpoint="/",errcode="none",)"
                         R"(service="crm"})"),
            1);
  EXPECT_EQ(sample(text, R"(wechat_platform_request_duration_seconds_bucket{service="map",)"
                         R"(le="0.25"})"),
            1);
  EXPECT_EQ(sample(text, R"(wechat_platform_request_duration_seconds_bucket{service="crm",)"
                         R"(le="2.5"})"),
            0);
  EXPECT_EQ(sample(text, R"(wechat_platform_request_duration_seconds_count{service="crm"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_platform_request_duration_seconds_count{service="platform"})"),
            1);
}

TEST(Metrics, BuildInfoIsOneWithTheVersionAndRevision) {
  metrics::Registry r;
  r.setBuildInfo("1.2.3", "abc123");
  EXPECT_EQ(sample(r.exposition(), R"(wechat_build_info{revision="abc123",version="1.2.3"})"), 1);
}

TEST(Metrics, RedisStateOnlyWhenASourceIsSet) {
  metrics::Registry r;
  // Searches for the bare name, so that even a HELP or TYPE line without a sample would fail the
  // test.
  EXPECT_EQ(r.exposition().find("wechat_redis_up"), std::string::npos);
  bool up = true;
  // The source refers to a local and runs during the scrape, so a changed value shows at the next
  // exposition() without setting the source again; the local must live until the last scrape.
  r.setRedisUpSource([&] { return up; });
  EXPECT_EQ(sample(r.exposition(), "wechat_redis_up"), 1);
  up = false;
  EXPECT_EQ(sample(r.exposition(), "wechat_redis_up"), 0);
  EXPECT_EQ(r.exposition().find("wechat_redis_owed_writes"), std::string::npos);
  double owed = 3;
  r.setRedisOwedWritesSource([&] { return owed; });
  EXPECT_EQ(sample(r.exposition(), "wechat_redis_owed_writes"), 3);
  owed = 0;
  EXPECT_EQ(sample(r.exposition(), "wechat_redis_owed_writes"), 0);
}

TEST(Metrics, ProcessMetricsAreRead) {
  metrics::Registry r;
  std::string text = r.exposition();
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(text, "process_virtual_memory_bytes"), 0);
  EXPECT_GE(sample(text, "process_open_fds"), 3);  // at least the standard streams
  EXPECT_GT(sample(text, "process_max_fds"), 0);
  // 1.6e9 is a time in September 2020. A start time computed without the boot time would be only
  // the seconds from boot to start, far below it.
  EXPECT_GT(sample(text, "process_start_time_seconds"), 1.6e9);
  EXPECT_GE(sample(text, "process_cpu_seconds_total"), 0);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter"), std::string::npos);
}

TEST(Metrics, RegistriesAreApartAndTheFreeFunctionsUseTheInstalledOne) {
  metrics::countCallback("text", "reply");  // nothing installed: dropped
  EXPECT_EQ(metrics::lastTokenSuccess(), 0);
  metrics::Registry first, second;
  metrics::install(&first);
  metrics::countCallback("text", "reply");
  metrics::countKfSend("sent");
  metrics::install(&second);
  metrics::countCallback("text", "reply");
  metrics::countCallback("text", "reply");
  // Both registries are locals, so the pointer is cleared before they are destroyed; a later free
  // call would otherwise count into a dead object.
  metrics::install(nullptr);
  const std::string series = R"(wechat_callbacks_total{kind="text",outcome="reply"})";
  EXPECT_EQ(sample(first.exposition(), series), 1);
  EXPECT_EQ(sample(first.exposition(), R"(wechat_kf_sends_total{outcome="sent"})"), 1);
  EXPECT_EQ(sample(second.exposition(), series), 2);
  EXPECT_EQ(sample(second.exposition(), R"(wechat_kf_sends_total{outcome="sent"})"), 0);
}

TEST(Metrics, ARegistryMadeWhereAnotherWasCountsFromNothing) {
  // The same thread counts into successive registries (which may share an address).
  for (int round = 0; round < 3; ++round) {
    // Destroyed at the end of each round, so the next may take the same address. What the thread
    // kept for the old registry must not serve the new one: a leftover count would make the second
    // round read 2.
    metrics::Registry r;
    r.countKfSend("refused");
    EXPECT_EQ(sample(r.exposition(), R"(wechat_kf_sends_total{outcome="refused"})"), 1);
  }
}

}  // namespace
