// The admin listener end to end: the metrics after messages of each outcome and at the start,
// the readiness rules against the mock platform, the separation of the admin and the public
// routes, and the shipped alert rules and dashboard against what the server exports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "deployment.hpp"

namespace {

using testsupport::Deployment;
using testsupport::DeploymentOptions;

// A test that needs further options changes the returned copy before it builds the Deployment from
// it.
DeploymentOptions withAdmin() {
  DeploymentOptions o;
  o.adminListener = true;
  return o;
}

// Every sample of the exposition text: series ("name{labels}" as printed) to value.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  // Group 1 is the series with its labels, group 3 the value; group 2, the labels alone, is not
  // used. A line with anything after the value, such as a timestamp, does not match and is left
  // out.
  static const std::regex line(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A last line without a newline still counts: end becomes the text's size, and pos then moves
    // past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string l = text.substr(pos, end - pos);
    std::smatch m;
    // Comment lines (# HELP, # TYPE) are passed over. The line wechat_sessions_live 0 gives the
    // key wechat_sessions_live and the value 0. A series printed twice keeps its last value, and
    // std::stod throws on a value that is no number, which fails the test.
    if (!l.empty() && l[0] != '#' && std::regex_match(l, m, line)) out[m[1]] = std::stod(m[3]);
    pos = end + 1;
  }
  return out;
}

// A series that is not there reads as 0, so a difference of two scrapes also works for one that
// first appears in the second. The price is that an expected 0 does not prove the series exists;
// where that matters a test asks count() first.
double value(const std::map<std::string, double>& s, const std::string& series) {
  auto it = s.find(series);
  return it == s.end() ? 0 : it->second;
}

// Runs promtool's format check on the text; true when it accepts it.
bool promtoolAccepts(const Deployment& d, const std::string& text, std::string& output) {
  std::string in = d.dir.file("metrics.txt");
  std::string out = d.dir.file("promtool.out");
  testsupport::writeFile(in, text);
  // The shell sends both output streams to the file, so the caller can print promtool's complaint.
  // The status is 0 only when promtool ran and accepted the text; a promtool that is not installed
  // counts as a refusal too.
  int rc = std::system(("promtool check metrics < " + in + " > " + out + " 2>&1").c_str());
  output = testsupport::readFile(out);
  return rc == 0;
}

// The value goes in unescaped, so it must not contain the sequence that closes a CDATA section.
std::string cdata(const std::string& name, const std::string& value) {
  return "<" + name + "><![CDATA[" + value + "]]></" + name + ">";
}

// Sends seven callbacks between two scrapes: three texts, one event, two bodies that cannot be
// decrypted and one with a wrong signature. The expected numbers below are sums of these, so a
// callback added here changes several of them.
TEST(AdminListener, MetricsCountEveryOutcomeExactlyAndParse) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  // The baseline: the server's own start already moves some counters, so the exact checks compare
  // against this scrape and not against zero.
  auto before = samples(testsupport::httpGet(d.adminURL("/metrics")).body);

  const std::string user = "oUSER_metrics_0001";
  for (int i = 0; i < 3; ++i) {
    // Each text has a MsgId of its own, 1000 to 1002. With a repeated one the server would take
    // the message for a platform retry and answer it with the earlier reply.
    auto r = d.postMessage(user, "text",
                           cdata("Content", "hello " + std::to_string(i)) + "<MsgId>" +
                               std::to_string(1000 + i) + "</MsgId>");
    ASSERT_EQ(r.status, 200);
    ASSERT_FALSE(r.body.empty());
  }
  // An agent-session event: answered with the empty body, told by customer service.
  auto kf = d.postMessage(user, "event",
                          cdata("Event", "kf_create_session") + cdata("KfAccount", "agent@test"));
  ASSERT_EQ(kf.status, 200);
  EXPECT_EQ(kf.body, "");
  // Two bodies that do not decrypt, with a valid URL signature.
  std::string target = testsupport::callbackTarget(d.account, "x", user);
  // The target's signature covers the placeholder "x", so both requests pass the signature check
  // and fail only at decoding. The server answers these with 200 as well, unlike the wrong
  // signature below.
  for (int i = 0; i < 2; ++i) {
    auto r = testsupport::httpPost(d.serverURL(target), "<xml>nothing</xml>",
                                   {"Content-Type: text/xml"});
    ASSERT_EQ(r.status, 200);
  }
  // One with a wrong URL signature.
  auto bad = testsupport::httpPost(d.serverURL("/api?signature=0&timestamp=1&nonce=2"), "<xml/>",
                                   {"Content-Type: text/xml"});
  ASSERT_EQ(bad.status, 401);

  // The raw text is kept beside the parsed samples: promtool checks the format, and the searches
  // at the end look through label values and comments alike.
  std::string text = testsupport::httpGet(d.adminURL("/metrics")).body;
  std::string promtool;
  EXPECT_TRUE(promtoolAccepts(d, text, promtool)) << promtool;
  auto after = samples(text);
  auto moved = [&](const std::string& series) {
    return value(after, series) - value(before, series);
  };
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="text",outcome="reply"})"), 3);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="kf_create_session",outcome="empty"})"), 1);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="unknown",outcome="undecodable"})"), 2);
  EXPECT_EQ(moved(R"(wechat_callbacks_total{kind="unknown",outcome="bad_signature"})"), 1);
  // Six replies are timed: 3 texts, 1 event and 2 undecodable bodies. The callback refused with
  // 401 is not among them, and the same six make up the 200 answers of /api below.
  EXPECT_EQ(moved("wechat_reply_duration_seconds_count"), 6);
  EXPECT_EQ(moved(R"(wechat_http_responses_total{code="200",route="/api"})"), 6);
  EXPECT_EQ(moved(R"(wechat_http_responses_total{code="401",route="/api"})"), 1);
  // The admin listener's answers count too: the scrape before this one.
  EXPECT_GE(value(after, R"(wechat_http_responses_total{code="200",route="/metrics"})"), 1);
  // The one send belongs to the agent-session event; the three texts are answered in the HTTP
  // reply. It shows up twice, under its outcome here and as a platform request with errcode 0
  // below.
  EXPECT_EQ(moved(R"(wechat_kf_sends_total{outcome="sent"})"), 1);
  EXPECT_EQ(
      moved(
          R"(wechat_platform_requests_total{endpoint="/cgi-bin/message/custom/send",errcode="0",service="platform"})"),
      1);
  // Absolute values, not differences: the token may have been fetched before the first scrape, and
  // then the counter does not move between the two.
  EXPECT_GE(value(after, R"(wechat_token_fetches_total{outcome="ok"})"), 1);
  EXPECT_GT(value(after, "wechat_token_expiry_timestamp_seconds"), 0);
  EXPECT_EQ(value(after, "wechat_sessions_live"), 0);  // every message has been answered
  EXPECT_EQ(value(after, R"(wechat_queue_depth{queue="inbound"})"), 0);
  // Label values hold neither the user nor the token.
  EXPECT_EQ(text.find(user), std::string::npos);
  EXPECT_EQ(text.find("MOCKTOKEN"), std::string::npos);
  EXPECT_EQ(d.sanitizerFindings(), "");
}

// The mock refuses tokens before the server starts, so no token from an earlier moment can make it
// ready. The server is therefore started by hand, after the behaviour is set.
TEST(AdminListener, ReadyOnlyOnceThePlatformIssuesTokens) {
  DeploymentOptions o = withAdmin();
  o.startServer = false;
  Deployment d(o);
  d.mockBehaviour(R"({"token":"error"})");
  testsupport::WechatServer server(d.dir, d.settings());
  ASSERT_TRUE(server.up());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));

  auto refused = testsupport::httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(refused.status, 503);
  // The body names each check, so the test can show that the token alone holds readiness back
  // while the listener and the queues are fine.
  auto checks = boost::json::parse(refused.body).at("checks");
  EXPECT_EQ(checks.at("access_token"), false);
  EXPECT_EQ(checks.at("public_listener"), true);
  EXPECT_EQ(checks.at("queues"), true);
  // Liveness does not depend on the platform: /healthz answers 200 while /readyz answers 503.
  EXPECT_EQ(testsupport::httpGet(d.adminURL("/healthz")).status, 200);

  d.mockBehaviour(R"({"token":"ok"})");
  // Asked once, without polling or a restart: the first probe after the platform recovers must
  // already report the token.
  auto ready = testsupport::httpGet(d.adminURL("/readyz"));
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(boost::json::parse(ready.body).at("checks").at("access_token"), true);
  EXPECT_EQ(server.sanitizerFindings(), "");
}

// Both directions are checked: the admin paths give 404 on the public port, and the public paths
// give 404 on the admin port.
TEST(AdminListener, AdminAndPublicRoutesStayApart) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  // With a front page in place the public listener answers "/" with 200, so the admin listener's
  // 404 for the same path comes from its routes and not from a missing file.
  testsupport::writeFile(d.frontEndDir() + "/index.html", "front");
  for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
    EXPECT_EQ(testsupport::httpGet(d.adminURL(path)).status, 200) << path;
    EXPECT_EQ(testsupport::httpGet(d.serverURL(path)).status, 404) << path;
  }
  EXPECT_EQ(testsupport::httpGet(d.serverURL("/")).status, 200);
  for (const char* path : {"/", "/api", "/index.html", "/crmfiles/abc", "/dumprequest"}) {
    EXPECT_EQ(testsupport::httpGet(d.adminURL(path)).status, 404) << path;
  }
}

TEST(AdminListener, APortInUseLeavesTheServerRunningWithoutIt) {
  DeploymentOptions o;
  o.startServer = false;
  Deployment d(o);
  // The options leave the admin listener off; its address is set in the settings by hand, so that
  // it can point at an occupied port.
  auto s = d.settings();
  s.adminListen = "127.0.0.1:" + std::to_string(d.mockPort);  // taken by the mock
  testsupport::WechatServer server(d.dir, s);
  ASSERT_TRUE(server.up());
  // A 401 is the wanted answer here: the request reached the callback's signature check, so the
  // public side works.
  EXPECT_EQ(testsupport::httpGet(server.url("/api?signature=0&timestamp=1&nonce=2")).status, 401);
  int lines = 0;
  // rfind with position 0 matches at the start of the line only, and the comparison adds 0 or 1.
  // The failure must be logged exactly once.
  for (const auto& l : server.logLines()) lines += l.rfind("admin listener ", 0) == 0;
  EXPECT_EQ(lines, 1);
}

// The sum of every sample of `name` whose labels hold `label` (e.g. `service="map"`).
double sumOf(const std::map<std::string, double>& s, const std::string& name,
             const std::string& label) {
  double total = 0;
  for (const auto& [series, v] : s) {
    // The brace after the name keeps a longer metric name with the same beginning out of the sum;
    // it also leaves out series without labels. The label is compared as text, so it has to be
    // given with its quotes.
    if (series.rfind(name + "{", 0) == 0 && series.find(label) != std::string::npos) total += v;
  }
  return total;
}

// Prometheus computes increases between samples. A counter that first appears at 1 shows no
// increase, so an alert would miss the first failure unless the series was already exported at 0.
TEST(AdminListener, EverySeriesAnAlertWaitsForIsThereAtZeroFromTheStart) {
  DeploymentOptions o = withAdmin();
  // Redis configured where nothing listens: its state is exported, and is 0.
  o.extraDeploy =
      R"("Redis":{"Address":"127.0.0.1:)" + std::to_string(testsupport::freePort()) + R"("},)";
  Deployment d(o);
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  std::string text = testsupport::httpGet(d.adminURL("/metrics")).body;
  std::string promtool;
  EXPECT_TRUE(promtoolAccepts(d, text, promtool)) << promtool;
  auto s = samples(text);
  for (const char* series : {
           R"(wechat_callbacks_total{kind="unknown",outcome="bad_signature"})",
           R"(wechat_callbacks_total{kind="unknown",outcome="undecodable"})",
           R"(wechat_callbacks_total{kind="text",outcome="reply"})",
           R"(wechat_callbacks_total{kind="subscribe",outcome="empty"})",
           R"(wechat_callbacks_total{kind="location",outcome="retry"})",
           R"(wechat_token_fetches_total{outcome="failed"})",
           R"(wechat_kf_sends_total{outcome="refused"})",
           R"(wechat_kf_sends_total{outcome="failed"})",
           R"(wechat_kf_sends_total{outcome="no_token"})",
           R"(wechat_crm_downloads_total{outcome="cache_hit"})",
           R"(wechat_crm_downloads_total{outcome="fetched"})",
           R"(wechat_crm_downloads_total{outcome="failed"})",
           R"(wechat_platform_request_duration_seconds_count{service="map"})",
           R"(wechat_platform_request_duration_seconds_count{service="crm"})",
           "wechat_reply_duration_seconds_count",
           "wechat_sessions_live",
           R"(wechat_queue_depth{queue="inbound"})",
           R"(wechat_queue_fill_ratio{queue="inbound"})",
           "wechat_redis_up",
       }) {
    // Presence is checked apart from the value, since value() would read a missing series as 0 and
    // let it pass.
    ASSERT_TRUE(s.count(series)) << series << " missing from\n" << text;
    EXPECT_EQ(s.at(series), 0) << series;
  }
  // The start fetched a token for the agent list: an outbound platform request, timed.
  EXPECT_GE(value(s, R"(wechat_token_fetches_total{outcome="ok"})"), 1);
  EXPECT_GE(value(s, R"(wechat_platform_request_duration_seconds_count{service="platform"})"), 1);
  // Only the names are checked, as the values depend on the machine and the moment.
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_TRUE(s.count(name)) << name;
  }
}

// Without Redis the gauge is left out instead of being exported as 0, which would look like a
// configured Redis that is down.
TEST(AdminListener, RedisStateIsAbsentWithoutRedis) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  std::string text = testsupport::httpGet(d.adminURL("/metrics")).body;
  // Shows that the scrape returned real metrics; an empty body would satisfy the next check by
  // itself.
  EXPECT_NE(text.find("wechat_sessions_live"), std::string::npos);
  EXPECT_EQ(text.find("wechat_redis_up"), std::string::npos);
}

TEST(AdminListener, MapAndCrmDownloadsAreCountedUnderTheirService) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  auto before = samples(testsupport::httpGet(d.adminURL("/metrics")).body);
  // A location message makes the server request a map, and the /crmfiles path below makes it
  // download from the CRM: one outbound request for each service.
  auto r = d.postMessage("oUSER_metrics_map", "location",
                         "<Location_X>23.1</Location_X><Location_Y>113.3</Location_Y>"
                         "<Scale>15</Scale>" +
                             cdata("Label", "here") + "<MsgId>77</MsgId>");
  ASSERT_EQ(r.status, 200);
  ASSERT_FALSE(r.body.empty());
  auto file = testsupport::httpGet(d.serverURL("/crmfiles/5f1e-2d_3c"));
  ASSERT_EQ(file.status, 200);
  auto after = samples(testsupport::httpGet(d.adminURL("/metrics")).body);
  // Sums over the remaining labels, so the test does not depend on which endpoint or errcode the
  // requests were counted under.
  auto moved = [&](const std::string& name, const std::string& label) {
    return sumOf(after, name, label) - sumOf(before, name, label);
  };
  EXPECT_EQ(moved("wechat_platform_requests_total", R"(service="map")"), 1);
  EXPECT_EQ(moved("wechat_platform_request_duration_seconds_count", R"(service="map")"), 1);
  EXPECT_EQ(moved("wechat_platform_requests_total", R"(service="crm")"), 1);
  EXPECT_EQ(moved("wechat_platform_request_duration_seconds_count", R"(service="crm")"), 1);
  // The map's upload and the link's customer-service send went to the platform.
  EXPECT_GE(moved("wechat_platform_requests_total", R"(service="platform")"), 2);
  EXPECT_EQ(moved("wechat_crm_downloads_total", R"(outcome="fetched")"), 1);
}

// Holds 20 idle connections open and waits for the descriptor gauge to rise by at least as many;
// with 30 descriptors before, it must reach 50.
TEST(AdminListener, DescriptorsFollowOpenConnections) {
  Deployment d(withAdmin());
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  auto scrape = [&] { return samples(testsupport::httpGet(d.adminURL("/metrics")).body); };
  auto before = scrape();
  double fds = value(before, "process_open_fds");
  ASSERT_GT(fds, 0);
  EXPECT_GE(value(before, "process_max_fds"), fds);
  EXPECT_GT(value(before, "process_resident_memory_bytes"), 0);
  constexpr int kConnections = 20;
  std::vector<int> open;
  for (int i = 0; i < kConnections; ++i) {
    int fd = testsupport::connectLoopback(d.serverPort);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  // The server accepts them on its loops: poll until its descriptors show them.
  std::map<std::string, double> after;
  // Each try stores its scrape in after, so the message and the checks below use the last one
  // taken. A timeout does not end the test, and the connections are still closed.
  EXPECT_TRUE(testsupport::waitUntil([&] {
    after = scrape();
    return value(after, "process_open_fds") >= fds + kConnections;
  })) << value(after, "process_open_fds")
      << " descriptors, " << fds << " before";
  for (int fd : open) ::close(fd);
  // CPU time can only grow and the start time must stay the same, which also shows that both
  // scrapes came from one process.
  EXPECT_GE(value(after, "process_cpu_seconds_total"), value(before, "process_cpu_seconds_total"));
  EXPECT_EQ(value(after, "process_start_time_seconds"),
            value(before, "process_start_time_seconds"));
}

// The names of metrics in a PromQL text or a file holding such texts: words that begin with
// "wechat_" or "process_" (quoted strings included, so label values must not look like names).
std::set<std::string> metricNames(const std::string& text) {
  std::set<std::string> out;
  static const std::regex name(R"(\b((wechat|process)_[a-z0-9_]+))");
  // The underscore counts as a word character, so a name such as my_process_x gives no match in
  // its middle. The set keeps a name used many times once.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// A file that cannot be opened gives an empty string, so callers check for that before they use
// the text.
std::string sourceFile(const std::string& relative) {
  std::ifstream in(std::string(WXS_SOURCE_DIR) + "/" + relative);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Every panel's (and variable's) query of the dashboard, nested rows included.
void collectQueries(const boost::json::value& v, std::vector<std::string>& out) {
  if (v.is_object()) {
    const auto& o = v.as_object();
    // A string under the key "expr" is taken wherever it stands. The walk then goes on through the
    // object's members, which is how panels inside rows are reached.
    if (auto* e = o.if_contains("expr"); e && e->is_string()) out.emplace_back(e->as_string());
    for (const auto& [key, member] : o) collectQueries(member, out);
  } else if (v.is_array()) {
    for (const auto& member : v.as_array()) collectQueries(member, out);
  }
}

// Compares the names used in the shipped files with a live scrape, then lets promtool parse the
// dashboard's queries. Renaming a metric in the server without changing both files fails here.
TEST(OperatorFiles, RulesAndDashboardNameOnlyExportedMetricsAndParse) {
  DeploymentOptions o = withAdmin();
  // Redis is configured, though nothing listens there, so that wechat_redis_up is exported;
  // otherwise a rule or panel naming it would count as unknown.
  o.extraDeploy =
      R"("Redis":{"Address":"127.0.0.1:)" + std::to_string(testsupport::freePort()) + R"("},)";
  Deployment d(o);
  ASSERT_TRUE(testsupport::waitForPort(d.adminPort));
  // The second scrape: wechat_http_responses_total (routes and codes are not known in advance)
  // appears with the first answer, which the first scrape is.
  ASSERT_EQ(testsupport::httpGet(d.adminURL("/metrics")).status, 200);
  std::string text = testsupport::httpGet(d.adminURL("/metrics")).body;
  std::set<std::string> exported;
  // Cuts the labels off; a series without a brace is kept whole. Histogram series keep their
  // suffixes, such as _count, which is how queries name them.
  for (const auto& [series, v] : samples(text)) exported.insert(series.substr(0, series.find('{')));

  std::string rules = sourceFile("deploy/prometheus/wechat-server.rules.yml");
  ASSERT_FALSE(rules.empty());
  std::string dashboardText = sourceFile("deploy/grafana/wechat-server.json");
  ASSERT_FALSE(dashboardText.empty());
  auto dashboard = boost::json::parse(dashboardText);
  std::vector<std::string> queries;
  collectQueries(dashboard, queries);
  // Guards against an empty pass: if the dashboard's layout changed and no queries were found, the
  // promtool check below would have nothing to reject.
  ASSERT_GE(queries.size(), 10u);

  // The dashboard is searched as raw text, so a metric name in a title or description must be an
  // exported one as well.
  for (const auto& [file, names] : {std::pair{"rules", metricNames(rules)},
                                    std::pair{"dashboard", metricNames(dashboardText)}}) {
    EXPECT_FALSE(names.empty()) << file;
    for (const auto& n : names) EXPECT_TRUE(exported.count(n)) << file << " names " << n;
  }

  // Each query as a recording rule, with Grafana's interval variables given values, for
  // promtool's PromQL parser.
  std::string asRules = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // The interval variables go first, because the next replacement turns the remaining variables
    // into x, which is no valid range. For example rate(m{job="$job"}[$__rate_interval]) becomes
    // rate(m{job="x"}[5m]).
    std::string q =
        std::regex_replace(queries[i], std::regex(R"(\$__rate_interval|\$__interval)"), "5m");
    q = std::regex_replace(q, std::regex(R"(\$\{?[A-Za-z_]+\}?)"), "x");
    // Written as a JSON string, which YAML reads as a quoted scalar, so the quotes, braces and
    // colons of a query cannot break the rules file. The index in the record name tells which
    // query promtool complains about.
    boost::json::string quoted(q);
    asRules += "      - record: dashboard:query" + std::to_string(i) +
               "\n        expr: " + boost::json::serialize(boost::json::value(quoted)) + "\n";
  }
  std::string file = d.dir.file("dashboard.rules.yml");
  testsupport::writeFile(file, asRules);
  std::string out = d.dir.file("promtool-dashboard.out");
  int rc = std::system(("promtool check rules " + file + " > " + out + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << testsupport::readFile(out) << asRules;
}

}  // namespace
