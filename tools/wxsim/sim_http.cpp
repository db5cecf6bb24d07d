#include "sim_http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace wxsim {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* body = static_cast<std::string*>(sink);
  std::size_t n = size * count;
  if (body->size() + n > kMaxReplyBytes) return 0;  // makes curl fail with CURLE_WRITE_ERROR
  body->append(data, n);
  return n;
}

Failure transportFailure(CURLcode code, const char* detail, std::string_view shownURL,
                         long timeoutMs) {
  std::string where(shownURL);
  std::string why = *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return {kUnreachable, "cannot connect to " + where + ": " + why +
                                " (is the server running on that address?)"};
    case CURLE_OPERATION_TIMEDOUT:
      return {kUnreachable, fmt::format("no answer from {} within {:g} s", where,
                                        static_cast<double>(timeoutMs) / 1000.0)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {kUsage, "bad --url " + where + ": " + why};
    case CURLE_WRITE_ERROR:
      return {kBadReply, "the reply from " + where + " is longer than " +
                             std::to_string(kMaxReplyBytes) + " bytes"};
    default:
      return {kUnreachable, "no answer from " + where + ": " + why};
  }
}

}  // namespace

Failure httpExchange(const HttpRequest& request, std::string_view shownURL, HttpAnswer& out) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {kUnreachable, "libcurl cannot start"};
  CURL* c = curl.get();
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "wxsim");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  if (request.method == "POST") {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml");
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
    headers.reset(list);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  auto start = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(c);
  out.elapsed = std::chrono::steady_clock::now() - start;
  if (code != CURLE_OK) return transportFailure(code, detail, shownURL, request.timeoutMs);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  return {};
}

std::string withQuery(std::string_view url,
                      const std::vector<std::pair<std::string, std::string>>& query) {
  std::string out(url);
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [key, value] : query) {
    std::unique_ptr<char, decltype(&curl_free)> escaped(
        curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size())), curl_free);
    out.append(1, separator).append(key).append("=").append(escaped ? escaped.get() : "");
    separator = '&';
  }
  return out;
}

}  // namespace wxsim
