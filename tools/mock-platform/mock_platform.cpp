/*
 * Answers requests in place of a messaging platform, a CRM and a few file endpoints, keeping its
 * state in memory. handle sends control paths to control; any other request is recorded and then
 * gets a forced close, a fixed reply or the built-in answer from platform, plus any delay. A test
 * sets the behaviour through the control paths, runs its client, then reads back the recorded
 * requests and tokens. Connection threads share this state under mutex_: some methods lock it
 * themselves, while applyBehaviour and newTokenLocked rely on the caller holding it.
 */
#include "mock_platform.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <ctime>

#include "base/base64.hpp"

namespace mockplatform {
namespace {

constexpr const char* kPng1x1 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Decodes form-style query text, so a plus sign becomes a space: "a%2Bb+c" gives "a+b c". A
// malformed or cut-off escape such as "%4G" or a final "%4" is copied as it stands, so no input is
// refused.
std::string percentDecode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66) and yields 15.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// First value of each query key (decoded).
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq));
    // The split is at the first equals sign, so "a=b=c" gives a the value "b=c". A key with no
    // equals sign gets an empty value.
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
    // emplace leaves an existing key alone, which is what keeps the first value: "a=1&a=2" gives
    // 1.
    out.emplace(std::move(key), std::move(value));
    // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and the
    // last pair would be parsed forever.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD; `valid` tells
// whether anything was replaced.
std::string toValidUtf8(std::string_view s, bool& valid) {
  valid = true;
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the first byte give the sequence length: 0xE4 >> 4 is 14, so 3 bytes. A
    // stray continuation byte matches no pattern and gets 0, which marks it invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    // 0xC0 and 0xC1 could only start an overlong form of an ASCII character, which UTF-8 forbids.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      valid = false;
      // Skips one byte rather than the announced length, so valid text right after a broken lead
      // byte survives: 0xE4 followed by "A" gives U+FFFD and then "A".
      ++i;
    }
  }
  return out;
}

// Gives two lower-case digits per byte, so 8 bytes make 16 characters.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// A one-page PDF with a correct cross-reference table.
std::string smallPdf() {
  std::vector<std::string> objects = {
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset must be taken before the object is appended, since the table points at the
    // object's first byte. The header line is 9 bytes long, so object 1 is listed at 0000000009.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  // The count includes the free entry 0, so three objects give 4. Table entries must be exactly 20
  // bytes, which is why a space stands before each newline.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t off : offsets) pdf += fmt::format("{:010} 00000 n \n", off);
  pdf += fmt::format("trailer\n<</Size {}/Root 1 0 R>>\nstartxref\n{}\n%%EOF\n", objects.size() + 1,
                     xref);
  return pdf;
}

// The status defaults to 200 because the platform reports its own errors as an errcode in the
// body, not as an HTTP status.
Answer json(const std::string& body, int status = 200) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  a.body = body;
  return a;
}

// An empty content type leaves the header out altogether, which lets a test serve a file of
// undeclared type.
Answer fixed(int status, const std::string& contentType, std::string body) {
  Answer a;
  a.status = status;
  if (!contentType.empty()) a.headers = {{"Content-Type", contentType}};
  a.body = std::move(body);
  return a;
}

// Compares names without regard to case and returns the first match, or an empty string if the
// header is absent.
std::string header(const RecordedRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    // The sizes are compared first because this form of std::equal does not check where the second
    // range ends.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return {};
}

boost::json::value requestJson(const RecordedRequest& r) {
  boost::json::object headers;
  for (const auto& [k, v] : r.headers) {
    auto it = headers.find(k);
    if (it == headers.end()) {
      headers[k] = v;
    } else {
      // A JSON object holds one value per key, so repeated headers are joined: two fields "a" and
      // "b" become "a, b".
      it->value() = std::string(it->value().as_string()) + ", " + v;
    }
  }
  bool valid = true;
  boost::json::object o;
  o["method"] = r.method;
  o["target"] = r.target;
  o["headers"] = std::move(headers);
  o["body"] = toValidUtf8(r.body, valid);
  // JSON text must be UTF-8, so a binary body is shown with replacements above and added here as
  // base64, from which its exact bytes can be recovered.
  if (!valid) o["body_base64"] = base::encodeBase64(r.body);
  o["connection"] = r.connection;
  return o;
}

// The platform's answer to a customer-service send: a text needs text.content; an image, voice
// or video needs <kind>.media_id. Any other body is accepted, so the mock stays a plain sink
// for other tests.
std::string customSendAnswer(const std::string& body) {
  static const std::string kOk = R"({"errcode":0,"errmsg":"ok"})";
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return kOk;
  const auto& o = v.get_object();
  const auto* type = o.if_contains("msgtype");
  std::string kind = type && type->is_string() ? std::string(type->get_string()) : "";
  // The payload sits under a key named after the type, as in
  // {"msgtype":"text","text":{"content":"hi"}}. If it is missing or not an object, inner is null
  // and each has() test below is false.
  const auto* part = o.if_contains(kind);
  const auto* inner = part && part->is_object() ? &part->get_object() : nullptr;
  auto has = [&](const char* key) {
    const auto* f = inner ? inner->if_contains(key) : nullptr;
    return f && f->is_string();
  };
  if (kind == "text" && !has("content")) return R"({"errcode":44003,"errmsg":"empty content"})";
  if ((kind == "image" || kind == "voice" || kind == "video") && !has("media_id")) {
    return R"({"errcode":40007,"errmsg":"invalid media_id"})";
  }
  if (kind == "news") {
    const auto* articles = inner ? inner->if_contains("articles") : nullptr;
    // Exactly one article passes; an empty list or two articles get the size error.
    if (!articles || !articles->is_array() || articles->get_array().size() != 1) {
      return R"({"errcode":45008,"errmsg":"article size out of limit"})";
    }
  }
  if (kind == "music" && (!has("musicurl") || !has("thumb_media_id"))) {
    return R"({"errcode":40007,"errmsg":"invalid media_id"})";
  }
  // The last four types listed are accepted without a look at their content. A body with no
  // msgtype string leaves kind empty and passes as well.
  if (!kind.empty() && kind != "text" && kind != "image" && kind != "voice" && kind != "video" &&
      kind != "news" && kind != "music" && kind != "mpnews" && kind != "msgmenu" &&
      kind != "wxcard" && kind != "miniprogrampage") {
    return R"({"errcode":40008,"errmsg":"invalid message type"})";
  }
  return kOk;
}

}  // namespace

// Used by both the constructor and the reset, so a reset mock behaves like a new one. Fields not
// set here keep the defaults of Behaviour itself.
Behaviour defaultBehaviour() {
  Behaviour b;
  b.kfList = boost::json::array{boost::json::object{{"kf_account", "agent1@mockaccount"},
                                                    {"kf_nick", "agent1"},
                                                    {"kf_id", 1001},
                                                    {"kf_headimgurl", "http://127.0.0.1/a1.png"}}};
  b.callbackIps = boost::json::array{"101.226.103.0/25", "127.0.0.1"};
  return b;
}

MockPlatform::MockPlatform(Options options)
    : options_(std::move(options)), behaviour_(defaultBehaviour()) {}

// Called from several connection threads at once. It may throw on malformed numbers in a query, so
// the caller has to catch.
Answer MockPlatform::handle(const RecordedRequest& req) {
  std::string_view target = req.target;
  auto q = target.find('?');
  std::string path(target.substr(0, q));
  auto query = parseQuery(q == std::string_view::npos ? "" : target.substr(q + 1));
  // Control requests return before the recording step, so reading the record does not change it.
  if (path == "/_mock/requests" || path == "/_mock/tokens" || path == "/_mock/reset" ||
      path == "/_mock/behaviour" || path == "/_mock/kf_sent") {
    return control(req, path);
  }
  Behaviour b;
  {
    std::lock_guard lock(mutex_);
    record_.push_back(req);
    // The copy gives this request one consistent behaviour even if a control call changes it
    // midway. It also lets the lock go before platform runs, whose helpers lock mutex_ themselves.
    b = behaviour_;
  }
  Answer a;
  // A close wins over a fixed reply, and both win over the built-in answer. In those two cases no
  // token is checked or issued, although the request is already on record.
  if (b.close.count(path)) {
    a.closeWithoutAnswer = true;
  } else if (auto it = b.replies.find(path); it != b.replies.end()) {
    a = fixed(it->second.status, it->second.contentType, it->second.body);
  } else {
    a = platform(req, path, query, b);
  }
  // A delay for the exact path beats the "*" entry; the two are not added.
  if (auto it = b.delayMs.find(path); it != b.delayMs.end()) {
    a.delay = std::chrono::milliseconds(it->second);
  } else if (auto any = b.delayMs.find("*"); any != b.delayMs.end()) {
    a.delay = std::chrono::milliseconds(any->second);
  }
  // A match in the body overrides the delay chosen by path. If several texts match, the last one
  // in the map's order decides.
  for (const auto& [text, ms] : b.delayMsForBody) {
    if (req.body.find(text) != std::string::npos) a.delay = std::chrono::milliseconds(ms);
  }
  return a;
}

// Holds the lock for the whole call, so a listing is one consistent snapshot. Nothing called from
// here may lock mutex_ again.
Answer MockPlatform::control(const RecordedRequest& req, const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path == "/_mock/requests") {
    boost::json::array all;
    for (const auto& r : record_) all.push_back(requestJson(r));
    return json(boost::json::serialize(all));
  }
  if (path == "/_mock/kf_sent") {
    // The customer-service messages sent to one follower, as the server posted them.
    auto q = req.target.find('?');
    auto query =
        parseQuery(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
    const std::string touser = query.count("touser") ? query.at("touser") : "";
    boost::json::array sent;
    for (const auto& r : record_) {
      // Compares the start of the target because the recorded target still carries its query, such
      // as the access token.
      if (r.target.rfind("/cgi-bin/message/custom/send", 0) != 0) continue;
      boost::system::error_code ec;
      boost::json::value body = boost::json::parse(r.body, ec);
      if (ec || !body.is_object()) continue;
      const auto* to = body.get_object().if_contains("touser");
      // Messages are listed as sent, including those the mock answered with an error or a closed
      // connection.
      if (to && to->is_string() && to->get_string() == touser) sent.push_back(std::move(body));
    }
    return json(boost::json::serialize(sent));
  }
  if (path == "/_mock/tokens") {
    boost::json::array all;
    for (const auto& t : tokens_) all.push_back(boost::json::string(t));
    return json(boost::json::serialize(all));
  }
  // The read paths above take any method; the two that change state need POST.
  if (req.method != "POST") return json(R"({"error":"use POST"})", 405);
  if (path == "/_mock/reset") {
    // The token and upload counters are left running, so numbers handed out after a reset do not
    // repeat earlier ones. Clearing both current tokens makes the old ones fail a token check.
    record_.clear();
    tokens_.clear();
    lastToken_.clear();
    stable_.clear();
    behaviour_ = defaultBehaviour();
    return json(R"({"ok":true})");
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.body, ec);
  if (ec || !v.is_object()) return json(R"({"error":"behaviour must be a JSON object"})", 400);
  std::string err = applyBehaviour(v.get_object());
  if (!err.empty()) return json(boost::json::serialize(boost::json::object{{"error", err}}), 400);
  return json(R"({"ok":true})");
}

// The caller must hold mutex_. Returns an empty string on success, otherwise the reason. Keys
// absent from the object keep their present setting.
std::string MockPlatform::applyBehaviour(const boost::json::object& o) {
  // Changes go to a copy that is stored at the end, so a bad value in any key leaves the current
  // behaviour wholly untouched.
  Behaviour b = behaviour_;
  try {
    if (auto* v = o.if_contains("token")) {
      b.token = std::string(v->as_string());
      if (b.token != "ok" && b.token != "error" && b.token != "bad_secret" &&
          b.token != "ip_refused" && b.token != "nonjson" && b.token != "close") {
        return "token must be ok, error, bad_secret, ip_refused, nonjson or close";
      }
    }
    if (auto* v = o.if_contains("expires_in")) b.expiresIn = v->to_number<std::int64_t>();
    if (auto* v = o.if_contains("check_token")) b.checkToken = v->as_bool();
    if (auto* v = o.if_contains("rejection_errcode")) {
      b.rejectionErrcode = v->to_number<std::int64_t>();
      if (b.rejectionErrcode != 40001 && b.rejectionErrcode != 40014 &&
          b.rejectionErrcode != 42001) {
        return "rejection_errcode must be 40001, 40014 or 42001";
      }
    }
    if (auto* v = o.if_contains("kf_list")) b.kfList = v->as_array();
    if (auto* v = o.if_contains("callback_ips")) b.callbackIps = v->as_array();
    if (auto* v = o.if_contains("delay_ms")) {
      // A given map replaces the old one rather than merging with it, so {"delay_ms":{}} removes
      // all path delays.
      b.delayMs.clear();
      for (const auto& m : v->as_object()) {
        b.delayMs[std::string(m.key())] = m.value().to_number<std::int64_t>();
      }
    }
    if (auto* v = o.if_contains("delay_ms_for_body")) {
      b.delayMsForBody.clear();
      for (const auto& m : v->as_object()) {
        b.delayMsForBody[std::string(m.key())] = m.value().to_number<std::int64_t>();
      }
    }
    if (auto* v = o.if_contains("close")) {
      b.close.clear();
      for (const auto& p : v->as_array()) b.close.insert(std::string(p.as_string()));
    }
    if (auto* v = o.if_contains("replies")) {
      b.replies.clear();
      for (const auto& m : v->as_object()) {
        const auto& r = m.value().as_object();
        FixedReply fr;
        if (auto* s = r.if_contains("status")) fr.status = s->to_number<int>();
        if (auto* s = r.if_contains("content_type")) fr.contentType = s->as_string();
        if (auto* s = r.if_contains("body")) fr.body = s->as_string();
        b.replies[std::string(m.key())] = std::move(fr);
      }
    }
  } catch (const std::exception& e) {
    // The as_ and to_number calls throw when a value has the wrong type, which ends here instead
    // of at each key.
    return std::string("bad behaviour value: ") + e.what();
  }
  behaviour_ = std::move(b);
  return {};
}

// The caller must hold mutex_. The running number keeps tokens distinct and in order of issue, as
// in MOCKTOKEN_3_ followed by 16 hex digits; the list keeps replaced tokens too.
std::string MockPlatform::newTokenLocked() {
  std::string token = fmt::format("MOCKTOKEN_{}_{}", ++issued_, randomHex(8));
  tokens_.push_back(token);
  return token;
}

// Overwriting lastToken_ makes the previous token of this kind unacceptable at once. The stable
// token is unaffected.
std::string MockPlatform::issueToken() {
  std::lock_guard lock(mutex_);
  lastToken_ = newTokenLocked();
  return lastToken_;
}

// Hands out the same token again until its lifetime is over or the caller forces a refresh, unlike
// issueToken, which makes a new one per call.
Answer MockPlatform::stableToken(const RecordedRequest& req) {
  if (req.method != "POST") return json(R"({"errcode":43002,"errmsg":"require POST method"})");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(req.body, ec);
  // Null when the body is not a JSON object. The lookups below tolerate that, and the format check
  // then answers before any field is judged.
  const boost::json::object* o = !ec && v.is_object() ? &v.get_object() : nullptr;
  auto text = [&](const char* key) -> std::string {
    const boost::json::value* m = o ? o->if_contains(key) : nullptr;
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  const boost::json::value* force = o ? o->if_contains("force_refresh") : nullptr;
  if (!o || (force && !force->is_bool())) {
    return json(R"({"errcode":47001,"errmsg":"data format error"})");
  }
  if (text("grant_type") != "client_credential") {
    return json(R"({"errcode":40002,"errmsg":"invalid grant_type"})");
  }
  if (text("appid").empty()) return json(R"({"errcode":41002,"errmsg":"appid missing"})");
  if (text("secret").empty()) return json(R"({"errcode":41004,"errmsg":"appsecret missing"})");
  std::lock_guard lock(mutex_);
  // A steady clock keeps the remaining lifetime right when the system time is changed.
  const auto now = std::chrono::steady_clock::now();
  std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - stableIssued_).count();
  // The empty test covers the first call and the one after a reset. With a lifetime of 7200, a
  // call 100 seconds after issue skips this block and reports 7100 seconds left.
  if (stable_.empty() || elapsed >= stableLifetime_ || (force && force->get_bool())) {
    stable_ = newTokenLocked();
    stableIssued_ = now;
    // Fixed at issue, so a later change of expires_in affects the next token and not the current
    // one.
    stableLifetime_ = behaviour_.expiresIn;
    elapsed = 0;
  }
  return json(boost::json::serialize(
      boost::json::object{{"access_token", stable_}, {"expires_in", stableLifetime_ - elapsed}}));
}

// Accepts the latest token of either kind, so both can be in use together. Age is not checked: a
// token stays good until it is replaced or the mock is reset.
bool MockPlatform::tokenAccepted(const std::map<std::string, std::string>& query) {
  std::lock_guard lock(mutex_);
  auto it = query.find("access_token");
  // Both stored tokens are empty before the first issue, so without this test an empty
  // access_token would match them.
  if (it == query.end() || it->second.empty()) return false;
  return it->second == lastToken_ || it->second == stable_;
}

// Must be called without mutex_, because the token and upload steps lock it. The settings come
// from the caller's copy in b, not from behaviour_.
Answer MockPlatform::platform(const RecordedRequest& req, const std::string& path,
                              const std::map<std::string, std::string>& query, const Behaviour& b) {
  // CRM requests are told apart by a query value or a path ending, so the CRM may sit under any
  // path prefix. They need Basic credentials and no platform token.
  bool crmDownload = query.count("entryPoint") && query.at("entryPoint") == "download";
  bool crmUser = path.ends_with("/api/v1/App/user");
  if (crmDownload || crmUser) {
    std::string expected = "Basic " + base::encodeBase64(options_.crmUser + ":" + options_.crmPass);
    if (header(req, "Authorization") != expected) {
      Answer a = json(R"({"error":"unauthorized"})", 401);
      a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"EspoCRM\"");
      return a;
    }
    if (crmUser) {
      return json(boost::json::serialize(
          boost::json::object{{"user", boost::json::object{{"userName", options_.crmUser}}}}));
    }
    return fixed(200, "application/pdf", smallPdf());
  }
  bool platformCall = path == "/cgi-bin/message/custom/send" ||
                      path == "/cgi-bin/customservice/getkflist" ||
                      path == "/cgi-bin/media/upload" || path == "/cgi-bin/getcallbackip";
  // The token check comes before the content checks, so a bad token hides an error in the message
  // itself.
  if (platformCall && b.checkToken && !tokenAccepted(query)) {
    // The wording follows the configured code; the last text is for 40001, the one other value
    // applyBehaviour allows.
    const char* what = b.rejectionErrcode == 40014   ? "invalid access_token"
                       : b.rejectionErrcode == 42001 ? "access_token expired"
                                                     : "invalid credential, access_token is "
                                                       "invalid or not latest";
    return json(boost::json::serialize(boost::json::object{
        {"errcode", b.rejectionErrcode},
        {"errmsg",
         fmt::format("{} rid: {}-{}-{}", what, randomHex(4), randomHex(4), randomHex(4))}}));
  }
  // The failure modes below apply to both token endpoints and come first, so a failing call issues
  // nothing and leaves the current tokens valid.
  if (path == "/cgi-bin/token" || path == "/cgi-bin/stable_token") {
    if (b.token == "error") return json(R"({"errcode":40013,"errmsg":"invalid appid"})");
    if (b.token == "bad_secret") {
      return json(R"({"errcode":40125,"errmsg":"invalid appsecret, rid: 6630f1a2-mock"})");
    }
    if (b.token == "ip_refused") {
      return json(boost::json::serialize(boost::json::object{
          {"errcode", 40164},
          {"errmsg", fmt::format("invalid ip {} ipv6 ::ffff:{}, not in whitelist rid: "
                                 "6630f1a2-mock",
                                 req.peer, req.peer)}}));
    }
    if (b.token == "nonjson")
      return fixed(502, "text/html", "<html><body>Bad Gateway</body></html>");
    if (b.token == "close") {
      Answer a;
      a.closeWithoutAnswer = true;
      return a;
    }
    if (path == "/cgi-bin/stable_token") return stableToken(req);
    return json(boost::json::serialize(
        boost::json::object{{"access_token", issueToken()}, {"expires_in", b.expiresIn}}));
  }
  if (path == "/cgi-bin/message/custom/send") return json(customSendAnswer(req.body));
  if (path == "/cgi-bin/customservice/getkflist") {
    return json(boost::json::serialize(boost::json::object{{"kf_list", b.kfList}}));
  }
  if (path == "/cgi-bin/getcallbackip") {
    return json(boost::json::serialize(boost::json::object{{"ip_list", b.callbackIps}}));
  }
  if (path == "/cgi-bin/media/upload") {
    // Looks for the part's name in the raw multipart text instead of parsing it, so the name must
    // be in double quotes.
    if (req.body.find("name=\"media\"") == std::string::npos) {
      return json(R"({"errcode":41005,"errmsg":"media data missing"})");
    }
    std::uint64_t n;
    {
      // The lock covers the counter alone; the answer is built from the local copy, and two
      // parallel uploads get different numbers.
      std::lock_guard lock(mutex_);
      n = ++uploads_;
    }
    return json(boost::json::serialize(
        boost::json::object{{"type", query.count("type") ? query.at("type") : "image"},
                            {"media_id", fmt::format("MOCKMEDIA_{}_{}", n, randomHex(8))},
                            {"created_at", static_cast<std::int64_t>(std::time(nullptr))}}));
  }
  if (path == "/maps/api/staticmap")
    return fixed(200, "image/png", base::decodeBase64Partial(kPng1x1));
  if (path == "/maps") {
    return fixed(200, "text/html; charset=utf-8",
                 "<!DOCTYPE html><html><head><title>Map</title></head><body>Map of " +
                     (query.count("q") ? query.at("q") : std::string()) + "</body></html>");
  }
  if (path == "/_mock/file") {
    auto get = [&](const char* k) { return query.count(k) ? query.at(k) : std::string(); };
    std::string body = get("body");
    // Padding can lengthen a body but not cut it: body=abc with pad=10 gains seven spaces, while
    // pad=2 leaves it at three characters.
    if (!get("pad").empty()) body.resize(std::max(body.size(), std::stoul(get("pad"))), ' ');
    Answer a = fixed(get("status").empty() ? 200 : std::stoi(get("status")), get("ct"), body);
    a.chunked = get("chunked") == "1";
    return a;
  }
  if (path == "/_mock/chain") {
    int n = query.count("n") ? std::stoi(query.at("n")) : 0;
    // The length is given because the text contains a zero byte, which would otherwise end it: 9
    // letters plus 3 bytes make 12.
    if (n <= 0) return fixed(200, "video/mp4", std::string("MOCKVIDEO\x00\x01\x02", 12));
    // Each step links to the next with n one lower, so n=2 takes two JSON answers before the
    // video. The Host header keeps the link on the address the client used.
    std::string next = fmt::format("http://{}/_mock/chain?n={}", header(req, "Host"), n - 1);
    return fixed(200, "text/plain",
                 boost::json::serialize(boost::json::object{{"video_url", next}}));
  }
  if (path == "/_mock/redirect") {
    Answer a = fixed(302, "", "");
    a.headers.emplace_back("Location", query.count("to") ? query.at("to") : "/");
    return a;
  }
  // Unknown paths end here, after being recorded, so a test can still see a call to a wrong
  // address.
  return fixed(404, "text/plain", "not found");
}

}  // namespace mockplatform
