/*
 * Runs blocking requests on libcurl and turns curl's callbacks into one reply. A send function
 * creates an EasyTransfer; perform checks the request, takes the calling thread's curl handle and
 * has setUp configure it. While curl runs, it feeds headerLine and bodyData, which pass over
 * replies that curl answers itself and keep or forward the final one. finish then builds the
 * result, and account reports it to the metrics. setUp must precede the transfer and finish must
 * follow it, with the request still alive. The time-out override is the one setting here that can
 * change for all threads at run time.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/http_text.hpp"
#include "base/json.hpp"
#include "metrics/metrics.hpp"
#include "platform/http_client_detail.hpp"

namespace platform {
namespace {

using detail::kMaxMemoryBody;
using detail::kMaxRedirects;

constexpr std::chrono::milliseconds kDefaultTimeout{20000};
// A std::string, so that setUp can bind one reference to either this or the request's method
// without a copy.
const std::string kGet = "GET";

// Milliseconds; 0 means no override. Atomic because requests on other threads may read it while it
// is being set.
std::atomic<long long> timeoutOverrideMs{0};

using HeadSink = std::function<std::string(const ReplyHead&)>;
using BodySink = std::function<std::string(std::string_view)>;

// One transfer's state between set-up and finish. Either collects the body in memory (at most
// 16 MiB) or hands head and body pieces to the sinks given. Lives at a fixed address while curl
// runs it (curl holds pointers into it); the request must outlive it as well.
class EasyTransfer {
 public:
  EasyTransfer() = default;  // collects the body in memory
  EasyTransfer(const HeadSink* onHead, const BodySink* onBody);
  // A copy would also free headers_ twice.
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;
  ~EasyTransfer();

  // Sets every option of the request on `h` (a fresh or reset handle).
  void setUp(CURL* h, const OutboundRequest& req);
  // The reply once curl has ended with `rc`; detaches the header list and error buffer from `h`.
  OutboundReply finish(CURL* h, CURLcode rc);

  // Callbacks of curl (public for the C callbacks only).
  std::size_t headerLine(std::string_view line);
  std::size_t bodyData(std::string_view chunk);

 private:
  ReplyHead block_;  // header block being read
  // Set at the blank line that ends the final reply's headers. Until then bodyData discards what
  // it receives, and afterwards no second head is delivered.
  bool headDelivered_ = false;
  // Why a callback stopped the transfer. finish prefers it to curl's own text, which would only
  // report a failed write.
  std::string abortReason_;
  // Both sinks are borrowed: the caller's functions must stay alive until the transfer has ended.
  const HeadSink* onHead_ = nullptr;
  const BodySink* onBody_ = nullptr;
  bool collect_ = true;
  std::string body_;
  // A copy of block_ taken when the head is complete, so trailer fields that arrive after the body
  // do not get into the reply's head.
  ReplyHead finalHead_;
  // Owned here. curl uses the list without copying it, so it is freed only in the destructor,
  // after the transfer.
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// call_once lets threads race to their first request: one of them initialises curl and the others
// wait until that is done.
void ensureCurlGlobal() {
  static std::once_flag globalInit;
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread. curl_easy_reset keeps the handle's connection, DNS and TLS session
// caches, so keep-alive connections are reused by the next request on the same thread.
class ThreadHandle {
 public:
  ~ThreadHandle() {
    if (handle_) curl_easy_cleanup(handle_);
  }
  // Returns the handle with no options left from the previous request, or null when curl cannot
  // create one; a later call then tries again. A sink must not send another blocking request on
  // its own thread, since that would reset the handle still running the transfer.
  CURL* get() {
    ensureCurlGlobal();
    if (!handle_) {
      handle_ = curl_easy_init();
    } else {
      curl_easy_reset(handle_);
    }
    return handle_;
  }

 private:
  CURL* handle_ = nullptr;
};

// Setting bit 0x20 turns an upper-case letter into lower case ('A' 0x41 becomes 'a' 0x61), so one
// range covers both.
bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// A received line's text: blanks before it, blanks and the line break after it dropped.
std::string trim(std::string_view s) {
  return std::string(base::trimOWS(base::trimTrailingSpace(s)));
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Parses "HTTP/1.1 200 OK" (or "HTTP/2 200").
void startBlock(ReplyHead& head, std::string_view line) {
  // Each status line starts afresh, so fields of an earlier redirect or 1xx reply do not mix with
  // the next reply's.
  head = ReplyHead{};
  std::string l = trim(line);
  auto sp = l.find(' ');
  std::string proto = l.substr(0, sp);
  if (proto == "HTTP/2") proto = "HTTP/2.0";
  if (proto == "HTTP/3") proto = "HTTP/3.0";
  head.proto = proto;
  if (sp == std::string::npos) return;
  std::string rest = l.substr(sp + 1);
  auto sp2 = rest.find(' ');
  std::string code = rest.substr(0, sp2);
  // A code that is not a number leaves status at 0.
  std::from_chars(code.data(), code.data() + code.size(), head.status);
  std::string reason = sp2 == std::string::npos ? "" : trim(rest.substr(sp2 + 1));
  // "HTTP/1.1 404 Not Found" gives status 404 and the reason "Not Found". "HTTP/2 200" carries no
  // reason, so the text becomes "200 OK" from the table in reasonFor.
  head.statusText = detail::statusText(head.status, reason);
}

// A block that curl answers by itself: an interim 1xx reply or a redirect it follows.
bool isInterim(const ReplyHead& head) {
  if (head.status >= 100 && head.status < 200) return true;
  return detail::followsRedirect(head);
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  return static_cast<EasyTransfer*>(user)->headerLine(std::string_view(data, size * n));
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  return static_cast<EasyTransfer*>(user)->bodyData(std::string_view(data, size * n));
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

// A refused request or a missing handle returns with gotHead false and err set, before curl is
// involved. The caller owns `t`, so it outlives the run.
OutboundReply perform(const OutboundRequest& req, EasyTransfer& t) {
  if (std::string bad = checkRequest(req); !bad.empty()) {
    OutboundReply reply;
    reply.err = bad;
    return reply;
  }
  thread_local ThreadHandle threadHandle;
  CURL* h = threadHandle.get();
  if (!h) {
    OutboundReply reply;
    reply.err = "cannot create an HTTP client handle";
    return reply;
  }
  t.setUp(h, req);
  return t.finish(h, curl_easy_perform(h));
}

// The URL's path as a metrics label: no query (it holds the token), and a segment that looks
// like an identifier (8 or more characters with a digit) becomes ":id", so labels stay few.
std::string endpointLabel(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string out;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    auto end = rest.find('/');
    std::string_view segment = rest.substr(0, end);
    bool id = segment.size() >= 8 && segment.find_first_of("0123456789") != std::string_view::npos;
    out += '/';
    out += id ? std::string_view(":id") : segment;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return out;
}

// The reply's "errcode" as text: "transport" without a reply, "none" when the body has none.
std::string errcodeLabel(const OutboundReply& reply, std::string_view body) {
  if (!reply.gotHead) return "transport";
  auto at = body.find("\"errcode\"");
  if (at == std::string_view::npos) return "none";
  // 9 is the length of "errcode" with its two quotes; blanks and the colon after it are skipped,
  // so `"errcode" : -1` yields "-1".
  auto pos = body.find_first_not_of(" \t\r\n:", at + 9);
  if (pos == std::string_view::npos) return "none";
  auto end = body.find_first_not_of("-0123456789", pos);
  std::string_view code =
      body.substr(pos, end == std::string_view::npos ? body.size() - pos : end - pos);
  // A quoted value gives an empty code here. The length limit keeps odd replies from creating long
  // labels.
  if (code.empty() || code.size() > 12) return "none";
  return std::string(code);
}

EasyTransfer::EasyTransfer(const HeadSink* onHead, const BodySink* onBody)
    : onHead_(onHead), onBody_(onBody), collect_(false) {}

EasyTransfer::~EasyTransfer() { curl_slist_free_all(headers_); }

void EasyTransfer::setUp(CURL* h, const OutboundRequest& req) {
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps curl from using signals for time-outs, which does not work in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Limits both the first URL and redirect targets, so a reply cannot send curl on to a scheme
  // such as file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's "200" to CONNECT would reach headerLine and be taken for the final head.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A proxy from the environment is used, but never for loopback addresses.
  curl_easy_setopt(h, CURLOPT_NOPROXY, detail::noProxyList().c_str());
  // The limit covers the whole transfer, so a long download needs its own larger time-out in the
  // request.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(detail::effectiveTimeout(req.timeout).count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

  const std::string& method = req.method.empty() ? kGet : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!detail::sendsBody(method, req.body)) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // curl does not copy the body, hence the rule that the request outlives the transfer. The
    // explicit size lets a body hold NUL bytes and makes an empty one go out with length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // POSTFIELDS already selects POST; other methods, including a GET with a body, only replace
    // the word on the request line.
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Only the caller's fields go out: curl's own defaults (Accept, a form Content-Type for a
  // body, Expect: 100-continue) are switched off unless the caller sets them.
  auto add = [this](const std::string& line) {
    headers_ = curl_slist_append(headers_, line.c_str());
  };
  // In curl's list, a name with a colon and nothing after it removes the default field.
  if (!hasHeader(req.headers, "Accept")) add("Accept:");
  if (!hasHeader(req.headers, "Expect")) add("Expect:");
  if (!hasHeader(req.headers, "Content-Type")) add("Content-Type:");
  for (const auto& [name, value] : req.headers) {
    // An empty value needs the "name;" form, which sends the field empty; "name:" would remove it
    // instead.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);
}

// Call once per transfer, as it moves the head and body out. The thread's handle lives on after
// this object, so its pointers to the header list and error buffer are cleared first.
OutboundReply EasyTransfer::finish(CURL* h, CURLcode rc) {
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  OutboundReply reply;
  reply.gotHead = headDelivered_;
  reply.head = std::move(finalHead_);
  reply.body = std::move(body_);
  if (rc != CURLE_OK) {
    if (!abortReason_.empty()) {
      reply.err = abortReason_;
    } else {
      // The buffer has the more specific message, but curl does not fill it for every error.
      reply.err = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
      // Only these two failures can stem from a lack of descriptors, so other errors are spared
      // the probe.
      if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
        reply.err += detail::descriptorShortage();
      }
    }
  }
  return reply;
}

// curl passes one complete header line per call. Returning anything but the line's size makes it
// abort the transfer.
std::size_t EasyTransfer::headerLine(std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    startBlock(block_, line);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // Skipping these blocks means onHead sees one head per transfer. If curl gives up after too
    // many redirects, no head has been delivered and gotHead stays false.
    if (isInterim(block_) || headDelivered_) return line.size();
    finalHead_ = block_;
    headDelivered_ = true;
    if (onHead_ && *onHead_) {
      std::string reason = (*onHead_)(finalHead_);
      if (!reason.empty()) {
        abortReason_ = reason;
        return 0;
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    block_.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t EasyTransfer::bodyData(std::string_view chunk) {
  if (!headDelivered_) return chunk.size();  // body of a reply curl answers itself
  if (collect_) {
    // A body of exactly the limit passes. The piece that would exceed it is dropped whole, and
    // what came before stays in the reply.
    if (body_.size() + chunk.size() > kMaxMemoryBody) {
      abortReason_ = "reply body too large";
      return CURL_WRITEFUNC_ERROR;
    }
    body_.append(chunk);
    return chunk.size();
  }
  if (onBody_ && *onBody_) {
    std::string reason = (*onBody_)(chunk);
    if (!reason.empty()) {
      abortReason_ = reason;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return chunk.size();
}

}  // namespace

namespace detail {

// A positive time-out in the request wins, then the override, then the default. Negative values
// count as unset, like 0.
std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds requested) {
  if (requested.count() > 0) return requested;
  long long forced = timeoutOverrideMs.load();
  return forced > 0 ? std::chrono::milliseconds(forced) : kDefaultTimeout;
}

const std::string& noProxyList() {
  static const std::string list = [] {
    std::string hosts = "localhost,127.0.0.1,::1";
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    if (env && *env) hosts += std::string(",") + env;
    return hosts;
  }();
  return list;
}

// The server's own phrase wins over the table. A code with neither gives the bare number, such as
// "299".
std::string statusText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  std::string_view phrase = reason.empty() ? reasonFor(status) : reason;
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

// A probe socket tells, where the connect failure itself may only say that it could not connect.
std::string descriptorShortage() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A descriptor could be had, so the failure has another cause and nothing is added to the error.
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Saved at once, before another call can overwrite errno.
  int error = errno;
  if (error == ENFILE) return " (cause: too many open files in the system)";
  if (error != EMFILE) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return fmt::format(" (cause: too many open files: the process has used all {} descriptors)",
                       static_cast<unsigned long long>(limit.rlim_cur));
  }
  return " (cause: too many open files)";
}

// A 3xx reply without Location has nowhere to lead, so it is delivered as the final reply, as is a
// 304.
bool followsRedirect(const ReplyHead& head) {
  return head.status >= 300 && head.status < 400 && head.status != 304 && head.has("Location");
}

// An empty POST still counts as having a body, of length 0, while a GET needs a non-empty one.
// HEAD drops whatever body the request holds.
bool sendsBody(std::string_view method, std::string_view body) {
  return !(method == "GET" && body.empty()) && method != "HEAD";
}

// Also called for requests that were refused before sending; these have no head and count as
// "transport".
void account(const OutboundRequest& req, const OutboundReply& reply,
             std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics::countPlatformRequest(req.service, endpointLabel(req.url),
                                errcodeLabel(reply, reply.body), took.count());
}

}  // namespace detail

std::string ReplyHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// Tells a field with an empty value from an absent one, which header() cannot.
bool ReplyHead::has(std::string_view name) const { return hasHeader(headers, name); }

OutboundReply sendRequest(const OutboundRequest& req) {
  auto start = std::chrono::steady_clock::now();
  EasyTransfer t;
  OutboundReply reply = perform(req, t);
  detail::account(req, reply, start);
  return reply;
}

OutboundReply sendRequestStreaming(const OutboundRequest& req,
                                   const std::function<std::string(const ReplyHead&)>& onHead,
                                   const std::function<std::string(std::string_view)>& onBody) {
  auto start = std::chrono::steady_clock::now();
  // Keeping the addresses of the parameters is fine because the call blocks until curl is done
  // with them. As the body is not collected, the metrics label is "none" once a head has arrived.
  EasyTransfer t(&onHead, &onBody);
  OutboundReply reply = perform(req, t);
  detail::account(req, reply, start);
  return reply;
}

std::string canonicalHeaderKey(std::string_view name) { return base::canonicalHeaderName(name); }

// Reports the first problem found. An empty method passes, since setUp sends it as GET.
std::string checkRequest(const OutboundRequest& req) {
  for (unsigned char c : req.method) {
    if (!base::isTokenChar(c)) return "net/http: invalid method \"" + req.method + "\"";
  }
  const std::string& u = req.url;
  for (size_t i = 0; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
    // Both digits must exist: "%2" at the end of the URL fails on length and "%4G" on its second
    // digit.
    if (c == '%' && (i + 2 >= u.size() || !isHex(u[i + 1]) || !isHex(u[i + 2]))) {
      return "invalid URL escape";
    }
  }
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) return "net/http: invalid header field name \"\"";
    for (unsigned char c : name) {
      if (!base::isTokenChar(c)) return "net/http: invalid header field name \"" + name + "\"";
    }
    for (char c : value) {
      // CR or LF would end the field and start another, and NUL would cut the line short when it
      // is passed to curl as a C string.
      if (c == '\r' || c == '\n' || c == '\0') {
        return "net/http: invalid header field value for \"" + name + "\"";
      }
    }
  }
  return {};
}

std::string redactURL(std::string_view url) {
  std::string out(url);
  auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    size_t hostStart = scheme + 3;
    size_t hostEnd = out.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = out.size();
    // The last "@" before the host's end, so a password that itself contains "@" is removed whole.
    // An "@" in the path or query lies beyond hostEnd and is left alone.
    size_t at = out.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  }
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  std::string result = out.substr(0, q + 1);
  // A view into `out`, which must not change from here on; the new text is built in `result`.
  std::string_view query(out);
  query.remove_prefix(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (!first) result.push_back('&');
    first = false;
    // The whole key must match, and it keeps its spelling. Pairs without "=" and empty pairs are
    // copied as they are, so the query keeps its shape.
    if (eq != std::string_view::npos &&
        (base::equalsIgnoreCase(key, "access_token") || base::equalsIgnoreCase(key, "secret"))) {
      result.append(key);
      result.append("=REDACTED");
    } else {
      result.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return result;
}

std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// Applies to the whole process, but only to requests without a time-out of their own that are set
// up afterwards.
void setDefaultTimeoutForTest(std::optional<std::chrono::milliseconds> timeout) {
  timeoutOverrideMs.store(timeout ? timeout->count() : 0);
}

}  // namespace platform
