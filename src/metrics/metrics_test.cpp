#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace {

// The value of the sample line that begins with `series` ("name{labels}"), -1 when absent.
double sample(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(Metrics, CountersMoveByWhatWasCountedFromAnyThread) {
  metrics::countCallback("text", "reply");
  std::thread other([] {
    metrics::countCallback("text", "reply");
    metrics::countCallback("event", "empty");
  });
  other.join();
  // A thread still running when the scrape comes: its counts are in it too.
  std::promise<void> counted, scraped;
  std::thread running([&] {
    metrics::countCallback("text", "reply");
    metrics::observeReplyDuration(0.003);
    counted.set_value();
    scraped.get_future().wait();
  });
  counted.get_future().wait();
  metrics::countHttpResponse("/api", 200);
  metrics::countHttpResponse("/api", 401);
  metrics::countHttpResponse("/api", 401);
  std::string text = metrics::exposition();
  scraped.set_value();
  running.join();
  EXPECT_EQ(sample(text, R"(wechat_callbacks_total{kind="text",outcome="reply"})"), 3);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.005"})"), 1);
  EXPECT_EQ(sample(text, "wechat_reply_duration_seconds_count"), 1);
  EXPECT_EQ(sample(text, R"(wechat_callbacks_total{kind="event",outcome="empty"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_http_responses_total{code="200",route="/api"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_http_responses_total{code="401",route="/api"})"), 2);
}

TEST(Metrics, HistogramBucketsAndScrapeTimeGauges) {
  metrics::observeReplyDuration(0.05);
  metrics::observeReplyDuration(4.8);
  metrics::setSessionsLiveSource([] { return 7.0; });
  metrics::setQueueDepthSource("inbound", [] { return 3.0; });
  std::string text = metrics::exposition();
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.01"})"), 0);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="0.1"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="4.5"})"), 1);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="5"})"), 2);
  EXPECT_EQ(sample(text, R"(wechat_reply_duration_seconds_bucket{le="15"})"), 2);
  EXPECT_EQ(sample(text, "wechat_sessions_live"), 7);
  EXPECT_EQ(sample(text, R"(wechat_queue_depth{queue="inbound"})"), 3);
}

TEST(Metrics, TokenRenewalsSetTheExpiryOnlyOnSuccess) {
  EXPECT_EQ(metrics::lastTokenSuccess(), 0);
  metrics::countTokenFetch(false);
  std::string before = metrics::exposition();
  EXPECT_EQ(sample(before, R"(wechat_token_fetches_total{outcome="failed"})"), 1);
  EXPECT_EQ(sample(before, "wechat_token_expiry_timestamp_seconds"), 0);
  metrics::countTokenFetch(true, 2000000000);
  std::string after = metrics::exposition();
  EXPECT_EQ(sample(after, R"(wechat_token_fetches_total{outcome="ok"})"), 1);
  EXPECT_EQ(sample(after, "wechat_token_expiry_timestamp_seconds"), 2000000000);
  EXPECT_GT(metrics::lastTokenSuccess(), 0);
}

}  // namespace
