#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace metrics {
namespace {

namespace pm = prometheus;

// The registry and every family, built on first use and kept for the process's life.
struct Metrics {
  std::shared_ptr<pm::Registry> registry = std::make_shared<pm::Registry>();
  pm::Family<pm::Counter>& callbacks =
      pm::BuildCounter()
          .Name("wechat_callbacks_total")
          .Help("Messages and events received from the platform, by kind and outcome")
          .Register(*registry);
  const pm::Histogram::BucketBoundaries replyBounds{0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                    1,     2,     4.5,  5,    10,  15};
  pm::Histogram& replyDuration = pm::BuildHistogram()
                                     .Name("wechat_reply_duration_seconds")
                                     .Help("Time from a callback's arrival to its answer")
                                     .Register(*registry)
                                     .Add({}, replyBounds);
  pm::Family<pm::Counter>& platformRequests =
      pm::BuildCounter()
          .Name("wechat_platform_requests_total")
          .Help("Outbound requests, by endpoint path and the reply's errcode")
          .Register(*registry);
  const pm::Histogram::BucketBoundaries platformBounds{0.01, 0.05, 0.1, 0.25, 0.5,
                                                       1,    2.5,  5,   10,   20};
  pm::Histogram& platformDuration = pm::BuildHistogram()
                                        .Name("wechat_platform_request_duration_seconds")
                                        .Help("Duration of outbound requests")
                                        .Register(*registry)
                                        .Add({}, platformBounds);
  pm::Family<pm::Counter>& tokenFetches = pm::BuildCounter()
                                              .Name("wechat_token_fetches_total")
                                              .Help("Access-token renewals, by outcome")
                                              .Register(*registry);
  pm::Gauge& tokenExpiry = pm::BuildGauge()
                               .Name("wechat_token_expiry_timestamp_seconds")
                               .Help("Unix time at which the held access token expires")
                               .Register(*registry)
                               .Add({});
  pm::Family<pm::Counter>& kfSends = pm::BuildCounter()
                                         .Name("wechat_kf_sends_total")
                                         .Help("Customer-service messages sent, by outcome")
                                         .Register(*registry);
  pm::Family<pm::Counter>& replyRules = pm::BuildCounter()
                                            .Name("wechat_reply_rules_total")
                                            .Help("Messages answered by a reply rule, by rule")
                                            .Register(*registry);
  pm::Counter& repliesLost =
      pm::BuildCounter()
          .Name("wechat_replies_lost_total")
          .Help("Replies that reached no attempt of their message and had no fallback")
          .Register(*registry)
          .Add({});
  pm::Family<pm::Counter>& crmDownloads = pm::BuildCounter()
                                              .Name("wechat_crm_downloads_total")
                                              .Help("CRM attachment requests, by outcome")
                                              .Register(*registry);
  pm::Family<pm::Counter>& httpResponses =
      pm::BuildCounter()
          .Name("wechat_http_responses_total")
          .Help("Answers of the public listener, by route pattern and status code")
          .Register(*registry);
  pm::Gauge& sessionsLive = pm::BuildGauge()
                                .Name("wechat_sessions_live")
                                .Help("Users with a live session")
                                .Register(*registry)
                                .Add({});
  pm::Family<pm::Gauge>& queueDepth = pm::BuildGauge()
                                          .Name("wechat_queue_depth")
                                          .Help("Items waiting in each queue")
                                          .Register(*registry);
  pm::Family<pm::Gauge>& buildInfo = pm::BuildGauge()
                                         .Name("wechat_build_info")
                                         .Help("The server's version and revision (always 1)")
                                         .Register(*registry);

  std::mutex sourcesMutex;  // guards the sources below (set at start-up, read per scrape)
  std::function<double()> sessionsSource;
  std::vector<std::pair<pm::Gauge*, std::function<double()>>> queueSources;
  std::atomic<double> lastTokenSuccess{0};
};

Metrics& instance() {
  static Metrics m;
  return m;
}

// What one thread has counted since the last scrape. Its mutex is taken by the owner thread and
// by a scrape only, so the message path takes no lock another core holds and writes no cache
// line another core writes.
struct ThreadCounts {
  struct Observations {
    std::vector<double> buckets;  // increments per bucket, the last one +Inf
    double sum = 0;
  };
  std::mutex mutex;
  std::unordered_map<pm::Counter*, double> counters;
  std::unordered_map<pm::Histogram*, Observations> histograms;

  // Adds what was counted to the registry's metrics and starts again from nothing. Under `mutex`.
  void foldLocked() {
    for (auto& [counter, value] : counters) counter->Increment(value);
    counters.clear();
    for (auto& [histogram, seen] : histograms) histogram->ObserveMultiple(seen.buckets, seen.sum);
    histograms.clear();
  }
};

// Every live thread's counts; a thread's are folded into the registry when it ends.
struct AllThreadCounts {
  std::mutex mutex;
  std::vector<ThreadCounts*> live;
};
AllThreadCounts& allThreadCounts() {
  static auto* all = new AllThreadCounts;  // outlives every thread
  return *all;
}

struct ThreadCountsHolder {
  ThreadCounts counts;
  ThreadCountsHolder() {
    auto& all = allThreadCounts();
    std::lock_guard lock(all.mutex);
    all.live.push_back(&counts);
  }
  ~ThreadCountsHolder() {
    auto& all = allThreadCounts();
    std::lock_guard lock(all.mutex);
    std::erase(all.live, &counts);
    std::lock_guard own(counts.mutex);
    counts.foldLocked();
  }
};

ThreadCounts& threadCounts() {
  thread_local ThreadCountsHolder holder;
  return holder.counts;
}

void add(pm::Counter& counter) {
  ThreadCounts& mine = threadCounts();
  std::lock_guard lock(mine.mutex);
  mine.counters[&counter] += 1;
}

void observe(pm::Histogram& histogram, const std::vector<double>& bounds, double value) {
  // The bucket Prometheus counts the value in: the first bound not below it, else +Inf.
  auto index = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                        bounds.begin());
  ThreadCounts& mine = threadCounts();
  std::lock_guard lock(mine.mutex);
  auto& seen = mine.histograms[&histogram];
  if (seen.buckets.empty()) seen.buckets.assign(bounds.size() + 1, 0);
  seen.buckets[index] += 1;
  seen.sum += value;
}

// Per-thread cache of the counters of one family by their label values, so the registry's
// lock is taken once per label set and thread. The key joins the values with '\x1f'.
pm::Counter& cached(pm::Family<pm::Counter>& family, const char* name1, std::string_view value1,
                    const char* name2 = nullptr, std::string_view value2 = {}) {
  thread_local std::unordered_map<const void*, std::unordered_map<std::string, pm::Counter*>> cache;
  auto& byLabels = cache[&family];
  std::string key(value1);
  if (name2) {
    key += '\x1f';
    key += value2;
  }
  auto found = byLabels.find(key);
  if (found != byLabels.end()) return *found->second;
  pm::Labels labels{{name1, std::string(value1)}};
  if (name2) labels.emplace(name2, std::string(value2));
  pm::Counter& counter = family.Add(labels);
  byLabels.emplace(std::move(key), &counter);
  return counter;
}

}  // namespace

void countCallback(std::string_view kind, std::string_view outcome) {
  add(cached(instance().callbacks, "kind", kind, "outcome", outcome));
}

void observeReplyDuration(double seconds) {
  auto& m = instance();
  observe(m.replyDuration, m.replyBounds, seconds);
}

void countPlatformRequest(std::string_view endpoint, std::string_view errcode, double seconds) {
  auto& m = instance();
  add(cached(m.platformRequests, "endpoint", endpoint, "errcode", errcode));
  observe(m.platformDuration, m.platformBounds, seconds);
}

void countTokenFetch(bool ok, double expiryUnixSeconds) {
  auto& m = instance();
  add(cached(m.tokenFetches, "outcome", ok ? "ok" : "failed"));
  if (!ok) return;
  m.tokenExpiry.Set(expiryUnixSeconds);
  m.lastTokenSuccess.store(static_cast<double>(std::time(nullptr)));
}

double lastTokenSuccess() { return instance().lastTokenSuccess.load(); }

void countKfSend(std::string_view outcome) { add(cached(instance().kfSends, "outcome", outcome)); }

void countReplyRule(std::string_view rule) { add(cached(instance().replyRules, "rule", rule)); }

void countReplyLost() { instance().repliesLost.Increment(); }

void countCrmDownload(std::string_view outcome) {
  add(cached(instance().crmDownloads, "outcome", outcome));
}

void countHttpResponse(std::string_view route, unsigned code) {
  char text[4] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                  static_cast<char>('0' + code % 10), 0};
  add(cached(instance().httpResponses, "route", route, "code", std::string_view(text, 3)));
}

void setSessionsLiveSource(std::function<double()> source) {
  auto& m = instance();
  std::lock_guard lock(m.sourcesMutex);
  m.sessionsSource = std::move(source);
}

void setQueueDepthSource(std::string queue, std::function<double()> source) {
  auto& m = instance();
  std::lock_guard lock(m.sourcesMutex);
  m.queueSources.emplace_back(&m.queueDepth.Add({{"queue", std::move(queue)}}), std::move(source));
}

void setBuildInfo(std::string_view version, std::string_view revision) {
  instance()
      .buildInfo.Add({{"version", std::string(version)}, {"revision", std::string(revision)}})
      .Set(1);
}

std::string exposition() {
  auto& m = instance();
  {
    auto& all = allThreadCounts();
    std::lock_guard lock(all.mutex);
    for (ThreadCounts* counts : all.live) {
      std::lock_guard own(counts->mutex);
      counts->foldLocked();
    }
  }
  {
    std::lock_guard lock(m.sourcesMutex);
    if (m.sessionsSource) m.sessionsLive.Set(m.sessionsSource());
    for (auto& [gauge, source] : m.queueSources) gauge->Set(source());
  }
  return pm::TextSerializer().Serialize(m.registry->Collect());
}

}  // namespace metrics
