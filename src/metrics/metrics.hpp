#pragma once
// The server's operational metrics, exposed in the Prometheus text format on the admin listener.
//
// A Registry holds one set of metrics (prometheus-cpp core). main makes the process's registry
// and installs it; the free functions at the end count into the installed one, so call sites
// need no handle, and a test makes a fresh Registry of its own (or installs one). Counting is
// cheap enough for the request path: each thread keeps what it counts apart (a counter is looked
// up once per label set, thread and registry) and a scrape folds every thread's counts into the
// registry, so counting takes no lock that another core holds. All members are safe from any
// thread.
//
// Every label value known in advance is exported at 0 from the start, so that increase() and
// rate() see the first event. Label values are fixed vocabularies chosen by the callers (message
// kinds, outcomes, route patterns, API paths, status codes): never an OpenID, a token or a secret.
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace metrics {

// The outside services an outbound request goes to (the `service` label).
inline constexpr std::array<std::string_view, 3> kServices = {"platform", "map", "crm"};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // wechat_callbacks_total{kind,outcome}: one message or event from the platform and how it was
  // answered ("reply", "empty", "bad_signature", "undecodable", "retry").
  void countCallback(std::string_view kind, std::string_view outcome);
  // Exports at 0 the series every kind can reach: "reply", "empty" and "retry" for each of
  // `kinds`, and "bad_signature" and "undecodable" for kind "unknown".
  void declareCallbackKinds(std::span<const std::string_view> kinds);
  // wechat_reply_duration_seconds: from the callback's arrival to its answer.
  void observeReplyDuration(double seconds);
  // wechat_platform_requests_total{service,endpoint,errcode} and
  // wechat_platform_request_duration_seconds{service}: one outbound request. `service` is one of
  // kServices; `endpoint` the URL's path; errcode the reply's "errcode", or "none" when it has
  // none, or "transport" when no reply arrived.
  void countPlatformRequest(std::string_view service, std::string_view endpoint,
                            std::string_view errcode, double seconds);
  // wechat_token_fetches_total{outcome} ("ok", "failed") and, after a success,
  // wechat_token_expiry_timestamp_seconds.
  void countTokenFetch(bool ok, double expiryUnixSeconds = 0);
  // The Unix time of the last successful token renewal; 0 when none yet.
  double lastTokenSuccess() const;
  // wechat_kf_sends_total{outcome} ("sent", "refused", "failed", "no_token").
  void countKfSend(std::string_view outcome);
  // wechat_reply_rules_total{rule}: a message answered by the account owner's reply rule (the
  // names come from the owner's file, so the set is bounded).
  void countReplyRule(std::string_view rule);
  // wechat_replies_lost_total: a reply that reached no attempt of its message, with no fallback.
  void countReplyLost();
  // Exports wechat_reply_rules_total at 0 for each of `rules`.
  void declareReplyRules(std::span<const std::string> rules);
  // wechat_crm_downloads_total{outcome} ("cache_hit", "fetched", "failed").
  void countCrmDownload(std::string_view outcome);
  // wechat_http_responses_total{route,code}: one answer of a listener, by route pattern.
  void countHttpResponse(std::string_view route, unsigned code);

  // Gauges computed when scraped: wechat_sessions_live, wechat_queue_depth{queue} (items
  // waiting), wechat_queue_fill_ratio{queue} (the fullest part's depth over its bound, 0 to 1)
  // wechat_redis_up (1 reachable, 0 not) and wechat_redis_owed_writes (records Redis did not
  // take yet), each absent until its source is set. Set the sources once at start-up, before
  // the listeners open; each runs on the scraping thread.
  void setSessionsLiveSource(std::function<double()> source);
  void setQueueDepthSource(std::string queue, std::function<double()> source);
  void setQueueFillSource(std::string queue, std::function<double()> source);
  void setRedisUpSource(std::function<bool()> source);
  void setRedisOwedWritesSource(std::function<double()> source);

  // wechat_build_info{version,revision} = 1: what runs, for dashboards and alerts. Once, at
  // start-up.
  void setBuildInfo(std::string_view version, std::string_view revision);

  // The whole registry in the Prometheus text exposition format (version 0.0.4), with the
  // process's own metrics (CPU, memory, descriptors, start time) read at this moment.
  std::string exposition();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The registry the functions below count into; nullptr (the start) drops every count. main
// installs the process's registry before anything counts and keeps it for the process's life.
void install(Registry* registry);
Registry* installed();

// The installed registry's members of the same names.
void countCallback(std::string_view kind, std::string_view outcome);
void observeReplyDuration(double seconds);
void countPlatformRequest(std::string_view service, std::string_view endpoint,
                          std::string_view errcode, double seconds);
void countTokenFetch(bool ok, double expiryUnixSeconds = 0);
double lastTokenSuccess();  // 0 without a registry
void countKfSend(std::string_view outcome);
void countReplyRule(std::string_view rule);
void countReplyLost();
void countCrmDownload(std::string_view outcome);
void countHttpResponse(std::string_view route, unsigned code);

}  // namespace metrics
