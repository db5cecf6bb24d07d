#pragma once
// The process's operational metrics, exposed in the Prometheus text format on the admin
// listener. One registry for the process (prometheus-cpp core); the calls below are cheap
// enough for the request path: each thread keeps what it counts apart (a counter is looked up
// once per label set and thread) and a scrape folds every thread's counts into the registry, so
// counting takes no lock that another core holds.
//
// Label values are fixed vocabularies chosen by the callers (message kinds, outcomes, route
// patterns, API paths, status codes): never an OpenID, a token or a secret.
#include <functional>
#include <string>
#include <string_view>

namespace metrics {

// wechat_callbacks_total{kind,outcome}: one message or event from the platform and how it was
// answered ("reply", "empty", "bad_signature", "undecodable", "retry").
void countCallback(std::string_view kind, std::string_view outcome);
// wechat_reply_duration_seconds: from the callback's arrival to its answer.
void observeReplyDuration(double seconds);
// wechat_platform_requests_total{endpoint,errcode} and wechat_platform_request_duration_seconds:
// one outbound request. `endpoint` is the URL's path; errcode is the reply's "errcode", or
// "none" when it has none, or "transport" when no reply arrived.
void countPlatformRequest(std::string_view endpoint, std::string_view errcode, double seconds);
// wechat_token_fetches_total{outcome} ("ok", "failed") and, after a success,
// wechat_token_expiry_timestamp_seconds.
void countTokenFetch(bool ok, double expiryUnixSeconds = 0);
// The Unix time of the last successful token renewal; 0 when none yet.
double lastTokenSuccess();
// wechat_kf_sends_total{outcome}.
void countKfSend(std::string_view outcome);
// wechat_reply_rules_total{rule}: a message answered by the account owner's reply rule (the
// names come from the owner's file, so the set is bounded).
void countReplyRule(std::string_view rule);
// wechat_replies_lost_total: a reply that reached no attempt of its message, with no fallback.
void countReplyLost();
// wechat_crm_downloads_total{outcome} ("cache_hit", "fetched", "failed").
void countCrmDownload(std::string_view outcome);
// wechat_http_responses_total{route,code}: one answer of the public listener, by route pattern.
void countHttpResponse(std::string_view route, unsigned code);

// Gauges computed when scraped: wechat_sessions_live and wechat_queue_depth{queue}.
// Register the source once at start-up, before the listeners open.
void setSessionsLiveSource(std::function<double()> source);
void setQueueDepthSource(std::string queue, std::function<double()> source);

// wechat_build_info{version,revision} = 1: what runs, for dashboards and alerts. Once, at
// start-up.
void setBuildInfo(std::string_view version, std::string_view revision);

// The whole registry in the Prometheus text exposition format (version 0.0.4).
std::string exposition();

}  // namespace metrics
