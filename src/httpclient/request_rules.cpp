/*
 * Plain functions decide what an outbound request may contain, how long it may take, how it
 * changes on a redirect, and how it appears in logs and metrics. Rules that can refuse a request
 * return their error as text, with an empty string meaning go ahead. A request is checked as
 * strings first; on a redirect its URLs are made parsable, parsed, and the request is rewritten in
 * place. The URL helpers for logs and labels cut strings instead of parsing, so they also give a
 * result for a URL that would not parse. The only changeable state shared between calls is the
 * time-out override.
 */
#include "httpclient/request_rules.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/http_text.hpp"
#include "base/json.hpp"
#include "metrics/metrics.hpp"

namespace httpclient {
namespace {

namespace urls = boost::urls;

constexpr std::chrono::milliseconds kDefaultTimeout{20000};

// Zero means no override. Atomic, so a test may change it while other threads read it.
std::atomic<long long> timeoutOverrideMs{0};

// Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61), so one range covers
// both cases.
bool isHex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

bool isCredentialField(std::string_view name) {
  return base::equalsIgnoreCase(name, "Authorization") ||
         base::equalsIgnoreCase(name, "Proxy-Authorization") ||
         base::equalsIgnoreCase(name, "Cookie");
}

// redactURL spells out the same two keys itself, so a change to this list has to be made there
// too.
bool isSecretQueryKey(std::string_view key) {
  return base::equalsIgnoreCase(key, "access_token") || base::equalsIgnoreCase(key, "secret");
}

// The views point at string literals and so stay valid for the whole run. An unlisted status gives
// an empty phrase, which statusText then leaves out together with its space.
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
    // Holds on every pass because rest starts at a slash, both on entry and after each cut below.
    // A trailing slash survives as an empty last segment: "/a/" stays "/a/".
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
  // The 9 is the length of the key with its two quotes. Skipping blanks and the colon together
  // lets "errcode" : 40001 yield "40001".
  auto pos = body.find_first_not_of(" \t\r\n:", at + 9);
  if (pos == std::string_view::npos) return "none";
  auto end = body.find_first_not_of("-0123456789", pos);
  std::string_view code =
      body.substr(pos, end == std::string_view::npos ? body.size() - pos : end - pos);
  // A value that does not start with a digit or minus sign, such as a quoted one, leaves code
  // empty. The length limit keeps an overlong number from becoming a label.
  if (code.empty() || code.size() > 12) return "none";
  return std::string(code);
}

}  // namespace

namespace detail {

// Zero or a negative duration counts as not set. A positive one wins even over the test override.
std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds requested) {
  if (requested.count() > 0) return requested;
  long long forced = timeoutOverrideMs.load();
  return forced > 0 ? std::chrono::milliseconds(forced) : kDefaultTimeout;
}

// Built once, on the first call, so later changes to the environment have no effect. An empty
// no_proxy is treated like an unset one and falls through to NO_PROXY.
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
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Saved at once, since later library calls may overwrite errno. ENFILE is the system-wide limit
  // and EMFILE the limit of this process; other errors say nothing about descriptors and add no
  // text.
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

bool followsRedirect(const ReplyHead& head) {
  return head.status >= 300 && head.status < 400 && head.status != 304 && head.has("Location");
}

// A POST with an empty body still counts as sending one, so redirected also refuses to repeat it
// to another host.
bool sendsBody(std::string_view method, std::string_view body) {
  return !(method == "GET" && body.empty()) && method != "HEAD";
}

std::string parsableURL(std::string_view url) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    // The length test comes first, so both digits lie inside the URL. A valid escape keeps its "%"
    // and its digits pass on their own turns, hence "%41" is unchanged while "%zz" becomes "%25zz"
    // and "a|b" becomes "a%7Cb".
    const bool escape = c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
    if (escape || kAllowed.find(c) != std::string_view::npos) {
      out += c;
    } else {
      // The cast keeps a byte above 0x7F from being formatted as a negative number: 0xE9 gives
      // "%E9".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A refusal leaves req as it was: the body check can only fail when the method was not turned into
// a GET just before. That order matters, because a POST answered with 303 has lost its body by
// then and may go to another host.
std::string redirected(OutboundRequest& req, const std::string& from, const std::string& to,
                       int status) {
  const std::string parsableFrom = parsableURL(from), parsableTo = parsableURL(to);
  auto source = urls::parse_absolute_uri(parsableFrom);
  auto target = urls::parse_absolute_uri(parsableTo);
  if (!source || !target) return "the redirect's Location is not a URL";
  if (source->scheme_id() == urls::scheme::https && target->scheme_id() == urls::scheme::http) {
    return "redirect from https to http refused";
  }
  // 303 turns a request into a GET, and 301 and 302 turn a POST into one.
  if ((status == 303 && req.method != "HEAD") ||
      ((status == 301 || status == 302) && req.method == "POST")) {
    req.method = "GET";
    req.body.clear();
  }
  urls::url next(*target);
  const bool sameHost = base::equalsIgnoreCase(source->encoded_host(), target->encoded_host()) &&
                        source->port_number() == target->port_number() &&
                        source->scheme_id() == target->scheme_id();
  if (!sameHost) {
    if (sendsBody(req.method, req.body)) {
      return "redirect to another host would send the request body again; refused";
    }
    std::erase_if(req.headers, [](const auto& field) { return isCredentialField(field.first); });
    next.remove_userinfo();
    for (auto it = next.params().begin(); it != next.params().end();) {
      if (isSecretQueryKey((*it).key)) {
        // erase returns the position after the removed parameter, so only the other branch
        // advances. Stepping here too would skip a neighbouring key.
        it = next.params().erase(it);
      } else {
        ++it;
      }
    }
  }
  req.url = std::string(next.buffer());
  return {};
}

std::string failureLine(const OutboundRequest& req, std::string_view err) {
  // hostOf leaves out the user information, so a password in the URL does not reach the log
  // through the host.
  std::string where = hostOf(req.url);
  auto scheme = req.url.find("://");
  if (scheme != std::string::npos) {
    auto path = req.url.find('/', scheme + 3);
    if (path != std::string::npos) {
      where += req.url.substr(path, req.url.find_first_of("?#", path) - path);
    }
  }
  return fmt::format("outbound {} {} failed: {}", req.method.empty() ? "GET" : req.method, where,
                     err);
}

void account(const OutboundRequest& req, const OutboundReply& reply,
             std::chrono::steady_clock::time_point start) {
  // The steady clock is unaffected by changes to the system time, so the duration cannot come out
  // negative.
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics::countPlatformRequest(req.service, endpointLabel(req.url),
                                errcodeLabel(reply, reply.body), took.count());
}

}  // namespace detail

// The first matching field wins, whatever the case of its name. A missing field and an empty one
// both give an empty string; has() tells them apart.
std::string ReplyHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool ReplyHead::has(std::string_view name) const { return hasHeader(headers, name); }

std::string canonicalHeaderKey(std::string_view name) { return base::canonicalHeaderName(name); }

std::string checkRequest(const OutboundRequest& req) { return detail::checkRequest(req, true); }

// Checks method, URL and header fields in that order and returns the first problem found. An empty
// method passes, as the loop has nothing to reject; failureLine shows it as GET.
std::string detail::checkRequest(const OutboundRequest& req, bool escapes) {
  for (unsigned char c : req.method) {
    if (!base::isTokenChar(c)) return "net/http: invalid method \"" + req.method + "\"";
  }
  const std::string& u = req.url;
  for (size_t i = 0; i < u.size(); ++i) {
    // Unsigned, because where char is signed a byte above 0x7F would be negative and count as a
    // control character.
    unsigned char c = static_cast<unsigned char>(u[i]);
    if (c < 0x20 || c == 0x7f) return "net/url: invalid control character in URL";
    if (escapes && c == '%' && (i + 2 >= u.size() || !isHex(u[i + 1]) || !isHex(u[i + 2]))) {
      return "invalid URL escape";
    }
  }
  for (const auto& [name, value] : req.headers) {
    if (name.empty()) return "net/http: invalid header field name \"\"";
    for (unsigned char c : name) {
      if (!base::isTokenChar(c)) return "net/http: invalid header field name \"" + name + "\"";
    }
    // A line break in a value would end the field early and let the rest be read as another header
    // line.
    for (char c : value) {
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
    // Searching backwards from the end of the host finds the last "@" there, so a password that
    // itself holds an "@" is removed whole. One in the path lies beyond hostEnd and is left alone.
    size_t at = out.rfind('@', hostEnd);
    if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  }
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  std::string result = out.substr(0, q + 1);
  std::string_view query(out);
  query.remove_prefix(q + 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    // For the last pair amp is npos, and substr then takes all that remains.
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (!first) result.push_back('&');
    first = false;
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

// Passing nullopt stores zero, which brings the built-in default back. Requests with a time-out of
// their own are not affected.
void setDefaultTimeoutForTest(std::optional<std::chrono::milliseconds> timeout) {
  timeoutOverrideMs.store(timeout ? timeout->count() : 0);
}

}  // namespace httpclient
