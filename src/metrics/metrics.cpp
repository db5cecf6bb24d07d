/*
 * Gathers counts and timings in per-thread tallies and turns them into Prometheus text when a
 * scrape asks for it. A free function such as countCallback() finds the installed registry, which
 * looks up the labelled counter and adds to the calling thread's own tally; nothing reaches the
 * Prometheus counters until exposition() folds the tallies in. Values that describe a present
 * state, such as queue depths, are instead read from callbacks during the scrape. A registry has
 * to be installed before the free functions record anything, and series declared at start-up show
 * zero before their first event.
 */
#include "metrics/metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics/process_metrics.hpp"

namespace metrics {
namespace {

namespace pm = prometheus;

// What one thread has counted into one registry since the last scrape. Its mutex is taken by
// the owner thread and by a scrape only, so the message path takes no lock another core holds
// and writes no cache line another core writes.
struct ThreadCounts {
  // A histogram's share of one thread's tally. The entries are separate counts per bucket, not
  // running totals, which is the form ObserveMultiple() takes.
  struct Observations {
    std::vector<double> buckets;  // increments per bucket, the last one +Inf
    double sum = 0;
  };
  std::mutex mutex;  // guards the members below but `labelled`
  // Keyed by the metric's address, which holds because the registry owns its metrics and keeps
  // them in place. The pointers may be used only while that registry lives.
  std::unordered_map<pm::Counter*, double> counters;
  std::unordered_map<pm::Histogram*, Observations> histograms;
  bool threadEnded = false;  // the owner thread is gone: drop this after the next fold
  // The owner thread's counters by family and label values (the values joined by '\x1f'), so
  // the registry's lock is taken once per label set. Touched by the owner thread only.
  std::unordered_map<const void*, std::unordered_map<std::string, pm::Counter*>> labelled;
  // Set by the registry's destructor and read by the owner thread in mine(). It is atomic because
  // neither side takes the mutex for it.
  std::atomic<bool> registryGone{false};

  // Adds what was counted to the registry's metrics and starts again from nothing. Under `mutex`.
  void foldLocked() {
    // A counter hit three times since the last scrape gets one Increment(3). Clearing afterwards
    // keeps the next scrape from adding the same three again.
    for (auto& [counter, value] : counters) counter->Increment(value);
    counters.clear();
    for (auto& [histogram, seen] : histograms) histogram->ObserveMultiple(seen.buckets, seen.sum);
    histograms.clear();
  }
};

// Registries are told apart by number rather than by address: a new registry can be allocated
// where a destroyed one stood, and a thread's old slot would then match it by mistake.
std::atomic<std::uint64_t> nextRegistryId{1};

// The calling thread's counts, one per registry it has counted into. When the thread ends its
// counts stay with their registries, which fold them at the next scrape and then drop them.
struct ThreadSlots {
  // Shares ownership of the tally with State::threads, so either the thread or the registry may go
  // first and the tally lasts until both have let go.
  struct Slot {
    std::uint64_t registry;
    std::shared_ptr<ThreadCounts> counts;
  };
  std::vector<Slot> slots;
  // Runs at thread exit. The flag is set under the tally's mutex, the one foldThreads() holds
  // while it folds and then reads the flag, so a tally is dropped only after its last counts were
  // added.
  ~ThreadSlots() {
    for (auto& slot : slots) {
      std::lock_guard lock(slot.counts->mutex);
      slot.counts->threadEnded = true;
    }
  }
};
thread_local ThreadSlots threadSlots;

// The registry the free functions write to, or null when there is none. It is a plain pointer
// without ownership.
std::atomic<Registry*> installedRegistry{nullptr};

// Upper bounds in seconds. They must stay in ascending order, since observe() searches them with
// lower_bound. Twelve bounds give thirteen buckets, the last one for everything above 15.
const pm::Histogram::BucketBoundaries kReplyBounds{0.001, 0.005, 0.01, 0.05, 0.1, 0.5,
                                                   1,     2,     4.5,  5,    10,  15};
const pm::Histogram::BucketBoundaries kPlatformBounds{0.01, 0.05, 0.1, 0.25, 0.5,
                                                      1,    2.5,  5,   10,   20};

pm::ClientMetric gaugeValue(double value) {
  pm::ClientMetric m;
  m.gauge.value = value;
  return m;
}

// The process_* families of one sample, in the client libraries' names and types.
std::vector<pm::MetricFamily> processFamilies(const ProcessSample& p) {
  // The value has to go into the member that matches the type, because the serializer reads the
  // counter or the gauge part according to the family's type.
  auto family = [](const char* name, const char* help, pm::MetricType type, double value) {
    pm::ClientMetric m;
    if (type == pm::MetricType::Counter) {
      m.counter.value = value;
    } else {
      m.gauge.value = value;
    }
    return pm::MetricFamily{name, help, type, {m}};
  };
  return {
      family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds",
             pm::MetricType::Counter, p.cpuSeconds),
      family("process_open_fds", "Number of open file descriptors", pm::MetricType::Gauge,
             p.openFds),
      family("process_max_fds", "Maximum number of open file descriptors", pm::MetricType::Gauge,
             p.maxFds),
      family("process_virtual_memory_bytes", "Virtual memory size in bytes", pm::MetricType::Gauge,
             p.virtualBytes),
      family("process_resident_memory_bytes", "Resident memory size in bytes",
             pm::MetricType::Gauge, p.residentBytes),
      family("process_start_time_seconds", "Start time of the process since the Unix epoch",
             pm::MetricType::Gauge, p.startTimeSeconds),
  };
}

}  // namespace

// The families of one registry and what its threads have counted.
struct Registry::State {
  // The members from here on are initialised in the order written, so `registry` must stay above
  // the families, which register with it and keep references into it.
  const std::uint64_t id = nextRegistryId.fetch_add(1);
  pm::Registry registry;
  pm::Family<pm::Counter>& callbacks =
      pm::BuildCounter()
          .Name("wechat_callbacks_total")
          .Help("Messages and events received from the platform, by kind and outcome")
          .Register(registry);
  // Adding with empty labels creates the single series at once, so it is exposed with zero
  // observations before the first reply.
  pm::Histogram& replyDuration = pm::BuildHistogram()
                                     .Name("wechat_reply_duration_seconds")
                                     .Help("Time from a callback's arrival to its answer")
                                     .Register(registry)
                                     .Add({}, kReplyBounds);
  pm::Family<pm::Counter>& platformRequests =
      pm::BuildCounter()
          .Name("wechat_platform_requests_total")
          .Help("Outbound requests, by service, endpoint path and the reply's errcode")
          .Register(registry);
  pm::Family<pm::Histogram>& platformDuration =
      pm::BuildHistogram()
          .Name("wechat_platform_request_duration_seconds")
          .Help("Duration of outbound requests, by service")
          .Register(registry);
  pm::Family<pm::Counter>& tokenFetches = pm::BuildCounter()
                                              .Name("wechat_token_fetches_total")
                                              .Help("Access-token renewals, by outcome")
                                              .Register(registry);
  pm::Gauge& tokenExpiry = pm::BuildGauge()
                               .Name("wechat_token_expiry_timestamp_seconds")
                               .Help("Unix time at which the held access token expires")
                               .Register(registry)
                               .Add({});
  pm::Family<pm::Counter>& kfSends = pm::BuildCounter()
                                         .Name("wechat_kf_sends_total")
                                         .Help("Customer-service messages sent, by outcome")
                                         .Register(registry);
  pm::Family<pm::Counter>& replyRules = pm::BuildCounter()
                                            .Name("wechat_reply_rules_total")
                                            .Help("Messages answered by a reply rule, by rule")
                                            .Register(registry);
  pm::Counter& repliesLost =
      pm::BuildCounter()
          .Name("wechat_replies_lost_total")
          .Help("Replies that reached no attempt of their message and had no fallback")
          .Register(registry)
          .Add({});
  pm::Family<pm::Counter>& crmDownloads = pm::BuildCounter()
                                              .Name("wechat_crm_downloads_total")
                                              .Help("CRM attachment requests, by outcome")
                                              .Register(registry);
  pm::Family<pm::Counter>& httpResponses =
      pm::BuildCounter()
          .Name("wechat_http_responses_total")
          .Help("Answers of the listeners, by route pattern and status code")
          .Register(registry);
  pm::Gauge& sessionsLive = pm::BuildGauge()
                                .Name("wechat_sessions_live")
                                .Help("Users with a live session")
                                .Register(registry)
                                .Add({});
  pm::Family<pm::Gauge>& queueDepth = pm::BuildGauge()
                                          .Name("wechat_queue_depth")
                                          .Help("Items waiting in each queue")
                                          .Register(registry);
  pm::Family<pm::Gauge>& buildInfo = pm::BuildGauge()
                                         .Name("wechat_build_info")
                                         .Help("The server's version and revision (always 1)")
                                         .Register(registry);
  pm::Family<pm::Gauge>& queueFill =
      pm::BuildGauge()
          .Name("wechat_queue_fill_ratio")
          .Help("Depth of each queue's fullest part over its bound (0 to 1)")
          .Register(registry);
  // The duration histogram of each service, made at the start.
  std::array<pm::Histogram*, kServices.size()> serviceDurations{};

  std::mutex sourcesMutex;  // guards the sources below (set at start-up, read per scrape)
  std::function<double()> sessionsSource;
  std::vector<std::pair<pm::Gauge*, std::function<double()>>> queueSources;
  std::function<bool()> redisSource;
  std::function<double()> owedWritesSource;
  // Unix seconds of the last successful renewal; 0 until there has been one. It is kept outside
  // the Prometheus metrics so that the program can read it back without a scrape.
  std::atomic<double> lastTokenSuccess{0};

  std::mutex threadsMutex;  // guards `threads`
  std::vector<std::shared_ptr<ThreadCounts>> threads;

  // Creates the series whose label values are known in advance, so they are exposed at zero.
  // Adding the same labels later returns the existing metric, so counter() ends up with these same
  // series.
  State() {
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      serviceDurations[i] =
          &platformDuration.Add({{"service", std::string(kServices[i])}}, kPlatformBounds);
    }
    for (const char* outcome : {"ok", "failed"}) tokenFetches.Add({{"outcome", outcome}});
    for (const char* outcome : {"sent", "refused", "failed", "no_token"}) {
      kfSends.Add({{"outcome", outcome}});
    }
    for (const char* outcome : {"cache_hit", "fetched", "failed"}) {
      crmDownloads.Add({{"outcome", outcome}});
    }
  }

  // Tallies can outlive the registry through the threads' slots, and their metric pointers are
  // then dangling. That does no harm, because only foldThreads() follows them; the flag lets each
  // thread discard its slot later.
  ~State() {
    std::lock_guard lock(threadsMutex);
    for (auto& counts : threads) counts->registryGone.store(true);
  }

  // The calling thread's counts for this registry, made on its first count.
  ThreadCounts& mine() {
    // A plain scan is enough, as a thread has one slot per registry it has counted into. The
    // common case returns here without touching threadsMutex.
    auto& slots = threadSlots.slots;
    for (auto& slot : slots) {
      if (slot.registry == id) return *slot.counts;
    }
    // Registries gone meanwhile (tests make many) leave their slots behind: drop them.
    std::erase_if(slots, [](const ThreadSlots::Slot& s) { return s.counts->registryGone.load(); });
    // The tally is entered in both lists: in `threads` so that a scrape finds it, and in the
    // thread's own slots so that the next call does.
    auto counts = std::make_shared<ThreadCounts>();
    {
      std::lock_guard lock(threadsMutex);
      threads.push_back(counts);
    }
    slots.push_back({id, counts});
    return *counts;
  }

  // Counts one event in the caller's tally. The mutex is the thread's own, so the caller waits
  // only while a scrape is folding this very tally.
  void add(pm::Counter& counter) {
    ThreadCounts& counts = mine();
    std::lock_guard lock(counts.mutex);
    counts.counters[&counter] += 1;
  }

  // With kReplyBounds, 0.05 equals the fourth bound and goes to index 3, since a bound belongs to
  // its bucket; 20 lies above them all and goes to index 12, the last. `bounds` must be the
  // boundaries the histogram was built with, or the counts land in the wrong buckets.
  void observe(pm::Histogram& histogram, const std::vector<double>& bounds, double value) {
    // The bucket Prometheus counts the value in: the first bound not below it, else +Inf.
    auto index = static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), value) -
                                          bounds.begin());
    ThreadCounts& counts = mine();
    std::lock_guard lock(counts.mutex);
    auto& seen = counts.histograms[&histogram];
    // A fold empties the map, so the first value after each scrape finds a fresh entry, which
    // needs one place per bound and one for +Inf.
    if (seen.buckets.empty()) seen.buckets.assign(bounds.size() + 1, 0);
    seen.buckets[index] += 1;
    seen.sum += value;
  }

  // The counter of `family` with these labels (one to three name and value pairs).
  pm::Counter& counter(pm::Family<pm::Counter>& family,
                       std::initializer_list<std::pair<const char*, std::string_view>> labels) {
    // Read and written without a lock, because this map belongs to the calling thread and the fold
    // leaves it alone.
    auto& byLabels = mine().labelled[&family];
    // Only the values make up the key, so callers must pass one family's labels in the same order
    // each time. Kind "text" with outcome "reply" gives "text\x1freply\x1f"; the separator keeps
    // "ab", "c" apart from "a", "bc".
    std::string key;
    for (const auto& [name, value] : labels) {
      key += value;
      key += '\x1f';
    }
    auto found = byLabels.find(key);
    if (found != byLabels.end()) return *found->second;
    pm::Labels all;
    for (const auto& [name, value] : labels) all.emplace(name, std::string(value));
    // Another thread may have made this series already; Add() then returns that one, so both
    // threads' tallies fold into the same counter.
    pm::Counter& made = family.Add(all);
    byLabels.emplace(std::move(key), &made);
    return made;
  }

  // A service listed in kServices is found without any lock. Another name goes through Add() on
  // each call, which finds or makes its series by label.
  pm::Histogram& serviceDuration(std::string_view service) {
    auto known = std::find(kServices.begin(), kServices.end(), service);
    if (known != kServices.end()) return *serviceDurations[known - kServices.begin()];
    return platformDuration.Add({{"service", std::string(service)}}, kPlatformBounds);
  }

  // Folds every thread's counts into the families; drops those of threads that have ended.
  void foldThreads() {
    // Locks are taken in the order threadsMutex, then a tally's mutex. mine() releases
    // threadsMutex before the tally is locked, so the two orders cannot cross.
    std::lock_guard lock(threadsMutex);
    // The predicate does the folding as well as the choosing: it runs once per tally, and the
    // tally is folded before its flag decides whether it goes.
    std::erase_if(threads, [](const std::shared_ptr<ThreadCounts>& counts) {
      std::lock_guard own(counts->mutex);
      counts->foldLocked();
      return counts->threadEnded;
    });
  }

  // Session and queue sources run while sourcesMutex is held, so they must not call a setter of
  // this registry that takes the same mutex. A queue source is called without a test and must not
  // be empty.
  void readSources() {
    std::lock_guard lock(sourcesMutex);
    if (sessionsSource) sessionsLive.Set(sessionsSource());
    for (auto& [gauge, source] : queueSources) gauge->Set(source());
  }

  // wechat_redis_up and wechat_redis_owed_writes, those whose source is set.
  std::vector<pm::MetricFamily> redisFamily() {
    // The callbacks are copied under the lock and run after it is released, so a slow one does not
    // hold up the setters.
    std::function<bool()> up;
    std::function<double()> owed;
    {
      std::lock_guard lock(sourcesMutex);
      up = redisSource;
      owed = owedWritesSource;
    }
    // These families are built by hand instead of being registered, so they are left out entirely
    // while no source is set; a registered gauge would report 0, which reads as Redis being down.
    std::vector<pm::MetricFamily> out;
    if (up) {
      out.push_back({"wechat_redis_up",
                     "Whether the shared Redis answered its last command (1) or not (0)",
                     pm::MetricType::Gauge,
                     {gaugeValue(up() ? 1 : 0)}});
    }
    if (owed) {
      out.push_back({"wechat_redis_owed_writes",
                     "Records and removals Redis has not taken yet, kept to be sent again",
                     pm::MetricType::Gauge,
                     {gaugeValue(owed())}});
    }
    return out;
  }
};

Registry::Registry() : state_(std::make_unique<State>()) {}

// Uninstalls this registry only if it is still the installed one; a registry installed after it
// stays in place. The strong form is needed since there is a single attempt and the weak one may
// fail without cause. Threads must have stopped counting by then, because installed() hands out a
// bare pointer.
Registry::~Registry() {
  Registry* self = this;
  installedRegistry.compare_exchange_strong(self, nullptr);
}

void Registry::countCallback(std::string_view kind, std::string_view outcome) {
  state_->add(state_->counter(state_->callbacks, {{"kind", kind}, {"outcome", outcome}}));
}

// Creates series and counts nothing. Two distinct kinds give 2 x 3 series plus the two under
// "unknown", eight in all, each at zero.
void Registry::declareCallbackKinds(std::span<const std::string_view> kinds) {
  auto& family = state_->callbacks;
  for (std::string_view kind : kinds) {
    for (const char* outcome : {"reply", "empty", "retry"}) {
      family.Add({{"kind", std::string(kind)}, {"outcome", outcome}});
    }
  }
  for (const char* outcome : {"bad_signature", "undecodable"}) {
    family.Add({{"kind", "unknown"}, {"outcome", outcome}});
  }
}

void Registry::observeReplyDuration(double seconds) {
  state_->observe(state_->replyDuration, kReplyBounds, seconds);
}

// One request updates two metrics. The counter is split by endpoint and errcode, the histogram by
// service alone, which keeps its many bucket series from multiplying with each endpoint.
void Registry::countPlatformRequest(std::string_view service, std::string_view endpoint,
                                    std::string_view errcode, double seconds) {
  state_->add(
      state_->counter(state_->platformRequests,
                      {{"service", service}, {"endpoint", endpoint}, {"errcode", errcode}}));
  state_->observe(state_->serviceDuration(service), kPlatformBounds, seconds);
}

// A failed renewal is only counted: the expiry and the time of the last success keep their values,
// as the token held before may still be valid. The expiry is set directly on the gauge, since a
// latest value cannot be summed over threads.
void Registry::countTokenFetch(bool ok, double expiryUnixSeconds) {
  state_->add(state_->counter(state_->tokenFetches, {{"outcome", ok ? "ok" : "failed"}}));
  if (!ok) return;
  state_->tokenExpiry.Set(expiryUnixSeconds);
  state_->lastTokenSuccess.store(static_cast<double>(std::time(nullptr)));
}

double Registry::lastTokenSuccess() const { return state_->lastTokenSuccess.load(); }

void Registry::countKfSend(std::string_view outcome) {
  state_->add(state_->counter(state_->kfSends, {{"outcome", outcome}}));
}

void Registry::countReplyRule(std::string_view rule) {
  state_->add(state_->counter(state_->replyRules, {{"rule", rule}}));
}

void Registry::countReplyLost() { state_->add(state_->repliesLost); }

// Adds a zero series per rule, so that a rule which has not matched yet is visible too. A name
// given twice yields one series.
void Registry::declareReplyRules(std::span<const std::string> rules) {
  for (const std::string& rule : rules) state_->replyRules.Add({{"rule", rule}});
}

void Registry::countCrmDownload(std::string_view outcome) {
  state_->add(state_->counter(state_->crmDownloads, {{"outcome", outcome}}));
}

void Registry::countHttpResponse(std::string_view route, unsigned code) {
  // Writes the last three decimal digits without allocating: 404 gives '4', '0', '4'. Shorter
  // codes are padded, 0 becoming "000". The buffer may live on the stack because counter() copies
  // the text into its key and labels.
  char text[4] = {static_cast<char>('0' + code / 100 % 10), static_cast<char>('0' + code / 10 % 10),
                  static_cast<char>('0' + code % 10), 0};
  state_->add(state_->counter(state_->httpResponses,
                              {{"route", route}, {"code", std::string_view(text, 3)}}));
}

// Replaces the earlier source. With an empty function the gauge is no longer updated and keeps its
// last value.
void Registry::setSessionsLiveSource(std::function<double()> source) {
  std::lock_guard lock(state_->sourcesMutex);
  state_->sessionsSource = std::move(source);
}

// Appends rather than replaces. If a queue is named twice both sources run on each scrape, and the
// later one sets the value that is shown.
void Registry::setQueueDepthSource(std::string queue, std::function<double()> source) {
  std::lock_guard lock(state_->sourcesMutex);
  state_->queueSources.emplace_back(&state_->queueDepth.Add({{"queue", std::move(queue)}}),
                                    std::move(source));
}

// Shares the list with the depth sources, as readSources() treats both alike: run the callback,
// set the gauge.
void Registry::setQueueFillSource(std::string queue, std::function<double()> source) {
  std::lock_guard lock(state_->sourcesMutex);
  state_->queueSources.emplace_back(&state_->queueFill.Add({{"queue", std::move(queue)}}),
                                    std::move(source));
}

void Registry::setRedisUpSource(std::function<bool()> source) {
  std::lock_guard lock(state_->sourcesMutex);
  state_->redisSource = std::move(source);
}

void Registry::setRedisOwedWritesSource(std::function<double()> source) {
  std::lock_guard lock(state_->sourcesMutex);
  state_->owedWritesSource = std::move(source);
}

// The information is in the labels and the value is a constant. Calling it again with other labels
// adds a second series beside the first.
void Registry::setBuildInfo(std::string_view version, std::string_view revision) {
  state_->buildInfo.Add({{"version", std::string(version)}, {"revision", std::string(revision)}})
      .Set(1);
}

// The order matters: tallies and sources must be brought into the metrics before Collect() copies
// them, or the text would lag one scrape behind.
std::string Registry::exposition() {
  state_->foldThreads();
  state_->readSources();
  std::vector<pm::MetricFamily> families = state_->registry.Collect();
  for (auto& f : state_->redisFamily()) families.push_back(std::move(f));
  // Without a sample the process families are left out of the answer and the rest is still served.
  if (auto sample = readProcessSample()) {
    for (auto& f : processFamilies(*sample)) families.push_back(std::move(f));
  }
  return pm::TextSerializer().Serialize(families);
}

// Null switches recording off. The caller keeps ownership, and the store pairs with the acquire
// load in installed(), so a thread that sees the pointer also sees the registry fully built.
void install(Registry* registry) { installedRegistry.store(registry); }

Registry* installed() { return installedRegistry.load(std::memory_order_acquire); }

// The pointer is loaded once and then used, so the test and the call concern the same registry
// even if another is installed in between. The wrappers below work the same way.
void countCallback(std::string_view kind, std::string_view outcome) {
  if (Registry* r = installed()) r->countCallback(kind, outcome);
}

void observeReplyDuration(double seconds) {
  if (Registry* r = installed()) r->observeReplyDuration(seconds);
}

void countPlatformRequest(std::string_view service, std::string_view endpoint,
                          std::string_view errcode, double seconds) {
  if (Registry* r = installed()) r->countPlatformRequest(service, endpoint, errcode, seconds);
}

void countTokenFetch(bool ok, double expiryUnixSeconds) {
  if (Registry* r = installed()) r->countTokenFetch(ok, expiryUnixSeconds);
}

// Returns 0 both when no registry is installed and when no renewal has succeeded yet; the caller
// cannot tell the two apart.
double lastTokenSuccess() {
  Registry* r = installed();
  return r ? r->lastTokenSuccess() : 0;
}

void countKfSend(std::string_view outcome) {
  if (Registry* r = installed()) r->countKfSend(outcome);
}

void countReplyRule(std::string_view rule) {
  if (Registry* r = installed()) r->countReplyRule(rule);
}

void countReplyLost() {
  if (Registry* r = installed()) r->countReplyLost();
}

void countCrmDownload(std::string_view outcome) {
  if (Registry* r = installed()) r->countCrmDownload(outcome);
}

void countHttpResponse(std::string_view route, unsigned code) {
  if (Registry* r = installed()) r->countHttpResponse(route, code);
}

}  // namespace metrics
